#pragma once
// The parts of connecting a business with ARCA that need no screen: the certificate alias,
// installing a certificate pair, choosing the point of sale and completing the business data
// from the taxpayer registry. ARCA and the configuration are reached only through a context
// object, so that the same steps run for the HTTP routes and for any other driver.
#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/json.h"
#include "shell/configuracion.h"

namespace tarvana::afipsdk {
class Cliente;
}

namespace tarvana::alta_arca {

using configuracion::Config;
using Instante = std::chrono::system_clock::time_point;

struct Servicio {
  const char* id;
  const char* titulo;
  bool imprescindible;
};
// The web services a business authorises for the certificate, in the order they are checked.
extern const std::array<Servicio, 3> SERVICIOS;

inline constexpr int REINTENTOS_PADRON = 3;
inline constexpr std::chrono::seconds ESPERA_REINTENTO_PADRON{20};

struct NombreCampo {
  const char* clave;
  const char* nombre;
};
// Business fields completed from the registry, with the names the detail uses.
extern const std::array<NombreCampo, 5> NOMBRES_CAMPOS;

// What the steps need of the running program.
class ContextoAlta {
 public:
  virtual ~ContextoAlta() = default;
  // The live configuration.
  virtual Config config() = 0;
  // Reads the configuration file, applies the changes, saves it and re-applies it (which
  // re-creates the gateway). In testing a `punto_de_venta` change goes to
  // `punto_de_venta_homologacion`.
  virtual void guardar(const Json& cambios) = 0;
  // The current gateway client; asked anew at each use because guardar replaces it.
  virtual std::shared_ptr<afipsdk::Cliente> cliente() = 0;
};

// The running program: CONFIG, the configuration file and the ARCA gateway.
class ContextoDelPrograma : public ContextoAlta {
 public:
  Config config() override;
  void guardar(const Json& cambios) override;
  std::shared_ptr<afipsdk::Cliente> cliente() override;
};

// The pause between registry attempts. Tests replace it so that nothing sleeps for real;
// nullptr puts the real pause back.
using Espera = std::function<void(std::chrono::seconds)>;
void fijar_espera(Espera e);
void esperar(std::chrono::seconds s);

// The cloud's encrypted parameter store, filled in by the cloud subsystem. In the cloud mode the
// pending request lives there instead of in files, and an installed pair is copied there. Without
// it the cloud mode refuses every step that needs it rather than guess.
struct AlmacenNube {
  // CUIT (digits) of the business the request belongs to.
  std::function<std::string()> cuit_del_comercio;
  std::function<void(bool produccion, const std::string& pedido, const std::string& clave)> guardar_pendiente;
  // (request, key) or nothing when there is none; throws when the store cannot be asked.
  std::function<std::optional<std::pair<std::string, std::string>>(bool produccion)> traer_pendiente;
  std::function<void(bool produccion)> borrar_pendiente;
  // Stores the environment's certificate and key files just written.
  std::function<void(bool produccion)> guardar_certificados;
};
extern const char* const MENSAJE_ALMACEN_NUBE;
void fijar_almacen_nube(std::shared_ptr<const AlmacenNube> almacen);
std::shared_ptr<const AlmacenNube> almacen_nube();
// The store in the cloud mode; throws ErrorServidor when it is missing.
std::shared_ptr<const AlmacenNube> exigir_almacen_nube();

// PREFIJO_ALIAS and the local date and time as yyMMddHHmm.
std::string nuevo_alias(Instante ahora = std::chrono::system_clock::now());
// The alias of the installed certificate of that environment when it is of `cuit` (digits) and
// has one, even expired; nothing when the file is missing or unreadable.
std::optional<std::string> alias_actual(bool produccion, const std::string& cuit);
// CUIT (digits) of the installed certificate of that environment.
std::optional<std::string> cuit_del_certificado(bool produccion);
// Both from one reading of the file; nothing when it is missing or unreadable.
struct Instalado {
  std::string cuit, alias;
};
std::optional<Instalado> certificado_instalado(bool produccion);

// True when the failure says the certificate is not authorised for the service (yet).
bool sin_autorizacion(const std::string& error);
// True when the failure carries that ARCA code as our client writes it: "(602) Sin Resultados".
bool tiene_codigo_arca(const std::string& error, int codigo);

struct Resultado {
  std::string estado;  // "ok", "aviso" or "error"
  std::string detalle;
};
Json a_json(const Resultado& r);

// Keeps the configured point of sale when ARCA lists it as usable, else takes the lowest usable
// one, and stores it. A failure of the query other than "none found" goes to the caller.
Resultado elegir_punto_de_venta(ContextoAlta& ctx);
// Fills the empty business fields from the registry (with retries while the service is being
// enabled); never fails.
Resultado completar_datos(ContextoAlta& ctx, const std::string& cuit);

// Replaces the environment's certificate and key files, keeping the previous ones under dated
// ".anterior-" names; the key is written protected.
void instalar_archivos(const std::string& cert_pem, const std::string& clave_pem, bool produccion,
                       Instante ahora = std::chrono::system_clock::now());

// Reads a certificate or key file of the data folder, refusing anything too big to be one.
// Throws when it cannot be read (SecretoIlegible for a key protected elsewhere).
std::string leer_archivo_pequeno(const std::filesystem::path& ruta);

}  // namespace tarvana::alta_arca
