/*
 * Decides which billing mode this copy uses and pulls the relay's own error message out of a
 * longer error text. Both read only the brand settings and the configuration, and neither keeps
 * state between calls.
 */
#include "arca/servicio.h"

#include <sstream>

#include "shell/marca.h"

namespace tarvana::arca::servicio_de_facturacion {

std::string url() { return marca::URL_SERVICIO(); }

std::string modo(const configuracion::Config& config) {
  // The cloud brand comes first, then a token of this copy, then a non-empty relay address.
  if (marca::en_la_nube()) return "nube";
  if (!texto_de(config, "access_token").empty()) return "propio";
  if (!url().empty()) return "nube";
  return "";
}

std::string mensaje_del_servidor(const std::string& texto) {
  auto p = texto.find("{\"origen\"");
  if (p == std::string::npos) return "";
  // One value from the brace on; whatever follows it is not ours to read.
  std::istringstream flujo(texto.substr(p));
  Json valor;
  try {
    flujo >> valor;
  } catch (const std::exception&) {
    return "";
  }
  // Only an object marked with origen "servicio" counts, so any other JSON error text gives the
  // empty text.
  if (!valor.is_object() || texto_de(valor, "origen") != "servicio") return "";
  auto it = valor.find("error");
  if (it == valor.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : volcar(*it);
}

}  // namespace tarvana::arca::servicio_de_facturacion
