#pragma once
// The business configuration file "configuracion.json" in the data folder.
#include <filesystem>
#include <functional>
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

// Secret protection of this user and computer, set by the safekeeping subsystem at start.
// Without it secrets are stored and read in clear.
struct Proteccion {
  std::function<bool()> disponible;
  std::function<std::string(const std::string&)> cifrar_texto;
  // Throws SecretoIlegible when the text was protected elsewhere.
  std::function<std::string(const std::string&)> descifrar_texto;
  // Contents of a possibly protected file; nullopt when it cannot be opened here.
  std::function<std::optional<std::string>(const std::filesystem::path&)> leer_archivo;
};
void fijar_proteccion(Proteccion p);
std::shared_ptr<const Proteccion> proteccion();
extern const char* const PREFIJO_TEXTO_PROTEGIDO;  // "dpapi1:"

// Cloud-mode hooks, set by the cloud subsystem.
struct GanchosNube {
  std::function<std::string()> token_del_proveedor;    // fills access_token in memory
  std::function<void(const Config&)> guardar_ajustes;  // settings table copy on every save
};
void fijar_ganchos_nube(GanchosNube g);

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
std::optional<std::string> _bloqueo_identidad(db::Sesion& sesion);
// Digits-only CUIT when the change is allowed; throws ErrorDeValor with the user's message.
std::string _validar_cambio_de_cuit(db::Sesion& sesion, const Config& config, const std::string& cuit_nuevo);

}  // namespace tarvana::configuracion
