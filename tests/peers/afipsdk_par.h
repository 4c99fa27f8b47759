#pragma once
// A stand-in of the AfipSDK web API on loopback, started in-process on a random port. It speaks
// the same wire format as the real service ("…/v1/afip/auth", "…/v1/afip/requests", JSON bodies,
// ARCA's answers converted to JSON): it issues access tickets with chosen expirations and checks
// them on every method, keeps the last voucher number per point of sale and type, authorises
// vouchers with a CAE and answers queries about them, answers the registry from records the test
// loads, and can be told to answer with ARCA's error texts, to be slow, to drop the connection, or
// to do the work and then lose the answer.
//
// Point the program at it with APP_URL_AFIPSDK = url().
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"

namespace tarvana::pares {

class AfipSdkPar {
 public:
  AfipSdkPar();
  ~AfipSdkPar();
  AfipSdkPar(const AfipSdkPar&) = delete;
  AfipSdkPar& operator=(const AfipSdkPar&) = delete;

  int puerto() const;
  // "http://127.0.0.1:<port>/api": the API's base address.
  std::string url() const;

  // ---- what arrived ----
  struct Recibido {
    std::string metodo_http, ruta;
    std::vector<std::pair<std::string, std::string>> cabeceras;  // as received
    std::string cuerpo_crudo;
    Json cuerpo;       // null when not JSON
    std::string tipo;  // "auth", the web-service method, or the path for anything else
    std::string cabecera(const std::string& nombre) const;  // case-insensitive, "" when absent
    bool tiene_cabecera(const std::string& nombre) const;
  };
  std::vector<Recibido> recibidos() const;
  // Requests of a type: "auth", a method name ("FECAESolicitar"), or "*" for all.
  int cantidad(const std::string& tipo = "*") const;
  void olvidar_recibidos();

  // ---- access tickets ----
  // Tickets expire this long after they are issued (12 hours unless told).
  void vencimiento_de_tickets(std::chrono::seconds duracion);
  // The "expiration" text sent with new tickets, whatever it says (empty: back to the duration).
  // The stand-in itself treats such tickets as valid for the duration.
  void expiracion_literal(std::string texto);
  // Tickets issued so far are refused from now on ("ValidacionDeToken").
  void rechazar_tickets_emitidos();
  // The next n web-service requests are refused with "ValidacionDeToken" whatever their ticket.
  void rechazar_proximos_tickets(int veces);
  // Requests without "Authorization: Bearer <token>" get 401 (empty: no token needed).
  void exigir_token(std::string token);
  // Tokens of the tickets issued, oldest first.
  std::vector<std::string> tickets_emitidos() const;

  // ---- electronic billing ----
  void fijar_ultimo(int punto_de_venta, int tipo, long long numero);
  long long ultimo(int punto_de_venta, int tipo) const;
  // Each authorised voucher: its "FECAEDetRequest" plus "PtoVta", "CbteTipo", and the "CAE" and
  // "CAEFchVto" given. FECompConsultar answers from these ("ResultGet" with the request's fields,
  // "CodAutorizacion", "FchVto"...), or with ARCA's 602 for a voucher it does not have.
  std::vector<Json> autorizados() const;
  // Records {Nro, EmisionTipo, Bloqueado, FchBaja}; an empty list answers ARCA's 602.
  void fijar_puntos_de_venta(Json lista);
  void fijar_condiciones_iva(Json lista);

  // ---- taxpayer registry ----
  // The "personaReturn" of a CUIT for a registry service (ws_sr_constancia_inscripcion or
  // ws_sr_padron_a13); unknown CUITs get ARCA's fault "No existe persona con ese Id".
  // The record may be anything ARCA sends: datosGenerales with one address or a list of them,
  // an "errorConstancia" alone, or for scope 13 a {"persona": ...} wrapper or the person itself.
  void fijar_persona(const std::string& wsid, long long cuit, Json persona);
  // The certificate is not authorised for a web service: its ticket requests, and its methods
  // even with a ticket issued before, are refused with ARCA's "coe.notAuthorized" (until told
  // otherwise).
  void no_autorizar(const std::string& wsid, bool no = true);

  // ---- scripted answers, used by the next matching requests (tipo as in cantidad) ----
  // ARCA's error: in the WSFE answer's "Errors" (HTTP 200), or a fault for the registry.
  void error_arca(const std::string& tipo, int codigo, const std::string& mensaje, int veces = 1);
  // Any status and body.
  void responder(const std::string& tipo, int estado, std::string cuerpo, int veces = 1);
  // Waits before answering.
  void demorar(const std::string& tipo, std::chrono::milliseconds espera, int veces = 1);
  // Sends the status line and headers, then closes the connection without the body.
  void cortar(const std::string& tipo, int veces = 1);
  // Does the work (a voucher is authorised, a number taken), then loses the answer: closes the
  // connection without the body when `estado` is 0, else answers that status and body instead
  // (a relay's 5xx after the request went through).
  void perder_respuesta(const std::string& tipo, int veces = 1, int estado = 0, std::string cuerpo = "");

  // ---- extension: answers for a web-service method, in place of the built-in ones ----
  struct Respuesta {
    int estado = 200;
    Json cuerpo;
  };
  // Called after the ticket was checked, with the request's "params".
  using Manejador = std::function<Respuesta(const Json& params)>;
  void fijar_manejador(const std::string& wsid, const std::string& metodo, Manejador m);

  // ARCA's text for a refused ticket (contains "ValidacionDeToken").
  static std::string texto_validacion_de_token();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvana::pares
