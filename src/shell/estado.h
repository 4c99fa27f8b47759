#pragma once
// Process-wide state shared by every request: CONFIG, the ARCA gateway and the configuration
// signature, plus the hooks through which later subsystems plug into the frame. CONFIG and the
// gateway are immutable objects replaced whole; readers take a copy of the pointer.
#include <array>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/json.h"
#include "shell/configuracion.h"

namespace tarvana::servicio {
class Pedido;
}

namespace tarvana::estado {

using configuracion::Config;

// Base of the ARCA gateway; the arca subsystem provides the real one.
class Pasarela {
 public:
  virtual ~Pasarela() = default;
};

// One readiness step (id, titulo, estado, detalle, accion).
struct Paso {
  std::string id, titulo, estado, detalle, accion;
};

struct ResumenLocal {
  bool configurado = false;           // every local step ok or warning
  std::optional<Paso> alerta;         // first local step in warning or error
  std::optional<Paso> motivo;         // why ARCA cannot be used now
};

struct Ganchos {
  // Gateway from a configuration; forgetting cached tickets happens before a new one is made.
  std::function<std::shared_ptr<Pasarela>(const Config&)> crear_pasarela;
  std::function<void()> olvidar_autorizaciones;
  std::function<void()> vaciar_condiciones_iva;
  // Readiness check: the local steps, and the reason ARCA cannot be used now.
  std::function<Json(const Config&)> diagnostico_local;
  std::function<std::optional<Paso>(const Config&)> motivo_para_no_usar_arca;
  // What "/api/config" shows of the readiness check, from one pass over the local steps
  // (the certificate and the protected key are read once per call, not once per field).
  std::function<ResumenLocal(const Config&)> resumen_local;
  std::function<std::string()> aviso_proveedor;
  // Published total from which a final consumer must be identified; nothing when unset.
  std::function<std::optional<double>()> tope_identificacion;
  // ARCA failure text in words for the user (provider rules first).
  std::function<std::string(const std::string&)> traducir_error;
  // Desktop: data changed (cloud backup).
  std::function<void()> avisar_cambio;
  // Unexpected failure report to the provider; never fails.
  std::function<void(const std::string& metodo, const std::string& ruta, std::exception_ptr, const Config&)>
      anotar_error;
  // Protects secrets left in clear at start; returns what was protected.
  std::function<std::vector<std::string>()> proteger_secretos;
  // Fills the fields of "/api/config" owned by later subsystems (usuario in the cloud...).
  std::function<void(Json&, servicio::Pedido&)> completar_config;
  // Cloud: the signed-in user's e-mail address of a request; empty when unknown.
  std::function<std::string(servicio::Pedido&)> usuario_del_pedido;
  // CUIT (digits) of the certificate installed for the environment in use, when readable.
  std::function<std::optional<std::string>(const Config&)> cuit_del_certificado;
  // Installation identity (id, secret) for the provider's services; empty when unavailable.
  std::function<std::pair<std::string, std::string>()> identidad_instalacion;
  // Launcher: the periodic provider check (update and published rules), run every 6 hours on
  // its own thread; the installer hand-over after the window closes; closing the windows.
  std::function<void()> consultar_novedades;
  std::function<std::optional<std::string>()> instalador_listo;  // path of a verified installer
  std::function<void(const std::string&)> lanzar_instalador;
  std::function<void()> cerrar_ventanas;
  // Launcher: the periodic provider sync, run for the life of the process on the start-up
  // thread after the daily backup.
  std::function<void()> sincronizar_proveedor;
  // Launcher, first of the start-up tasks: stores vouchers that ARCA authorised but whose answer
  // was lost before the program stopped.
  std::function<void()> recuperar_comprobantes;
  // Desktop window: the bridge methods offered to the page (name, JSON array of arguments),
  // the start address when it is not the local service, and loading an address into the open
  // window (false when there is none).
  std::function<Json(const std::string& metodo, const Json& argumentos)> puente;
  std::function<std::optional<std::string>()> direccion_ventana;
  std::function<bool(const std::string&)> navegar_ventana;
  // Desktop: copies a file where the person chooses (save dialog); nullopt when cancelled.
  std::function<std::optional<std::string>(const std::string&)> guardar_copia;
  // Cloud: the first step of every request: selects the business (schema, folder,
  // configuration) or refuses it by throwing ErrorHttp.
  std::function<void(servicio::Pedido&)> comercio_del_pedido;
  // Cloud: engine set-up at start (tokens as passwords, TLS bundle); default reads BASE_*.
  std::function<void()> preparar_base_nube;
  // Cloud: a text that names the active business in the log (" [comercio 20...]").
  std::function<std::string()> comercio_activo;
  // Cloud: uploads a customer-folder zip (a local file) to the private store under the
  // business and customer, and answers a download link valid 600 seconds that saves it as
  // `nombre`.
  std::function<std::string(const std::string& archivo, long long cliente_id, const std::string& nombre)>
      publicar_zip;
};

Ganchos& ganchos();

std::shared_ptr<const Config> CONFIG();
std::shared_ptr<Pasarela> pasarela();

// Replaces CONFIG and the gateway whole from the file and records the new signature.
void _aplicar_configuracion();
// Reloads when the signature of the five files changed; true when it did.
bool configuracion_al_dia();

using Firma = std::array<long long, 5>;  // mtime in ns, or -1 when absent
Firma firma_actual();

// Test hook: sets CONFIG directly without the file.
void fijar_config_para_pruebas(const Config& c);

}  // namespace tarvana::estado
