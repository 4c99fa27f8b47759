/*
 * Implements the ARCA gateway. activar_medicion installs request_medido once as the AfipSDK
 * transport; it classifies each request by host and path, refuses automations, writes a metering
 * row, and diverts the request to the billing relay when the configuration last stored by crear
 * asks for it. AfipMedido keeps access tickets in a process-wide map keyed by environment, CUIT
 * and web service, with expiries parsed by leer_instante. It drops the stored ticket and retries
 * once when ARCA rejects a token. resumen_consumo turns the metering rows into monthly counts and
 * a projection for the current month.
 */
#include "arca/arca.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <tuple>

#include "arca/servicio.h"
#include "common/dinero.h"
#include "common/documentos.h"
#include "common/texto.h"
#include "records/database.h"
#include "shell/ganchos.h"
#include "shell/marca.h"

namespace tarvana::arca {

const char* const MENSAJE_AUTOMATIZACION =
    "La app no usa automatizaciones de AfipSDK: nunca opera con la clave fiscal del comercio.";

namespace {

constexpr std::size_t LARGO_DETALLE = 120;

// The configuration most recently given to crear(): relay decisions follow it per request.
std::shared_ptr<const Config> _config;

// Pairs with atomic_store in crear, so a request on another thread sees either the old or the new
// configuration whole. The pointer is null until crear first runs, and destino_del_servicio treats
// null as sending straight to AfipSDK.
std::shared_ptr<const Config> config_actual() { return std::atomic_load(&_config); }

// Access tickets by (environment, CUIT, web service). The lock guards single reads and writes
// of the map, never a network call.
using Clave = std::tuple<std::string, long long, std::string>;
// vence is the parsed expiry of the ticket. AfipMedido::ticket returns the stored ticket only
// while vence minus MARGEN is still after now.
struct Entrada {
  Json ticket;
  std::chrono::system_clock::time_point vence;
};
std::mutex _candado;
std::map<Clave, Entrada> _autorizaciones;

// Gives "" for a missing or null member and the string itself for a string. Any other value comes
// back as the text volcar produces for it, so a numeric member still yields a detail.
std::string miembro_como_texto(const Json& obj, const char* clave) {
  auto it = obj.find(clave);
  if (it == obj.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return volcar(*it);
}

// Steps back one day from the first of the next month, with December wrapping to January of the
// next year. For February 2024, 2024-03-01 minus one day is 2024-02-29, so the result is 29.
int dias_del_mes(int y, int m) {
  int sy, sm, sd;
  long long primero_siguiente = m == 12 ? dias_desde_civil(y + 1, 1, 1) : dias_desde_civil(y, m + 1, 1);
  civil_desde_dias(primero_siguiente - 1, sy, sm, sd);
  return sd;
}

std::string texto_mes(int y, int m) {
  char b[16];
  std::snprintf(b, sizeof b, "%04d-%02d", y, m);
  return b;
}

// Reads exactly n decimal digits from position desde into v. It fails when the text is too short
// or any character is not a digit, and v may be partly written on failure.
bool digitos(const std::string& t, std::size_t desde, std::size_t n, int& v) {
  if (desde + n > t.size()) return false;
  v = 0;
  for (std::size_t i = desde; i < desde + n; ++i) {
    if (t[i] < '0' || t[i] > '9') return false;
    v = v * 10 + (t[i] - '0');
  }
  return true;
}

// The value sent as X-Cuit. A string goes through limpiar_documento, an integer is printed as is,
// a float is truncated, and any other type gives "".
std::string cuit_en_digitos(const Config& config) {
  auto it = config.find("cuit");
  if (it == config.end()) return "";
  if (it->is_string()) return limpiar_documento(it->get<std::string>());
  if (it->is_number_integer()) return std::to_string(it->get<long long>());
  if (it->is_number_float()) return std::to_string(static_cast<long long>(it->get<double>()));
  return "";
}

// Yields nothing when partir_url cannot read the billing service URL.
std::optional<Destino> objetivo_del_relevo() {
  auto d = afipsdk::partir_url(servicio_de_facturacion::url());
  if (!d) return std::nullopt;
  return Destino{d->esquema, d->host, d->puerto, d->ruta};
}

}  // namespace

std::string HOST_AFIPSDK() { return afipsdk::HOST(); }

std::optional<Clasificacion> clasificar(const std::string& host, const std::string& metodo, const std::string& url,
                                        const std::optional<std::string>& cuerpo) {
  // The host is compared in lower case against HOST_AFIPSDK. An empty own host means nothing is
  // metered. A body that is not a JSON object is treated as empty, so its fields read as "".
  auto propio = HOST_AFIPSDK();
  if (propio.empty() || minusculas(host) != propio) return std::nullopt;
  Json datos = Json::object();
  if (cuerpo && !cuerpo->empty()) {
    Json leido;
    if (analizar(*cuerpo, leido) && leido.is_object()) datos = std::move(leido);
  }
  std::string entorno = miembro_como_texto(datos, "environment");
  // Path suffixes decide the type before the "/automations" substring is checked.
  if (termina_con(url, "/afip/auth")) return Clasificacion{"autorizacion", miembro_como_texto(datos, "wsid"), entorno};
  if (termina_con(url, "/afip/requests"))
    return Clasificacion{"operacion", miembro_como_texto(datos, "method"), entorno};
  if (contiene(url, "/automations")) return Clasificacion{"automatizacion", "", ""};
  return Clasificacion{"otro", url, entorno};
}

void registrar(const std::string& tipo, const std::string& detalle, const std::string& entorno) {
  try {
    // Runs in its own session and commits at once, so a metering row does not depend on the
    // caller's transaction.
    auto s = db::sesion();
    // A metering row is worth less than an fsync on every ARCA request.
    s->relajar_durabilidad();
    s->escribir();
    s->insertar("consumo_arca", {{"fecha", db::v(FechaHora::ahora().texto_db())},
                                 {"tipo", db::v(tipo)},
                                 {"detalle", db::v(cortar_utf8(utf8_reparado(detalle), LARGO_DETALLE))},
                                 {"entorno", db::v(utf8_reparado(entorno))}});
    s->confirmar();
  } catch (const std::exception& e) {
    std::cout << "[aviso] no se pudo registrar el consumo: " << e.what() << std::endl;
  } catch (...) {
    std::cout << "[aviso] no se pudo registrar el consumo: error desconocido" << std::endl;
  }
}

std::optional<Destino> destino_del_servicio(const Config* config) {
  // The cloud copy never diverts, and neither does any billing-service mode other than "nube".
  if (!config || marca::en_la_nube()) return std::nullopt;
  if (servicio_de_facturacion::modo(*config) != "nube") return std::nullopt;
  auto d = objetivo_del_relevo();
  // An address that cannot be read still names the relay: sending straight would bypass it.
  return d ? *d : Destino{};
}

std::pair<std::string, afipsdk::Cabeceras> desviar(afipsdk::Conexion& conexion, const std::string& url,
                                                   const afipsdk::Cabeceras& cabeceras, const Config& config) {
  // An empty Destino from destino_del_servicio lands here. It throws SinConexion, so the request
  // is not sent to AfipSDK by another route.
  auto d = objetivo_del_relevo();
  if (!d || d->host.empty())
    throw SinConexion("La dirección del servicio de facturación no es válida: " + servicio_de_facturacion::url());
  std::pair<std::string, std::string> identidad;
  identidad = ganchos::resguardo()->identidad_instalacion();

  // Records the original host only the first time, so diverting the same connection again does not
  // overwrite it with the relay's host.
  if (conexion.host_original.empty()) conexion.host_original = conexion.host;
  conexion.esquema = d->esquema;
  conexion.host = d->host;
  conexion.puerto = d->puerto;

  afipsdk::Cabeceras nuevas;
  // Headers are matched case-insensitively. Any caller-supplied copies of the three identity
  // headers are dropped before fresh ones are appended.
  for (auto& [nombre, valor] : cabeceras) {
    auto n = minusculas(nombre);
    // The relay holds the AfipSDK token; ours never leaves, and nobody else sets our headers.
    if (n == "authorization" || n == "x-cuit" || n == "x-instalacion" || n == "x-clave") continue;
    nuevas.emplace_back(nombre, valor);
  }
  nuevas.emplace_back("X-Cuit", cuit_en_digitos(config));
  nuevas.emplace_back("X-Instalacion", identidad.first);
  nuevas.emplace_back("X-Clave", identidad.second);
  // The relay's path prefix goes in front of the original path, so prefix "/r" and "/afip/auth"
  // give "/r/afip/auth".
  return {d->prefijo + url, std::move(nuevas)};
}

http::Respuesta request_medido(afipsdk::Solicitud& s) {
  // Hosts other than AfipSDK go straight out, unmetered. Automations throw before any row is
  // written, and metering happens before the divert.
  auto c = clasificar(s.conexion.host_del_cliente(), s.metodo, s.ruta, s.cuerpo);
  if (!c) return afipsdk::enviar_directo(s);
  if (c->tipo == "automatizacion") throw AutomatizacionProhibida(MENSAJE_AUTOMATIZACION);
  registrar(c->tipo, c->detalle, c->entorno);
  auto config = config_actual();
  if (destino_del_servicio(config.get())) {
    auto [ruta, cabeceras] = desviar(s.conexion, s.ruta, s.cabeceras, *config);
    s.ruta = std::move(ruta);
    s.cabeceras = std::move(cabeceras);
  }
  return afipsdk::enviar_directo(s);
}

void activar_medicion() {
  static std::once_flag una_vez;
  std::call_once(una_vez, [] { afipsdk::fijar_transporte(request_medido); });
}

// ---- ticket cache ----

std::optional<std::chrono::system_clock::time_point> leer_instante(const std::string& t) {
  // Accepts "YYYY-MM-DD" then 'T', 't' or a space, then "HH:MM", optional ":SS" with an optional
  // fraction, and then "Z" or ±HH[[:]MM]. For example, "2024-05-01T10:00:00-03:00" gives desfase
  // -10800, which places it at 13:00 UTC.
  int y, mo, d, h, mi, s = 0;
  if (!digitos(t, 0, 4, y) || t.size() < 16 || t[4] != '-' || !digitos(t, 5, 2, mo) || t[7] != '-' ||
      !digitos(t, 8, 2, d) || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || !digitos(t, 11, 2, h) ||
      t[13] != ':' || !digitos(t, 14, 2, mi))
    return std::nullopt;
  std::size_t p = 16;
  long long micro = 0;
  if (p < t.size() && t[p] == ':') {
    if (!digitos(t, p + 1, 2, s)) return std::nullopt;
    p += 3;
    if (p < t.size() && (t[p] == '.' || t[p] == ',')) {
      ++p;
      int n = 0;
      while (p < t.size() && t[p] >= '0' && t[p] <= '9') {
        // Fraction digits beyond six are read but ignored, and shorter fractions are padded. So
        // ".5" becomes 500000 microseconds.
        if (n < 6) micro = micro * 10 + (t[p] - '0'), ++n;
        ++p;
      }
      if (n == 0) return std::nullopt;
      for (; n < 6; ++n) micro *= 10;
    }
  }
  if (mo < 1 || mo > 12 || d < 1 || d > dias_del_mes(y, mo) || h > 23 || mi > 59 || s > 59) return std::nullopt;
  // The offset is required: a time without one cannot be placed.
  if (p >= t.size()) return std::nullopt;
  int desfase = 0;
  // "Z" is accepted only as the final character.
  if ((t[p] == 'Z' || t[p] == 'z') && p + 1 == t.size()) {
    desfase = 0;
  } else if (t[p] == '+' || t[p] == '-') {
    int oh, om = 0;
    std::size_t q = p + 1;
    if (!digitos(t, q, 2, oh)) return std::nullopt;
    q += 2;
    if (q < t.size() && t[q] == ':') ++q;
    // The minutes of the offset are optional, so "+03" is accepted.
    if (q < t.size()) {
      if (!digitos(t, q, 2, om)) return std::nullopt;
      q += 2;
    }
    if (q != t.size() || oh > 23 || om > 59) return std::nullopt;
    desfase = (oh * 60 + om) * 60 * (t[p] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  long long segundos = dias_desde_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400LL +
                       h * 3600LL + mi * 60LL + s - desfase;
  return std::chrono::system_clock::time_point(std::chrono::seconds(segundos)) + std::chrono::microseconds(micro);
}

Json AfipMedido::ticket(const std::string& wsid, bool forzar) {
  Clave clave{entorno(), cuit(), wsid};
  auto ahora = std::chrono::system_clock::now();
  {
    std::lock_guard<std::mutex> l(_candado);
    auto it = _autorizaciones.find(clave);
    // The lock covers only the map. The fetch below runs unlocked, so two threads may both fetch a
    // ticket, and the later write wins. forzar always skips the stored ticket.
    if (it != _autorizaciones.end() && !forzar && it->second.vence - MARGEN > ahora) return it->second.ticket;
  }
  Json t = pedir_ticket(wsid, forzar);
  auto vence = leer_instante(t.is_object() ? texto_de(t, "expiration") : "");
  std::lock_guard<std::mutex> l(_candado);
  // A ticket whose expiry cannot be read is not kept, so the next call fetches a new one.
  if (vence)
    _autorizaciones[clave] = Entrada{t, *vence};
  else
    _autorizaciones.erase(clave);
  return t;
}

Json AfipMedido::ejecutar(const afipsdk::ServicioWeb& ws, const std::string& metodo, const Json& parametros) {
  try {
    return afipsdk::Cliente::ejecutar(ws, metodo, parametros);
  } catch (const std::exception& e) {
    // Only failures whose message contains "ValidacionDeToken" lead to a retry. Any other failure
    // propagates unchanged.
    if (!contiene(e.what(), "ValidacionDeToken")) throw;
    bool habia = false;
    {
      std::lock_guard<std::mutex> l(_candado);
      habia = _autorizaciones.erase(Clave{entorno(), cuit(), ws.wsid}) > 0;
    }
    // A ticket that was never stored cannot be the stale one: nothing to refresh.
    if (!habia) throw;
  }
  // Reached only after a stored ticket was dropped. A second failure here propagates to the
  // caller.
  return afipsdk::Cliente::ejecutar(ws, metodo, parametros);
}

std::shared_ptr<AfipMedido> crear(const Config& config) {
  activar_medicion();
  // Stores a copy of the configuration. The ticket cache is left as it is; olvidar_autorizaciones
  // empties it.
  std::atomic_store(&_config, std::make_shared<const Config>(config));
  return std::make_shared<AfipMedido>(configuracion::opciones_afip(config));
}

void olvidar_autorizaciones() {
  std::lock_guard<std::mutex> l(_candado);
  _autorizaciones.clear();
}

// Null as well when the current gateway is not an AfipMedido.
std::shared_ptr<AfipMedido> cliente() { return std::dynamic_pointer_cast<AfipMedido>(estado::pasarela()); }

// ---- consumption summary ----

Json resumen_consumo(db::Sesion& db, std::optional<FechaHora> hoy) {
  FechaHora h = hoy ? *hoy : FechaHora::ahora();
  // The month 13 before the current one, from its first day.
  int ay, am, ad;
  // Subtracting 370 days from the first of the month always lands in the month 13 before it. For
  // example, 2024-05-01 minus 370 days is 2023-04-27, and the day is then forced to 1.
  civil_desde_dias(dias_desde_civil(h.anio, static_cast<unsigned>(h.mes), 1) - 370, ay, am, ad);
  FechaHora inicio;
  inicio.anio = ay;
  inicio.mes = am;
  inicio.dia = 1;

  struct Cuenta {
    long long autorizacion = 0, operacion = 0;
  };
  std::map<std::string, Cuenta> por_mes;
  struct Par {
    std::string tipo, detalle;
    long long cantidad = 0;
  };
  std::vector<Par> pares;
  std::map<std::pair<std::string, std::string>, std::size_t> indice;
  const std::string mes_actual = texto_mes(h.anio, h.mes);

  // The bare date compares right with every stored form ("… 00:00:00" and "… 00:00:00.000000").
  auto filas = db.consultar("SELECT fecha, tipo, detalle FROM consumo_arca WHERE fecha >= ? ORDER BY fecha, id",
                            {db::v(inicio.fecha_iso())});
  for (auto& f : filas) {
    auto fecha = FechaHora::leer(f.texto("fecha"));
    // Rows whose date cannot be read, or that fall before inicio, are skipped.
    if (!fecha || *fecha < inicio) continue;
    auto mes = texto_mes(fecha->anio, fecha->mes);
    auto tipo = f.texto("tipo");
    auto& c = por_mes[mes];
    if (tipo == "autorizacion") ++c.autorizacion;
    if (tipo == "operacion") ++c.operacion;
    // Only current-month rows feed the per-detail list. indice maps each (tipo, detalle) pair to
    // its position in pares, which keeps pairs in first-seen order.
    if (mes != mes_actual) continue;
    auto clave = std::make_pair(tipo, f.texto("detalle"));
    auto it = indice.find(clave);
    if (it == indice.end()) {
      indice.emplace(clave, pares.size());
      pares.push_back({clave.first, clave.second, 1});
    } else {
      ++pares[it->second].cantidad;
    }
  }

  // count is checked first because operator[] would insert an empty month.
  Cuenta este = por_mes.count(mes_actual) ? por_mes[mes_actual] : Cuenta{};
  long long total = este.autorizacion + este.operacion;
  // Counts full days gone plus the fraction of today; on the 11th at 12:00 this is 10.5. The
  // projection needs at least one day: 42 requests over 10.5 days in a 30-day month project to
  // 120.
  double transcurridos = (h.dia - 1) + (h.hora * 3600 + h.minuto * 60) / 86400.0;
  Json proyeccion = nullptr;
  if (transcurridos >= 1)
    proyeccion = static_cast<long long>(std::nearbyint(total / transcurridos * dias_del_mes(h.anio, h.mes)));

  Json r = Json::object();
  r["mes_actual"] = mes_actual;
  r["este_mes"] = Json{{"autorizacion", este.autorizacion}, {"operacion", este.operacion}, {"total", total}};
  r["proyeccion_fin_de_mes"] = proyeccion;
  r["dias_transcurridos"] = redondear(transcurridos, 1);
  Json meses = Json::array();
  // "YYYY-MM" keys sort by date, so walking the map in reverse lists the newest month first.
  for (auto it = por_mes.rbegin(); it != por_mes.rend(); ++it)
    meses.push_back(Json{{"mes", it->first},
                         {"total", it->second.autorizacion + it->second.operacion},
                         {"autorizacion", it->second.autorizacion},
                         {"operacion", it->second.operacion}});
  r["meses"] = meses;
  // stable_sort keeps pairs with equal counts in the order they were first seen.
  std::stable_sort(pares.begin(), pares.end(), [](const Par& a, const Par& b) { return a.cantidad > b.cantidad; });
  Json detalle = Json::array();
  for (auto& p : pares) detalle.push_back(Json{{"tipo", p.tipo}, {"detalle", p.detalle}, {"cantidad", p.cantidad}});
  r["detalle_este_mes"] = detalle;
  return r;
}

}  // namespace tarvana::arca
