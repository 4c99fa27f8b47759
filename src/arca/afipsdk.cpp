/*
 * Turns the client's calls into JSON requests to the AfipSDK web API and reads ARCA's answers
 * back. A service method goes through ejecutar, which first gets a ticket (pedir_ticket posts to
 * v1/afip/auth) and then posts the call to v1/afip/requests. Both posts go through llamar. It
 * builds a Solicitud from URL_BASE and sends it through the process-wide transport when one is
 * set, or through enviar_directo otherwise. Answers outside 2xx, or that are not JSON, become
 * ErrorAfip. For wsfe the "<method>Result" record then passes through revisar_resultado_wsfe. The
 * only shared state is the transport pointer, read and replaced atomically.
 */
#include "arca/afipsdk.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>

#include "common/texto.h"
#include "shell/marca.h"

#ifndef TARVANA_URL_AFIPSDK
#define TARVANA_URL_AFIPSDK "https://app.afipsdk.com/api"
#endif

namespace tarvana::afipsdk {

// The wsid values are sent both in ticket requests and in each service request. The Cliente
// constructor builds its ServicioWeb records from them.
const char* const WSFE = "wsfe";
const char* const CONSTANCIA = "ws_sr_constancia_inscripcion";
const char* const PADRON_A13 = "ws_sr_padron_a13";

namespace {

// Registry records are the largest answers and stay far below this.
constexpr std::size_t MAXIMO_RESPUESTA = 8 * 1024 * 1024;
// cortar_utf8 applies this cap to failure texts, so a long error page never ends up whole in an
// exception message.
constexpr std::size_t MAXIMO_TEXTO_ERROR = 4000;

// llamar reads this with std::atomic_load and fijar_transporte replaces it with std::atomic_store.
// Each call holds its own shared_ptr copy, so a replacement during a request keeps the old
// transport alive until that request returns. Null means requests go out directly.
std::shared_ptr<const Transporte> transporte_actual;

// Strips every trailing slash, so "/api//" becomes "/api". Joined paths then never get a double
// slash.
std::string sin_barras_finales(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Empty text is rejected, so an empty port or number never reaches std::stoi or std::stoll.
bool solo_digitos(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Accepts ARCA numbers in each of the shapes they arrive in. Floats are truncated toward zero.
// Text is trimmed and must be all digits and at most 18 characters, so std::stoll cannot overflow:
// " 20123456789 " gives 20123456789, while "-5" or "12a" give nullopt.
std::optional<long long> entero(const Json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) return static_cast<long long>(v.get<double>());
  if (v.is_string()) {
    auto t = recortar(v.get<std::string>());
    if (solo_digitos(t) && t.size() < 19) return std::stoll(t);
  }
  return std::nullopt;
}

// Null becomes empty text and strings come out without quotes. Any other value is serialised as
// JSON, so a numeric Code 10016 reads as "10016".
std::string como_texto(const Json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  return volcar(v);
}

// Returns null for a non-object as well as for a missing key, so lookups can be chained on answers
// of unknown shape. The pointer refers into obj and is valid only while obj stays alive and
// unchanged.
const Json* miembro(const Json& obj, const char* clave) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(clave);
  return it == obj.end() ? nullptr : &*it;
}

// "(10016) El número o fecha ..." for each record of a group such as Errors.Err or Observaciones.Obs.
void agregar_mensajes(const Json* grupo, const char* clave, std::vector<std::string>& salida) {
  if (!grupo) return;
  const Json* items = miembro(*grupo, clave);
  // Records may sit under the inner key (Errors.Err) or be the group itself. como_lista turns a
  // single record into a one-element list. Entries with neither Code nor Msg are dropped, and a
  // Msg without a Code is kept bare.
  for (auto& item : como_lista(items ? *items : *grupo)) {
    if (!item.is_object()) continue;
    std::string codigo = como_texto(item.value("Code", Json()));
    std::string mensaje = como_texto(item.value("Msg", Json()));
    if (codigo.empty() && mensaje.empty()) continue;
    salida.push_back(codigo.empty() ? mensaje : "(" + codigo + ") " + mensaje);
  }
}

// Repeated WSFE groups travel wrapped in their element name.
Json envolver_grupo(const std::string& nombre, const Json& valor) {
  // Pairs a group name with its element name. Only an array value is wrapped, so {"Iva": [...]}
  // becomes {"Iva": {"AlicIva": [...]}}. A group already given as an object, or any other key,
  // passes through unchanged.
  static const std::vector<std::pair<std::string, std::string>> grupos{{"CbtesAsoc", "CbteAsoc"},
                                                                       {"Iva", "AlicIva"},
                                                                       {"Tributos", "Tributo"},
                                                                       {"Opcionales", "Opcional"},
                                                                       {"Compradores", "Comprador"},
                                                                       {"Actividades", "Actividad"}};
  for (auto& [grupo, elemento] : grupos)
    if (nombre == grupo && valor.is_array()) return Json{{elemento, valor}};
  return valor;
}

// An integer CAE or date becomes its decimal digits. Anything else goes through como_texto, so
// null gives empty text, which callers read as a missing CAE.
std::string texto_del_numero_arca(const Json& v) {
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  return como_texto(v);
}

}  // namespace

// The environment variable is read on each call, so a change takes effect on the next request. A
// set but empty value falls back to the build-time address.
std::string URL_BASE() {
  const char* v = std::getenv("APP_URL_AFIPSDK");
  return sin_barras_finales(v && *v ? std::string(v) : std::string(TARVANA_URL_AFIPSDK));
}

// Empty when the base address does not parse.
std::string HOST() {
  auto d = partir_url(URL_BASE());
  return d ? d->host : "";
}

std::optional<Direccion> partir_url(const std::string& url) {
  auto p = url.find("://");
  if (p == std::string::npos) return std::nullopt;
  Direccion d;
  d.esquema = minusculas(url.substr(0, p));
  if (d.esquema != "https" && d.esquema != "http") return std::nullopt;
  auto resto = url.substr(p + 3);
  auto fin = resto.find_first_of("/?#");
  auto autoridad = resto.substr(0, fin);
  // The path is kept only when the authority ends at '/'. A query or fragment straight after the
  // host leaves ruta empty. Query and fragment are cut from the path before trailing slashes are
  // removed.
  if (fin != std::string::npos && resto[fin] == '/') {
    auto ruta = resto.substr(fin);
    d.ruta = sin_barras_finales(ruta.substr(0, ruta.find_first_of("?#")));
  }
  if (autoridad.find('@') != std::string::npos) return std::nullopt;
  std::string puerto;
  // A bracketed host keeps its brackets. Whatever follows ']' must be ":port" or nothing; anything
  // else rejects the address.
  if (!autoridad.empty() && autoridad[0] == '[') {
    auto c = autoridad.find(']');
    if (c == std::string::npos) return std::nullopt;
    d.host = autoridad.substr(0, c + 1);
    auto resto_puerto = autoridad.substr(c + 1);
    if (!resto_puerto.empty()) {
      if (resto_puerto[0] != ':') return std::nullopt;
      puerto = resto_puerto.substr(1);
    }
  } else {
    // Otherwise the first colon separates host from port.
    auto dos = autoridad.find(':');
    d.host = autoridad.substr(0, dos);
    if (dos != std::string::npos) puerto = autoridad.substr(dos + 1);
  }
  d.host = minusculas(d.host);
  if (d.host.empty()) return std::nullopt;
  // The default port comes from the scheme. An explicit port must be digits only, at most five of
  // them, and between 1 and 65535, so ":0", ":99999" or ":8a" reject the address.
  d.puerto = d.esquema == "https" ? 443 : 80;
  if (!puerto.empty()) {
    if (!solo_digitos(puerto) || puerto.size() > 5) return std::nullopt;
    d.puerto = std::stoi(puerto);
    if (d.puerto < 1 || d.puerto > 65535) return std::nullopt;
  }
  return d;
}

std::string Conexion::url(const std::string& ruta) const {
  bool puerto_normal = (esquema == "https" && puerto == 443) || (esquema == "http" && puerto == 80);
  return esquema + "://" + host + (puerto_normal ? "" : ":" + std::to_string(puerto)) + ruta;
}

// Copies the request into an http::Pedido. A missing body is sent as empty text, and the answer
// body is limited to MAXIMO_RESPUESTA.
http::Respuesta enviar_directo(const Solicitud& s) {
  http::Pedido p;
  p.metodo = s.metodo;
  p.url = s.conexion.url(s.ruta);
  p.cabeceras = s.cabeceras;
  p.cuerpo = s.cuerpo.value_or("");
  p.tiempo_maximo_ms = s.tiempo_maximo_ms;
  p.limite_cuerpo = MAXIMO_RESPUESTA;
  return http::enviar(p);
}

void fijar_transporte(Transporte t) {
  // llamar tests both the pointer and the function it holds, so storing an empty std::function
  // also means requests go out directly.
  std::atomic_store(&transporte_actual, std::make_shared<const Transporte>(std::move(t)));
}

// Null becomes an empty list and an array is returned as it is. Any single value (object, number
// or text) becomes a one-element list.
Json como_lista(const Json& valor) {
  if (valor.is_null()) return Json::array();
  if (valor.is_array()) return valor;
  return Json::array({valor});
}

std::string texto_de_falla(long estado, const std::string& cuerpo) {
  // The body is repaired to valid UTF-8 and trimmed first. A JSON object that does not mention
  // "origen" is searched for a non-empty "message", then "data.message". For example, status 401
  // with {"message":"Invalid token"} gives "Invalid token". Anything else comes back as the body,
  // cut to MAXIMO_TEXTO_ERROR.
  std::string t = recortar(utf8_reparado(cuerpo));
  if (t.empty()) return "AfipSDK respondió con el estado HTTP " + std::to_string(estado) + " y sin detalle.";
  // The relay's own refusals are kept whole: the screen takes its message out of the body.
  Json j;
  if (!contiene(t, "\"origen\"") && analizar(t, j) && j.is_object()) {
    if (auto m = miembro(j, "message"); m && m->is_string() && !m->get<std::string>().empty())
      return cortar_utf8(m->get<std::string>(), MAXIMO_TEXTO_ERROR);
    if (auto d = miembro(j, "data"))
      if (auto m = miembro(*d, "message"); m && m->is_string() && !m->get<std::string>().empty())
        return cortar_utf8(m->get<std::string>(), MAXIMO_TEXTO_ERROR);
  }
  return cortar_utf8(t, MAXIMO_TEXTO_ERROR);
}

void revisar_resultado_wsfe(const std::string& metodo, const Json& resultado) {
  // Errors here keep estado_http at 0, which marks them as ARCA's own readable refusals. Errors
  // come from Errors.Err, and observations from each detail's Observaciones.Obs.
  if (!resultado.is_object()) throw ErrorAfip("ARCA no devolvió el resultado de " + metodo + ".");
  std::vector<std::string> errores, observaciones;
  agregar_mensajes(miembro(resultado, "Errors"), "Err", errores);
  bool rechazado = false, aprobado_con_cae = false;
  if (auto cab = miembro(resultado, "FeCabResp"))
    rechazado = texto_de(*cab, "Resultado") == "R";
  if (auto det = miembro(resultado, "FeDetResp")) {
    const Json* items = miembro(*det, "FECAEDetResponse");
    // A missing FECAEDetResponse becomes an empty list through como_lista of null, so no detail is
    // checked.
    for (auto& d : como_lista(items ? *items : Json())) {
      if (!d.is_object()) continue;
      if (texto_de(d, "Resultado") == "R") rechazado = true;
      // An approval counts only when its CAE is still non-empty after trimming.
      if (texto_de(d, "Resultado") == "A" && !recortar(texto_del_numero_arca(d.value("CAE", Json()))).empty())
        aprobado_con_cae = true;
      agregar_mensajes(miembro(d, "Observaciones"), "Obs", observaciones);
    }
  }
  // A rejection in the header or in any detail throws with errors and observations joined by "; ".
  // Without a rejection, Errors throw only when no detail was approved with a CAE.
  if (rechazado) {
    auto todo = errores;
    todo.insert(todo.end(), observaciones.begin(), observaciones.end());
    if (todo.empty()) throw ErrorAfip("ARCA rechazó el comprobante sin informar el motivo.");
    throw ErrorAfip("ARCA rechazó el comprobante: " + unir(todo, "; "));
  }
  if (!errores.empty() && !aprobado_con_cae) throw ErrorAfip("ARCA respondió con error: " + unir(errores, "; "));
}

// ---- client ----

Cliente::Cliente(const Json& opciones) {
  // The CUIT may come as a number or as digit text. When it is unreadable, cuit_ stays 0. The
  // environment is "prod" only when "production" is true.
  if (auto c = entero(opciones.value("CUIT", Json()))) cuit_ = *c;
  produccion_ = booleano_de(opciones, "production", false);
  entorno_ = produccion_ ? "prod" : "dev";
  token_ = texto_de(opciones, "access_token");
  cert_ = texto_de(opciones, "cert");
  key_ = texto_de(opciones, "key");
  wsfe_ = {WSFE, true};
  constancia_ = {CONSTANCIA, false};
  a13_ = {PADRON_A13, false};
}

Json Cliente::llamar(const std::string& metodo_http, const std::string& ruta, const Json* cuerpo) {
  auto base = partir_url(URL_BASE());
  if (!base) throw SinConexion("La dirección de AfipSDK no es válida: " + URL_BASE());
  Solicitud s;
  s.conexion.esquema = base->esquema;
  s.conexion.host = base->host;
  s.conexion.puerto = base->puerto;
  s.metodo = metodo_http;
  // The route is joined to the base path with exactly one slash: base ruta "/api" and
  // "v1/afip/auth" give "/api/v1/afip/auth". The base address is parsed again on each call.
  s.ruta = base->ruta + (empieza_con(ruta, "/") ? ruta : "/" + ruta);
  s.tiempo_maximo_ms = tiempo_maximo_ms_;
  s.cabeceras.emplace_back("Accept", "application/json");
  s.cabeceras.emplace_back("User-Agent", marca::agente_de_usuario());
  if (cuerpo) {
    s.cabeceras.emplace_back("Content-Type", "application/json");
    s.cuerpo = volcar(*cuerpo);
  }
  // Authorization is added only when an access token was given.
  if (!token_.empty()) s.cabeceras.emplace_back("Authorization", "Bearer " + token_);

  http::Respuesta r;
  try {
    // The transport is loaded once per call. A network error on either path becomes SinConexion;
    // other exceptions from a transport pass through unchanged.
    auto t = std::atomic_load(&transporte_actual);
    r = t && *t ? (*t)(s) : enviar_directo(s);
  } catch (const http::ErrorDeRed& e) {
    throw SinConexion(e.what());
  }
  // Every error thrown here carries the HTTP status, including 2xx for a body that is not JSON.
  // This sets these errors apart from ARCA's refusals, which keep 0.
  auto fallar = [&r](std::string texto) {
    ErrorAfip e(std::move(texto));
    e.estado_http = r.estado;
    throw e;
  };
  // Any status outside 200 to 299 fails with texto_de_falla. A body that is not valid JSON fails
  // with its first 200 bytes, repaired.
  if (r.estado < 200 || r.estado >= 300) fallar(texto_de_falla(r.estado, r.cuerpo));
  Json j;
  if (!analizar(r.cuerpo, j))
    fallar("AfipSDK devolvió una respuesta que no es JSON: " + cortar_utf8(utf8_reparado(r.cuerpo), 200));
  return j;
}

Json Cliente::pedir_ticket(const std::string& wsid, bool forzar) {
  // force_create passes forzar through. cert and key are added only when both are present. The
  // whole answer is returned, but only after token and sign are checked to be strings.
  Json cuerpo{{"environment", entorno_}, {"tax_id", std::to_string(cuit_)}, {"wsid", wsid}, {"force_create", forzar}};
  if (!cert_.empty() && !key_.empty()) {
    cuerpo["cert"] = cert_;
    cuerpo["key"] = key_;
  }
  Json r = llamar("POST", "v1/afip/auth", &cuerpo);
  auto token = miembro(r, "token");
  auto sign = miembro(r, "sign");
  if (!token || !token->is_string() || !sign || !sign->is_string())
    throw ErrorAfip("AfipSDK no devolvió un ticket de acceso para " + wsid + ".");
  return r;
}

// The default requests a new ticket on every call, since pedir_ticket does no reuse. Being
// virtual, it can be replaced.
Json Cliente::ticket(const std::string& wsid, bool forzar) { return pedir_ticket(wsid, forzar); }

Json Cliente::ejecutar(const ServicioWeb& ws, const std::string& metodo, const Json& parametros) {
  // The ticket is requested without forcing. wsfe gets an "Auth" object with Cuit as a number; the
  // registry services get lower-case token, sign and cuitRepresentada. The caller's parameters are
  // merged afterwards, so a parameter with the same key replaces an auth member.
  Json t = ticket(ws.wsid, false);
  Json p = Json::object();
  if (ws.es_wsfe) {
    p["Auth"] = Json{{"Token", texto_de(t, "token")}, {"Sign", texto_de(t, "sign")}, {"Cuit", cuit_}};
  } else {
    p["token"] = texto_de(t, "token");
    p["sign"] = texto_de(t, "sign");
    p["cuitRepresentada"] = cuit_;
  }
  if (parametros.is_object())
    for (auto it = parametros.begin(); it != parametros.end(); ++it) p[it.key()] = it.value();
  Json cuerpo{{"environment", entorno_}, {"wsid", ws.wsid}, {"method", metodo}, {"params", p},
              {"soap_v_1_2", ws.es_wsfe}};
  Json r = llamar("POST", "v1/afip/requests", &cuerpo);
  // Registry answers come back untouched. For wsfe, "<method>Result" is unwrapped when present;
  // otherwise the whole answer is checked.
  if (!ws.es_wsfe) return r;
  const Json* resultado = miembro(r, (metodo + "Result").c_str());
  Json res = resultado ? *resultado : r;
  revisar_resultado_wsfe(metodo, res);
  return res;
}

long long Cliente::ultimo_autorizado(int punto_de_venta, int tipo) {
  Json res = ejecutar(wsfe_, "FECompUltimoAutorizado", Json{{"PtoVta", punto_de_venta}, {"CbteTipo", tipo}});
  // CbteNro is read through entero, so a number or digit text both work. A missing value throws
  // ErrorAfip with estado_http 0.
  auto n = entero(res.value("CbteNro", Json()));
  if (!n) throw ErrorAfip("ARCA no informó el último comprobante autorizado.");
  return *n;
}

Json Cliente::autorizar(const Json& comprobante) {
  static const std::vector<std::string> cabecera{"CantReg", "PtoVta", "CbteTipo"};
  // The order of the service's own definition; the SOAP side expects it.
  static const std::vector<std::string> orden{
      "Concepto",   "DocTipo",    "DocNro",     "CbteDesde",     "CbteHasta",    "CbteFch",
      "ImpTotal",   "ImpTotConc", "ImpNeto",    "ImpOpEx",       "ImpTrib",      "ImpIVA",
      "FchServDesde", "FchServHasta", "FchVtoPago", "MonId",     "MonCotiz",     "CanMisMonExt",
      "CondicionIVAReceptorId", "CbtesAsoc", "Tributos", "Iva",  "Opcionales",   "Compradores",
      "PeriodoAsoc", "Actividades"};
  if (!comprobante.is_object()) throw ErrorDeValor("El comprobante a autorizar no tiene el formato esperado.");
  // CantReg defaults to 1. Known detail keys go into det in the listed order, with groups wrapped,
  // and unknown keys follow. For example, {"PtoVta":3,"CbteTipo":11,"Iva":[...],"Extra":1} gives a
  // header of CantReg 1, PtoVta 3, CbteTipo 11 and a det of {"Iva":{"AlicIva":[...]},"Extra":1}.
  Json cab{{"CantReg", comprobante.value("CantReg", Json(1))},
           {"PtoVta", comprobante.value("PtoVta", Json())},
           {"CbteTipo", comprobante.value("CbteTipo", Json())}};
  Json det = Json::object();
  for (auto& k : orden)
    if (comprobante.contains(k)) det[k] = envolver_grupo(k, comprobante[k]);
  for (auto it = comprobante.begin(); it != comprobante.end(); ++it) {
    bool conocido = std::find(cabecera.begin(), cabecera.end(), it.key()) != cabecera.end() ||
                    std::find(orden.begin(), orden.end(), it.key()) != orden.end();
    if (!conocido) det[it.key()] = it.value();
  }
  Json params{{"FeCAEReq", {{"FeCabReq", cab}, {"FeDetReq", {{"FECAEDetRequest", det}}}}}};
  Json res = ejecutar(wsfe_, "FECAESolicitar", params);
  Json detalles;
  if (auto d = miembro(res, "FeDetResp"))
    if (auto items = miembro(*d, "FECAEDetResponse")) detalles = como_lista(*items);
  // An answer that neither refuses nor carries the CAE tells nothing certain: the voucher may
  // have been authorised, so it is not reported as ARCA's own refusal.
  auto incompleta = [](const char* texto) {
    ErrorAfip e(texto);
    // Status 200 keeps this error apart from ARCA's readable refusals, which carry 0.
    e.estado_http = 200;
    return e;
  };
  if (!detalles.is_array() || detalles.empty() || !detalles[0].is_object())
    throw incompleta("ARCA no devolvió el detalle del comprobante autorizado.");
  // Only the first detail is read, since one voucher is sent.
  Json respuesta = detalles[0];
  std::string cae = texto_del_numero_arca(respuesta.value("CAE", Json()));
  if (recortar(cae).empty()) throw incompleta("ARCA no devolvió el CAE del comprobante.");
  // The CAE and its expiry are returned as text: an integer CAE 74123456789012 becomes
  // "74123456789012".
  respuesta["CAE"] = cae;
  respuesta["CAEFchVto"] = texto_del_numero_arca(respuesta.value("CAEFchVto", Json()));
  return respuesta;
}

std::optional<Json> Cliente::consultar_comprobante(int punto_de_venta, int tipo, long long numero) {
  Json res;
  try {
    res = ejecutar(wsfe_, "FECompConsultar",
                   Json{{"FeCompConsReq", {{"CbteTipo", tipo}, {"CbteNro", numero}, {"PtoVta", punto_de_venta}}}});
  } catch (const ErrorAfip& e) {
    // Code 602 is taken as "no such voucher" only when estado_http is 0, meaning it came from
    // ARCA's Errors. An HTTP failure whose text happens to contain "(602)" is rethrown.
    if (e.estado_http == 0 && contiene(e.what(), "(602)")) return std::nullopt;
    throw;
  }
  const Json* r = miembro(res, "ResultGet");
  // A missing or non-object ResultGet throws with status 200, so it is not read as a refusal.
  if (!r || !r->is_object()) {
    ErrorAfip e("ARCA no devolvió los datos del comprobante consultado.");
    e.estado_http = 200;
    throw e;
  }
  return *r;
}

Json Cliente::puntos_de_venta() {
  Json res = ejecutar(wsfe_, "FEParamGetPtosVenta", Json::object());
  // A missing ResultGet or PtoVenta gives an empty list. Otherwise PtoVenta is returned as sent,
  // either one record or a list.
  if (auto rg = miembro(res, "ResultGet"))
    if (auto pv = miembro(*rg, "PtoVenta")) return *pv;
  return Json::array();
}

Json Cliente::metodo_wsfe(const std::string& metodo, const Json& parametros) {
  return ejecutar(wsfe_, metodo, parametros);
}

Json Cliente::constancia(long long cuit) {
  Json r = ejecutar(constancia_, "getPersona_v2", Json{{"idPersona", cuit}});
  // Returns personaReturn when present, else the whole answer. No wsfe result checks apply to
  // registry services.
  if (auto p = miembro(r, "personaReturn")) return *p;
  return r;
}

Json Cliente::a13(long long cuit) {
  Json r = ejecutar(a13_, "getPersona", Json{{"idPersona", cuit}});
  if (auto p = miembro(r, "personaReturn")) return *p;
  return r;
}

}  // namespace tarvana::afipsdk
