#pragma once
// What the parts of the customer folder share: the records a document is drawn from and the
// rules that place it.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/json.h"
#include "records/database.h"
#include "shell/configuracion.h"

namespace tarvana::carpeta::detalle {

// Account states of the receipts' invoices, by invoice id, gathered once per pass.
using Estados = std::unordered_map<int64_t, Json>;

std::string documento_para_comparar(std::string_view texto);
std::string documento_para_comparar_sql(const char* columna);
std::string error_del_sistema(int e);
// The configuration in force, read once and kept for the rest of the pass.
const Json& configuracion_vigente(std::shared_ptr<const configuracion::Config>& guardada);
std::string condicion_de(const db::Fila& venta);
db::Fila recibo_por_id(db::Sesion& db, int64_t recibo_id);
Json registro_de_recibo(db::Sesion& db, const db::Fila& recibo, const Json& config, Estados* estados = nullptr);
std::filesystem::path lugar_del_recibo(const db::Fila& recibo);
bool recibo_sin_sello(const std::filesystem::path& archivo, const db::Fila& recibo);
db::Fila venta_por_id(db::Sesion& db, int64_t venta_id);

}  // namespace tarvana::carpeta::detalle
