/*
 * Issues ARCA-authorised vouchers around rows of the intenciones table, each moving from pendiente
 * to registrada, recuperada or rechazada. emitir takes the numbering lock and asks ARCA for the
 * last number. It settles earlier pending rows through resolver, lets a retry claim a recovered
 * voucher by its huella, and runs the caller's checks. It then commits the new intent and only
 * after that asks ARCA. A lost or refused answer goes to despues_de_fallar, which asks ARCA again
 * and stores what it finds. Storing calls the Guardar registered for the intent's clase, so
 * registrar_clase must run before any intent of that clase is stored.
 */
#include "sales/autorizacion.h"

#include <openssl/evp.h>

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "arca/afipsdk.h"
#include "arca/alta_arca.h"
#include "arca/arca.h"
#include "arca/emision_arca.h"
#include "common/dinero.h"
#include "common/errores.h"
#include "common/fechas.h"
#include "common/texto.h"
#include "records/database.h"
#include "shell/estado.h"
#include "shell/registros.h"

namespace tarvana::autorizacion {

namespace {

// A retry claims a voucher stored after the fact only this long after the attempt, and only while
// no later voucher of its numbering exists: past that, the same basket is a new sale.
constexpr int64_t VENTANA_DE_RECLAMO_MICRO = 60LL * 60 * 1000000;
// An intent whose number ARCA never reached is kept this long (its request might still land).
constexpr int64_t VIDA_DE_PENDIENTE_MICRO = 60LL * 60 * 1000000;

// The storing pair of one clase. clase_de hands out a copy, so the callbacks run without
// mutex_clases held.
struct Clase {
  Guardar guardar;
  Archivar archivar;
};

// Every read and write of the map takes this mutex. The map is a function-local static, so it
// exists on first use whatever the order of static initialisation.
std::mutex mutex_clases;
std::map<std::string, Clase>& clases() {
  static std::map<std::string, Clase> m;
  return m;
}

// An unregistered clase throws logic_error. In almacenar_voucher this happens before any session
// opens, so the intent row stays as it was.
Clase clase_de(const std::string& nombre) {
  std::lock_guard<std::mutex> l(mutex_clases);
  auto it = clases().find(nombre);
  if (it == clases().end()) throw std::logic_error("clase de comprobante sin registrar: " + nombre);
  return it->second;
}

// An intent whose outcome ARCA could not tell (the query failed).
struct Incierto {
  // Thrown as a plain struct, not a std::exception, so only catch (const Incierto&) or catch (...)
  // takes it. numero is the intent's voucher number and texto the failed query's message.
  long long numero;
  std::string texto;
};

// A number stored as text (digits only).
std::optional<long long> entero(const Json& v) {
  // Integers pass as they are and floats are truncated. Strings are trimmed and must be 1 to 18
  // digits with no sign: " 20123456789 " gives 20123456789, and "20-12345678-9" gives nothing.
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) return static_cast<long long>(v.get<double>());
  if (v.is_string()) {
    auto t = recortar(v.get<std::string>());
    // Eighteen digits at most keep std::stoll within long long, whose largest value has nineteen
    // digits.
    if (t.empty() || t.size() > 18) return std::nullopt;
    for (char c : t)
      if (c < '0' || c > '9') return std::nullopt;
    return std::stoll(t);
  }
  return std::nullopt;
}

// The voucher as ARCA sees it.
emision_arca::Comprobante comprobante_de(const Intencion& i) {
  // emitir sends this struct and resolver compares ARCA's voucher against it, so both read the
  // same fields of the intent.
  emision_arca::Comprobante c;
  c.punto_de_venta = i.punto_de_venta;
  c.tipo = i.tipo;
  c.numero = i.numero;
  c.fecha = i.fecha_comprobante;
  c.total = i.total;
  c.documento_tipo = i.documento_tipo;
  c.documento_numero = i.documento_numero;
  c.condicion_iva = i.condicion_iva;
  c.asociados = i.asociados;
  return c;
}

std::string numero_texto(const Intencion& i) {
  char b[32];
  // Point of sale 3 and number 125 give "0003-00000125". emitir and repetido format the same way
  // inline.
  std::snprintf(b, sizeof b, "%04d-%08lld", i.punto_de_venta, i.numero);
  return b;
}

// ---- errors ----

std::string mensaje(std::exception_ptr e) {
  // Anything not derived from std::exception, Incierto included, reads as "falla desconocida".
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "falla desconocida";
  }
}

