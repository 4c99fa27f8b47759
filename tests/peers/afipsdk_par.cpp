#include "peers/afipsdk_par.h"

#include <httplib.h>
#include <sys/socket.h>

#include <cmath>
#include <ctime>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace tarvana::pares {

namespace {

using Reloj = std::chrono::system_clock;

// Kinds of scripted behaviour: error_arca answers with an ARCA-shaped error, respuesta sends a
// fixed status and body, demora sleeps and then lets normal handling go on, corte starts a body
// that fails at once so the connection drops, and perdida lets the request be fully processed but
// replaces what the client receives.
enum class Clase { error_arca, respuesta, demora, corte, perdida };

// One scripted answer. tipo matches the request type (auth, the method name, or the raw path) or
// "*" for any request, and veces counts the remaining uses. For perdida, an estado of 0 means the
// connection is cut instead of sending estado and cuerpo.
struct Guion {
  std::string tipo;
  Clase clase;
  int codigo = 0;
  std::string mensaje;
  int estado = 200;
  std::string cuerpo;
  std::chrono::milliseconds espera{0};
  int veces = 1;
};

// A ticket issued by emitir_ticket and keyed by its token. A later call passes only if sign, wsid
// and entorno match, it is neither rejected nor past vence, and the CUIT is the same.
struct Ticket {
  std::string token, sign, wsid, entorno;
  std::string cuit;
  Reloj::time_point vence;
  bool rechazado = false;
};

std::string minusculas(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Formats in UTC with milliseconds; a time 1500 ms after the epoch gives ms/1000 = 1 and ms%1000 =
// 500, so "1970-01-01T00:00:01.500Z".
std::string iso_utc(Reloj::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t s = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&s, &tm);
  char b[64];
  std::strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%S", &tm);
  char f[80];
  std::snprintf(f, sizeof f, "%s.%03dZ", b, static_cast<int>(ms % 1000));
  return f;
}

// Uses local time, unlike iso_utc, and gives eight digits as YYYYMMDD.
std::string fecha_arca(Reloj::time_point t) {
  std::time_t s = Reloj::to_time_t(t);
  std::tm tm{};
  localtime_r(&s, &tm);
  char b[16];
  std::strftime(b, sizeof b, "%Y%m%d", &tm);
  return b;
}

// Strings come back unwrapped, null becomes empty, and any other value is dumped as JSON text, so
// the number 20 becomes "20".
std::string texto(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

// Accepts numbers and numeric strings. std::stoll reads a leading number, so "12x" gives 12, while
// "abc" or an out-of-range string throws inside and ends as 0.
long long entero(const Json& v) {
  if (v.is_number()) return v.get<long long>();
  if (v.is_string()) {
    try {
      return std::stoll(v.get<std::string>());
    } catch (...) {
    }
  }
  return 0;
}

// Unlike entero, a string here counts as 0, so amounts sent as text add nothing to the sums.
double numero(const Json& v) {
  if (v.is_number()) return v.get<double>();
  return 0;
}

// ARCA repeats an element as one object when there is one and as a list when there are more.
Json uno_o_lista(const Json& lista) { return lista.size() == 1 ? lista[0] : lista; }

// The reverse of uno_o_lista: null gives an empty array, an array passes through, and a single
// value is wrapped in a one-element array.
Json como_lista(const Json& v) {
  if (v.is_null()) return Json::array();
  if (v.is_array()) return v;
  return Json::array({v});
}

// wsfe reports errors with HTTP 200 inside "<metodo>Result". For "FECAESolicitar" with one error
// this gives {"FECAESolicitarResult":{"Errors":{"Err":{...}}}}, and with several errors Err is a
// list.
Json error_wsfe(const std::string& metodo, const Json& errores) {
  Json r = Json::object();
  r[metodo + "Result"] = Json{{"Errors", {{"Err", uno_o_lista(errores)}}}};
  return r;
}

std::string texto_no_autorizado(const std::string& wsid) {
  return "Error: El certificado no tiene permisos para el web service " + wsid +
         ". (ns1:coe.notAuthorized) Computador no autorizado a acceder al servicio";
}

// The voucher types for which solicitar_cae demands CbtesAsoc or PeriodoAsoc.
bool es_nota(int tipo) {
  static const int notas[] = {2, 3, 7, 8, 12, 13, 52, 53, 202, 203, 207, 208, 212, 213};
  for (int n : notas)
    if (n == tipo) return true;
  return false;
}

}  // namespace

// Everything the double remembers. Up to 16 pool threads run manejar at once, so every read or
// write of the fields after m takes m.
struct AfipSdkPar::Impl {
  httplib::Server servidor;
  std::thread hilo;
  int puerto = 0;

