#pragma once
// Our client of the AfipSDK web API: access tickets and the methods of ARCA's electronic billing
// (wsfe) and taxpayer registry (inscription proof, scope 13) as JSON over HTTPS. Every request
// leaves through one process-wide send step, so the gateway can meter and divert all of them.
// Failures keep the text received (ARCA codes, AfipSDK and relay bodies, network words),
// because callers decide by searching that text.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/errores.h"
#include "common/http_cliente.h"
#include "common/json.h"

namespace tarvana::afipsdk {

// Base address of the API: APP_URL_AFIPSDK when set and not empty (test stand-ins on loopback),
// else the address fixed at build time. Read at each use.
std::string URL_BASE();
// Host name of that address, lower case.
std::string HOST();

// The parts of an http(s) address; nullopt for anything else (or with credentials in it).
struct Direccion {
  std::string esquema, host;
  int puerto = 443;
  std::string ruta;  // without trailing slashes
};
std::optional<Direccion> partir_url(const std::string& url);

// Where one request is sent. A diversion points it elsewhere and notes the host the client
// addressed, so a request is still recognised as the client's.
struct Conexion {
  std::string esquema = "https";
  std::string host;
  int puerto = 443;
  std::string host_original;

  const std::string& host_del_cliente() const { return host_original.empty() ? host : host_original; }
  std::string url(const std::string& ruta) const;
};

using Cabeceras = std::vector<std::pair<std::string, std::string>>;

struct Solicitud {
  Conexion conexion;
  std::string metodo = "POST";
  std::string ruta;  // path on the host, "/api/v1/afip/auth"
  Cabeceras cabeceras;
  std::optional<std::string> cuerpo;
  long tiempo_maximo_ms = 30000;
};

// Sends the request as it stands.
http::Respuesta enviar_directo(const Solicitud& s);

// The send step of the whole process; without one, requests go out directly.
using Transporte = std::function<http::Respuesta(Solicitud&)>;
void fijar_transporte(Transporte t);

// An answer of AfipSDK, ARCA or the relay that is a failure.
struct ErrorAfip : ErrorServidor {
  using ErrorServidor::ErrorServidor;
  // HTTP status of the answer; 0 when ARCA itself refused in a readable answer (its "Errors" or
  // a rejection), which tells a certain refusal from a reply that was lost or garbled.
  long estado_http = 0;
};

// One ARCA web service as the client reaches it.
struct ServicioWeb {
  std::string wsid;
  bool es_wsfe = false;  // wsfe takes "Auth" {Token, Sign, Cuit}; the registry lower-case members
};

extern const char* const WSFE;
extern const char* const CONSTANCIA;  // ws_sr_constancia_inscripcion
extern const char* const PADRON_A13;  // ws_sr_padron_a13

class Cliente {
 public:
  // Options: "CUIT", "production", and when present "access_token", "cert", "key".
  explicit Cliente(const Json& opciones);
  virtual ~Cliente() = default;
  Cliente(const Cliente&) = delete;
  Cliente& operator=(const Cliente&) = delete;

  const std::string& entorno() const { return entorno_; }  // "prod" or "dev"
  long long cuit() const { return cuit_; }
  bool produccion() const { return produccion_; }
  void fijar_tiempo_maximo(long ms) { tiempo_maximo_ms_ = ms; }

  const ServicioWeb& wsfe() const { return wsfe_; }
  const ServicioWeb& constancia_inscripcion() const { return constancia_; }
  const ServicioWeb& padron_a13() const { return a13_; }

  // Number of the last voucher of that type authorised at that point of sale (0 when none).
  long long ultimo_autorizado(int punto_de_venta, int tipo);
  // One voucher: the flat WSFE record ("CantReg", "PtoVta", "CbteTipo", "Concepto", ...,
  // "CbtesAsoc" as a list). Returns ARCA's detail answer with "CAE" and "CAEFchVto".
  Json autorizar(const Json& comprobante);
  // One authorised voucher as ARCA keeps it (FECompConsultar's "ResultGet"), or nothing when
  // ARCA has no such voucher (its code 602).
  std::optional<Json> consultar_comprobante(int punto_de_venta, int tipo, long long numero);
  // "PtoVenta" of the answer: a list of records or one record alone.
  Json puntos_de_venta();
  // Any wsfe method; returns its "<method>Result" record.
  Json metodo_wsfe(const std::string& metodo, const Json& parametros = Json::object());
  // The registry record of a CUIT ("personaReturn").
  Json constancia(long long cuit);
  Json a13(long long cuit);

  // Access ticket for a web service ("token", "sign", "expiration").
  virtual Json ticket(const std::string& wsid, bool forzar = false);

  // One web-API request through the send step; a JSON answer, or ErrorAfip / SinConexion.
  Json llamar(const std::string& metodo_http, const std::string& ruta, const Json* cuerpo);

 protected:
  // The step every method of a web service passes through: ticket, then the request.
  virtual Json ejecutar(const ServicioWeb& ws, const std::string& metodo, const Json& parametros);
  // The client's own ticket request, with no reuse.
  Json pedir_ticket(const std::string& wsid, bool forzar);

 private:
  long long cuit_ = 0;
  bool produccion_ = false;
  std::string entorno_, token_, cert_, key_;
  long tiempo_maximo_ms_ = 30000;
  ServicioWeb wsfe_, constancia_, a13_;
};

// Text of an unsuccessful HTTP answer, keeping what the server said.
std::string texto_de_falla(long estado, const std::string& cuerpo);
// Reads a WSFE "<method>Result": throws ErrorAfip with ARCA's codes and messages when it carries
// "Errors" or a rejection ("Resultado" "R"). An approval that carries its CAE stands even with an
// "Errors" block beside it.
void revisar_resultado_wsfe(const std::string& metodo, const Json& resultado);
// A member that ARCA sends as one record or as a list, always as a list.
Json como_lista(const Json& valor);

}  // namespace tarvana::afipsdk