// A failure after which ARCA may nevertheless have authorised the voucher: anything but ARCA's own
// refusal in a readable answer, an API refusal (4xx), or a connection that never opened.
bool es_incierto(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const afipsdk::ErrorAfip& x) {
    // estado_http 0 means ARCA refused in a readable answer. 404 is a 4xx refusal, so both are
    // certain. 502 or 504 leave the outcome open.
    return !(x.estado_http == 0 || (x.estado_http >= 400 && x.estado_http < 500));
  } catch (const SinConexion& x) {
    const std::string t = x.what();
    // These prefixes are failures before a request could leave. Any other connection failure, such
    // as a time-out, may have reached ARCA.
    return !(empieza_con(t, "Connection refused") || empieza_con(t, "getaddrinfo failed") ||
             empieza_con(t, "dirección no permitida") || empieza_con(t, "La dirección de AfipSDK"));
  } catch (const ErrorDePermiso&) {
    return false;
  } catch (...) {
    // Unknown failures lean toward asking ARCA rather than declaring the voucher refused.
    return true;
  }
}

std::string traducir(const std::string& texto) { return ganchos::preparacion()->traducir_error(texto); }

// Used only when nothing was authorised. Callers mark the intent rechazada first when one exists.
ErrorHttp fallo_cierto(const Textos& t, const std::string& texto) {
  return ErrorHttp(502, detalle_estructurado(t.titulo, traducir(texto), t.no_se_hizo, "facturacion"));
}

// numero is the formatted voucher number whose fate is unknown. The intent stays pendiente for a
// later resolver.
ErrorHttp fallo_incierto(const Textos& t, const std::string& numero, const std::string& texto) {
  return ErrorHttp(502, detalle_estructurado(t.titulo_incierto,
                                             "No llegó la respuesta de ARCA sobre " + t.nombre + " " + numero +
                                                 " y todavía no se pudo confirmar si la autorizó (" +
                                                 traducir(texto) + ").",
                                             t.incierto, "facturacion"));
}

// ---- intents in the database ----

const char* const COLUMNAS =
    "id, fecha, clase, punto_de_venta, tipo_comprobante, numero_comprobante, fecha_comprobante, total, "
    "documento_tipo, documento_numero, asociados, datos, huella, estado, cae, vencimiento_cae";

// Reads a row selected with COLUMNAS. documento_tipo defaults to 99. documento_numero is text and
// becomes 0 when it is not digits. asociados and datos keep their empty defaults when they don't
// parse to an array and an object.
Intencion leer(const db::Fila& f) {
  Intencion i;
  i.id = f.entero("id");
  i.fecha = f.texto("fecha");
  i.clase = f.texto("clase");
  i.punto_de_venta = static_cast<int>(f.entero("punto_de_venta"));
  i.tipo = static_cast<int>(f.entero("tipo_comprobante"));
  i.numero = f.entero("numero_comprobante");
  i.fecha_comprobante = f.entero("fecha_comprobante");
  // The column keeps pesos as a real, so it is converted back to cents.
  i.total = tarvana::a_centavos(f.real("total"));
  i.documento_tipo = static_cast<int>(f.entero("documento_tipo", 99));
  i.documento_numero = entero(Json(f.texto("documento_numero"))).value_or(0);
  Json j;
  if (analizar(f.texto("asociados"), j) && j.is_array()) i.asociados = j;
  if (analizar(f.texto("datos"), j) && j.is_object()) i.datos = j;
  i.huella = f.texto("huella");
  i.estado = f.texto("estado");
  i.cae = f.texto("cae");
  i.vencimiento_cae = f.texto("vencimiento_cae");
  return i;
}

