/*
 * Serves the account screens: each route registered at the end reads the request and calls one
 * operation (all accounts, one customer's account, issuing, previewing or voiding a receipt), then
 * answers with JSON or a PDF. Writes run inside con_un_reintento, which rolls the session back on
 * any failure and tries once more when a receipt number is duplicated. The commit comes before the
 * PDF and the folder filing, so a failure there only adds a notice to the answer. Comprobantes
 * keeps each customer's statement so several receipt records build it once. A receipt PDF is drawn
 * again when forced, missing, or older than the voiding.
 */
#include "accounts/recibos.h"

#include <sys/stat.h>

#include <ctime>
#include <vector>

#include "accounts/cuenta_corriente.h"
#include "common/errores.h"
#include "common/texto.h"
#include "documents/carpeta.h"
#include "documents/pdf_cuenta.h"
#include "documents/rutas_documents.h"
#include "sales/comprobante.h"
#include "shell/configuracion.h"
#include "shell/estado.h"
#include "shell/marca.h"
#include "shell/registros.h"
#include "shell/servicio.h"

namespace tarvana::recibos {

namespace cc = cuenta_corriente;
namespace fs = std::filesystem;
using servicio::Pedido;
using servicio::Respuesta;

namespace {

const char* const NO_EXISTE_CLIENTE = "Ese cliente no existe.";
const char* const NO_EXISTE_RECIBO = "Ese recibo no existe.";
const char* const NUMERO_TOMADO =
    "Otro recibo se registró al mismo tiempo y tomó ese número. Probá de nuevo: no se guardó nada.";

// An empty optional means no customer has that id; the caller decides whether that is an error.
std::optional<db::Fila> fila_cliente(db::Sesion& db, int64_t cliente_id) {
  return db.una("SELECT * FROM clientes WHERE id = ?", {cliente_id});
}

// Every operation that starts with this check fails with ErrorDeBusqueda before it reads or writes
// anything else.
db::Fila exigir_cliente(db::Sesion& db, int64_t cliente_id) {
  auto c = fila_cliente(db, cliente_id);
  if (!c) throw ErrorDeBusqueda(NO_EXISTE_CLIENTE);
  return std::move(*c);
}

// An absent value is sent as JSON null, so the key is always present in the card.
Json texto_o_nulo(const std::optional<std::string>& t) { return t ? Json(*t) : Json(nullptr); }

// The customer as the customer book serves it.
Json tarjeta(const db::Fila& c) {
  // Optional columns go out as null through texto_o_nulo; every other key always carries a value.
  return Json{{"id", c.entero("id")},
              {"tipo_documento", c.entero("tipo_documento", 96)},
              {"numero_documento", c.texto("numero_documento")},
              {"nombre", c.texto("nombre")},
              {"domicilio", texto_o_nulo(c.texto_opt("domicilio"))},
              {"condicion_iva_id", c.entero("condicion_iva_id", 5)},
              {"condicion_iva_desc", c.texto("condicion_iva_desc", "Consumidor Final")},
              {"email", texto_o_nulo(c.texto_opt("email"))},
              {"telefono", texto_o_nulo(c.texto_opt("telefono"))}};
}

// A receipt number read by two writers at once on PostgreSQL: the second insert is refused by
// the unique index. That attempt is rolled back whole and tried once more with a fresh number.
template <class F>
auto con_un_reintento(db::Sesion& db, F&& operacion) {
  // The first pass has intento 0. A duplicate rolls back and loops once with intento 1, and a
  // second duplicate is logged and becomes ErrorDeEstado. Any other exception also rolls back and
  // is rethrown unchanged, so no caller is left with a half-written transaction. The result type
  // is whatever operacion returns.
  for (int intento = 0;; ++intento) {
    try {
      return operacion();
    } catch (const ErrorDeDuplicado& e) {
      // The rollback comes before the retry so the next attempt opens a new transaction and reads
      // a fresh number.
      db.deshacer();
      if (intento > 0) {
        registros::log().aviso(std::string("Número de recibo repetido dos veces seguidas: ") + e.what());
        throw ErrorDeEstado(NUMERO_TOMADO);
      }
    } catch (...) {
      db.deshacer();
      throw;
    }
  }
}

// A body without medio_pago is recorded as "efectivo".
struct Pago {
  double importe = 0;
  std::string medio_pago = "efectivo";
  std::string observaciones;
};

// importe is read with at and get<double>, with no default, while the other two fields fall back
// to defaults. A bad importe therefore fails here, before any transaction is opened.
Pago leer_pago(const Json& cuerpo) {
  Pago p;
  p.importe = cuerpo.at("importe").get<double>();
  p.medio_pago = texto_de(cuerpo, "medio_pago", "efectivo");
  p.observaciones = texto_de(cuerpo, "observaciones", "");
  return p;
}

int64_t punto_de_venta(const Json& config) { return configuracion::punto_de_venta(config); }

std::string mensaje_de(const std::exception& e) { return e.what(); }

// Converts the file's modification time to local calendar fields so it can be compared with the
// voiding time. tm_year counts from 1900 and tm_mon from 0, which is why 1900 and 1 are added.
// Dividing nanoseconds by 1000 gives microseconds, so 123456789 ns becomes 123456.
FechaHora hora_local_de_archivo(const struct stat& st) {
  std::tm tm{};
  time_t segundos = st.st_mtim.tv_sec;
  localtime_r(&segundos, &tm);
  return FechaHora{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                   static_cast<int>(st.st_mtim.tv_nsec / 1000)};
}

// The path depends on the formatted point of sale and number and on the customer name and document
// stored in the receipt row itself.
fs::path ruta_del_recibo(const db::Fila& recibo) {
  Json numero{{"numero", cc::numero_recibo(recibo.entero_opt("punto_de_venta"), recibo.entero_opt("numero"))}};
  return carpeta::ruta_recibo(numero, recibo.texto("cliente_nombre"), recibo.texto("cliente_numero_documento"));
}

// After the commit: the receipt's PDF drawn again and the customer's invoices re-filed. Each
// step runs whatever happened to the other; the notice names only what failed.
struct Archivado {
  // An empty pdf means drawing failed. Each error text stays empty when its step succeeded.
  std::optional<fs::path> pdf;
  std::string error_pdf, error_carpeta;
};

// The PDF is always forced here, and it is drawn from registro when one is given. A receipt
// without cliente_id skips the folder step. Both errors are logged and kept rather than thrown, so
// a commit that already happened is never reported as a failure.
Archivado archivar(db::Sesion& db, const db::Fila& fila, const Json* registro = nullptr) {
  Archivado a;
  const int64_t numero = fila.entero("numero");
  try {
    a.pdf = pdf_del_recibo(db, fila, true, registro);
  } catch (const std::exception& e) {
    a.error_pdf = mensaje_de(e);
    registros::log().aviso("No se pudo dibujar el PDF del recibo " + std::to_string(numero) + ": " + a.error_pdf);
  }
  if (auto cliente = fila.entero_opt("cliente_id")) {
    try {
      carpeta::acomodar_facturas(db, *cliente);
    } catch (const std::exception& e) {
      a.error_carpeta = mensaje_de(e);
      registros::log().aviso("No se pudieron acomodar las facturas tras el recibo " + std::to_string(numero) + ": " +
                             a.error_carpeta);
    }
  }
  return a;
}

// Empty parts are dropped and the rest are joined with one space. For example, {"", "X"} gives
// "X". When every part is empty the result is null, so the answer carries aviso: null.
Json aviso_de(const std::vector<std::string>& partes) {
  std::vector<std::string> llenas;
  for (const auto& p : partes)
    if (!p.empty()) llenas.push_back(p);
  if (llenas.empty()) return nullptr;
  return unir(llenas, " ");
}

// Returns an empty text when there was no error, so aviso_de drops it. que is the participle put
// into the sentence ("registrado" or "anulado").
std::string aviso_carpeta(const std::string& error, const char* que) {
  if (error.empty()) return "";
  return std::string("El recibo quedó ") + que +
         ", pero no se pudieron ordenar las facturas en la carpeta del cliente: " + error + ".";
}

}  // namespace

// ---- Printable records ----

Comprobantes::Comprobantes(db::Sesion& db, Json config) : db_(db), config_(std::move(config)) {}

// Replaces any statement already kept for that customer. Later del_recibo calls for that customer
// use it instead of querying.
void Comprobantes::usar_estado(int64_t cliente_id, Json estado_de_cuenta) {
  estados_[cliente_id] = std::move(estado_de_cuenta);
}

// A receipt without cliente_id is built against an empty statement. Otherwise the first receipt of
// each customer builds cc::estado_de_cuenta and stores it in estados_, and later receipts of the
// same customer reuse it. The payment method is passed as its label from MEDIOS_PAGO, not as the
// stored code.
Json Comprobantes::del_recibo(const db::Fila& recibo) {
  // One shared empty object, so estado can point at it without a temporary that would outlive its
  // scope.
  static const Json sin_estado = Json::object();
  const Json* estado = &sin_estado;
  if (auto cliente = recibo.entero_opt("cliente_id")) {
    auto it = estados_.find(*cliente);
    if (it == estados_.end()) it = estados_.emplace(*cliente, cc::estado_de_cuenta(db_, *cliente)).first;
    estado = &it->second;
  }
  Json corto{{"medio_pago", cc::etiqueta(cc::MEDIOS_PAGO, recibo.texto("medio_pago"))}};
  return comprobante::armar_recibo(db_, recibo, corto, *estado, config_);
}

std::optional<db::Fila> fila_del_recibo(db::Sesion& db, int64_t recibo_id) {
  return db.una("SELECT * FROM recibos WHERE id = ?", {recibo_id});
}

// ---- The receipt's PDF ----

bool hay_que_redibujar(const fs::path& archivo, const db::Fila& recibo) {
  // Any stat failure, including a missing file, means redraw. A receipt that is not voided is
  // never stale, and a voided one with an unreadable fecha_anulacion keeps its file. Otherwise the
  // file is redrawn when written before the voiding: a file from 10:00 for a receipt voided at
  // 10:05 is drawn again.
  struct stat st {};
  if (::stat(archivo.c_str(), &st) != 0) return true;
  if (!recibo.booleano("anulado")) return false;
  auto anulado = FechaHora::leer(recibo.texto("fecha_anulacion"));
  if (!anulado) return false;
  return hora_local_de_archivo(st) < *anulado;
}

// When forzar is true, hay_que_redibujar is not evaluated, because || short-circuits.
fs::path pdf_del_recibo(db::Sesion& db, const db::Fila& recibo, bool forzar, const Json* registro) {
  fs::path ruta = ruta_del_recibo(recibo);
  // The issuing route has the record in hand: drawn from it instead of building it again.
  if (registro) return carpeta::dibujar_en(ruta, [&] { return pdf_cuenta::dibujar_recibo(*registro); });
  return carpeta::_pdf_del_recibo(recibo, db, forzar || hay_que_redibujar(ruta, recibo));
}

// ---- Period ----

namespace {

// Accepts exactly ten characters in the form NNNN-NN-NN, digits only, with year, month and day at
// least 1 and month at most 12. The day is checked by a round trip through a day count: a date
// such as 2023-02-30 comes back as another date and is refused.
std::optional<FechaHora> fecha_calendario(const std::string& s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (i != 4 && i != 7 && (s[i] < '0' || s[i] > '9')) return std::nullopt;
  // stoi cannot fail here, because every position except the two dashes was checked to be a digit.
  int anio = std::stoi(s.substr(0, 4)), mes = std::stoi(s.substr(5, 2)), dia = std::stoi(s.substr(8, 2));
  if (anio < 1 || mes < 1 || mes > 12 || dia < 1) return std::nullopt;
  // A day past the month's end comes back as another date.
  int a = 0, m = 0, d = 0;
  civil_desde_dias(dias_desde_civil(anio, static_cast<unsigned>(mes), static_cast<unsigned>(dia)), a, m, d);
  if (a != anio || m != mes || d != dia) return std::nullopt;
  return FechaHora{anio, mes, dia};
}

}  // namespace

// Both texts are parsed before anything is thrown, so one 422 lists every malformed field with its
// query location. An absent or empty text leaves that bound open. The order check runs only when
// both bounds exist, and equal dates pass.
Periodo leer_periodo(const std::optional<std::string>& desde, const std::optional<std::string>& hasta) {
  Periodo p;
  Json errores = Json::array();
  auto leer = [&](const std::optional<std::string>& texto, const char* nombre, std::optional<FechaHora>& destino) {
    if (!texto || texto->empty()) return;
    destino = fecha_calendario(*texto);
    if (!destino)
      errores.push_back({{"loc", Json::array({"query", nombre})},
                         {"msg", "Tiene que ser una fecha AAAA-MM-DD."},
                         {"type", "date_parsing"}});
  };
  leer(desde, "desde", p.desde);
  leer(hasta, "hasta", p.hasta);
  if (!errores.empty()) throw ErrorHttp(422, errores);
  if (p.desde && p.hasta && *p.desde > *p.hasta) throw ErrorDeValor("La fecha 'desde' es posterior a 'hasta'.");
  return p;
}

// ---- Operations ----

Json cuentas_corrientes(db::Sesion& db) {
  // Totals are summed as integer centavos and converted to pesos once, so 0.10 plus 0.20 adds as
  // 10 + 20 = 30 centavos and comes out as 0.30 without floating drift. deudores counts the rows
  // whose estado is "deudora".
  Json filas = cc::cuentas_de_todos(db);
  int64_t deuda = 0, a_favor = 0, deudores = 0;
  for (const auto& f : filas) {
    deuda += cc::centavos_de(f["deuda"].get<double>());
    a_favor += cc::centavos_de(f["saldo_a_favor"].get<double>());
    if (f["estado"] == "deudora") ++deudores;
  }
  Json r = Json::object();
  r["clientes"] = std::move(filas);
  r["deuda_total"] = cc::a_pesos(deuda);
  r["saldo_a_favor_total"] = cc::a_pesos(a_favor);
  r["deudores"] = deudores;
  return r;
}

// The statement's keys are copied to the top level next to cliente, and the period bounds pass
// through as given.
Json cuenta_del_cliente(db::Sesion& db, int64_t cliente_id, const Periodo& periodo) {
  auto cliente = exigir_cliente(db, cliente_id);
  Json r = Json::object();
  r["cliente"] = tarjeta(cliente);
  Json estado = cc::estado_de_cuenta(db, cliente_id, periodo.desde, periodo.hasta);
  for (auto& [clave, valor] : estado.items()) r[clave] = std::move(valor);
  return r;
}

// Inside the retry the block opens the write, checks the customer, registers the receipt and
// commits. Everything after the commit only reads and files. The statement is built once and
// handed to Comprobantes, and the printable record is reused to draw the PDF, so neither is built
// twice. An error while filing never undoes the receipt; it only fills aviso.
Json emitir(db::Sesion& db, int64_t cliente_id, const Json& cuerpo, const Json& config) {
  Pago pago = leer_pago(cuerpo);
  auto recibo = con_un_reintento(db, [&] {
    // The write begins inside the retried block, so a retry starts a new transaction after the
    // rollback.
    db.escribir();
    exigir_cliente(db, cliente_id);
    auto r = cc::registrar_recibo(db, cliente_id, pago.importe, pago.medio_pago, pago.observaciones,
                                  punto_de_venta(config));
    db.confirmar();
    return r;
  });

  // The money is kept from here on; what follows only reads and files.
  auto fila = fila_del_recibo(db, recibo.id);
  Json estado = cc::estado_de_cuenta(db, cliente_id);
  Comprobantes comprobantes(db, config);
  comprobantes.usar_estado(cliente_id, estado);
  Json registro = comprobantes.del_recibo(*fila);
  Archivado a = archivar(db, *fila, &registro);
  // Ends the read transaction left open by the queries above; nothing was written after the
  // commit.
  db.deshacer();

  Json r = Json::object();
  r["mensaje"] = "Recibo N° " + cc::numero_recibo(recibo) + " registrado.";
  r["recibo"] = cc::resumen_recibo(recibo);
  r["comprobante"] = std::move(registro);
  r["cuenta"] = cc::resumen_cuenta(estado);
  // null when drawing the PDF failed; the reason goes in aviso.
  r["archivo_pdf"] = a.pdf ? Json(a.pdf->string()) : Json(nullptr);
  r["aviso"] = aviso_de(
      {a.error_pdf.empty() ? "" : "El recibo quedó registrado, pero no se pudo guardar el PDF: " + a.error_pdf,
       aviso_carpeta(a.error_carpeta, "registrado")});
  return r;
}

// The same registration as emitir, with empty observaciones and with the imputations collected in
// aplicadas. It is then rolled back before returning, so nothing is kept, although a duplicate
// number still triggers the one retry. Each application shows the invoice number, or "—" when the
// invoice cannot be loaded, the amount applied, the balance left and whether that balance reached
// zero or less.
Json simular(db::Sesion& db, int64_t cliente_id, const Json& cuerpo, const Json& config) {
  Pago pago = leer_pago(cuerpo);
  return con_un_reintento(db, [&] {
    db.escribir();
    exigir_cliente(db, cliente_id);
    std::vector<cc::Imputacion> aplicadas;
    auto recibo = cc::registrar_recibo(db, cliente_id, pago.importe, pago.medio_pago, "", punto_de_venta(config),
                                       &aplicadas);
    Json aplicaciones = Json::array();
    for (const auto& a : aplicadas) {
      auto venta = cc::cargar_factura(db, a.venta_id);
      aplicaciones.push_back({{"comprobante", "Factura C " + (venta ? cc::numero_factura(*venta) : std::string("—"))},
                              {"aplicado", cc::a_pesos(a.importe)},
                              {"saldo_restante", cc::a_pesos(a.saldo_factura_despues)},
                              {"cancela", a.saldo_factura_despues <= 0}});
    }
    Json r = Json::object();
    r["numero"] = cc::numero_recibo(recibo);
    // The amount goes through centavos and back, so the preview shows it rounded as it would be
    // stored.
    r["importe"] = cc::a_pesos(cc::centavos_de(pago.importe));
    r["aplicaciones"] = std::move(aplicaciones);
    r["a_favor"] = cc::a_pesos(cc::disponible_recibo(recibo));
    r["cuenta_despues"] = cc::resumen_cuenta(db, cliente_id);
    // A preview never keeps anything, so it can never differ from the receipt issued next.
    db.deshacer();
    return r;
  });
}

// This path has no retry, since voiding takes no new number, but it rolls back on any error just
// like con_un_reintento. After the commit the row is reloaded and archivar draws the PDF from that
// row with forzar true. cuenta is null for a receipt that has no customer.
Json anular(db::Sesion& db, int64_t recibo_id, const Json& cuerpo) {
  std::string motivo = texto_de(cuerpo, "motivo");
  cc::Recibo recibo;
  try {
    db.escribir();
    recibo = cc::anular_recibo(db, recibo_id, motivo);
    db.confirmar();
  } catch (...) {
    db.deshacer();
    throw;
  }

  auto fila = fila_del_recibo(db, recibo_id);
  Archivado a = archivar(db, *fila);
  Json cuenta = recibo.cliente_id ? cc::resumen_cuenta(db, *recibo.cliente_id) : Json(nullptr);
  db.deshacer();

  Json r = Json::object();
  r["mensaje"] = "Recibo N° " + cc::numero_recibo(recibo) + " anulado.";
  r["recibo"] = cc::resumen_recibo(recibo);
  r["cuenta"] = std::move(cuenta);
  // The notice says the PDF updates by itself next time because pdf_pedido will find the file
  // older than the voiding and draw it again.
  r["aviso"] = aviso_de({a.error_pdf.empty() ? ""
                                             : "El recibo quedó anulado, pero no se pudo actualizar el PDF (¿está "
                                               "abierto?): " + a.error_pdf + ". Se actualiza solo la próxima vez que lo abras.",
                         aviso_carpeta(a.error_carpeta, "anulado")});
  return r;
}

// ---- Routes ----

namespace {

// Query values that are absent reach leer_periodo as empty optionals and leave the period open.
Periodo periodo_de(const Pedido& p) { return leer_periodo(p.valor_consulta("desde"), p.valor_consulta("hasta")); }

int64_t id_de(const Pedido& p, const char* nombre) { return p.parametro_entero(nombre); }

db::Fila exigir_recibo(db::Sesion& db, int64_t recibo_id) {
  auto f = fila_del_recibo(db, recibo_id);
  if (!f) throw ErrorDeBusqueda(NO_EXISTE_RECIBO);
  return std::move(*f);
}

// The receipt's archived PDF, drawn when missing or older than its voiding.
fs::path pdf_pedido(Pedido& p) {
  auto& db = p.db();
  return pdf_del_recibo(db, exigir_recibo(db, id_de(p, "recibo_id")), false);
}

// The statement drawn now into the customer's folder (one file per day and kind). In the cloud
// it is also stored, since the balances of the day cannot be drawn again later.
fs::path resumen_pdf(Pedido& p) {
  auto& db = p.db();
  int64_t cliente_id = id_de(p, "cliente_id");
  auto cliente = exigir_cliente(db, cliente_id);
  Periodo periodo = periodo_de(p);
  Json comp = comprobante::armar_resumen(cliente, cc::estado_de_cuenta(db, cliente_id, periodo.desde, periodo.hasta),
                                         *p.config);
  db.deshacer();
  fs::path ruta = carpeta::ruta_resumen(cliente.texto("nombre"), cliente.texto("numero_documento"), comp);
  carpeta::dibujar_en(ruta, [&] { return pdf_cuenta::dibujar_resumen(comp); });
  if (marca::en_la_nube()) carpeta::guardar_en_la_base(ruta);
  return ruta;
}

// cuerpo_json is set only when body fields are declared. Routes default to servicio::Modo::ambos
// unless a mode is given.
void ruta(const char* metodo, const char* patron, const char* operacion, servicio::Manejador m,
          const char* resumen, std::vector<servicio::Campo> cuerpo = {}, std::vector<servicio::Campo> consulta = {},
          servicio::Modo modo = servicio::Modo::ambos) {
  servicio::Ruta r;
  r.metodo = metodo;
  r.patron = patron;
  r.operacion = operacion;
  r.manejador = std::move(m);
  r.resumen = resumen;
  r.cuerpo_json = !cuerpo.empty();
  r.cuerpo = std::move(cuerpo);
  r.consulta = std::move(consulta);
  r.modo = modo;
  servicio::registrar(std::move(r));
}

}  // namespace

// The field lists declare what each route accepts: importe is required for issuing and previewing,
// and motivo for voiding. Routes marked escritorio (save a copy, open with the viewer) register
// with Modo::solo_escritorio.
void registrar_rutas() {
  using servicio::Campo;
  using servicio::TipoCampo;
  const std::vector<Campo> recibo{{"importe", TipoCampo::numero, true},
                                  {"medio_pago", TipoCampo::texto, false},
                                  {"observaciones", TipoCampo::texto, false}};
  const std::vector<Campo> periodo{{"desde", TipoCampo::texto, false}, {"hasta", TipoCampo::texto, false}};
  const std::vector<Campo> periodo_y_ver{{"desde", TipoCampo::texto, false},
                                         {"hasta", TipoCampo::texto, false},
                                         {"ver", TipoCampo::booleano, false}};
  const auto escritorio = servicio::Modo::solo_escritorio;

  ruta("GET", "/api/cuentas-corrientes", "cuentas_corrientes",
       [](Pedido& p) { return Respuesta::json(cuentas_corrientes(p.db())); }, "Todas las cuentas corrientes");
  ruta("GET", "/api/clientes/{cliente_id}/cuenta", "cuenta_cliente",
       [](Pedido& p) {
         Periodo periodo = periodo_de(p);
         return Respuesta::json(cuenta_del_cliente(p.db(), id_de(p, "cliente_id"), periodo));
       },
       "La cuenta corriente de un cliente", {}, periodo);
  ruta("POST", "/api/clientes/{cliente_id}/recibos", "emitir_recibo",
       [](Pedido& p) { return Respuesta::json(emitir(p.db(), id_de(p, "cliente_id"), p.cuerpo, *p.config)); },
       "Registra un recibo", recibo);
  ruta("POST", "/api/clientes/{cliente_id}/recibos/simular", "simular_recibo",
       [](Pedido& p) { return Respuesta::json(simular(p.db(), id_de(p, "cliente_id"), p.cuerpo, *p.config)); },
       "Qué pagaría un recibo, sin guardarlo", recibo);
  ruta("POST", "/api/recibos/{recibo_id}/anular", "anular_recibo",
       [](Pedido& p) { return Respuesta::json(anular(p.db(), id_de(p, "recibo_id"), p.cuerpo)); },
       "Anula un recibo", {{"motivo", TipoCampo::texto, true}});
  ruta("GET", "/api/recibos/{recibo_id}/comprobante", "comprobante_recibo",
       [](Pedido& p) {
         auto& db = p.db();
         // Each request builds its own Comprobantes, so the statement is computed for this one
         // receipt only.
         auto fila = exigir_recibo(db, id_de(p, "recibo_id"));
         Comprobantes comprobantes(db, *p.config);
         return Respuesta::json(comprobantes.del_recibo(fila));
       },
       "Datos del recibo para imprimir");
  ruta("GET", "/api/recibos/{recibo_id}/pdf", "pdf_recibo",
       [](Pedido& p) {
         bool ver = documents::ver_de(p);
         // pdf_o_error wraps the drawing, and ver chooses how entregar_pdf delivers the file.
         return documents::entregar_pdf(documents::pdf_o_error([&] { return pdf_pedido(p); }), ver);
       },
       "PDF del recibo", {}, {{"ver", TipoCampo::booleano, false}});
  ruta("POST", "/api/recibos/{recibo_id}/guardar-pdf", "guardar_pdf_recibo",
       [](Pedido& p) { return documents::guardar_copia(pdf_pedido(p)); }, "Guarda una copia del PDF del recibo", {}, {},
       escritorio);
  ruta("POST", "/api/recibos/{recibo_id}/abrir-pdf", "abrir_pdf_recibo",
       [](Pedido& p) { return documents::abrir_pdf(documents::pdf_o_error([&] { return pdf_pedido(p); })); },
       "Abre el PDF del recibo con el visor de la computadora", {}, {}, escritorio);
  ruta("GET", "/api/clientes/{cliente_id}/resumen", "resumen_cuenta",
       [](Pedido& p) {
         auto& db = p.db();
         int64_t cliente_id = id_de(p, "cliente_id");
         auto cliente = exigir_cliente(db, cliente_id);
         Periodo periodo = periodo_de(p);
         return Respuesta::json(comprobante::armar_resumen(
             cliente, cc::estado_de_cuenta(db, cliente_id, periodo.desde, periodo.hasta), *p.config));
       },
       "Resumen de cuenta para imprimir", {}, periodo);
  ruta("GET", "/api/clientes/{cliente_id}/resumen/pdf", "pdf_resumen",
       [](Pedido& p) {
         bool ver = documents::ver_de(p);
         return documents::entregar_pdf(documents::pdf_o_error([&] { return resumen_pdf(p); }), ver);
       },
       "PDF del resumen de cuenta", {}, periodo_y_ver);
  ruta("POST", "/api/clientes/{cliente_id}/resumen/guardar-pdf", "guardar_pdf_resumen",
       [](Pedido& p) { return documents::guardar_copia(resumen_pdf(p)); }, "Guarda una copia del resumen de cuenta", {}, periodo,
       escritorio);
  ruta("POST", "/api/clientes/{cliente_id}/resumen/abrir-pdf", "abrir_pdf_resumen",
       [](Pedido& p) { return documents::abrir_pdf(documents::pdf_o_error([&] { return resumen_pdf(p); })); },
       "Abre el resumen de cuenta con el visor de la computadora", {}, periodo, escritorio);
}

}  // namespace tarvana::recibos
