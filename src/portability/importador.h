#pragma once
// Products and customers loaded from a spreadsheet, in two independent requests over the same
// file: a preview that classifies every row and saves nothing, and an apply that classifies
// again against the database as it is then and saves the good rows in one transaction. The
// newest import can be undone for a few days.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/errores.h"

namespace tarvana {
using Json = nlohmann::ordered_json;
}
namespace tarvana::db {
class Sesion;
}
namespace tarvana::planilla {
struct Celda;
}

namespace tarvana::importador {

inline constexpr int MAXIMO_FILAS = 5000;
inline constexpr std::size_t MAXIMO_BYTES = 4194304;
inline constexpr int DIAS_PARA_DESHACER = 7;

// A request body carries the file in Base64, so this is what the import routes accept.
inline constexpr std::size_t MAXIMO_CUERPO = 6u << 20;

// The whole file or request is refused; the message is written for the business.
struct ArchivoInvalido : ErrorDeValor {
  using ErrorDeValor::ErrorDeValor;
};

extern const char* const MENSAJE_BASE64;

// The file's bytes from the Base64 text the front end sends: a "data:...;base64," prefix is
// dropped and characters outside the alphabet are skipped. Throws ArchivoInvalido with
// MENSAJE_BASE64 when the padding is wrong.
std::string decodificar_contenido(std::string_view base64);

Json vista_previa(db::Sesion& db, const std::string& tipo, const std::string& nombre_archivo,
                  std::string_view contenido);
Json importar(db::Sesion& db, const std::string& tipo, const std::string& nombre_archivo,
              std::string_view contenido);
// The import that can still be undone, or null.
Json ultima(db::Sesion& db);
Json deshacer(db::Sesion& db, int64_t importacion_id);

// Prices and stock as written in Argentine and other spreadsheets ("$ 1.250,50", "1,250.50",
// "1.250.-"); nullopt when there is no number.
std::optional<double> numero(std::string_view texto);
std::optional<double> numero(const planilla::Celda* celda);

// Lower-case ASCII words separated by single spaces: "Código de barras" → "codigo de barras".
std::string normalizar(std::string_view texto);

}  // namespace tarvana::importador