// Oldest intent first, so resolver settles a numbering in the order the intents were written.
std::vector<Intencion> pendientes(db::Sesion& s, int punto_de_venta, int tipo) {
  std::vector<Intencion> r;
  for (auto& f : s.consultar(std::string("SELECT ") + COLUMNAS +
                                 " FROM intenciones WHERE estado = ? AND punto_de_venta = ? AND tipo_comprobante = ? "
                                 "ORDER BY id",
                             {PENDIENTE, punto_de_venta, tipo}))
    r.push_back(leer(f));
  return r;
}

// Durable before anything leaves: its own transaction, committed.
void anotar_intencion(db::Sesion& s, Intencion& i) {
  // Committed before returning, so the row survives even if the process dies while ARCA is being
  // asked.
  s.escribir();
  i.id = s.insertar("intenciones", {{"fecha", i.fecha},
                                    {"clase", i.clase},
                                    {"punto_de_venta", i.punto_de_venta},
                                    {"tipo_comprobante", i.tipo},
                                    {"numero_comprobante", static_cast<int64_t>(i.numero)},
                                    {"fecha_comprobante", static_cast<int64_t>(i.fecha_comprobante)},
                                    {"total", tarvana::a_pesos(i.total)},
                                    {"documento_tipo", i.documento_tipo},
                                    {"documento_numero", std::to_string(i.documento_numero)},
                                    {"asociados", volcar(i.asociados)},
                                    {"datos", volcar(i.datos)},
                                    {"huella", i.huella},
                                    {"estado", PENDIENTE}});
  i.estado = PENDIENTE;
  s.confirmar();
}

// Its own session and transaction, independent of any the caller holds. detalle is cut to 500
// bytes on a UTF-8 boundary, and resuelta is stamped with the current time.
void marcar(int64_t id, const char* estado, const std::string& detalle) {
  auto s = db::sesion();
  s->escribir();
  s->ejecutar("UPDATE intenciones SET estado = ?, detalle = ?, resuelta = ? WHERE id = ?",
              {estado, cortar_utf8(detalle, 500), ahora_db(), id});
  s->confirmar();
}

// The answer arrived but storing failed: keep the CAE with the intent, so that storing it later
// needs nothing from ARCA.
void anotar_cae(int64_t id, const Autorizacion& a) {
  // Runs inside catch blocks that go on to throw their own error, so its own failure is only
  // logged. A CAE kept here lets resolver store the voucher without querying ARCA.
  try {
    auto s = db::sesion();
    s->escribir();
    s->ejecutar("UPDATE intenciones SET cae = ?, vencimiento_cae = ? WHERE id = ?", {a.cae, a.vencimiento, id});
    s->confirmar();
  } catch (...) {
    registros::log().excepcion("no se pudo anotar el CAE del comprobante " + std::to_string(id));
  }
}

// Stores the voucher and closes the intent in one transaction. Nothing when another intent already
// holds that number (the voucher is stored once).
std::optional<Emitido> almacenar_voucher(const Intencion& i, const Autorizacion& a, const char* estado) {
  // The duplicate check, the row written by guardar and the closing update share one write
  // transaction. If guardar throws, confirmar is never reached and the intent keeps its state.
  Clase c = clase_de(i.clase);
  auto s = db::sesion();
  s->escribir();
  auto otro = s->una(
      "SELECT id FROM intenciones WHERE punto_de_venta = ? AND tipo_comprobante = ? AND numero_comprobante = ? "
      "AND estado IN (?, ?) AND id <> ?",
      {i.punto_de_venta, i.tipo, static_cast<int64_t>(i.numero), REGISTRADA, RECUPERADA, i.id});
  // Another intent already stored this point, type and number. This one is closed as rechazada and
  // no voucher is returned.
  if (otro) {
    s->ejecutar("UPDATE intenciones SET estado = ?, detalle = ?, resuelta = ? WHERE id = ?",
                {RECHAZADA, "el número quedó para otro comprobante ya guardado", ahora_db(), i.id});
    s->confirmar();
    return std::nullopt;
  }
  // guardar writes inside this open transaction and must not commit it.
  int64_t registro = c.guardar(*s, i, a);
  s->ejecutar(
      "UPDATE intenciones SET estado = ?, cae = ?, vencimiento_cae = ?, registro_id = ?, resuelta = ? WHERE id = ?",
      {estado, a.cae, a.vencimiento, registro, ahora_db(), i.id});
  s->confirmar();
  return Emitido{registro, i.numero, a.cae, a.vencimiento, false};
}

