/*
 * Keeps customers' running accounts in whole centavos, rounded half-to-even both in C++ and in SQL
 * so that both database engines agree. Invoices on account carry the sums of their credit notes
 * and of the applications from non-voided receipts, and their balances decide debt. Registering or
 * voiding a receipt, or applying a credit note, opens a write transaction, locks the customer and
 * reconciles debts with receipt money, oldest against oldest. Statements merge invoices, notes,
 * receipts and voidings into a dated list of movements with a running balance. cuentas_de_todos
 * rebuilds every customer's summary from five streamed table scans.
 */
#include "accounts/cuenta_corriente.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <tuple>
#include <unordered_map>

#include "common/dinero.h"
#include "common/errores.h"
#include "common/json.h"
#include "common/texto.h"
#include "records/candados.h"

namespace tarvana::cuenta_corriente {

// ---- Conversions ----

namespace {
// Beyond 2^53 a double no longer holds every whole number of cents.
constexpr double LIMITE_CENTAVOS = 9007199254740992.0;
}  // namespace

// Turns pesos into whole centavos, with ties going to the even neighbour. For example, 0.125 gives
// y = 12.5, whose floor 12 is even, so the result is 12. 0.375 gives 37.5, whose floor 37 is odd,
// so the result is 38. A non-finite input, or a magnitude of 2^53 centavos or more, gives 0.
int64_t centavos_de(double pesos) {
  if (!std::isfinite(pesos)) return 0;
  double y = pesos * 100.0;
  if (std::fabs(y) >= LIMITE_CENTAVOS) return 0;
  // Ties to even without relying on the process's rounding mode; y - floor(y) is exact here.
  double piso = std::floor(y);
  double resto = y - piso;
  double r = piso;
  if (resto > 0.5 || (resto == 0.5 && std::fmod(piso, 2.0) != 0)) r = piso + 1;
  return static_cast<int64_t>(r);
}

// A missing amount counts as zero centavos.
int64_t centavos_de(const std::optional<double>& pesos) { return pesos ? centavos_de(*pesos) : 0; }

double a_pesos(int64_t centavos) { return redondear2(static_cast<double>(centavos) / 100.0); }

// Builds a SQL expression that mirrors centavos_de. NULL counts as 0, and magnitudes of 2^53 or
// more give 0. On a tie, |y − ROUND(y)| = 0.5; if ROUND then landed on an odd value r, 2y − r
// picks the even neighbour instead. Example: y = 12.5 and SQLite gives r = 13, which is odd, so 25
// − 13 = 12. When r is already even it is kept.
std::string centavos_sql(std::string_view columna) {
  // SQLite's ROUND breaks ties away from zero and PostgreSQL's to even: the tie is settled
  // here so that both engines agree with centavos.
  std::string y = "(COALESCE(" + std::string(columna) + ", 0) * 100)";
  // `y` and `r` are pasted in as text, so the column expression appears several times in the
  // generated SQL.
  std::string r = "ROUND" + y;
  return "CAST(CASE WHEN ABS" + y + " >= 9007199254740992 THEN 0 WHEN ABS(" + y + " - " + r +
         ") = 0.5 THEN (CASE WHEN CAST(" + r + " AS BIGINT) % 2 = 0 THEN " + r + " ELSE 2 * " + y + " - " + r +
         " END) ELSE " + r + " END AS BIGINT)";
}

// ---- Computed quantities and states ----

int64_t acreditado(const Factura& venta) { return venta.suma_notas; }
// Example: a total of 1000.00 is 100000 centavos. With notes of 20000 and applications of 30000,
// the net is 80000 and the balance is 50000. The balance goes negative when more has been paid
// than the net.
int64_t total_neto(const Factura& venta) { return centavos_de(venta.total) - acreditado(venta); }
int64_t pagado_factura(const Factura& venta) { return venta.suma_imputada; }
int64_t saldo_factura(const Factura& venta) { return total_neto(venta) - pagado_factura(venta); }

// A voided receipt offers nothing. Otherwise what it offers is its amount minus everything applied
// from it, so negative releases add back.
int64_t disponible_recibo(const Recibo& recibo) {
  if (recibo.anulado) return 0;
  return centavos_de(recibo.importe) - recibo.suma_imputada;
}

// The checks run in order. A fully credited invoice is "anulada" even if payments were applied.
// Example: net 100000 with 40000 applied leaves a balance of 60000, below the net, so the state is
// "parcial".
std::string estado_factura(const Factura& venta) {
  if (acreditado(venta) >= centavos_de(venta.total)) return "anulada";
  int64_t saldo = saldo_factura(venta);
  if (saldo <= 0) return "cancelada";
  if (saldo < total_neto(venta)) return "parcial";
  return "pendiente";
}

std::string estado_recibo(const Recibo& recibo) { return recibo.anulado ? "anulado" : "vigente"; }

// Debt wins over money in favour. Only when both are zero or less is the account "al_dia".
std::string estado_cuenta(int64_t deuda, int64_t a_favor) {
  if (deuda > 0) return "deudora";
  if (a_favor > 0) return "a_favor";
  return "al_dia";
}

// ---- Voucher numbers ----

namespace {
// Zero-pads to four and eight digits, so point 1 and number 42 give "0001-00000042". Wider values
// print in full, which the 64-byte buffer holds.
std::string numero_con_punto(int64_t punto, int64_t numero) {
  char b[64];
  std::snprintf(b, sizeof b, "%04lld-%08lld", static_cast<long long>(punto), static_cast<long long>(numero));
  return b;
}
}  // namespace

// An invoice missing either part shows a dash instead of a number.
std::string numero_factura(std::optional<int64_t> punto_de_venta, std::optional<int64_t> numero) {
  if (!punto_de_venta || !numero) return "—";
  return numero_con_punto(*punto_de_venta, *numero);
}

std::string numero_factura(const Factura& venta) {
  return numero_factura(venta.punto_de_venta, venta.numero_comprobante);
}

std::string numero_nota_credito(const NotaCredito& nota) {
  return numero_factura(nota.punto_de_venta, nota.numero_comprobante);
}

// Missing parts of a receipt number count as 0. A receipt numbered 7 without a point prints
// "0000-00000007".
std::string numero_recibo(std::optional<int64_t> punto_de_venta, std::optional<int64_t> numero) {
  return numero_con_punto(punto_de_venta.value_or(0), numero.value_or(0));
}

std::string numero_recibo(const Recibo& recibo) { return numero_recibo(recibo.punto_de_venta, recibo.numero); }

// ---- Reading ----

namespace {

// Oldest first; rows without a date go first, as an ascending ORDER BY on SQLite puts them.
const char* ORDEN_VENTAS = " ORDER BY CASE WHEN v.fecha IS NULL THEN 0 ELSE 1 END, v.fecha, v.id";
const char* ORDEN_RECIBOS = " ORDER BY CASE WHEN r.fecha IS NULL THEN 0 ELSE 1 END, r.fecha, r.id";
// A receipt whose `anulado` is empty counts as not voided.
const char* RECIBO_VIGENTE = "NOT COALESCE(r.anulado, FALSE)";

// Rounds each row to centavos before summing, as the C++ side does, and gives 0 when there are no
// rows.
std::string suma_centavos(std::string_view columna) {
  return "CAST(COALESCE(SUM(" + centavos_sql(columna) + "), 0) AS BIGINT)";
}

// Every invoice row carries its note total and its applied total from correlated subqueries. The
// LEFT JOIN keeps applications whose receipt row is gone: their `anulado` is NULL, which the
// COALESCE reads as not voided, so they still count as paid. Callers bind the placeholders in
// `filtro`.
std::string sql_facturas(std::string_view filtro) {
  return "SELECT v.id, v.fecha, v.cliente_id, v.total, v.condicion_pago, v.punto_de_venta, v.numero_comprobante, "
         "(SELECT " + suma_centavos("n.importe") + " FROM notas_credito n WHERE n.venta_id = v.id) AS suma_notas, "
         "(SELECT " + suma_centavos("i.importe") +
         " FROM imputaciones i LEFT JOIN recibos r ON r.id = i.recibo_id WHERE i.venta_id = v.id AND " +
         RECIBO_VIGENTE + ") AS suma_imputada FROM ventas v WHERE " + std::string(filtro);
}

// suma_imputada counts every application of the receipt, releases included. The voided case is
// settled by disponible_recibo, not here.
std::string sql_recibos(std::string_view filtro) {
  return "SELECT r.id, r.numero, r.fecha, r.cliente_id, r.cliente_nombre, r.cliente_tipo_documento, "
         "r.cliente_numero_documento, r.cliente_domicilio, r.cliente_condicion_iva_desc, r.importe, r.medio_pago, "
         "r.observaciones, r.punto_de_venta, r.anulado, r.fecha_anulacion, r.motivo_anulacion, "
         "(SELECT " + suma_centavos("i.importe") + " FROM imputaciones i WHERE i.recibo_id = r.id) AS suma_imputada "
         "FROM recibos r WHERE " + std::string(filtro);
}

Factura leer_factura(const db::Fila& f) {
  Factura v;
  v.id = f.entero("id");
  v.fecha = f.texto_opt("fecha");
  v.cliente_id = f.entero_opt("cliente_id");
  v.total = f.real("total");
  v.condicion_pago = f.texto("condicion_pago", std::string(CONTADO));
  v.punto_de_venta = f.entero_opt("punto_de_venta");
  v.numero_comprobante = f.entero_opt("numero_comprobante");
  v.suma_notas = f.entero("suma_notas");
  v.suma_imputada = f.entero("suma_imputada");
  return v;
}

Recibo leer_recibo(const db::Fila& f) {
  Recibo r;
  r.id = f.entero("id");
  r.numero = f.entero_opt("numero");
  r.fecha = f.texto_opt("fecha");
  r.cliente_id = f.entero_opt("cliente_id");
  r.cliente_nombre = f.texto_opt("cliente_nombre");
  r.cliente_tipo_documento = f.entero_opt("cliente_tipo_documento");
  r.cliente_numero_documento = f.texto_opt("cliente_numero_documento");
  r.cliente_domicilio = f.texto_opt("cliente_domicilio");
  r.cliente_condicion_iva_desc = f.texto_opt("cliente_condicion_iva_desc");
  r.importe = f.real("importe");
  r.medio_pago = f.texto("medio_pago");
  r.observaciones = f.texto_opt("observaciones");
  r.punto_de_venta = f.entero_opt("punto_de_venta");
  r.anulado = f.booleano("anulado");
  r.fecha_anulacion = f.texto_opt("fecha_anulacion");
  r.motivo_anulacion = f.texto_opt("motivo_anulacion");
  r.suma_imputada = f.entero("suma_imputada");
  return r;
}

// No text gives no date. Text that FechaHora::leer cannot parse is treated the same way.
std::optional<FechaHora> leer_fecha(const std::optional<std::string>& texto) {
  if (!texto) return std::nullopt;
  return FechaHora::leer(*texto);
}

// Sort key matching the SQL order: rows without a date first, then date, then id.
std::tuple<bool, int64_t, int64_t> clave_orden(const std::optional<std::string>& fecha, int64_t id) {
  auto f = leer_fecha(fecha);
  // false sorts before true, so undated rows come first, then rows by time, with the id breaking
  // ties.
  return {f.has_value(), f ? f->epoca_local_micro() : 0, id};
}

// Missing text gives null, parseable text gives ISO form, and any other text is passed through as
// stored.
Json fecha_json(const std::optional<std::string>& texto) {
  if (!texto) return nullptr;
  auto f = FechaHora::leer(*texto);
  return f ? Json(f->iso()) : Json(*texto);
}

Json texto_o_nulo(const std::optional<std::string>& t) { return t ? Json(*t) : Json(nullptr); }

// Drops the time of day and divides local epoch microseconds by a day's worth. Two moments on the
// same calendar day therefore give the same number.
int64_t dia_civil(const FechaHora& f) {
  FechaHora d{f.anio, f.mes, f.dia};
  return d.epoca_local_micro() / (86400LL * 1000000LL);
}

// Whole days from the date to today; 0 without a date.
std::optional<int64_t> dias_hasta(const std::optional<std::string>& fecha, const FechaHora& hoy) {
  auto f = leer_fecha(fecha);
  if (!f) return std::nullopt;
  // Counts calendar days, not 24-hour spans. An invoice at 23:59 three days ago, read today at
  // 00:01, gives 3.
  return dia_civil(hoy) - dia_civil(*f);
}

}  // namespace

// Returns nothing when no sale has that id. The invoice comes back with its note and payment sums
// already computed.
std::optional<Factura> cargar_factura(db::Sesion& db, int64_t venta_id) {
  auto f = db.una(sql_facturas("v.id = ?"), {venta_id});
  if (!f) return std::nullopt;
  return leer_factura(*f);
}

std::optional<Recibo> cargar_recibo(db::Sesion& db, int64_t recibo_id) {
  auto f = db.una(sql_recibos("r.id = ?"), {recibo_id});
  if (!f) return std::nullopt;
  return leer_recibo(*f);
}

// Only sales on account are included. They come oldest first, which is the order in which
// conciliar pays debts.
std::vector<Factura> facturas_en_cuenta(db::Sesion& db, int64_t cliente_id) {
  std::vector<Factura> r;
  for (auto& f : db.consultar(sql_facturas("v.cliente_id = ? AND v.condicion_pago = ?") + ORDEN_VENTAS,
                              {cliente_id, std::string(CUENTA_CORRIENTE)}))
    r.push_back(leer_factura(f));
  return r;
}

std::vector<Factura> facturas_en_cuenta_de_todos(db::Sesion& db) {
  std::vector<Factura> r;
  for (auto& f : db.consultar(sql_facturas("v.cliente_id IS NOT NULL AND v.condicion_pago = ?") + ORDEN_VENTAS,
                              {std::string(CUENTA_CORRIENTE)}))
    r.push_back(leer_factura(f));
  return r;
}

// Receipts come oldest first, which is the order in which conciliar spends money. Voided receipts
// are filtered out unless they are asked for.
std::vector<Recibo> recibos_del_cliente(db::Sesion& db, int64_t cliente_id, bool incluir_anulados) {
  std::string filtro = "r.cliente_id = ?";
  if (!incluir_anulados) filtro += std::string(" AND ") + RECIBO_VIGENTE;
  std::vector<Recibo> r;
  for (auto& f : db.consultar(sql_recibos(filtro) + ORDEN_RECIBOS, {cliente_id})) r.push_back(leer_recibo(f));
  return r;
}

// Only notes on the customer's invoices on account are included, in id order.
std::vector<NotaCredito> notas_de_credito_en_cuenta(db::Sesion& db, int64_t cliente_id) {
  std::vector<NotaCredito> r;
  auto filas = db.consultar(
      "SELECT n.id, n.venta_id, n.fecha, n.importe, n.punto_de_venta, n.numero_comprobante FROM notas_credito n "
      "JOIN ventas v ON v.id = n.venta_id WHERE v.cliente_id = ? AND v.condicion_pago = ? ORDER BY n.id",
      {cliente_id, std::string(CUENTA_CORRIENTE)});
  for (auto& f : filas) {
    NotaCredito n;
    n.id = f.entero("id");
    n.venta_id = f.entero("venta_id");
    n.fecha = f.texto_opt("fecha");
    n.importe = f.real("importe");
    n.punto_de_venta = f.entero_opt("punto_de_venta");
    n.numero_comprobante = f.entero_opt("numero_comprobante");
    r.push_back(std::move(n));
  }
  return r;
}

// Any sale on account, or any receipt, even a voided one, counts as a movement.
bool tiene_movimientos(db::Sesion& db, int64_t cliente_id) {
  if (db.una("SELECT id FROM ventas WHERE cliente_id = ? AND condicion_pago = ? LIMIT 1",
             {cliente_id, std::string(CUENTA_CORRIENTE)}))
    return true;
  return db.una("SELECT id FROM recibos WHERE cliente_id = ? LIMIT 1", {cliente_id}).has_value();
}

// ---- Operations ----

namespace {

// Inserts one application, storing the amount in pesos converted back from centavos. A negative
// amount records a release. The balance after the application is returned to the caller but not
// stored.
Imputacion imputar(db::Sesion& db, int64_t recibo_id, int64_t venta_id, int64_t centavos, const std::string& fecha,
                   std::string_view origen, int64_t saldo_despues) {
  Imputacion i;
  i.recibo_id = recibo_id;
  i.venta_id = venta_id;
  i.importe = centavos;
  i.fecha = fecha;
  i.origen = std::string(origen);
  i.saldo_factura_despues = saldo_despues;
  i.id = db.insertar("imputaciones", {{"recibo_id", recibo_id},
                                      {"venta_id", venta_id},
                                      {"importe", a_pesos(centavos)},
                                      {"fecha", fecha},
                                      {"origen", i.origen}});
  return i;
}

struct Pendiente {
  int64_t id;
  int64_t resto;
};

}  // namespace

namespace {
// Two operations on one customer's money never interleave, in any process (PostgreSQL); on
// SQLite the write transaction already excludes them.
void bloquear_cliente(db::Sesion& db, int64_t cliente_id) { db::bloquear(db, "cliente-" + std::to_string(cliente_id)); }
}  // namespace

// Matches the customer's debts, oldest invoice first, against the money left on receipts, oldest
// receipt first. Each step applies the smaller of the two remainders and moves past whichever
// reaches zero, or past both when they are equal. Example: debts A 300 and B 500 against receipts
// X 400 and Y 600 give X→A 300, X→B 100 and Y→B 400, leaving 200 on Y.
std::vector<Imputacion> conciliar(db::Sesion& db, int64_t cliente_id, std::string_view origen) {
  // The lock comes before the balances are read, so no other operation on this customer can change
  // them before the applications are inserted.
  bloquear_cliente(db, cliente_id);
  std::vector<Pendiente> deudas, dinero;
  for (auto& f : facturas_en_cuenta(db, cliente_id))
    if (int64_t s = saldo_factura(f); s > 0) deudas.push_back({f.id, s});
  // With no debt, the receipts are never read and nothing is created.
  if (deudas.empty()) return {};
  for (auto& r : recibos_del_cliente(db, cliente_id))
    if (int64_t d = disponible_recibo(r); d > 0) dinero.push_back({r.id, d});

  std::vector<Imputacion> creadas;
  std::string ahora = ahora_db();
  std::size_t i = 0, j = 0;
  while (i < deudas.size() && j < dinero.size()) {
    int64_t monto = std::min(deudas[i].resto, dinero[j].resto);
    deudas[i].resto -= monto;
    dinero[j].resto -= monto;
    creadas.push_back(imputar(db, dinero[j].id, deudas[i].id, monto, ahora, origen, deudas[i].resto));
    if (deudas[i].resto == 0) ++i;
    if (dinero[j].resto == 0) ++j;
  }
  return creadas;
}

// Once a credit note lowers the net below what was paid, inserts negative applications to hand the
// excess back to receipts, newest receipt first. Each release is capped by what that receipt still
// has applied to this invoice. Example: a net of 60000 against 100000 paid leaves 40000 of excess.
// The newest receipt, with 25000 net, releases 25000, and the next, with 30000, releases 15000.
std::vector<Imputacion> liberar_pagos_de_mas(db::Sesion& db, int64_t venta_id) {
  db.escribir();
  auto venta = cargar_factura(db, venta_id);
  if (!venta) return {};
  int64_t exceso = pagado_factura(*venta) - total_neto(*venta);
  if (exceso <= 0) return {};

  struct Aporte {
    int64_t recibo_id;
    std::optional<std::string> fecha;
    int64_t neto;
  };
  std::vector<Aporte> aportes;
  // The net per receipt adds up both earlier applications and releases, so a receipt already
  // partly released offers only what remains. Voided receipts are left out.
  for (auto& f : db.consultar("SELECT r.id, r.fecha, " + suma_centavos("i.importe") +
                                  " AS neto FROM imputaciones i JOIN recibos r ON r.id = i.recibo_id "
                                  "WHERE i.venta_id = ? AND " + RECIBO_VIGENTE + " GROUP BY r.id, r.fecha",
                              {venta_id}))
    aportes.push_back({f.entero("id"), f.texto_opt("fecha"), f.entero("neto")});
  // Newest receipt first.
  std::sort(aportes.begin(), aportes.end(), [](const Aporte& a, const Aporte& b) {
    return clave_orden(a.fecha, a.recibo_id) > clave_orden(b.fecha, b.recibo_id);
  });

  std::vector<Imputacion> creadas;
  std::string ahora = ahora_db();
  // The balance starts negative by the excess and rises to 0 as the releases are recorded. In the
  // example it goes −40000, then −15000, then 0.
  int64_t saldo = saldo_factura(*venta);
  for (auto& a : aportes) {
    if (exceso <= 0) break;
    if (a.neto <= 0) continue;
    int64_t monto = std::min(a.neto, exceso);
    exceso -= monto;
    saldo += monto;
    creadas.push_back(imputar(db, a.recibo_id, venta_id, -monto, ahora, POR_NOTA_DE_CREDITO, saldo));
  }
  return creadas;
}

// Applies only to invoices on account that have a customer. Releasing first returns the excess to
// the receipts. Reconciling then spends that money on the customer's other debts, marked
// POSTERIOR.
std::vector<Imputacion> aplicar_nota_de_credito(db::Sesion& db, int64_t venta_id) {
  // Reading the invoice again makes the credit note just stored count.
  auto venta = cargar_factura(db, venta_id);
  if (!venta || venta->condicion_pago != CUENTA_CORRIENTE || !venta->cliente_id) return {};
  // The customer is locked before the payments are read again below.
  bloquear_cliente(db, *venta->cliente_id);
  auto creadas = liberar_pagos_de_mas(db, venta_id);
  auto despues = conciliar(db, *venta->cliente_id, POSTERIOR);
  creadas.insert(creadas.end(), despues.begin(), despues.end());
  return creadas;
}

// The next number is the highest so far plus one, or 1 when no receipts exist yet.
int64_t siguiente_numero_recibo(db::Sesion& db) {
  return db.escalar("SELECT COALESCE(MAX(numero), 0) + 1 AS siguiente FROM recibos");
}

namespace {
// An empty string is stored as NULL, the same as a missing value.
db::Valor texto_o_ausente(const std::optional<std::string>& t) {
  if (!t || t->empty()) return db::nulo();
  return *t;
}
}  // namespace

// The amount is checked in centavos, so 0.004 rounds to 0 and is refused. The customer's name,
// document, address and VAT description are copied into the receipt row. After inserting, the
// receipt pays the customer's open debts. It is then read again, so its available balance reflects
// those applications.
Recibo registrar_recibo(db::Sesion& db, int64_t cliente_id, double importe, std::string_view medio_pago,
                        std::string_view observaciones, std::optional<int64_t> punto_de_venta,
                        std::vector<Imputacion>* aplicadas) {
  int64_t centavos = centavos_de(importe);
  if (centavos <= 0) throw ErrorDeValor("El importe del recibo tiene que ser mayor que cero.");
  if (!es_clave(MEDIOS_PAGO, medio_pago))
    throw ErrorDeValor("Medio de pago desconocido: " + std::string(medio_pago) + ".");

  db.escribir();
  auto cliente = db.una(
      "SELECT id, nombre, tipo_documento, numero_documento, domicilio, condicion_iva_desc FROM clientes WHERE id = ?",
      {cliente_id});
  if (!cliente) throw ErrorDeBusqueda("Ese cliente no existe.");

  // Observations are trimmed, and empty ones are stored as NULL.
  std::string nota = recortar(observaciones);
  // The unique index on `numero` refuses a second receipt that read the same highest number.
  int64_t id = db.insertar(
      "recibos", {{"numero", siguiente_numero_recibo(db)},
                  {"fecha", ahora_db()},
                  {"cliente_id", cliente_id},
                  {"cliente_nombre", db::v(cliente->texto_opt("nombre"))},
                  {"cliente_tipo_documento", db::v(cliente->entero_opt("tipo_documento"))},
                  {"cliente_numero_documento", texto_o_ausente(cliente->texto_opt("numero_documento"))},
                  {"cliente_domicilio", texto_o_ausente(cliente->texto_opt("domicilio"))},
                  {"cliente_condicion_iva_desc", db::v(cliente->texto_opt("condicion_iva_desc"))},
                  {"importe", a_pesos(centavos)},
                  {"medio_pago", std::string(medio_pago)},
                  {"observaciones", nota.empty() ? db::nulo() : db::Valor(nota)},
                  {"punto_de_venta", db::v(punto_de_venta)},
                  {"anulado", false}});
  auto creadas = conciliar(db, cliente_id, AL_EMITIR);
  if (aplicadas) *aplicadas = std::move(creadas);
  return *cargar_recibo(db, id);
}

// Requires an existing, non-voided receipt and a non-empty reason. The receipt's applications stay
// stored, but they stop counting once it is voided. The invoices it paid then owe again, and
// reconciling covers them from other receipts' available money.
Recibo anular_recibo(db::Sesion& db, int64_t recibo_id, std::string_view motivo) {
  db.escribir();
  auto recibo = cargar_recibo(db, recibo_id);
  if (!recibo) throw ErrorDeBusqueda("Ese recibo no existe.");
  if (recibo->anulado)
    throw ErrorDeValor("El recibo N° " + std::to_string(recibo->numero.value_or(0)) + " ya estaba anulado.");
  std::string razon = recortar(motivo);
  if (razon.empty()) throw ErrorDeValor("Indicá el motivo de la anulación: queda registrado en el recibo.");

  db.ejecutar("UPDATE recibos SET anulado = ?, fecha_anulacion = ?, motivo_anulacion = ? WHERE id = ?",
              {true, ahora_db(), razon, recibo_id});
  // A receipt without a customer has no account to reconcile.
  if (recibo->cliente_id) conciliar(db, *recibo->cliente_id, POSTERIOR);
  return *cargar_recibo(db, recibo_id);
}

// ---- Records ----

Json resumen_recibo(const Recibo& recibo) {
  // The amount goes through centavos, so it shows rounded to cents. A voided receipt shows nothing
  // available.
  std::string estado = estado_recibo(recibo);
  Json j = Json::object();
  j["recibo_id"] = recibo.id;
  j["numero"] = numero_recibo(recibo);
  j["fecha"] = fecha_json(recibo.fecha);
  j["importe"] = a_pesos(centavos_de(recibo.importe));
  j["medio_pago"] = etiqueta(MEDIOS_PAGO, recibo.medio_pago);
  j["disponible"] = a_pesos(disponible_recibo(recibo));
  j["estado"] = estado;
  j["estado_texto"] = etiqueta(ESTADOS_RECIBO, estado);
  j["motivo_anulacion"] = texto_o_nulo(recibo.motivo_anulacion);
  return j;
}

namespace {

// saldo is debt minus money in favour. Example: a debt of 50000 with 20000 in favour gives
// "deudora" and a saldo of 300.00.
void poner_resumen(Json& j, int64_t deuda, int64_t a_favor) {
  std::string estado = estado_cuenta(deuda, a_favor);
  j["estado"] = estado;
  j["estado_texto"] = etiqueta(ESTADOS_CUENTA, estado);
  j["deuda"] = a_pesos(deuda);
  j["saldo_a_favor"] = a_pesos(a_favor);
  j["saldo"] = a_pesos(deuda - a_favor);
}

enum class Tipo { factura, nota_credito, recibo, anulacion };

struct Evento {
  int64_t cuando;  // local microseconds; "now" for a row without a date
  // Orders events at the same instant: the invoice first, then notes and receipts, then voidings.
  int rango;
  int64_t id;
  Tipo tipo;
  std::optional<std::string> fecha;
  std::string detalle;
  // Debe raises the customer's balance and haber lowers it.
  int64_t debe = 0;
  int64_t haber = 0;
};

const char* nombre_tipo(Tipo t) {
  switch (t) {
    case Tipo::factura:
      return "factura";
    case Tipo::nota_credito:
      return "nota_credito";
    case Tipo::recibo:
      return "recibo";
    case Tipo::anulacion:
      return "anulacion";
  }
  return "";
}

// Each invoice adds its full total as debe, and each note adds a separate haber. A voided receipt
// keeps its haber at its own date and adds an equal debe at the voiding date, which cancels it
// from then on. Undated rows are placed at `ahora`. A note whose invoice was not loaded shows a
// dash. The stable sort orders by time, then rank, then id.
std::vector<Evento> eventos(const std::vector<Factura>& facturas, const std::vector<NotaCredito>& notas,
                            const std::vector<Recibo>& recibos, int64_t ahora) {
  auto cuando = [&](const std::optional<std::string>& fecha) {
    auto f = leer_fecha(fecha);
    return f ? f->epoca_local_micro() : ahora;
  };
  std::unordered_map<int64_t, const Factura*> por_id;
  std::vector<Evento> r;
  for (auto& f : facturas) {
    por_id[f.id] = &f;
    r.push_back({cuando(f.fecha), 0, f.id, Tipo::factura, f.fecha, "Factura C " + numero_factura(f),
                 centavos_de(f.total), 0});
  }
  for (auto& n : notas) {
    auto v = por_id.find(n.venta_id);
    std::string factura = v == por_id.end() ? "—" : numero_factura(*v->second);
    r.push_back({cuando(n.fecha), 1, n.id, Tipo::nota_credito, n.fecha,
                 "Nota de crédito C " + numero_nota_credito(n) + " (Factura C " + factura + ")", 0,
                 centavos_de(n.importe)});
  }
  for (auto& rc : recibos) {
    std::string numero = numero_recibo(rc);
    r.push_back({cuando(rc.fecha), 1, rc.id, Tipo::recibo, rc.fecha, "Recibo X " + numero, 0,
                 centavos_de(rc.importe)});
    if (rc.anulado)
      r.push_back({cuando(rc.fecha_anulacion), 2, rc.id, Tipo::anulacion, rc.fecha_anulacion,
                   "Anulación Recibo X " + numero, centavos_de(rc.importe), 0});
  }
  std::stable_sort(r.begin(), r.end(), [](const Evento& a, const Evento& b) {
    return std::tie(a.cuando, a.rango, a.id) < std::tie(b.cuando, b.rango, b.id);
  });
  return r;
}

}  // namespace

// The summary totals cover the whole history, whatever the period. `desde` starts at 00:00 local
// time on its day and `hasta` ends at 23:59:59.999999 on its day. Movements before the period fold
// into saldo_anterior, and movements after it are left out.
Json estado_de_cuenta(db::Sesion& db, int64_t cliente_id, std::optional<FechaHora> desde,
                      std::optional<FechaHora> hasta) {
  FechaHora ahora = FechaHora::ahora();
  auto facturas = facturas_en_cuenta(db, cliente_id);
  auto recibos = recibos_del_cliente(db, cliente_id, true);
  auto notas = notas_de_credito_en_cuenta(db, cliente_id);

  int64_t deuda = 0, a_favor = 0, facturado = 0, notas_total = 0, cobrado = 0;
  for (auto& f : facturas) {
    deuda += std::max<int64_t>(saldo_factura(f), 0);
    facturado += total_neto(f);
    notas_total += acreditado(f);
  }
  for (auto& r : recibos) {
    a_favor += std::max<int64_t>(disponible_recibo(r), 0);
    if (!r.anulado) cobrado += centavos_de(r.importe);
  }

  std::optional<int64_t> inicio, fin;
  if (desde) inicio = FechaHora{desde->anio, desde->mes, desde->dia}.epoca_local_micro();
  if (hasta) fin = FechaHora{hasta->anio, hasta->mes, hasta->dia, 23, 59, 59, 999999}.epoca_local_micro();

  int64_t anterior = 0, corriente = 0;
  Json movimientos = Json::array();
  for (auto& e : eventos(facturas, notas, recibos, ahora.epoca_local_micro())) {
    // Keeping corriente equal to anterior makes the first movement shown continue from the carried
    // balance.
    if (inicio && e.cuando < *inicio) {
      anterior += e.debe - e.haber;
      corriente = anterior;
      continue;
    }
    if (fin && e.cuando > *fin) continue;
    corriente += e.debe - e.haber;
    Json m = Json::object();
    m["fecha"] = fecha_json(e.fecha);
    m["tipo"] = nombre_tipo(e.tipo);
    m["id"] = e.id;
    m["detalle"] = e.detalle;
    m["debe"] = a_pesos(e.debe);
    m["haber"] = a_pesos(e.haber);
    m["saldo"] = a_pesos(corriente);
    movimientos.push_back(std::move(m));
  }

  Json lista_facturas = Json::array(), pendientes = Json::array();
  for (auto& f : facturas) {
    std::string estado = estado_factura(f);
    int64_t saldo = saldo_factura(f);
    Json j = Json::object();
    j["venta_id"] = f.id;
    j["numero"] = numero_factura(f);
    j["fecha"] = fecha_json(f.fecha);
    j["total"] = a_pesos(total_neto(f));
    j["pagado"] = a_pesos(pagado_factura(f));
    j["saldo"] = a_pesos(saldo);
    j["estado"] = estado;
    j["estado_texto"] = etiqueta(ESTADOS_FACTURA, estado);
    lista_facturas.push_back(j);
    // Only invoices that still owe are listed as pending. Their age is in calendar days, and 0
    // when the invoice has no date.
    if (saldo <= 0) continue;
    Json p = Json::object();
    p["venta_id"] = f.id;
    p["numero"] = j["numero"];
    p["fecha"] = j["fecha"];
    p["antiguedad_dias"] = dias_hasta(f.fecha, ahora).value_or(0);
    p["total"] = j["total"];
    p["pagado"] = j["pagado"];
    p["saldo"] = j["saldo"];
    p["estado_texto"] = j["estado_texto"];
    pendientes.push_back(std::move(p));
  }

  Json lista_recibos = Json::array();
  // Walking the oldest-first list backwards lists receipts newest first.
  for (auto it = recibos.rbegin(); it != recibos.rend(); ++it) lista_recibos.push_back(resumen_recibo(*it));

  Json j = Json::object();
  j["fecha_emision"] = ahora.iso();
  j["desde"] = desde ? Json(desde->fecha_iso()) : Json(nullptr);
  j["hasta"] = hasta ? Json(hasta->fecha_iso()) : Json(nullptr);
  poner_resumen(j, deuda, a_favor);
  j["total_facturado"] = a_pesos(facturado);
  j["total_notas_credito"] = a_pesos(notas_total);
  j["total_cobrado"] = a_pesos(cobrado);
  j["saldo_anterior"] = a_pesos(anterior);
  j["saldo_final_periodo"] = a_pesos(corriente);
  j["movimientos"] = std::move(movimientos);
  j["facturas"] = std::move(lista_facturas);
  j["pendientes"] = std::move(pendientes);
  j["recibos"] = std::move(lista_recibos);
  return j;
}

// Copies the five summary keys from a statement built by estado_de_cuenta.
Json resumen_cuenta(const Json& estado) {
  Json j = Json::object();
  for (const char* k : {"estado", "estado_texto", "deuda", "saldo_a_favor", "saldo"}) j[k] = estado.at(k);
  return j;
}

// Computes the same debt and money in favour as estado_de_cuenta, without building the movements.
// Voided receipts are skipped.
Json resumen_cuenta(db::Sesion& db, int64_t cliente_id) {
  int64_t deuda = 0, a_favor = 0;
  for (auto& f : facturas_en_cuenta(db, cliente_id)) deuda += std::max<int64_t>(saldo_factura(f), 0);
  for (auto& r : recibos_del_cliente(db, cliente_id)) a_favor += std::max<int64_t>(disponible_recibo(r), 0);
  Json j = Json::object();
  poner_resumen(j, deuda, a_favor);
  return j;
}

namespace {

// Rows read in id order and found by id. Ids are assigned in ascending order and are nearly
// dense, so a table of positions is the usual case; sparse ids fall back to binary search.
// Summing here over plain scans is several times faster than grouping in SQL on years of
// history, and every amount goes through the same centavos.
template <class T>
class PorId {
 public:
  // Rows must be sorted by ascending id, since the last row supplies the largest id and lookups
  // use binary search. A position table is built when the largest id is at most 4 × rows + 4096.
  // With 1000 rows, a largest id of 7000 (≤ 8096) builds a table of 7001 entries, while 9000 falls
  // back to search. Negative ids stay out of the table.
  explicit PorId(std::vector<T>& filas) : filas_(filas) {
    int64_t mayor = filas.empty() ? 0 : filas.back().id;
    if (mayor < 0 || mayor > 4 * static_cast<int64_t>(filas.size()) + 4096) return;
    posicion_.assign(static_cast<std::size_t>(mayor) + 1, -1);
    for (std::size_t i = 0; i < filas.size(); ++i)
      if (filas[i].id >= 0) posicion_[static_cast<std::size_t>(filas[i].id)] = static_cast<int32_t>(i);
  }
  // Gives null for a missing id, for an id outside the table and for an id that has no row.
  T* operator()(std::optional<int64_t> id) {
    if (!id) return nullptr;
    if (!posicion_.empty()) {
      if (*id < 0 || *id >= static_cast<int64_t>(posicion_.size())) return nullptr;
      int32_t p = posicion_[static_cast<std::size_t>(*id)];
      return p < 0 ? nullptr : &filas_[static_cast<std::size_t>(p)];
    }
    auto it = std::lower_bound(filas_.begin(), filas_.end(), *id, [](const T& f, int64_t x) { return f.id < x; });
    return it != filas_.end() && it->id == *id ? &*it : nullptr;
  }