  // Guards all fields below it. It is mutable so the const accessors of AfipSdkPar can lock it.
  mutable std::mutex m;
  std::vector<Recibido> recibidos;
  // Ticket lifetime, added to the current time when each ticket is issued.
  std::chrono::seconds duracion{12 * 3600};
  // When not empty, sent verbatim as "expiration" in place of the computed time, while the ticket
  // still expires after duracion.
  std::string literal;
  std::map<std::string, Ticket> tickets;
  // Tokens in issue order, because the map orders them as text and would put "token-10" before
  // "token-2".
  std::vector<std::string> orden_tickets;
  // Number of upcoming ticket checks that fail whatever ticket is sent.
  int rechazar_proximos = 0;
  // When not empty, every request that no script takes must carry "Authorization: Bearer <token>".
  std::string token_exigido;
  // Last authorized number per (point of sale, voucher type). operator[] reads an unseen pair as 0
  // and inserts it.
  std::map<std::pair<int, int>, long long> ultimos;
  std::vector<Json> autorizados;
  Json puntos = Json::array({Json{{"Nro", 1}, {"EmisionTipo", "CAE"}, {"Bloqueado", "N"}, {"FchBaja", "NULL"}}});
  Json condiciones = Json::array({Json{{"Id", 1}, {"Desc", "IVA Responsable Inscripto"}, {"Cmp_Clase", "A/M/C"}},
                                  Json{{"Id", 4}, {"Desc", "IVA Sujeto Exento"}, {"Cmp_Clase", "B/C"}},
                                  Json{{"Id", 5}, {"Desc", "Consumidor Final"}, {"Cmp_Clase", "B/C"}},
                                  Json{{"Id", 6}, {"Desc", "Responsable Monotributo"}, {"Cmp_Clase", "A/M/C"}}});
  std::map<std::pair<std::string, long long>, Json> personas;
  std::set<std::string> no_autorizados;
  std::vector<Guion> guiones;
  std::map<std::pair<std::string, std::string>, Manejador> manejadores;
  // Each approved item takes the current value as its CAE and advances it by one.
  long long siguiente_cae = 75123456789012;
  // Numbers tokens and signs together, so the third ticket gets "token-3" and "sign-3".
  int contador = 0;

  // The first scripted answer for this request, consumed.
  std::optional<Guion> tomar_guion(const std::string& tipo) {
    std::lock_guard<std::mutex> l(m);
    // Scripts are tried in the order they were added, and the first that matches wins.
    for (auto it = guiones.begin(); it != guiones.end(); ++it) {
      if (it->tipo != tipo && it->tipo != "*") continue;
      Guion g = *it;
      // The copy returned keeps the old veces. With veces 2 the first call leaves 1 and the second
      // erases the script; with veces 0 or less it is used once and erased.
      if (--it->veces <= 0) guiones.erase(it);
      return g;
    }
    return std::nullopt;
  }