// On failure, keeps the CAE on the intent unless the row already had one, then rethrows so
// resolver's caller sees it. archivar is false for the running request's own intent, whose request
// files the PDF itself.
void guardar_recuperada(const Intencion& i, const Autorizacion& a, bool archivar) {
  std::optional<Emitido> e;
  try {
    e = almacenar_voucher(i, a, RECUPERADA);
  } catch (...) {
    if (i.cae.empty()) anotar_cae(i.id, a);
    throw;
  }
  // Nothing stored, because another intent holds the number: no log line and no PDF.
  if (!e) return;
  registros::log().info("comprobante recuperado de ARCA: " + i.clase + " " + numero_texto(i) + " con CAE " + a.cae);
  Clase c = clase_de(i.clase);
  if (archivar && c.archivar) c.archivar(e->registro_id);
}

bool antigua(const Intencion& i) {
  auto f = FechaHora::leer(i.fecha);
  // An unreadable fecha counts as old, so such an intent does not wait forever. An intent written
  // 61 minutes ago is old, and one written 59 minutes ago still waits.
  return !f || FechaHora::ahora().epoca_local_micro() - f->epoca_local_micro() > VIDA_DE_PENDIENTE_MICRO;
}

// Settles pending intents of one numbering against ARCA, whose last number is `ultimo`. The caller
// holds the numbering. Throws Incierto when ARCA cannot be asked about one of them.
// `propia`: the intent of the running request, whose PDF its request files.
void resolver(afipsdk::Cliente& cliente, const std::vector<Intencion>& lista, long long ultimo, int64_t propia = 0) {
  for (auto& i : lista) {
    if (!i.cae.empty()) {
      guardar_recuperada(i, Autorizacion{i.cae, i.vencimiento_cae}, i.id != propia);
      continue;
    }
    if (i.numero > ultimo) {
      // Not at ARCA (yet): a request still in transit could land later, so it waits a while.
      if (antigua(i)) marcar(i.id, RECHAZADA, "ARCA no llegó a ese número");
      continue;
    }
    std::optional<Json> voucher;
    try {
      // A failed query stops the loop here. Later intents of the list stay pendiente for the next
      // call.
      voucher = cliente.consultar_comprobante(i.punto_de_venta, i.tipo, i.numero);
    } catch (const std::exception& e) {
      throw Incierto{i.numero, e.what()};
    }
    if (!voucher) {
      marcar(i.id, RECHAZADA, "ARCA no tiene ese comprobante");
      continue;
    }
    auto c = comprobante_de(i);
    auto a = emision_arca::autorizacion_de(*voucher);
    // Both a readable CAE and matching fields are required. Otherwise the number belongs to some
    // other voucher.
    if (!a || !emision_arca::coincide(*voucher, c)) {
      registros::log().aviso("el comprobante " + numero_texto(i) + " de ARCA no es el que se pidió (" + i.clase +
                             "): queda como no autorizado");
      marcar(i.id, RECHAZADA, "el número lo tiene otro comprobante");
      continue;
    }
    guardar_recuperada(i, Autorizacion{a->cae, a->vencimiento}, i.id != propia);
  }
}

// The pending rows are read in a short session that closes before ARCA is asked.
void resolver(afipsdk::Cliente& cliente, int punto_de_venta, int tipo, long long ultimo, int64_t propia = 0) {
  std::vector<Intencion> lista;
  {
    auto s = db::sesion();
    lista = pendientes(*s, punto_de_venta, tipo);
  }
  resolver(cliente, lista, ultimo, propia);
}