 private:
  std::vector<T>& filas_;
  std::vector<int32_t> posicion_;
};

// Reads column i by its stored type: an integer as is, a bool as 0 or 1, a double truncated and
// NULL as nothing. Any other type is converted by name.
std::optional<int64_t> entero_en(const db::Fila& f, std::size_t i) {
  const auto& x = f.en(i);
  if (auto p = std::get_if<int64_t>(&x)) return *p;
  if (auto p = std::get_if<bool>(&x)) return *p ? 1 : 0;
  if (auto p = std::get_if<double>(&x)) return static_cast<int64_t>(*p);
  if (std::holds_alternative<std::monostate>(x)) return std::nullopt;
  return f.entero_opt(f.nombre(i));
}

// Reads column i as a number: a double as is, an integer widened and NULL as nothing. Any other
// type is converted by name.
std::optional<double> real_en(const db::Fila& f, std::size_t i) {
  const auto& x = f.en(i);
  if (auto p = std::get_if<double>(&x)) return *p;
  if (auto p = std::get_if<int64_t>(&x)) return static_cast<double>(*p);
  if (std::holds_alternative<std::monostate>(x)) return std::nullopt;
  return f.real_opt(f.nombre(i));
}

// Returns stored text as is and converts any other type by column name.
std::optional<std::string> texto_en(const db::Fila& f, std::size_t i) {
  if (auto p = std::get_if<std::string>(&f.en(i))) return *p;
  return f.texto_opt(f.nombre(i));
}

// All amounts are in centavos. a_favor first collects the gross amounts of non-voided receipts and
// is reduced by their applications at the end.
struct CuentaDeCliente {
  int64_t id = 0;
  std::optional<std::string> nombre;
  bool con_movimientos = false;
  int64_t deuda = 0, a_favor = 0, pendientes = 0;
  std::optional<std::string> mas_antigua;  // date of the oldest pending invoice
  bool antigua_sin_fecha = false;
};

}  // namespace

// Streams five scans: customers, receipts, invoices on account, credit notes and applications. It
// links them through PorId lookups, so a row pointing to a missing customer, invoice or receipt is
// skipped or counted as the comments note. It then settles debt and money in favour per customer.
// The customer, receipt and invoice lists are in id order, which PorId requires.
Json cuentas_de_todos(db::Sesion& db) {
  // Rows are streamed and read by position: the scans touch hundreds of thousands of rows, and
  // keeping them all (or looking columns up by name) cost more than the sums themselves.
  std::vector<CuentaDeCliente> cuentas;
  db.recorrer("SELECT id, nombre FROM clientes ORDER BY id", {}, [&](const db::Fila& f) {
    CuentaDeCliente c;
    c.id = entero_en(f, 0).value_or(0);
    c.nombre = texto_en(f, 1);
    cuentas.push_back(std::move(c));
  });
  PorId cuenta_de(cuentas);

  // Compact rows: the scans below jump between them at random, so their size decides the time.
  struct ReciboLeido {
    int64_t id;
    int64_t aplicado;  // by its applications, settled per customer afterwards
    int32_t cuenta;    // position in `cuentas`, -1 when the customer is gone
    bool anulado;
  };
  // Stores an index into `cuentas` rather than a pointer. The index holds even if `cuentas` is
  // later reallocated.
  auto posicion = [&](CuentaDeCliente* c) { return c ? static_cast<int32_t>(c - cuentas.data()) : int32_t{-1}; };
  std::vector<ReciboLeido> recibos;
  db.recorrer("SELECT id, cliente_id, importe, anulado FROM recibos ORDER BY id", {}, [&](const db::Fila& f) {
    auto* c = cuenta_de(entero_en(f, 1));
    // A NULL `anulado` reads as 0, meaning not voided, as RECIBO_VIGENTE treats it.
    bool anulado = entero_en(f, 3).value_or(0) != 0;
    recibos.push_back({entero_en(f, 0).value_or(0), 0, posicion(c), anulado});
    if (!c) return;
    c->con_movimientos = true;
    if (!anulado) c->a_favor += centavos_de(real_en(f, 2));
  });

  struct Saldo {
    int64_t id;
    int64_t centavos;
    int32_t cuenta;
    int8_t largo_dia;  // -1 without a date
    std::array<char, 10> dia;  // "YYYY-MM-DD": only the day counts for the age
    // Yields up to the first ten characters of the date, or an empty view for an undated invoice.
    std::string_view texto_dia() const { return {dia.data(), static_cast<std::size_t>(std::max<int8_t>(largo_dia, 0))}; }
  };
  std::vector<Saldo> saldos;
  db.recorrer("SELECT id, cliente_id, fecha, total FROM ventas WHERE condicion_pago = ? "
              "ORDER BY id",
              {std::string(CUENTA_CORRIENTE)}, [&](const db::Fila& f) {
                auto* c = cuenta_de(entero_en(f, 1));
                if (!c) return;
                c->con_movimientos = true;
                // The balance starts at the invoice total in centavos. Credit notes and
                // applications are subtracted from it below.
                Saldo s{entero_en(f, 0).value_or(0), centavos_de(real_en(f, 3)), posicion(c), -1, {}};
                std::optional<std::string> otro;
                const std::string* t = std::get_if<std::string>(&f.en(2));
                // Non-string dates are converted into `otro`, which keeps the converted text alive
                // while `t` points to it.
                if (!t && (otro = texto_en(f, 2))) t = &*otro;
                if (t) {
                  s.largo_dia = static_cast<int8_t>(std::min(t->size(), s.dia.size()));
                  std::copy_n(t->data(), s.largo_dia, s.dia.data());
                }
                saldos.push_back(s);
              });
  PorId saldo_de(saldos);
  PorId recibo_de(recibos);
  db.recorrer("SELECT venta_id, importe FROM notas_credito", {}, [&](const db::Fila& f) {
    // Notes on invoices that were not loaded, such as cash sales or sales of a missing customer,
    // are ignored.
    if (auto* v = saldo_de(entero_en(f, 0))) v->centavos -= centavos_de(real_en(f, 1));
  });
  db.recorrer("SELECT recibo_id, venta_id, importe FROM imputaciones", {}, [&](const db::Fila& f) {
    auto* r = recibo_de(entero_en(f, 0));
    // Applications from voided receipts are skipped entirely, matching RECIBO_VIGENTE.
    if (r && r->anulado) return;
    int64_t importe = centavos_de(real_en(f, 2));
    if (r) r->aplicado += importe;
    // An application whose receipt is missing still counts as paid, as in saldo_factura.
    if (auto* v = saldo_de(entero_en(f, 1))) v->centavos -= importe;
  });
  for (const auto& r : recibos)
    if (r.cuenta >= 0) cuentas[static_cast<std::size_t>(r.cuenta)].a_favor -= r.aplicado;
  for (const auto& s : saldos) {
    // Only a positive balance is debt. Example: a total of 100000 with notes of 20000 and
    // applications of 30000 adds 50000 to the debt and one pending invoice.
    if (s.centavos <= 0) continue;
    auto& c = cuentas[static_cast<std::size_t>(s.cuenta)];
    c.deuda += s.centavos;
    ++c.pendientes;
    // The oldest by the order of the invoice lists: undated first, then by date.
    if (s.largo_dia < 0) c.antigua_sin_fecha = true;
    else if (!c.mas_antigua || s.texto_dia() < *c.mas_antigua) c.mas_antigua = std::string(s.texto_dia());
  }

  std::vector<const CuentaDeCliente*> filas;
  for (auto& c : cuentas)
    if (c.con_movimientos) filas.push_back(&c);
  // By name (byte order, the same on every engine), then by state and age of the debt.
  std::sort(filas.begin(), filas.end(), [](const CuentaDeCliente* a, const CuentaDeCliente* b) {
    // An absent name sorts before any name, and the id breaks ties between equal names.
    return std::tie(a->nombre, a->id) < std::tie(b->nombre, b->id);
  });

  FechaHora hoy = FechaHora::ahora();
  struct Fila {
    int rango;
    int64_t dias;
    Json j;
  };
  std::vector<Fila> salida;
  salida.reserve(filas.size());
  for (const auto* cuenta : filas) {
    auto& c = *cuenta;
    std::string estado = estado_cuenta(c.deuda, c.a_favor);
    std::optional<int64_t> dias;
    // The age is given only when every pending invoice has a date. A single undated pending
    // invoice leaves it null.
    if (c.pendientes > 0 && !c.antigua_sin_fecha) dias = dias_hasta(c.mas_antigua, hoy);
    Json j = Json::object();
    j["cliente_id"] = c.id;
    j["nombre"] = texto_o_nulo(c.nombre);
    j["estado"] = estado;
    j["estado_texto"] = etiqueta(ESTADOS_CUENTA, estado);
    j["deuda"] = a_pesos(c.deuda);
    j["saldo_a_favor"] = a_pesos(c.a_favor);
    j["facturas_pendientes"] = c.pendientes;
    j["deuda_mas_antigua_dias"] = dias ? Json(*dias) : Json(nullptr);
    // Debtors come first, then accounts in favour, then settled ones. Within a rank, the largest
    // age comes first, and rows without an age count as 0. The stable sort keeps the name order
    // among equal entries.
    int rango = estado == "deudora" ? 0 : estado == "a_favor" ? 1 : 2;
    salida.push_back({rango, dias.value_or(0), std::move(j)});
  }
  std::stable_sort(salida.begin(), salida.end(), [](const Fila& a, const Fila& b) {
    if (a.rango != b.rango) return a.rango < b.rango;
    return a.dias > b.dias;
  });
  Json r = Json::array();
  for (auto& f : salida) r.push_back(std::move(f.j));
  return r;
}

}  // namespace tarvana::cuenta_corriente
