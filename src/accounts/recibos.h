#pragma once
// Receipts and account statements as the screens use them: the list of all accounts, one
// customer's account, issuing a receipt and its preview, voiding, and the receipt and statement
// records with their PDFs in the customer's folder. Balances come from cuenta_corriente.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/fechas.h"
#include "common/json.h"
#include "records/database.h"

namespace tarvana::recibos {

// Printable receipt records. The balance after each receipt comes from its customer's whole
// statement, built once per customer however many receipts are asked for (exports, zips).
class Comprobantes {
 public:
  Comprobantes(db::Sesion& db, Json config);
  Json del_recibo(const db::Fila& recibo);
  // Used instead of building the customer's statement again (a caller that holds it already).
  void usar_estado(int64_t cliente_id, Json estado_de_cuenta);

 private:
  db::Sesion& db_;
  Json config_;
  std::unordered_map<int64_t, Json> estados_;
};

// Every column of the receipt, or nothing for an unknown id.
std::optional<db::Fila> fila_del_recibo(db::Sesion& db, int64_t recibo_id);

// Whether a receipt's archived PDF has to be drawn again: it is missing, or the receipt was voided
// after the file was last written (file time and voiding time compared in local time).
bool hay_que_redibujar(const std::filesystem::path& archivo, const db::Fila& recibo);

// The receipt's PDF in its customer's folder, drawn when `forzar`, missing or stale. With
// `registro` (the caller built the printable record already) it is drawn from it, always.
// Drawing and writing errors propagate.
std::filesystem::path pdf_del_recibo(db::Sesion& db, const db::Fila& recibo, bool forzar,
                                     const Json* registro = nullptr);

// The period of a statement from the query texts ("YYYY-MM-DD", empty or absent for none).
// Throws ErrorHttp 422 for a malformed date and ErrorDeValor when `desde` is after `hasta`.
struct Periodo {
  std::optional<FechaHora> desde, hasta;
};
Periodo leer_periodo(const std::optional<std::string>& desde, const std::optional<std::string>& hasta);

// The operations behind the routes. Each commits what it keeps and answers the route's JSON.
// `cuerpo` is the request body as declared by the route.
Json cuentas_corrientes(db::Sesion& db);
Json cuenta_del_cliente(db::Sesion& db, int64_t cliente_id, const Periodo& periodo);
Json emitir(db::Sesion& db, int64_t cliente_id, const Json& cuerpo, const Json& config);
Json simular(db::Sesion& db, int64_t cliente_id, const Json& cuerpo, const Json& config);
Json anular(db::Sesion& db, int64_t recibo_id, const Json& cuerpo);

void registrar_rutas();

}  // namespace tarvana::recibos