// A voucher stored after the fact for this same request, while it is still the last of its
// numbering and recent: the retry gets it instead of a second voucher.
std::optional<Emitido> reclamar(db::Sesion& s, const std::string& clase, const std::string& huella,
                                int punto_de_venta, int tipo) {
  // Without a huella nothing can be matched, so a request without one is never claimed.
  if (huella.empty()) return std::nullopt;
  // The claim is allowed only when the recovered voucher is still the highest stored number of its
  // numbering and its intent is under an hour old. For example, a retry finds 0003-00000125
  // recuperada, but 126 has since been stored: it is not claimed and a new sale follows.
  auto desde = FechaHora::ahora().epoca_local_micro() - VENTANA_DE_RECLAMO_MICRO;
  auto f = s.una(
      "SELECT id, fecha, numero_comprobante, registro_id, cae, vencimiento_cae FROM intenciones "
      "WHERE clase = ? AND huella = ? AND estado = ? AND punto_de_venta = ? AND tipo_comprobante = ? "
      "AND numero_comprobante = (SELECT MAX(numero_comprobante) FROM intenciones WHERE punto_de_venta = ? "
      "AND tipo_comprobante = ? AND estado IN (?, ?)) ORDER BY id DESC LIMIT 1",
      {clase, huella, RECUPERADA, punto_de_venta, tipo, punto_de_venta, tipo, REGISTRADA, RECUPERADA});
  // Ends the read so the claim runs in its own write transaction.
  s.confirmar();
  if (!f) return std::nullopt;
  auto fecha = FechaHora::leer(f->texto("fecha"));
  if (!fecha || fecha->epoca_local_micro() < desde) return std::nullopt;
  s.escribir();
  // Conditional on the row still being recuperada. Of two concurrent retries only the one that
  // changes exactly one row gets the voucher; the other gets nothing.
  if (s.ejecutar("UPDATE intenciones SET estado = ? WHERE id = ? AND estado = ?", {REGISTRADA, f->entero("id"), RECUPERADA}) != 1) {
    s.deshacer();
    return std::nullopt;
  }
  s.confirmar();
  // repetido true tells the caller this answers an earlier attempt.
  return Emitido{f->entero("registro_id"), f->entero("numero_comprobante"), f->texto("cae"),
                 f->texto("vencimiento_cae"), true};
}

std::optional<Emitido> reclamar(const std::string& clase, const std::string& huella, int punto_de_venta, int tipo) {
  auto s = db::sesion();
  return reclamar(*s, clase, huella, punto_de_venta, tipo);
}

Intencion intencion_de(const Solicitud& s, long long numero) {
  // One instant for the whole issue: the date ARCA receives is the date the voucher is stored with.
  auto ahora = FechaHora::ahora();
  Intencion i;
  i.clase = s.clase;
  i.punto_de_venta = s.punto_de_venta;
  i.tipo = s.tipo;
  i.numero = numero;
  i.fecha = ahora.texto_db();
  // yyyymmdd as year × 10000 + month × 100 + day, from the same instant as fecha.
  i.fecha_comprobante = ahora.anio * 10000LL + ahora.mes * 100 + ahora.dia;
  i.total = s.total;
  i.documento_tipo = s.documento_tipo;
  i.documento_numero = s.documento_numero;
  i.condicion_iva = s.condicion_iva;
  i.asociados = s.asociados;
  i.datos = s.datos;
  i.huella = s.huella;
  return i;
}

std::shared_ptr<afipsdk::Cliente> cliente_arca(const Textos& t) {
  auto c = arca::cliente();
  // Having no client is a certain failure, since nothing was sent.
  if (!c) throw fallo_cierto(t, "El programa todavía no se conectó con ARCA.");
  return c;
}

