/*
 * Runs each catalogue and customer test on one engine, chosen by the boolean parameter: true means
 * PostgreSQL. SetUp builds the service and, on PostgreSQL, creates the schema from the callback
 * the service receives; TearDown stops the service before dropping the schema. Each static writer
 * opens a session, writes and commits on its own, so the row is in place before the next request.
 * venta starts from a complete authorised invoice and merges the test's columns into it. Receipts
 * go through the account engine and customers through the route.
 */
#pragma once
// Fixture for the catalogue and customer routes: the real service on either engine (SQLite in a
// temporary folder, or a fresh PostgreSQL schema), plus writers for the rows that other parts of
// the program create (sales, lines, discounts, credit notes, receipts).
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "accounts/cuenta_corriente.h"
#include "common/json.h"
#include "records/database.h"
#include "soporte/soporte.h"

namespace tarvana::pruebas {

class ConServicio : public ::testing::TestWithParam<bool> {
 protected:
  using Columnas = std::vector<std::pair<std::string, db::Valor>>;

  void SetUp() override {
    bool postgres = GetParam();
    if (postgres) REQUIERE_POSTGRES();
    // The schema is made after the service's data folder, which points the engine at SQLite.
    srv_ = std::make_unique<ServicioDePrueba>([&](const std::filesystem::path&) {
      if (postgres) esquema_ = std::make_unique<EsquemaDePrueba>();
    });
  }
  void TearDown() override {
    srv_.reset();
    esquema_.reset();
  }

  ClienteHttp& http() { return srv_->cliente(); }
  const std::filesystem::path& datos() const { return srv_->datos(); }

  // A row written and committed on its own.
  static int64_t insertar(const std::string& tabla, Columnas columnas) {
    auto s = db::sesion();
    s->escribir();
    // Returns the new row's id.
    int64_t id = s->insertar(tabla, std::move(columnas));
    s->confirmar();
    return id;
  }

  static std::optional<db::Fila> una(const std::string& sql, const db::Parametros& p = {}) {
    auto s = db::sesion();
    return s->una(sql, p);
  }

  // An authorised Factura C; `extra` replaces or adds columns.
  static int64_t venta(Columnas extra = {}) {
    // Defaults: 1000 paid in cash, type 11, point of sale 1, number 42, document type 99 with a
    // blank number. An extra with a default's name replaces it in place, and any other is
    // appended: {{"total", 5}} changes the total, while {{"cliente_id", 3}} adds a column.
    Columnas c = {{"fecha", db::v("2026-03-05 14:02:11.000000")},
                  {"cliente", db::v("Consumidor Final")},
                  {"total", db::v(1000.0)},
                  {"cae", db::v("75123456789012")},
                  {"vencimiento_cae", db::v("20260315")},
                  {"cliente_tipo_documento", db::v(99)},
                  {"cliente_numero_documento", db::v("")},
                  {"punto_de_venta", db::v(1)},
                  {"numero_comprobante", db::v(42)},
                  {"tipo_comprobante", db::v(11)},
                  {"condicion_pago", db::v("contado")}};
    for (auto& [k, val] : extra) {
      bool reemplazada = false;
      for (auto& par : c)
        if (par.first == k) par.second = val, reemplazada = true;
      if (!reemplazada) c.emplace_back(k, val);
    }
    return insertar("ventas", std::move(c));
  }

  // Name and unit are optional, so a test can store NULL in either.
  static void renglon(int64_t venta_id, const std::string& sku, std::optional<std::string> nombre, double cantidad,
                      double precio, std::optional<std::string> unidad = "un") {
    insertar("detalle_ventas", {{"venta_id", db::v(venta_id)},
                                {"sku_producto", db::v(sku)},
                                {"nombre_producto", db::v(nombre)},
                                {"cantidad_vendida", db::v(cantidad)},
                                {"precio_unitario", db::v(precio)},
                                {"unidad", db::v(unidad)}});
  }

  // A fixed-amount discount, so the value and the amount are the same number.
  static void bonificacion(int64_t venta_id, const std::string& motivo, double importe) {
    insertar("bonificaciones", {{"venta_id", db::v(venta_id)},
                                {"motivo", db::v(motivo)},
                                {"tipo", db::v("monto")},
                                {"valor", db::v(importe)},
                                {"importe", db::v(importe)}});
  }

  // Type 13 on point of sale 1, dated the day after venta's default date; pass a different number
  // for a second note on the same sale.
  static int64_t nota(int64_t venta_id, double importe, const std::string& alcance = "parcial", int64_t numero = 7) {
    return insertar("notas_credito", {{"venta_id", db::v(venta_id)},
                                      {"fecha", db::v("2026-03-06 10:00:00.000000")},
                                      {"punto_de_venta", db::v(1)},
                                      {"numero_comprobante", db::v(numero)},
                                      {"tipo_comprobante", db::v(13)},
                                      {"cae", db::v("75999999999999")},
                                      {"vencimiento_cae", db::v("20260316")},
                                      {"importe", db::v(importe)},
                                      {"alcance", db::v(alcance)},
                                      {"motivo", db::v("Devolución")},
                                      {"devolvio_stock", db::v(false)}});
  }

  // A receipt through the account engine, so its applications are real.
  static cuenta_corriente::Recibo recibo(int64_t cliente_id, double importe) {
    // Committed before returning, so the service sees the receipt and whatever it was applied to.
    auto s = db::sesion();
    auto r = cuenta_corriente::registrar_recibo(*s, cliente_id, importe, "efectivo", "", int64_t{1});
    s->confirmar();
    return r;
  }

  static void anular(int64_t recibo_id) {
    auto s = db::sesion();
    cuenta_corriente::anular_recibo(*s, recibo_id, "Cargado dos veces");
    s->confirmar();
  }

  // A customer created through the route; its id.
  int64_t cliente(const std::string& nombre, const std::string& documento = "") {
    auto r = http().post("/api/clientes", Json{{"nombre", nombre}, {"numero_documento", documento}});
    EXPECT_EQ(r.estado, 200) << r.cuerpo;
    // A refused creation fails the test through EXPECT, but the helper still returns, giving 0.
    return r.json().value("id", int64_t{0});
  }

  // Declared before srv_, so even without TearDown the service would be destroyed first.
  std::unique_ptr<EsquemaDePrueba> esquema_;
  std::unique_ptr<ServicioDePrueba> srv_;
};

// Overload for the boolean parameter; it sits beside the Motor overload in entorno_ventas.h.
inline std::string nombre_motor(const ::testing::TestParamInfo<bool>& i) { return i.param ? "postgres" : "sqlite"; }

}  // namespace tarvana::pruebas
