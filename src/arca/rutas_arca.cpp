#include "arca/rutas_arca.h"

#include "arca/arca.h"
#include "arca/asistente_arca.h"
#include "arca/diagnostico.h"
#include "arca/padron.h"
#include "shell/estado.h"

namespace tarvana::arca {

void registrar_rutas() {
  auto& g = estado::ganchos();
  g.crear_pasarela = [](const Config& config) -> std::shared_ptr<estado::Pasarela> { return crear(config); };
  g.olvidar_autorizaciones = [] { olvidar_autorizaciones(); };
  padron::registrar_rutas_padron();
  diagnostico::registrar();
  asistente_arca::registrar_rutas_asistente();
}

}  // namespace tarvana::arca
