#pragma once
// What the frame and the lower layers need from the subsystems above them, as a few small
// interfaces. Each one is filled once by its owner when the program is put together (src/app)
// and read through its getter; until then the getter answers a default that behaves as if the
// owner were absent. The getters are the one place where the cloud can bind them per business.
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"

namespace tarvana::servicio {
class Pedido;
}

namespace tarvana::ganchos {

using Config = Json;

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
  bool configurado = false;    // every local step ok or warning
  std::optional<Paso> alerta;  // first local step in warning or error
  std::optional<Paso> motivo;  // why ARCA cannot be used now
};

// ARCA gateways (arca).
class Pasarelas {
 public:
  virtual ~Pasarelas() = default;
  // Forgets what the previous gateway cached (tickets, VAT conditions); runs before crear.
  virtual void olvidar() {}
  virtual std::shared_ptr<Pasarela> crear(const Config& config) { return nullptr; }
};

// Readiness check and ARCA's errors in words (arca).
class Preparacion {
 public:
  virtual ~Preparacion() = default;
  // The local steps for "/api/configuracion"; null without the check.
  virtual Json diagnostico_local(const Config& config) { return nullptr; }
  // Why ARCA cannot be used now; nothing without the check.
  virtual std::optional<Paso> motivo_para_no_usar_arca(const Config& config) { return std::nullopt; }
  // What "/api/config" shows, from one pass over the local steps.
  virtual ResumenLocal resumen_local(const Config& config);
  // An ARCA failure text for the user (provider rules first).
  virtual std::string traducir_error(const std::string& texto) { return texto; }
};

// Secrets at start, installation identity, certificate CUIT and the change notice (safekeeping).
class Resguardo {
 public:
  virtual ~Resguardo() = default;
  // Protection of this user and computer; without it secrets are stored and read in clear.
  virtual bool proteccion_disponible() { return false; }
  virtual std::string cifrar_texto(const std::string& texto) { return texto; }
  // Throws SecretoIlegible when the text was protected elsewhere.
  virtual std::string descifrar_texto(const std::string& texto);
  // Contents of a possibly protected file; nothing when it cannot be opened here.
  virtual std::optional<std::string> leer_archivo(const std::filesystem::path& ruta);
  // Protects what was left in clear at start; answers what it protected.
  virtual std::vector<std::string> proteger_secretos() { return {}; }
  // (id, secret) for the provider's services; empty when unavailable.
  virtual std::pair<std::string, std::string> identidad_instalacion() { return {}; }
  // CUIT (digits) of the certificate installed for the environment in use, when readable.
  virtual std::optional<std::string> cuit_del_certificado(const Config& config) { return std::nullopt; }
  // Desktop: data changed (the cloud backup counts from here).
  virtual void avisar_cambio() {}
};

// Provider notices (provider).
class Avisos {
 public:
  virtual ~Avisos() = default;
  virtual std::string aviso() { return ""; }
  // Published total from which a final consumer must be identified; nothing when unset.
  virtual std::optional<double> tope_identificacion() { return std::nullopt; }
  // Unexpected failure report to the provider; never throws.
  virtual void anotar_error(const std::string& metodo, const std::string& ruta, std::exception_ptr error,
                            const Config& config) {}
};

// The desktop: copies saved where the person chooses, and the open windows.
class Escritorio {
 public:
  virtual ~Escritorio() = default;
  // The chosen destination, or nothing when cancelled. Throws when there is nowhere to choose.
  virtual std::optional<std::string> guardar_copia(const std::string& origen);
  // Closes every window without asking (the update does it). Throws when there is none.
  virtual void cerrar_ventanas();
};

// The cloud's part (cloud subsystem).
class Nube {
 public:
  virtual ~Nube() = default;
  // First step of every request in the cloud: selects the business or refuses with ErrorHttp.
  virtual void comercio_del_pedido(servicio::Pedido& pedido) {}
  // Engine set-up at start; false leaves it to the frame (BASE_* of the environment).
  virtual bool preparar_base() { return false; }
  // " [comercio 20...]" for the log; empty when unknown.
  virtual std::string comercio_activo() { return ""; }
  // Uploads a customer-folder zip and answers a download link valid 600 seconds.
  virtual std::string publicar_zip(const std::string& archivo, long long cliente_id, const std::string& nombre);
  // The signed-in user's e-mail address; empty when unknown.
  virtual std::string usuario_del_pedido(servicio::Pedido& pedido) { return ""; }
  // Fills the fields of "/api/config" that belong to the cloud.
  virtual void completar_config(Json& respuesta, servicio::Pedido& pedido) {}
  // The provider's token in memory; nothing keeps the file's.
  virtual std::optional<std::string> token_del_proveedor() { return std::nullopt; }
  // The settings-table copy of every saved configuration.
  virtual void guardar_ajustes(const Config& config) {}
  // Desktop window: bridge methods offered to the page, and the start address when it is not
  // the local service.
  virtual Json puente(const std::string& metodo, const Json& argumentos);
  virtual std::optional<std::string> direccion_ventana() { return std::nullopt; }
};

std::shared_ptr<Pasarelas> pasarelas();
std::shared_ptr<Preparacion> preparacion();
std::shared_ptr<Resguardo> resguardo();
std::shared_ptr<Avisos> avisos();
std::shared_ptr<Escritorio> escritorio();
std::shared_ptr<Nube> nube();

// Each owner installs its own once; null puts the default back.
void instalar(std::shared_ptr<Pasarelas> p);
void instalar(std::shared_ptr<Preparacion> p);
void instalar(std::shared_ptr<Resguardo> p);
void instalar(std::shared_ptr<Avisos> p);
void instalar(std::shared_ptr<Escritorio> p);
void instalar(std::shared_ptr<Nube> p);

namespace detalle {
inline std::shared_ptr<Pasarelas> actual(const Pasarelas*) { return pasarelas(); }
inline std::shared_ptr<Preparacion> actual(const Preparacion*) { return preparacion(); }
inline std::shared_ptr<Resguardo> actual(const Resguardo*) { return resguardo(); }
inline std::shared_ptr<Avisos> actual(const Avisos*) { return avisos(); }
inline std::shared_ptr<Escritorio> actual(const Escritorio*) { return escritorio(); }
inline std::shared_ptr<Nube> actual(const Nube*) { return nube(); }
}  // namespace detalle

// Tests: `nuevo` in force while this lives, then the previous one again.
template <class Interfaz>
class Reemplazo {
 public:
  explicit Reemplazo(std::shared_ptr<Interfaz> nuevo)
      : antes_(detalle::actual(static_cast<const Interfaz*>(nullptr))) {
    instalar(std::move(nuevo));
  }
  ~Reemplazo() { instalar(antes_); }
  Reemplazo(const Reemplazo&) = delete;
  Reemplazo& operator=(const Reemplazo&) = delete;
  const std::shared_ptr<Interfaz>& antes() const { return antes_; }

 private:
  std::shared_ptr<Interfaz> antes_;
};

}  // namespace tarvana::ganchos