// Ambiguous failure or a refusal of the number: ask ARCA what became of the intent.
Emitido despues_de_fallar(afipsdk::Cliente& cliente, Intencion& i, const Textos& t, std::exception_ptr e) {
  const std::string texto = mensaje(e);
  if (!es_incierto(e)) {
    marcar(i.id, RECHAZADA, texto);
    if (alta_arca::tiene_codigo_arca(texto, 10016)) {
      // The number was taken: perhaps by an earlier request of ours whose answer was lost and that
      // landed late. Store it, and when it was this same request, that is the answer.
      try {
        resolver(cliente, i.punto_de_venta, i.tipo, cliente.ultimo_autorizado(i.punto_de_venta, i.tipo));
        // This intent is already rechazada, so only an earlier recovered intent with the same
        // huella can be claimed here.
        if (auto r = reclamar(i.clase, i.huella, i.punto_de_venta, i.tipo)) return *r;
      } catch (...) {
        registros::log().excepcion("no se pudo revisar con ARCA el número " + numero_texto(i));
      }
    }
    throw fallo_cierto(t, texto);
  }
  registros::log().aviso("no llegó la respuesta de ARCA para " + i.clase + " " + numero_texto(i) + ": " + texto);
  try {
    // A failure here, Incierto included, leaves the intent pendiente and answers with the
    // uncertain texts.
    resolver(cliente, i.punto_de_venta, i.tipo, cliente.ultimo_autorizado(i.punto_de_venta, i.tipo), i.id);
  } catch (...) {
    throw fallo_incierto(t, numero_texto(i), texto);
  }
  auto s = db::sesion();
  s->escribir();
  auto f = s->una("SELECT estado, registro_id, cae, vencimiento_cae FROM intenciones WHERE id = ?", {i.id});
  // Recovered by the resolver call above: flipped to registrada so no retry claims it again. It is
  // returned as a direct answer, repetido false.
  if (f && f->texto("estado") == RECUPERADA) {
    s->ejecutar("UPDATE intenciones SET estado = ? WHERE id = ?", {REGISTRADA, i.id});
    s->confirmar();
    return Emitido{f->entero("registro_id"), i.numero, f->texto("cae"), f->texto("vencimiento_cae"), false};
  }
  // ARCA does not have it: not authorised. An intent still pending waits in case its request
  // lands late; it is then found and stored.
  throw fallo_cierto(t, texto);
}

// Stores under registrada. On failure it logs, keeps the CAE on the intent and tries once more. If
// that also fails, it answers 502, and the pendiente intent with its CAE is stored by the next
// resolver. An empty result from the first try ends in logic_error.
Emitido guardar_autorizada(Intencion& i, const Autorizacion& a, const Textos& t) {
  try {
    if (auto r = almacenar_voucher(i, a, REGISTRADA)) return *r;
  } catch (...) {
    registros::log().excepcion("ARCA autorizó " + i.clase + " " + numero_texto(i) + " (CAE " + a.cae +
                               ") y no se pudo guardar; se reintenta");
    anotar_cae(i.id, a);
    try {
      if (auto r = almacenar_voucher(i, a, REGISTRADA)) return *r;
    } catch (...) {
      registros::log().excepcion("segundo intento de guardar " + numero_texto(i));
    }
    throw ErrorHttp(502, detalle_estructurado("ARCA autorizó " + t.nombre + " pero no se pudo guardar",
                                              "Es el comprobante " + numero_texto(i) + " con CAE " + a.cae +
                                                  ". Queda anotado y se guarda solo en cuanto se pueda.",
                                              t.incierto, "facturacion"));
  }
  throw std::logic_error("el número " + numero_texto(i) + " ya estaba guardado");
}

// One mutex per key, created on first use and never erased, so the reference stays valid after m
// is released. m guards only the map.
std::mutex& mutex_de(long long clave) {
  static std::mutex m;
  static std::map<long long, std::unique_ptr<std::mutex>> mapa;
  std::lock_guard<std::mutex> l(m);
  auto& p = mapa[clave];
  if (!p) p = std::make_unique<std::mutex>();
  return *p;
}

}  // namespace

// Public form of anotar_intencion with a fresh session.
void anotar(Intencion& intencion) {
  auto s = db::sesion();
  anotar_intencion(*s, intencion);
}

std::optional<Emitido> almacenar(const Intencion& intencion, const Autorizacion& a, const char* estado) {
  return almacenar_voucher(intencion, a, estado);
}

void registrar_clase(const std::string& clase, Guardar guardar, Archivar archivar) {
  std::lock_guard<std::mutex> l(mutex_clases);
  // A later registration of the same clase replaces the earlier one.
  clases()[clase] = Clase{std::move(guardar), std::move(archivar)};
}