  void manejar(const httplib::Request& req, httplib::Response& res) {
    // Parsing does not throw; a body that is not JSON becomes null, so each later is_object check
    // fails and it is refused.
    Json cuerpo = Json::parse(req.body, nullptr, false);
    if (cuerpo.is_discarded()) cuerpo = nullptr;
    std::string tipo = req.path;
    if (req.path == "/api/v1/afip/auth") tipo = "auth";
    if (req.path == "/api/v1/afip/requests" && cuerpo.is_object()) tipo = texto(cuerpo.value("method", Json()));
    {
      Recibido r;
      r.metodo_http = req.method;
      r.ruta = req.path;
      for (auto& [k, v] : req.headers) r.cabeceras.emplace_back(k, v);
      r.cuerpo_crudo = req.body;
      r.cuerpo = cuerpo;
      r.tipo = tipo;
      std::lock_guard<std::mutex> l(m);
      recibidos.push_back(std::move(r));
    }
    std::optional<Guion> perdida;
    // Every normal answer goes through here, so a perdida script swaps the answer only after
    // tickets, numbers and CAEs have already been changed.
    auto responder = [&](int estado, const Json& j) {
      // The content provider returns false on its first call, so the client gets headers and then
      // a dropped connection.
      if (perdida && perdida->estado == 0) {
        res.status = 200;
        res.set_content_provider(64, "application/json", [](size_t, size_t, httplib::DataSink&) { return false; });
        return;
      }
      if (perdida) {
        res.status = perdida->estado;
        res.set_content(perdida->cuerpo, "application/json");
        return;
      }
      res.status = estado;
      res.set_content(j.dump(), "application/json");
    };

    // Scripts take effect before the bearer token check and before routing.
    if (auto g = tomar_guion(tipo)) {
      switch (g->clase) {
        case Clase::perdida:
          perdida = g;
          break;
        // Only waits; execution goes on to the normal handling below.
        case Clase::demora:
          std::this_thread::sleep_for(g->espera);
          break;
        case Clase::corte:
          res.status = 200;
          res.set_content_provider(
              64, "application/json", [](size_t, size_t, httplib::DataSink&) { return false; });
          return;
        case Clase::respuesta:
          res.status = g->estado;
          res.set_content(g->cuerpo, "application/json");
          return;
        case Clase::error_arca:
          // A request naming wsid "wsfe" gets the wsfe shape (HTTP 200 with Errors), while auth
          // and other services get HTTP 500 with the message.
          if (tipo != "auth" && cuerpo.is_object() && texto(cuerpo.value("wsid", Json())) == "wsfe") {
            responder(200, error_wsfe(tipo, Json::array({Json{{"Code", g->codigo}, {"Msg", g->mensaje}}})));
          } else {
            responder(500, Json{{"statusCode", 500}, {"message", g->mensaje}});
          }
          return;
      }
    }

    if (!token_exigido_ok(req)) {
      responder(401, Json{{"message", "Unauthenticated."}});
      return;
    }
    // GET, PUT and DELETE are routed here only so they get recorded; they always end with 404.
    if (req.method != "POST" || (req.path != "/api/v1/afip/auth" && req.path != "/api/v1/afip/requests")) {
      responder(404, Json{{"message", "Not Found"}});
      return;
    }
    if (!cuerpo.is_object()) {
      responder(400, Json{{"message", "El cuerpo del pedido no es un objeto JSON."}});
      return;
    }
    std::string entorno = texto(cuerpo.value("environment", Json()));
    if (entorno != "dev" && entorno != "prod") {
      responder(400, Json{{"message", "environment debe ser dev o prod."}});
      return;
    }
    if (tipo == "auth")
      emitir_ticket(cuerpo, entorno, responder);
    else
      ejecutar(cuerpo, entorno, responder);
  }

  bool token_exigido_ok(const httplib::Request& req) {
    std::string exigido;
    {
      std::lock_guard<std::mutex> l(m);
      exigido = token_exigido;
    }
    if (exigido.empty()) return true;
    return req.get_header_value("Authorization") == "Bearer " + exigido;
  }

  template <class F>
  void emitir_ticket(const Json& cuerpo, const std::string& entorno, F&& responder) {
    std::string wsid = texto(cuerpo.value("wsid", Json()));
    std::string cuit = texto(cuerpo.value("tax_id", Json()));
    if (wsid.empty() || cuit.empty()) {
      responder(400, Json{{"message", "Faltan tax_id o wsid."}});
      return;
    }
    // Both cert and key must be non-empty. dev accepts a request without them, while prod refuses
    // it.
    bool con_certificado = !texto(cuerpo.value("cert", Json())).empty() && !texto(cuerpo.value("key", Json())).empty();
    if (entorno == "prod" && !con_certificado) {
      responder(400, Json{{"message", "Para usar el entorno de producción hace falta el certificado y la clave."}});
      return;
    }
    bool autorizado;
    {
      std::lock_guard<std::mutex> l(m);
      autorizado = !no_autorizados.count(wsid);
    }
    if (!autorizado) {
      responder(400, Json{{"statusCode", 400}, {"message", texto_no_autorizado(wsid)}});
      return;
    }
    Json respuesta;
    {
      std::lock_guard<std::mutex> l(m);
      // Built under the lock, so two concurrent auth calls can never share a counter value.
      Ticket t;
      ++contador;
      t.token = "token-" + std::to_string(contador);
      t.sign = "sign-" + std::to_string(contador);
      t.wsid = wsid;
      t.entorno = entorno;
      t.cuit = cuit;
      t.vence = Reloj::now() + duracion;
      tickets[t.token] = t;
      orden_tickets.push_back(t.token);
      respuesta = Json{{"expiration", literal.empty() ? iso_utc(t.vence) : literal}, {"token", t.token}, {"sign", t.sign}};
    }
    responder(200, respuesta);
  }

