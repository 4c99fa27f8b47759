#pragma once
// Rules published by the provider in a signed "reglas.json" on the download site: a minimum
// version for invoicing, a notice for every business, explanations of new ARCA errors and the
// threshold from which a final consumer must be identified. The stored copy is verified again
// whenever it is loaded and is never replaced by an older one.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace tarvana::reglas {

struct ErrorConocido {
  std::string contiene, mensaje, accion;
  std::string contiene_minusculas;  // for the search, folded once
};

struct Reglas {
  std::string emitidas;
  std::string version_minima;
  std::string aviso;
  std::vector<ErrorConocido> errores;
  std::optional<double> tope_identificacion_cf;
};

// Factory rules: no minimum, no notice, no errors, no threshold.
const Reglas& POR_DEFECTO();

constexpr std::size_t MAXIMO_ERRORES = 100;

// The cleaned rules of a payload, or nothing when any member breaks its rule.
std::optional<Reglas> validar(const Json& datos);

// The rules in force: the stored copy, verified again on first use, or the factory rules.
std::shared_ptr<const Reglas> actuales();

// Fetches the published rules: "nuevas", "sin_cambios", "sin_conexion", "invalidas" or
// "sin_servidor".
std::string consultar();

struct Bloqueo {
  std::string detalle, accion;
};
// What blocks invoicing when the running version is older than the published minimum.
std::optional<Bloqueo> bloqueo_por_version();
std::optional<Bloqueo> bloqueo_por_version(std::string_view version_en_uso);

// The provider's explanation of an error text ("mensaje accion"), or nothing.
std::optional<std::string> traducir(const std::string& texto);

std::string aviso();
std::optional<double> tope_identificacion();

// "reglas.json" in the data folder.
std::filesystem::path archivo();

// Forgets the rules in force so the next use loads the stored copy again (a fresh start).
void _olvidar();

}  // namespace tarvana::reglas