std::string clave_de_numeracion(int punto_de_venta, int tipo) {
  // Point 3 and type 1 give "numeracion-3-1".
  return "numeracion-" + std::to_string(punto_de_venta) + "-" + std::to_string(tipo);
}

// local_ is declared first, so the process mutex is taken before the database lock and released
// after it. Claves that map to the same database key share one mutex.
Exclusivo::Exclusivo(const std::string& clave) : local_(mutex_de(db::clave_de_candado(clave))) {
  candado_ = std::make_unique<db::Candado>(clave);
}

Exclusivo::~Exclusivo() = default;

std::string huella(const Json& pedido) {
  const std::string t = volcar(pedido);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // A failed digest yields an empty huella, which turns off claiming and repetido for that
  // request. Otherwise the result is 64 hex characters for the 32-byte SHA-256.
  if (EVP_Digest(t.data(), t.size(), md, &n, EVP_sha256(), nullptr) != 1) return "";
  return hex(std::string_view(reinterpret_cast<const char*>(md), n));
}

Emitido emitir(const Solicitud& s, const Textos& t, const std::function<void(db::Sesion&)>& revisar) {
  auto cliente = cliente_arca(t);
  Exclusivo numeracion(clave_de_numeracion(s.punto_de_venta, s.tipo));
  long long ultimo = 0;
  try {
    // Nothing has been sent yet, so a failure here is certain.
    ultimo = cliente->ultimo_autorizado(s.punto_de_venta, s.tipo);
  } catch (const std::exception& e) {
    throw fallo_cierto(t, e.what());
  }
  // One connection for the reads under the lock and the intent; none is held while ARCA answers.
  auto db = db::sesion();
  auto lista = pendientes(*db, s.punto_de_venta, s.tipo);
  db->confirmar();
  // Earlier pending intents are settled before a new number is taken, so a voucher that landed
  // late gets its row first and revisar sees it. The connection is dropped while ARCA answers and
  // reopened after.
  if (!lista.empty()) {
    db.reset();
    try {
      resolver(*cliente, lista, ultimo);
    } catch (const Incierto& x) {
      // An earlier voucher of this numbering may exist at ARCA without its row: numbering another
      // one now could leave it behind for good.
      char numero[32];
      std::snprintf(numero, sizeof numero, "%04d-%08lld", s.punto_de_venta, x.numero);
      throw fallo_incierto(t, numero, x.texto);
    }
    db = db::sesion();
  }
  // A retry is answered with the earlier voucher before revisar, so its checks are not run twice.
  if (auto r = reclamar(*db, s.clase, s.huella, s.punto_de_venta, s.tipo)) return *r;
  // revisar reads in the same session before the commit. Its exceptions abort the issue before any
  // intent is written.
  if (revisar) revisar(*db);
  db->confirmar();

  // With ultimo 124 the new intent takes 125.
  Intencion i = intencion_de(s, ultimo + 1);
  anotar_intencion(*db, i);
  db.reset();
  emision_arca::Autorizacion autorizada;
  try {
    autorizada = emision_arca::autorizar(*cliente, comprobante_de(i));
  } catch (...) {
    // despues_de_fallar either returns a recovered voucher or throws the 502 that fits.
    return despues_de_fallar(*cliente, i, t, std::current_exception());
  }
  return guardar_autorizada(i, Autorizacion{autorizada.cae, autorizada.vencimiento}, t);
}

// Unlike reclamar, it applies no time window, so it may answer true where repetido then finds
// nothing.
bool por_reclamar(db::Sesion& db, const std::string& clase, const std::string& huella) {
  if (huella.empty()) return false;
  return db.una("SELECT id FROM intenciones WHERE clase = ? AND huella = ? AND estado IN (?, ?) LIMIT 1",
                {clase, huella, PENDIENTE, RECUPERADA})
      .has_value();
}