  // The ticket check ARCA makes on every method; empty when the ticket is good.
  std::string revisar_ticket(const std::string& wsid, const std::string& entorno, const std::string& token,
                             const std::string& sign, const std::string& cuit) {
    std::lock_guard<std::mutex> l(m);
    // A forced rejection is consumed even when the ticket would have failed anyway, and it has the
    // same text as an expired or rejected ticket.
    if (rechazar_proximos > 0) {
      --rechazar_proximos;
      return texto_validacion_de_token();
    }
    auto it = tickets.find(token);
    if (it == tickets.end() || it->second.sign != sign || it->second.wsid != wsid || it->second.entorno != entorno)
      return "ValidacionDeToken: No se pudo validar el token o la firma.";
    if (it->second.rechazado || it->second.vence <= Reloj::now()) return texto_validacion_de_token();
    // The CUIT is compared as decimal text from entero, so a missing or non-numeric Cuit is
    // checked as "0".
    if (it->second.cuit != cuit)
      return "ValidacionDeToken: No aparecio CUIT en lista de relaciones: " + cuit;
    return "";
  }

  template <class F>
  void ejecutar(const Json& cuerpo, const std::string& entorno, F&& responder) {
    std::string wsid = texto(cuerpo.value("wsid", Json()));
    std::string metodo = texto(cuerpo.value("method", Json()));
    Json params = cuerpo.value("params", Json());
    if (wsid.empty() || metodo.empty() || !params.is_object()) {
      responder(400, Json{{"message", "Faltan wsid, method o params."}});
      return;
    }
    bool wsfe = wsid == "wsfe";
    std::string falla;
    // wsfe carries the credentials in params.Auth as Token, Sign and Cuit; other services carry
    // token, sign and cuitRepresentada directly in params.
    if (wsfe) {
      Json auth = params.value("Auth", Json());
      if (!auth.is_object()) auth = Json::object();
      falla = revisar_ticket(wsid, entorno, texto(auth.value("Token", Json())), texto(auth.value("Sign", Json())),
                             std::to_string(entero(auth.value("Cuit", Json()))));
    } else {
      falla = revisar_ticket(wsid, entorno, texto(params.value("token", Json())), texto(params.value("sign", Json())),
                             std::to_string(entero(params.value("cuitRepresentada", Json()))));
    }
    if (!falla.empty()) {
      // A failed ticket check is shaped per service: code 600 inside a 200 for wsfe, and HTTP 500
      // otherwise.
      if (wsfe)
        responder(200, error_wsfe(metodo, Json::array({Json{{"Code", 600}, {"Msg", falla}}})));
      else
        responder(500, Json{{"statusCode", 500}, {"message", falla}});
      return;
    }
    // Checked only after the ticket, so a bad ticket is reported before a missing permission.
    bool autorizado;
    {
      std::lock_guard<std::mutex> l(m);
      autorizado = !no_autorizados.count(wsid);
    }
    if (!autorizado) {
      responder(500, Json{{"statusCode", 500}, {"message", texto_no_autorizado(wsid)}});
      return;
    }
    // The custom handler is copied under the lock and called after it is released, so it can run
    // without blocking other requests.
    Manejador propio;
    {
      std::lock_guard<std::mutex> l(m);
      auto it = manejadores.find({wsid, metodo});
      if (it != manejadores.end()) propio = it->second;
    }
    // A handler set with fijar_manejador overrides the built-in behaviour for that wsid and
    // method, wsfe included.
    if (propio) {
      auto r = propio(params);
      responder(r.estado, r.cuerpo);
      return;
    }
    if (wsfe) {
      responder(200, metodo_wsfe(metodo, params));
      return;
    }
    if ((wsid == "ws_sr_constancia_inscripcion" && metodo == "getPersona_v2") ||
        (wsid == "ws_sr_padron_a13" && metodo == "getPersona")) {
      std::lock_guard<std::mutex> l(m);
      // Looked up by the same wsid and the numeric idPersona, so a person set for one padrón
      // service is not found through the other.
      auto it = personas.find({wsid, entero(params.value("idPersona", Json()))});
      if (it == personas.end())
        responder(500, Json{{"statusCode", 500}, {"message", "No existe persona con ese Id"}});
      else
        responder(200, Json{{"personaReturn", it->second}});
      return;
    }
    responder(400, Json{{"message", "Método desconocido para " + wsid + ": " + metodo}});
  }

