#pragma once
// Which AfipSDK account this copy bills with, and how the billing relay's own refusals are
// recognised. (Its own namespace: `servicio` alone is the HTTP frame's.)
#include <string>

#include "shell/configuracion.h"

namespace tarvana::arca::servicio_de_facturacion {

// The relay address: APP_URL_SERVICIO when present, else the brand setting; may be empty.
std::string url();

// "nube" (the provider's relay, or the cloud mode with its own token), "propio" (a token of this
// copy) or the empty text (no billing service).
std::string modo(const configuracion::Config& config);

// The relay's message inside an error text ({"origen": "servicio", "error": ...}), or empty.
std::string mensaje_del_servidor(const std::string& texto);

}  // namespace tarvana::arca::servicio_de_facturacion
