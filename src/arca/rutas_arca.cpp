/*
 * Registers the ARCA subsystem: a Pasarelas hook that creates ARCA gateways and drops cached
 * state, then the registry, diagnosis and wizard routes.
 */
#include "arca/rutas_arca.h"

#include "arca/arca.h"
#include "arca/asistente_arca.h"
#include "arca/diagnostico.h"
#include "arca/padron.h"
#include "shell/ganchos.h"

namespace tarvana::arca {

namespace {

class PasarelasArca : public ganchos::Pasarelas {
 public:
  // Drops the kept authorisations and the stored VAT-condition list, so both are fetched again.
  void olvidar() override {
    olvidar_autorizaciones();
    padron::vaciar_condiciones_iva();
  }
  std::shared_ptr<ganchos::Pasarela> crear(const Config& config) override { return arca::crear(config); }
};

}  // namespace

void registrar_rutas() {
  ganchos::instalar(std::make_shared<PasarelasArca>());
  padron::registrar_rutas_padron();
  diagnostico::registrar();
  asistente_arca::registrar_rutas_asistente();
}

}  // namespace tarvana::arca
