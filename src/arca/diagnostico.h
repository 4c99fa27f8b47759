#pragma once
// Readiness check: is everything in place to invoice? Each requirement is checked on its own and
// answered as a step record with a state and, when it fails, what to do. Local steps read files
// and the configuration; remote steps ask ARCA. Nothing here keeps state or raises for an ARCA
// refusal: every finding becomes a step.
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "shell/configuracion.h"
#include "shell/estado.h"

namespace tarvana::afipsdk {
class Cliente;
}

namespace tarvana::servicio {
extern const char* const MENSAJE_PADRON_EN_PRUEBAS;
}

namespace tarvana::diagnostico {

using configuracion::Config;
using Paso = estado::Paso;
// One text, shared with the frame's registry guard.
using servicio::MENSAJE_PADRON_EN_PRUEBAS;

struct Traduccion {
  const char* patron;
  const char* explicacion;
};
// Tried in order; patterns are searched without regard to letter case.
extern const std::vector<Traduccion> TRADUCCIONES;

Json a_json(const Paso& p);

// Local steps.
Paso verificar_comercio(const Config& config);
Paso verificar_aceptacion(const Config& config);
Paso verificar_servicio(const Config& config);
// Reading a file from disk may throw (not its content: that becomes a step).
Paso verificar_certificado(const Config& config);

// Remote steps, asking ARCA through the gateway's client.
Paso verificar_facturacion(const Config& config, afipsdk::Cliente& cliente);
Paso verificar_punto_de_venta(const Config& config, afipsdk::Cliente& cliente);
Paso verificar_padron(const Config& config, afipsdk::Cliente& cliente);

// The full check: verificado, remoto, produccion, conectable, configurado,
// listo_para_facturar and pasos. ARCA is asked only with `remoto` and a client.
Json diagnosticar(const Config& config, afipsdk::Cliente* cliente = nullptr, bool remoto = false);

// True when every local step is "ok" or "aviso".
bool configurado(const Config& config);
// The first local step in "aviso" or "error".
std::optional<Paso> primera_alerta(const Config& config);

// The step that stops the program from talking to ARCA now, or nothing when it may.
std::optional<Paso> motivo_para_no_usar_arca(const Config& config);

// configurado, the first alert and the reason against ARCA from one pass over the local steps.
estado::ResumenLocal resumen_local(const Config& config);

// Any ARCA, AfipSDK, relay or network failure as a sentence for the user.
std::string traducir_error(const std::string& error);

// POST "/api/configuracion/verificar" and the frame's hooks.
void registrar();

}  // namespace tarvana::diagnostico