  Json metodo_wsfe(const std::string& metodo, const Json& params) {
    // Holds the lock for the whole call, which is why consultar_comprobante and solicitar_cae do
    // not take it again.
    std::lock_guard<std::mutex> l(m);
    std::string clave = metodo + "Result";
    if (metodo == "FEDummy") return Json{{clave, {{"AppServer", "OK"}, {"DbServer", "OK"}, {"AuthServer", "OK"}}}};
    if (metodo == "FECompUltimoAutorizado") {
      int pv = static_cast<int>(entero(params.value("PtoVta", Json())));
      int tipo = static_cast<int>(entero(params.value("CbteTipo", Json())));
      // An unseen pair answers CbteNro 0 and from then on is stored as 0.
      return Json{{clave, {{"PtoVta", pv}, {"CbteTipo", tipo}, {"CbteNro", ultimos[{pv, tipo}]}}}};
    }
    if (metodo == "FEParamGetPtosVenta") {
      // An empty list answers with error 602, which is how fijar_puntos_de_venta with null or an
      // empty list is shown to the client.
      if (puntos.empty())
        return error_wsfe(metodo, Json::array({Json{{"Code", 602}, {"Msg", "Sin Resultados: - Metodo FEParamGetPtosVenta"}}}));
      return Json{{clave, {{"ResultGet", {{"PtoVenta", uno_o_lista(puntos)}}}}}};
    }
    if (metodo == "FEParamGetCondicionIvaReceptor")
      return Json{{clave, {{"ResultGet", {{"CondicionIvaReceptor", condiciones}}}}}};
    if (metodo == "FECAESolicitar") return solicitar_cae(params);
    if (metodo == "FECompConsultar") return consultar_comprobante(params);
    return error_wsfe(metodo, Json::array({Json{{"Code", 500}, {"Msg", "Metodo no soportado: " + metodo}}}));
  }

  // Holds the lock (called from metodo_wsfe).
  Json consultar_comprobante(const Json& params) {
    Json req = params.value("FeCompConsReq", Json());
    if (!req.is_object()) req = Json::object();
    long long pv = entero(req.value("PtoVta", Json()));
    long long tipo = entero(req.value("CbteTipo", Json()));
    long long nro = entero(req.value("CbteNro", Json()));
    // The first voucher whose point of sale and type match and whose CbteDesde equals the asked
    // number is returned.
    for (auto& a : autorizados) {
      if (entero(a["PtoVta"]) != pv || entero(a["CbteTipo"]) != tipo || entero(a["CbteDesde"]) != nro) continue;
      Json r = Json::object();
      // Sends back the fields as stored, except that CAE and CAEFchVto come back renamed as
      // CodAutorizacion and FchVto.
      for (auto it = a.begin(); it != a.end(); ++it)
        if (it.key() != "CAE" && it.key() != "CAEFchVto") r[it.key()] = it.value();
      r["Resultado"] = "A";
      r["CodAutorizacion"] = a["CAE"];
      r["EmisionTipo"] = "CAE";
      r["FchVto"] = a["CAEFchVto"];
      r["FchProceso"] = fecha_arca(Reloj::now());
      return Json{{"FECompConsultarResult", {{"ResultGet", r}}}};
    }
    return error_wsfe("FECompConsultar",
                      Json::array({Json{{"Code", 602}, {"Msg", "Sin Resultados: - Metodo FECompConsultar"}}}));
  }