// Gathers the numberings this huella touched without any lock, then visits each under its lock.
// Numberings with a pendiente intent are resolved with ARCA, then a claim is tried. The first
// numbering that yields a voucher answers.
std::optional<Emitido> repetido(const std::string& clase, const std::string& huella, const Textos& t) {
  if (huella.empty()) return std::nullopt;
  struct Numeracion {
    int punto, tipo;
    long long pendiente = 0;  // highest pending number, 0 when none
  };
  std::vector<Numeracion> numeraciones;
  {
    auto desde = FechaHora::ahora().epoca_local_micro() - VENTANA_DE_RECLAMO_MICRO;
    auto s = db::sesion();
    for (auto& f : s->consultar("SELECT punto_de_venta, tipo_comprobante, numero_comprobante, estado, fecha "
                                "FROM intenciones WHERE clase = ? AND huella = ? AND estado IN (?, ?) ORDER BY id",
                                {clase, huella, PENDIENTE, RECUPERADA})) {
      auto fecha = FechaHora::leer(f.texto("fecha"));
      bool pendiente = f.texto("estado") == PENDIENTE;
      // Recovered rows older than the claim window are skipped. Pending ones count at any age.
      if (!pendiente && (!fecha || fecha->epoca_local_micro() < desde)) continue;
      int punto = static_cast<int>(f.entero("punto_de_venta")), tipo = static_cast<int>(f.entero("tipo_comprobante"));
      auto it = std::find_if(numeraciones.begin(), numeraciones.end(),
                             [&](const Numeracion& n) { return n.punto == punto && n.tipo == tipo; });
      if (it == numeraciones.end()) it = numeraciones.insert(numeraciones.end(), Numeracion{punto, tipo});
      if (pendiente) it->pendiente = std::max(it->pendiente, static_cast<long long>(f.entero("numero_comprobante")));
    }
    s->confirmar();
  }
  for (auto& n : numeraciones) {
    Exclusivo numeracion(clave_de_numeracion(n.punto, n.tipo));
    // numero starts as the highest pending number, for errors from ultimo_autorizado itself. An
    // Incierto replaces it with the number that could not be checked.
    if (n.pendiente) {
      auto cliente = cliente_arca(t);
      char numero[32];
      std::snprintf(numero, sizeof numero, "%04d-%08lld", n.punto, n.pendiente);
      try {
        resolver(*cliente, n.punto, n.tipo, cliente->ultimo_autorizado(n.punto, n.tipo));
      } catch (const Incierto& x) {
        std::snprintf(numero, sizeof numero, "%04d-%08lld", n.punto, x.numero);
        throw fallo_incierto(t, numero, x.texto);
      } catch (const std::exception& e) {
        throw fallo_incierto(t, numero, e.what());
      }
    }
    if (auto r = reclamar(clase, huella, n.punto, n.tipo)) return r;
  }
  return std::nullopt;
}

// Gathers the distinct numberings that still have pendiente rows. It returns quietly when ARCA is
// not usable or no client exists. Each numbering is resolved under its lock, and a failure in one
// is logged without stopping the others.
void recuperar_pendientes() {
  std::vector<std::pair<int, int>> numeraciones;
  {
    auto s = db::sesion();
    for (auto& f : s->consultar("SELECT DISTINCT punto_de_venta, tipo_comprobante FROM intenciones WHERE estado = ?",
                                {PENDIENTE}))
      numeraciones.emplace_back(static_cast<int>(f.entero("punto_de_venta")),
                                static_cast<int>(f.entero("tipo_comprobante")));
    s->confirmar();
  }
  if (numeraciones.empty()) return;
  if (auto motivo = ganchos::preparacion()->motivo_para_no_usar_arca(*estado::CONFIG())) {
    registros::log().aviso("hay comprobantes por confirmar con ARCA y ARCA no se puede usar ahora: " +
                           motivo->detalle);
    return;
  }
  auto cliente = arca::cliente();
  if (!cliente) return;
  for (auto [punto, tipo] : numeraciones) {
    try {
      Exclusivo numeracion(clave_de_numeracion(punto, tipo));
      resolver(*cliente, punto, tipo, cliente->ultimo_autorizado(punto, tipo));
    } catch (const Incierto& x) {
      registros::log().aviso("ARCA todavía no confirma el comprobante " + std::to_string(x.numero) + ": " + x.texto);
    } catch (...) {
      registros::log().excepcion("no se pudieron confirmar con ARCA los comprobantes pendientes");
    }
  }
}

}  // namespace tarvana::autorizacion
