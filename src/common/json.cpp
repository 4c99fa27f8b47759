/*
 * Text, file and field helpers over the ordered JSON type. Reads load the whole file and turn a
 * syntax error into a line and column for the message. Writes go to a temporary file that is then
 * renamed over the target. The typed readers return a default for anything absent or of another
 * type.
 */
#include "common/json.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>
#include <unistd.h>

#include "common/errores.h"

namespace tarvana {

std::string volcar(const Json& valor, int sangria) {
  // A sangria of -1 means no indent. ensure_ascii off keeps non-ASCII text as UTF-8, and the
  // replace handler substitutes invalid bytes instead of throwing.
  return valor.dump(sangria, ' ', false, Json::error_handler_t::replace);
}

bool analizar(const std::string& texto, Json& destino, ErrorDeJson* error) {
  try {
    destino = Json::parse(texto);
    return true;
  } catch (const Json::parse_error& e) {
    if (error) {
      error->posicion = e.byte;
      error->mensaje = e.what();
    }
    return false;
  }
}

static std::string leer_todo(const std::filesystem::path& ruta) {
  std::ifstream f(ruta, std::ios::binary);
  if (!f) throw ErrorDeValor("No se pudo abrir " + ruta.string() + ".");
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Line and column of a byte offset, for messages a person can follow in an editor.
static std::string lugar(const std::string& texto, std::size_t byte) {
  std::size_t linea = 1, columna = 1;
  for (std::size_t i = 0; i + 1 < byte && i < texto.size(); ++i) {
    if (texto[i] == '\n') {
      ++linea;
      columna = 1;
    } else {
      ++columna;
    }
  }
  return "línea " + std::to_string(linea) + ", columna " + std::to_string(columna);
}

Json leer_json(const std::filesystem::path& ruta) {
  std::string texto = leer_todo(ruta);
  Json valor;
  ErrorDeJson error;
  if (!analizar(texto, valor, &error)) {
    throw ErrorDeValor("El archivo " + ruta.string() + " está dañado (" + lugar(texto, error.posicion) +
                       "). Revisalo o restaurá una copia de respaldo.");
  }
  return valor;
}

void escribir_archivo_atomico(const std::filesystem::path& ruta, const std::string& contenido) {
  std::filesystem::path temporal = ruta;
  temporal += ".tmp";
  // The temporary sits beside the target, so the final rename stays within one file system.
  FILE* f = std::fopen(temporal.c_str(), "wb");
  if (!f) throw std::runtime_error("no se pudo escribir " + temporal.string());
  // Each step folds into ok without stopping, so the file is always closed. Any failure removes
  // the temporary and leaves the existing target untouched.
  bool ok = std::fwrite(contenido.data(), 1, contenido.size(), f) == contenido.size();
  ok = std::fflush(f) == 0 && ok;
  ok = ::fsync(fileno(f)) == 0 && ok;  // the rename must never expose a half-written file
  ok = std::fclose(f) == 0 && ok;
  std::error_code ec;
  if (!ok) {
    std::filesystem::remove(temporal, ec);
    throw std::runtime_error("no se pudo escribir " + temporal.string());
  }
  // rename replaces the target in one step; if it fails, the temporary is removed and the old
  // content stays.
  std::filesystem::rename(temporal, ruta, ec);
  if (ec) {
    std::filesystem::remove(temporal, ec);
    throw std::runtime_error("no se pudo reemplazar " + ruta.string() + ": " + ec.message());
  }
}

void escribir_json_atomico(const std::filesystem::path& ruta, const Json& valor) {
  escribir_archivo_atomico(ruta, volcar(valor, 2));
}

std::string texto_de(const Json& obj, const char* clave, const std::string& por_defecto) {
  if (!obj.is_object()) return por_defecto;
  auto it = obj.find(clave);
  if (it == obj.end() || !it->is_string()) return por_defecto;
  return it->get<std::string>();
}

long long entero_de(const Json& obj, const char* clave, long long por_defecto) {
  if (!obj.is_object()) return por_defecto;
  auto it = obj.find(clave);
  if (it == obj.end()) return por_defecto;
  if (it->is_number_integer()) return it->get<long long>();
  // Floats are truncated toward zero, so 2.9 gives 2 and -2.9 gives -2. true and false count as 1
  // and 0, and strings fall back to the default.
  if (it->is_number_float()) return static_cast<long long>(it->get<double>());
  if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
  return por_defecto;
}

bool booleano_de(const Json& obj, const char* clave, bool por_defecto) {
  if (!obj.is_object()) return por_defecto;
  auto it = obj.find(clave);
  if (it == obj.end() || !it->is_boolean()) return por_defecto;
  return it->get<bool>();
}

Json detalle_estructurado(const std::string& titulo, const std::string& motivo, const std::string& accion,
                          const std::string& paso) {
  // The ordered JSON type keeps the keys in this order when the object is written.
  return Json{{"titulo", titulo}, {"motivo", motivo}, {"accion", accion}, {"paso", paso}};
}

}  // namespace tarvana
