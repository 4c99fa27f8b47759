#pragma once
// Process-wide state shared by every request: CONFIG, the ARCA gateway and the configuration
// signature. CONFIG and the gateway are immutable objects replaced whole; readers take a copy
// of the pointer, always through these getters (the cloud binds them per business).
#include <array>
#include <memory>

#include "shell/configuracion.h"
#include "shell/ganchos.h"

namespace tarvana::estado {

using configuracion::Config;

using Pasarela = ganchos::Pasarela;
using Paso = ganchos::Paso;
using ResumenLocal = ganchos::ResumenLocal;

std::shared_ptr<const Config> CONFIG();
std::shared_ptr<Pasarela> pasarela();

// Replaces CONFIG and the gateway whole from the file and records the new signature.
void aplicar_configuracion();
// Reloads when the signature of the five files changed; true when it did.
bool configuracion_al_dia();

using Firma = std::array<long long, 5>;  // mtime in ns, or -1 when absent
Firma firma_actual();

// Sets CONFIG as given, without the file and without a new gateway (the start loads the file
// before anything else; tests set a configuration of their own).
void fijar_config(const Config& c);

}  // namespace tarvana::estado