  // Runs under the lock taken in metodo_wsfe and validates each item in order. An item gets a CAE
  // only when it has no observations, and approving it moves ultimos forward before the next item
  // is checked.
  Json solicitar_cae(const Json& params) {
    Json req = params.value("FeCAEReq", Json());
    Json cab = req.is_object() ? req.value("FeCabReq", Json()) : Json();
    Json det_req = req.is_object() ? req.value("FeDetReq", Json()) : Json();
    if (!cab.is_object() || !det_req.is_object())
      return error_wsfe("FECAESolicitar", Json::array({Json{{"Code", 10000}, {"Msg", "Falta FeCabReq o FeDetReq."}}}));
    int pv = static_cast<int>(entero(cab.value("PtoVta", Json())));
    int tipo = static_cast<int>(entero(cab.value("CbteTipo", Json())));
    Json dets = como_lista(det_req.value("FECAEDetRequest", Json()));
    Json respuestas = Json::array();
    bool alguno_rechazado = false, alguno_aprobado = false;
    for (auto& item : dets) {
      Json d = item.is_object() ? item : Json::object();
      Json obs = Json::array();
      auto obligatorios = {"Concepto", "DocTipo", "DocNro", "CbteDesde", "CbteHasta", "CbteFch", "ImpTotal",
                           "ImpTotConc", "ImpNeto", "ImpOpEx", "ImpTrib", "ImpIVA", "MonId", "MonCotiz"};
      // Every missing field is listed. Each later check runs only while obs is still empty, so at
      // most one of them is reported.
      for (auto* campo : obligatorios)
        if (!d.contains(campo))
          obs.push_back(Json{{"Code", 10000}, {"Msg", std::string("El campo ") + campo + " es obligatorio."}});
      long long desde = entero(d.value("CbteDesde", Json()));
      long long hasta = entero(d.value("CbteHasta", Json()));
      // Each item must be a single voucher numbered one after the last. With ultimos at 41,
      // CbteDesde and CbteHasta must both be 42, and a second item in the same request must be 43.
      if (obs.empty() && (desde != ultimos[{pv, tipo}] + 1 || hasta != desde))
        obs.push_back(Json{{"Code", 10016},
                           {"Msg", "El numero o fecha del comprobante no se corresponde con el proximo a autorizar. "
                                   "Consultar metodo FECompUltimoAutorizado."}});
      if (obs.empty() && !d.contains("CondicionIVAReceptorId"))
        obs.push_back(Json{{"Code", 10246},
                           {"Msg", "Campo Condicion Frente al IVA del receptor es obligatorio conforme lo "
                                   "reglamentado por la Resolucion General Nro 5616."}});
      if (obs.empty() && es_nota(tipo) && !d.contains("CbtesAsoc") && !d.contains("PeriodoAsoc"))
        obs.push_back(Json{{"Code", 10197},
                           {"Msg", "Si el comprobante es Debito o Credito, enviar estructura CbteAsoc o PeriodoAsoc."}});
      if (obs.empty()) {
        double suma = numero(d["ImpTotConc"]) + numero(d["ImpNeto"]) + numero(d["ImpOpEx"]) + numero(d["ImpTrib"]) +
                      numero(d["ImpIVA"]);
        // The five parts must add up to ImpTotal within 0.005. Parts 100 and 21 with ImpTotal
        // 121.004 pass, while 121.01 gets code 10048.
        if (std::fabs(suma - numero(d["ImpTotal"])) > 0.005)
          obs.push_back(Json{{"Code", 10048},
                             {"Msg", "El campo 'Importe Total' ImpTotal, debe ser igual  a la suma de ImpTotConc + "
                                     "ImpNeto + ImpOpEx + ImpTrib + ImpIVA."}});
      }
      // CbteDesde and CbteHasta are echoed as read by entero, so a missing or non-numeric value
      // shows as 0.
      Json r{{"Concepto", d.value("Concepto", Json())}, {"DocTipo", d.value("DocTipo", Json())},
             {"DocNro", d.value("DocNro", Json())},     {"CbteDesde", desde},
             {"CbteHasta", hasta},                      {"CbteFch", texto(d.value("CbteFch", Json()))}};
      if (obs.empty()) {
        std::string cae = std::to_string(siguiente_cae++);
        r["Resultado"] = "A";
        r["CAE"] = cae;
        // The CAE expires ten days from now, given as a local date.
        r["CAEFchVto"] = fecha_arca(Reloj::now() + std::chrono::hours(24 * 10));
        ultimos[{pv, tipo}] = hasta;
        Json guardado = d;
        guardado["PtoVta"] = pv;
        guardado["CbteTipo"] = tipo;
        guardado["CAE"] = cae;
        guardado["CAEFchVto"] = r["CAEFchVto"];
        autorizados.push_back(guardado);
        alguno_aprobado = true;
      } else {
        r["Resultado"] = "R";
        r["Observaciones"] = Json{{"Obs", uno_o_lista(obs)}};
        r["CAE"] = "";
        r["CAEFchVto"] = "";
        alguno_rechazado = true;
      }
      respuestas.push_back(r);
    }
    // A if no item was rejected, R if all were, P if mixed. An empty FECAEDetRequest gives A with
    // CantReg 0.
    std::string resultado = alguno_rechazado ? (alguno_aprobado ? "P" : "R") : "A";
    Json cab_resp{{"Cuit", 0},        {"PtoVta", pv},          {"CbteTipo", tipo}, {"FchProceso", fecha_arca(Reloj::now())},
                  {"CantReg", dets.size()}, {"Resultado", resultado}, {"Reproceso", "N"}};
    return Json{{"FECAESolicitarResult",
                 {{"FeCabResp", cab_resp}, {"FeDetResp", {{"FECAEDetResponse", uno_o_lista(respuestas)}}}}}};
  }
};

AfipSdkPar::AfipSdkPar() : impl_(std::make_unique<Impl>()) {
  auto& s = impl_->servidor;
  s.set_tcp_nodelay(true);
  // SO_REUSEADDR lets a new double bind right after an earlier one has closed.
  s.set_socket_options([](socket_t sock) {
    int si = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &si, sizeof si);
  });
  s.set_keep_alive_timeout(1);
  s.set_payload_max_length(16 * 1024 * 1024);
  // Sixteen worker threads serve requests at once, so a demora on one request does not hold up the
  // others.
  s.new_task_queue = [] { return new httplib::ThreadPool(16); };
  // An exception thrown while handling, such as a JSON type error, becomes a 500 with a JSON
  // message.
  s.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res.status = 500;
    res.set_content(R"({"message":"error interno del doble"})", "application/json");
  });
  auto manejador = [this](const httplib::Request& req, httplib::Response& res) { impl_->manejar(req, res); };
  // All four verbs share one handler, which records every request before deciding what to answer.
  s.Post(".*", manejador);
  s.Get(".*", manejador);
  s.Put(".*", manejador);
  s.Delete(".*", manejador);
  // The operating system picks a free port, and only the loopback address is bound.
  impl_->puerto = s.bind_to_any_port("127.0.0.1");
  if (impl_->puerto <= 0) throw std::runtime_error("el doble de AfipSDK no pudo abrir un puerto");
  // Serves on a background thread. The loop that follows waits until the server is running, so the
  // port answers once the constructor returns.
  impl_->hilo = std::thread([this] { impl_->servidor.listen_after_bind(); });
  while (!s.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// stop makes listen_after_bind return, and only then can the thread be joined; joining first would
// wait forever.
AfipSdkPar::~AfipSdkPar() {
  impl_->servidor.stop();
  if (impl_->hilo.joinable()) impl_->hilo.join();
}

int AfipSdkPar::puerto() const { return impl_->puerto; }
// Ends in "/api", so a client adds "/v1/afip/auth" or "/v1/afip/requests".
std::string AfipSdkPar::url() const { return "http://127.0.0.1:" + std::to_string(impl_->puerto) + "/api"; }

// Header names are compared without case, and the first match wins. An absent header also gives
// "", which is why tiene_cabecera exists.
std::string AfipSdkPar::Recibido::cabecera(const std::string& nombre) const {
  for (auto& [k, v] : cabeceras)
    if (minusculas(k) == minusculas(nombre)) return v;
  return "";
}

bool AfipSdkPar::Recibido::tiene_cabecera(const std::string& nombre) const {
  for (auto& [k, v] : cabeceras)
    if (minusculas(k) == minusculas(nombre)) return true;
  return false;
}

// Returns a copy taken under the lock, so the caller can read it while requests keep arriving.
std::vector<AfipSdkPar::Recibido> AfipSdkPar::recibidos() const {
  std::lock_guard<std::mutex> l(impl_->m);
  return impl_->recibidos;
}

// "*" counts every recorded request, while any other value must equal the request's tipo.
int AfipSdkPar::cantidad(const std::string& tipo) const {
  std::lock_guard<std::mutex> l(impl_->m);
  int n = 0;
  for (auto& r : impl_->recibidos)
    if (tipo == "*" || r.tipo == tipo) ++n;
  return n;
}

void AfipSdkPar::olvidar_recibidos() {
  std::lock_guard<std::mutex> l(impl_->m);
  impl_->recibidos.clear();
}

void AfipSdkPar::vencimiento_de_tickets(std::chrono::seconds duracion) {
  std::lock_guard<std::mutex> l(impl_->m);
  impl_->duracion = duracion;
}

void AfipSdkPar::expiracion_literal(std::string texto) {
  std::lock_guard<std::mutex> l(impl_->m);
  impl_->literal = std::move(texto);
}

// Marks only the tickets that exist now; tickets issued later are still accepted.
void AfipSdkPar::rechazar_tickets_emitidos() {
  std::lock_guard<std::mutex> l(impl_->m);
  for (auto& [k, t] : impl_->tickets) t.rechazado = true;
}

// Replaces the remaining count instead of adding to it, and a count of 0 ends forced rejections.
void AfipSdkPar::rechazar_proximos_tickets(int veces) {
  std::lock_guard<std::mutex> l(impl_->m);
  impl_->rechazar_proximos = veces;
}

// An empty token turns the bearer check off again.
void AfipSdkPar::exigir_token(std::string token) {
  std::lock_guard<std::mutex> l(impl_->m);
  impl_->token_exigido = std::move(token);
}

std::vector<std::string> AfipSdkPar::tickets_emitidos() const {
  std::lock_guard<std::mutex> l(impl_->m);
  return impl_->orden_tickets;
}

void AfipSdkPar::fijar_ultimo(int punto_de_venta, int tipo, long long numero) {
  std::lock_guard<std::mutex> l(impl_->m);
  impl_->ultimos[{punto_de_venta, tipo}] = numero;
}

// Uses find so that reading does not insert the pair, unlike operator[] in metodo_wsfe.
long long AfipSdkPar::ultimo(int punto_de_venta, int tipo) const {
  std::lock_guard<std::mutex> l(impl_->m);
  auto it = impl_->ultimos.find({punto_de_venta, tipo});
  return it == impl_->ultimos.end() ? 0 : it->second;
}

std::vector<Json> AfipSdkPar::autorizados() const {
  std::lock_guard<std::mutex> l(impl_->m);
  return impl_->autorizados;
}

// A single object is accepted and wrapped in a list, and null becomes empty, which makes
// FEParamGetPtosVenta answer 602.
void AfipSdkPar::fijar_puntos_de_venta(Json lista) {
  std::lock_guard<std::mutex> l(impl_->m);
  impl_->puntos = como_lista(lista);
}

// Stored exactly as given and sent as CondicionIvaReceptor without uno_o_lista.
void AfipSdkPar::fijar_condiciones_iva(Json lista) {
  std::lock_guard<std::mutex> l(impl_->m);
  impl_->condiciones = std::move(lista);
}

void AfipSdkPar::fijar_persona(const std::string& wsid, long long cuit, Json persona) {
  std::lock_guard<std::mutex> l(impl_->m);
  impl_->personas[{wsid, cuit}] = std::move(persona);
}

// Adds wsid to the refused services when no is true and removes it otherwise, affecting both
// ticket issue and calls.
void AfipSdkPar::no_autorizar(const std::string& wsid, bool no) {
  std::lock_guard<std::mutex> l(impl_->m);
  if (no)
    impl_->no_autorizados.insert(wsid);
  else
    impl_->no_autorizados.erase(wsid);
}

// Scripts added by this method and the ones below go to the end of the list, so those added
// earlier for the same tipo are used first.
void AfipSdkPar::error_arca(const std::string& tipo, int codigo, const std::string& mensaje, int veces) {
  Guion g;
  g.tipo = tipo;
  g.clase = Clase::error_arca;
  g.codigo = codigo;
  g.mensaje = mensaje;
  g.veces = veces;
  std::lock_guard<std::mutex> l(impl_->m);
  impl_->guiones.push_back(g);
}

void AfipSdkPar::responder(const std::string& tipo, int estado, std::string cuerpo, int veces) {
  Guion g;
  g.tipo = tipo;
  g.clase = Clase::respuesta;
  g.estado = estado;
  g.cuerpo = std::move(cuerpo);
  g.veces = veces;
  std::lock_guard<std::mutex> l(impl_->m);
  impl_->guiones.push_back(g);
}

void AfipSdkPar::demorar(const std::string& tipo, std::chrono::milliseconds espera, int veces) {
  Guion g;
  g.tipo = tipo;
  g.clase = Clase::demora;
  g.espera = espera;
  g.veces = veces;
  std::lock_guard<std::mutex> l(impl_->m);
  impl_->guiones.push_back(g);
}

void AfipSdkPar::cortar(const std::string& tipo, int veces) {
  Guion g;
  g.tipo = tipo;
  g.clase = Clase::corte;
  g.veces = veces;
  std::lock_guard<std::mutex> l(impl_->m);
  impl_->guiones.push_back(g);
}

// With estado 0 the client sees a dropped connection, while the request is still fully carried
// out.
void AfipSdkPar::perder_respuesta(const std::string& tipo, int veces, int estado, std::string cuerpo) {
  Guion g;
  g.tipo = tipo;
  g.clase = Clase::perdida;
  g.veces = veces;
  g.estado = estado;
  g.cuerpo = std::move(cuerpo);
  std::lock_guard<std::mutex> l(impl_->m);
  impl_->guiones.push_back(g);
}

// Replaces any earlier handler for the same wsid and method.
void AfipSdkPar::fijar_manejador(const std::string& wsid, const std::string& metodo, Manejador m) {
  std::lock_guard<std::mutex> l(impl_->m);
  impl_->manejadores[{wsid, metodo}] = std::move(m);
}

// Shared by forced rejections, rejected tickets and expired tickets, so tests can expect one text
// for all three.
std::string AfipSdkPar::texto_validacion_de_token() {
  return "ValidacionDeToken: No validaron las fechas del token GenTime, ExpTime, NowUTC.";
}

}  // namespace tarvana::pares
