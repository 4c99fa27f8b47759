#pragma once
// The ARCA gateway: the one place that wraps our AfipSDK client. It meters every request in
// `consumo_arca`, diverts requests to the provider's billing relay when this copy has no token of
// its own, refuses AfipSDK automations, and reuses access tickets until shortly before they expire.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "arca/afipsdk.h"
#include "common/fechas.h"
#include "common/json.h"
#include "shell/estado.h"

namespace tarvana::db {
class Sesion;
}

namespace tarvana::arca {

using configuracion::Config;

// Host of the AfipSDK web API; only requests to it are metered, checked and diverted.
std::string HOST_AFIPSDK();
// A stored ticket is reused only while its expiry lies further ahead than this.
inline constexpr std::chrono::minutes MARGEN{5};

extern const char* const MENSAJE_AUTOMATIZACION;

struct Clasificacion {
  std::string tipo;  // "autorizacion", "operacion", "otro" or "automatizacion"
  std::string detalle;
  std::string entorno;
};

// What a request is, or nothing when it is not for the AfipSDK host. `url` is the path.
std::optional<Clasificacion> clasificar(const std::string& host, const std::string& metodo, const std::string& url,
                                        const std::optional<std::string>& cuerpo);

// One consumption row in a session of its own; never fails.
void registrar(const std::string& tipo, const std::string& detalle = "", const std::string& entorno = "");

struct Destino {
  std::string esquema;
  std::string host;
  int puerto = 443;
  std::string prefijo;
};

// The relay, or nothing when requests go straight to AfipSDK (no configuration, cloud mode,
// or a billing-service mode other than "nube").
std::optional<Destino> destino_del_servicio(const Config* config);

// Points the connection at the relay; returns the new path and headers (no "Authorization",
// plus "X-Cuit", "X-Instalacion" and "X-Clave").
std::pair<std::string, afipsdk::Cabeceras> desviar(afipsdk::Conexion& conexion, const std::string& url,
                                                   const afipsdk::Cabeceras& cabeceras, const Config& config);

// The send step every request of the client passes through.
http::Respuesta request_medido(afipsdk::Solicitud& solicitud);

// Installs the send step for the whole process; later calls change nothing.
void activar_medicion();

// The gateway's client: the AfipSDK client plus the ticket cache and one retry on a refused ticket.
class AfipMedido : public estado::Pasarela, public afipsdk::Cliente {
 public:
  explicit AfipMedido(const Json& opciones) : afipsdk::Cliente(opciones) {}
  Json ticket(const std::string& wsid, bool forzar = false) override;

 protected:
  Json ejecutar(const afipsdk::ServicioWeb& ws, const std::string& metodo, const Json& parametros) override;
};

// A new gateway from the configuration, which also becomes the one relay decisions follow.
std::shared_ptr<AfipMedido> crear(const Config& config);
// Empties the ticket cache.
void olvidar_autorizaciones();
// The current gateway's client, fetched at each use (a reload replaces it); null before start-up.
std::shared_ptr<AfipMedido> cliente();

// Monthly AfipSDK consumption: the current month with its projection, the 13 before it, and the
// current month by type and detail. `hoy` is the local now unless given.
Json resumen_consumo(db::Sesion& db, std::optional<FechaHora> hoy = std::nullopt);

// Reads an ISO 8601 date-time with offset ("Z" for UTC); nothing without an offset.
std::optional<std::chrono::system_clock::time_point> leer_instante(const std::string& texto);

}  // namespace tarvana::arca
