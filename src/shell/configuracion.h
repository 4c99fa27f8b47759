#pragma once
// The business configuration file "configuracion.json" in the data folder.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace tarvana::db {
class Sesion;
}

namespace tarvana::configuracion {

using Config = Json;

// Defaults in the order the file lists them.
const Config& VALORES_POR_DEFECTO();
extern const std::vector<std::string> DATOS_DEL_COMERCIO;
extern const std::vector<std::string> IDENTIDAD_FISCAL;
extern const std::vector<std::string> SECRETOS;
extern const std::vector<std::string> OBSOLETOS;

struct ParCertificados {
  std::filesystem::path certificado;
  std::filesystem::path clave;
};

extern const char* const PREFIJO_TEXTO_PROTEGIDO;  // "dpapi1:"

std::filesystem::path archivo();  // DATOS / "configuracion.json"

Config cargar();
void guardar(const Config& config);
Json publica(const Config& config);
int punto_de_venta(const Config& config);
ParCertificados par_de_certificados(const Config& config);
ParCertificados par_de_certificados(bool produccion);
Json opciones_afip(const Config& config);
bool tokens_en_claro();
std::vector<std::string> falta_configurar(const Config& config);
bool es_produccion(const Config& config);
long long cuit(const Config& config);

// The reason the CUIT may no longer change, or nullopt.
std::optional<std::string> bloqueo_identidad(db::Sesion& sesion);
// Digits-only CUIT when the change is allowed; throws ErrorDeValor with the user's message.
std::string validar_cambio_de_cuit(db::Sesion& sesion, const Config& config, const std::string& cuit_nuevo);

}  // namespace tarvana::configuracion
