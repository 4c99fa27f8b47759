/*
 * Reads the credit notes of sales and writes the summary of one invoice. notas_de_las_ventas
 * fetches notes in batches and sorts them by sale and then by id, which the binary search in
 * de_la_venta depends on. escribir sums the notes in cents through acreditado and writes the
 * members into an open EscritorJson object. resumen and agregar turn that same output into Json
 * values.
 */
#include "sales/resumen_notas.h"

#include <algorithm>

#include "accounts/cuenta_corriente.h"
#include "common/fechas.h"
#include "sales/comprobante.h"

namespace tarvana::resumen_notas {

namespace cc = cuenta_corriente;

namespace {

// Bound parameters per statement, well below what either engine accepts.
constexpr std::size_t TANDA = 500;

// A date that cannot be read is kept as stored; a missing one stays absent.
std::optional<std::string> fecha_iso(const std::optional<std::string>& texto) {
  if (!texto) return std::nullopt;
  auto f = FechaHora::leer(*texto);
  return f ? f->iso() : *texto;
}

// Zero counts as missing, just as null does.
bool presente(const std::optional<int64_t>& x) { return x && *x != 0; }

}  // namespace

Factura factura_de(const db::Fila& v) {
  Factura f;
  f.id = v.entero("id");
  f.total = v.real("total");
  f.cae = v.texto_opt("cae");
  f.punto_de_venta = v.entero_opt("punto_de_venta");
  f.numero_comprobante = v.entero_opt("numero_comprobante");
  f.tipo_comprobante = v.entero_opt("tipo_comprobante");
  return f;
}

Nota nota_de(const db::Fila& n) {
  Nota r;
  r.id = n.entero("id");
  r.venta_id = n.entero("venta_id");
  r.fecha = n.texto_opt("fecha");
  r.punto_de_venta = n.entero_opt("punto_de_venta");
  r.numero_comprobante = n.entero_opt("numero_comprobante");
  r.importe = n.real("importe");
  r.alcance = n.texto_opt("alcance");
  r.motivo = n.texto_opt("motivo");
  r.devolvio_stock = n.booleano("devolvio_stock");
  return r;
}

std::vector<Nota> notas_de_las_ventas(db::Sesion& db, const std::vector<int64_t>& venta_ids) {
  std::vector<Nota> r;
  // Example: 1200 ids run three queries of 500, 500 and 200; an empty list runs none and returns
  // an empty vector.
  for (std::size_t i = 0; i < venta_ids.size(); i += TANDA) {
    std::size_t n = std::min(TANDA, venta_ids.size() - i);
    std::string sql =
        "SELECT id, venta_id, fecha, punto_de_venta, numero_comprobante, importe, alcance, motivo, devolvio_stock "
        "FROM notas_credito WHERE venta_id IN (";
    db::Parametros p;
    p.reserve(n);
    for (std::size_t j = 0; j < n; ++j) {
      sql += j ? ",?" : "?";
      p.emplace_back(std::in_place_type<int64_t>, venta_ids[i + j]);
    }
    sql += ")";
    for (auto& f : db.consultar(sql, p)) r.push_back(nota_de(f));
  }
  // Sorted once after all the batches, so the result does not depend on how the ids were split.
  std::sort(r.begin(), r.end(), [](const Nota& a, const Nota& b) {
    return a.venta_id != b.venta_id ? a.venta_id < b.venta_id : a.id < b.id;
  });
  return r;
}

std::vector<Nota> notas_de_la_venta(db::Sesion& db, int64_t venta_id) { return notas_de_las_ventas(db, {venta_id}); }

// Needs notas sorted by venta_id; gives an empty span when the sale has no notes.
std::span<const Nota> de_la_venta(const std::vector<Nota>& notas, int64_t venta_id) {
  auto desde = std::lower_bound(notas.begin(), notas.end(), venta_id,
                                [](const Nota& n, int64_t id) { return n.venta_id < id; });
  auto hasta = std::upper_bound(desde, notas.end(), venta_id,
                                [](int64_t id, const Nota& n) { return id < n.venta_id; });
  return {desde, hasta};
}

int64_t acreditado(std::span<const Nota> notas) {
  int64_t s = 0;
  // Each note is rounded to cents before it is added, the same way the current account counts it.
  for (auto& n : notas) s += cc::centavos_de(n.importe);
  return s;
}

bool admite_nota_credito(const Factura& f) {
  // An empty CAE counts as missing.
  if (!f.cae || f.cae->empty() || !presente(f.punto_de_venta) || !presente(f.numero_comprobante)) return false;
  if (!f.tipo_comprobante) return false;
  return comprobante::NOTA_DE_CREDITO_DE().count(static_cast<int>(*f.tipo_comprobante)) > 0;
}

void escribir(EscritorJson& w, const Factura& f, std::span<const Nota> notas) {
  w.campo("numero", cc::numero_factura(f.punto_de_venta, f.numero_comprobante));
  w.clave("notas_credito").lista();
  for (auto& n : notas) {
    w.objeto()
        .campo("id", n.id)
        .campo("numero", cc::numero_factura(n.punto_de_venta, n.numero_comprobante))
        .campo("fecha", fecha_iso(n.fecha))
        .campo("importe", cc::a_pesos(cc::centavos_de(n.importe)))
        .campo("alcance", n.alcance)
        .campo("motivo", n.motivo)
        .campo("devolvio_stock", n.devolvio_stock)
        .fin_objeto();
  }
  w.fin_lista();
  // The same rules as the invoice's state in the current account, so both always agree.
  int64_t total = cc::centavos_de(f.total);
  int64_t credito = acreditado(notas);
  // total_neto can go below zero, but disponible stops at 0. Example: a total of 100000 cents with
  // 100000 credited gives anulada true and disponible 0.
  w.campo("total_neto", cc::a_pesos(total - credito))
      .campo("disponible_nota_credito", cc::a_pesos(std::max<int64_t>(total - credito, 0)))
      .campo("anulada", credito >= total)
      .campo("admite_nota_credito", admite_nota_credito(f));
}

Json resumen(const Factura& f, std::span<const Nota> notas) {
  EscritorJson w;
  w.objeto();
  escribir(w, f, notas);
  w.fin_objeto();
  // The written text is parsed back, so escribir stays the only code that writes these members.
  return Json::parse(w.texto());
}

void agregar(Json& destino, const Factura& f, std::span<const Nota> notas) {
  Json r = resumen(f, notas);
  // Members of destino with the same names are overwritten.
  for (auto& [clave, valor] : r.items()) destino[clave] = valor;
}

}  // namespace tarvana::resumen_notas
