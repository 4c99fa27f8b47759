#pragma once
// The credit-note summary of an invoice: its notes, what is left of it after them, and whether
// it can take a note at all. Built from rows already read, so that a list of invoices costs one
// query for the notes of all of them, never one per invoice. Amounts are summed in whole cents
// with the current-account rules and given back in pesos.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/json.h"
#include "records/database.h"
#include "sales/salida_json.h"

namespace tarvana::resumen_notas {

// What the summary needs of an invoice.
struct Factura {
  int64_t id = 0;
  double total = 0;
  std::optional<std::string> cae;
  std::optional<int64_t> punto_de_venta;
  std::optional<int64_t> numero_comprobante;
  std::optional<int64_t> tipo_comprobante;
};

struct Nota {
  int64_t id = 0;
  int64_t venta_id = 0;
  std::optional<std::string> fecha;
  std::optional<int64_t> punto_de_venta;
  std::optional<int64_t> numero_comprobante;
  double importe = 0;
  std::optional<std::string> alcance;
  std::optional<std::string> motivo;
  bool devolvio_stock = false;
};

// Reads a row holding the columns id, total, cae, punto_de_venta, numero_comprobante and
// tipo_comprobante of `ventas`.
Factura factura_de(const db::Fila& venta);
Nota nota_de(const db::Fila& nota);

// The notes of these sales, ordered by sale and then by note id; a few queries however many
// sales are asked for.
std::vector<Nota> notas_de_las_ventas(db::Sesion& db, const std::vector<int64_t>& venta_ids);
std::vector<Nota> notas_de_la_venta(db::Sesion& db, int64_t venta_id);
// The notes of one sale inside a list from notas_de_las_ventas.
std::span<const Nota> de_la_venta(const std::vector<Nota>& notas, int64_t venta_id);

// Cents credited by these notes.
int64_t acreditado(std::span<const Nota> notas);
// It has a CAE, a point of sale, a number and a type with a credit-note type.
bool admite_nota_credito(const Factura& factura);

// The members numero, notas_credito, total_neto, disponible_nota_credito, anulada and
// admite_nota_credito, written into an open object. `notas` are the invoice's own, in id order.
void escribir(EscritorJson& salida, const Factura& factura, std::span<const Nota> notas);
// The same members as values: set on `destino` (a member already there keeps its place), or as
// an object of their own.
void agregar(Json& destino, const Factura& factura, std::span<const Nota> notas);
Json resumen(const Factura& factura, std::span<const Nota> notas);

}  // namespace tarvana::resumen_notas
