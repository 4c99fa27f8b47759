#pragma once
// Current accounts: which peso of which receipt pays which invoice, and every balance and state
// derived from the movements. Nothing derived is ever stored. Every operation works inside the
// caller's transaction and never commits.
//
// Money is read as floating pesos and turned into whole cents before any sum or comparison;
// all the `int64_t` amounts below are cents.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/fechas.h"
#include "records/database.h"

namespace tarvana {
using Json = nlohmann::ordered_json;
}

namespace tarvana::cuenta_corriente {

// ---- Conversions ----

// Pesos × 100 rounded to the nearest integer, ties to even: the rule of centavos_sql, so that
// sums in C++ and in SQL agree. Not tarvana::a_centavos, which rounds the decimal amount first
// (0.015 is 2 cents here and 1 there). Not a number, infinite or beyond what a double holds
// exactly in cents (about 90 trillion pesos) counts as 0.
int64_t centavos_de(double pesos);
int64_t centavos_de(const std::optional<double>& pesos);  // absent counts as 0
// Cents / 100 rounded to 2 decimals.
double a_pesos(int64_t centavos);

// SQL expression with the whole cents of a money column, the same rule as centavos; valid on
// SQLite and PostgreSQL. Sums in SQL are made over these integers, never over floating pesos.
std::string centavos_sql(std::string_view columna);

// ---- Tables of keys and labels ----

using Etiqueta = std::pair<std::string_view, std::string_view>;  // key stored, label shown

inline constexpr std::string_view AL_EMITIR = "emision";
inline constexpr std::string_view POSTERIOR = "posterior";
inline constexpr std::string_view POR_NOTA_DE_CREDITO = "nota_credito";

inline constexpr std::string_view CONTADO = "contado";
inline constexpr std::string_view CUENTA_CORRIENTE = "cuenta_corriente";
inline constexpr Etiqueta CONDICIONES_PAGO[] = {{"contado", "Contado"}, {"cuenta_corriente", "Cuenta corriente"}};

inline constexpr Etiqueta MEDIOS_PAGO[] = {{"efectivo", "Efectivo"},
                                           {"transferencia", "Transferencia"},
                                           {"mercado_pago", "Mercado Pago"},
                                           {"cheque", "Cheque"},
                                           {"otro", "Otro"}};

inline constexpr Etiqueta ESTADOS_FACTURA[] = {{"pendiente", "Pendiente"},
                                               {"parcial", "Pago parcial"},
                                               {"cancelada", "Cancelada"},
                                               {"anulada", "Anulada con nota de crédito"}};
inline constexpr Etiqueta ESTADOS_RECIBO[] = {{"vigente", "Vigente"}, {"anulado", "ANULADO"}};
inline constexpr Etiqueta ESTADOS_CUENTA[] = {{"deudora", "Deudora"}, {"a_favor", "Saldo a favor"}, {"al_dia", "Al día"}};

// The label of a key; the key itself when the table has none.
template <std::size_t N>
std::string etiqueta(const Etiqueta (&tabla)[N], std::string_view clave) {
  for (auto& [k, texto] : tabla)
    if (k == clave) return std::string(texto);
  return std::string(clave);
}
template <std::size_t N>
bool es_clave(const Etiqueta (&tabla)[N], std::string_view clave) {
  for (auto& p : tabla)
    if (p.first == clave) return true;
  return false;
}

// ---- Records as the engine reads them ----

// An invoice with the sums its balance needs.
struct Factura {
  int64_t id = 0;
  std::optional<std::string> fecha;  // as stored: "YYYY-MM-DD HH:MM:SS.ffffff"
  std::optional<int64_t> cliente_id;
  double total = 0;  // pesos as stored
  std::string condicion_pago;
  std::optional<int64_t> punto_de_venta;
  std::optional<int64_t> numero_comprobante;
  int64_t suma_notas = 0;       // cents of its credit notes
  int64_t suma_imputada = 0;    // cents applied by receipts that are not voided
};

// A receipt with the sum of all its applications.
struct Recibo {
  int64_t id = 0;
  std::optional<int64_t> numero;
  std::optional<std::string> fecha;
  std::optional<int64_t> cliente_id;
  std::optional<std::string> cliente_nombre;
  std::optional<int64_t> cliente_tipo_documento;
  std::optional<std::string> cliente_numero_documento;
  std::optional<std::string> cliente_domicilio;
  std::optional<std::string> cliente_condicion_iva_desc;
  double importe = 0;  // pesos as stored
  std::string medio_pago;
  std::optional<std::string> observaciones;
  std::optional<int64_t> punto_de_venta;
  bool anulado = false;
  std::optional<std::string> fecha_anulacion;
  std::optional<std::string> motivo_anulacion;
  int64_t suma_imputada = 0;  // cents of all its applications, negative ones included
};

struct NotaCredito {
  int64_t id = 0;
  int64_t venta_id = 0;
  std::optional<std::string> fecha;
  double importe = 0;
  std::optional<int64_t> punto_de_venta;
  std::optional<int64_t> numero_comprobante;
};

// An application created by the engine.
struct Imputacion {
  int64_t id = 0;
  int64_t recibo_id = 0;
  int64_t venta_id = 0;
  int64_t importe = 0;  // cents; negative when it frees an overpayment
  std::string fecha;
  std::string origen;
  int64_t saldo_factura_despues = 0;  // the invoice's balance right after this row, cents
};

// ---- Computed quantities (cents) and states ----

int64_t acreditado(const Factura& venta);
int64_t total_neto(const Factura& venta);
int64_t pagado_factura(const Factura& venta);
int64_t saldo_factura(const Factura& venta);
int64_t disponible_recibo(const Recibo& recibo);

std::string estado_factura(const Factura& venta);
std::string estado_recibo(const Recibo& recibo);
std::string estado_cuenta(int64_t deuda, int64_t a_favor);

// ---- Voucher numbers as text ----

// "0001-00000042"; "—" without point of sale or number.
std::string numero_factura(std::optional<int64_t> punto_de_venta, std::optional<int64_t> numero);
std::string numero_factura(const Factura& venta);
std::string numero_nota_credito(const NotaCredito& nota);
// Point of sale 0 when absent.
std::string numero_recibo(std::optional<int64_t> punto_de_venta, std::optional<int64_t> numero);
std::string numero_recibo(const Recibo& recibo);

// ---- Reading ----

std::optional<Factura> cargar_factura(db::Sesion& db, int64_t venta_id);
std::optional<Recibo> cargar_recibo(db::Sesion& db, int64_t recibo_id);
// The customer's invoices on account, oldest first (fecha, then id).
std::vector<Factura> facturas_en_cuenta(db::Sesion& db, int64_t cliente_id);
// Every invoice on account of every customer, in one query (exports, folders).
std::vector<Factura> facturas_en_cuenta_de_todos(db::Sesion& db);
// The customer's receipts by (fecha, id); voided ones only when asked.
std::vector<Recibo> recibos_del_cliente(db::Sesion& db, int64_t cliente_id, bool incluir_anulados = false);
// Credit notes of the customer's invoices on account, by id.
std::vector<NotaCredito> notas_de_credito_en_cuenta(db::Sesion& db, int64_t cliente_id);
bool tiene_movimientos(db::Sesion& db, int64_t cliente_id);

// ---- Operations (they write; the caller commits) ----

std::vector<Imputacion> conciliar(db::Sesion& db, int64_t cliente_id, std::string_view origen = POSTERIOR);
std::vector<Imputacion> liberar_pagos_de_mas(db::Sesion& db, int64_t venta_id);
// After a credit note was stored: frees what it made overpaid and applies it again. Does
// nothing for a cash invoice or one without a customer. Returns every row created, in order.
std::vector<Imputacion> aplicar_nota_de_credito(db::Sesion& db, int64_t venta_id);
int64_t siguiente_numero_recibo(db::Sesion& db);
// Throws ErrorDeValor with the user's message on a bad amount or payment method (before writing
// anything) and ErrorDeBusqueda when the customer does not exist. `aplicadas` receives the
// applications made at issue.
Recibo registrar_recibo(db::Sesion& db, int64_t cliente_id, double importe, std::string_view medio_pago = "efectivo",
                        std::string_view observaciones = "", std::optional<int64_t> punto_de_venta = std::nullopt,
                        std::vector<Imputacion>* aplicadas = nullptr);
Recibo anular_recibo(db::Sesion& db, int64_t recibo_id, std::string_view motivo);

// ---- Records for screens and documents ----

// The statement; `desde` and `hasta` are calendar dates (only their day counts).
Json estado_de_cuenta(db::Sesion& db, int64_t cliente_id, std::optional<FechaHora> desde = std::nullopt,
                      std::optional<FechaHora> hasta = std::nullopt);
// `estado`, `estado_texto`, `deuda`, `saldo_a_favor`, `saldo` of a statement.
Json resumen_cuenta(const Json& estado_de_cuenta);
// The same five fields computed without the movements.
Json resumen_cuenta(db::Sesion& db, int64_t cliente_id);
Json resumen_recibo(const Recibo& recibo);
// One row per customer with movements, debtors first.
Json cuentas_de_todos(db::Sesion& db);

}  // namespace tarvana::cuenta_corriente
