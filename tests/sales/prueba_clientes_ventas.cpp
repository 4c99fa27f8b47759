// The lists of invoices: a customer's history and the latest sales, with the credit-note
// summary each invoice carries.
#include <gtest/gtest.h>

#include <cstdio>
#include <limits>

#include "documents/carpeta.h"
#include "prueba_clientes_base.h"
#include "sales/resumen_notas.h"
#include "sales/salida_json.h"

using namespace tarvana;
using namespace tarvana::pruebas;
namespace rn = tarvana::resumen_notas;

namespace {

// Runs the customer-history and latest-sales routes on both engines.
class HistorialYUltimas : public ConServicio {};

INSTANTIATE_TEST_SUITE_P(Motores, HistorialYUltimas, ::testing::Values(false, true), nombre_motor);

// Takes one integer field from each element, so a test can compare order by id.
std::vector<int64_t> ids(const Json& lista, const char* campo) {
  std::vector<int64_t> r;
  for (auto& x : lista) r.push_back(x[campo]);
  return r;
}

// An in-memory note for the summary functions; its venta_id of 1 matches the invoice the test
// builds.
rn::Nota nota_de(int64_t id, double importe) {
  rn::Nota n;
  n.id = id;
  n.venta_id = 1;
  n.importe = importe;
  return n;
}

}  // namespace

// Writes every kind of value, parses the text back and checks that each survived. Quotes,
// backslashes and control characters must be escaped, non-UTF-8 bytes replaced, and NaN and an
// empty optional written as null. A ready Json and raw text must nest as given, and an empty list
// must stay a list.
TEST(SalidaJson, TextoQueCualquierLectorDeJsonEntiende) {
  EscritorJson w;
  w.objeto()
      .campo("texto", "comillas \" barra \\ salto\n tab\t control\x01 Ñandú €")
      .campo("roto", std::string("a\xff\xfe b"))
      .campo("entero", int64_t{-42})
      .campo("cuenta", std::size_t{7})
      .campo("pesos", 11250.5)
      .campo("redondo", 3000.0)
      .campo("chico", 0.00001)
      .campo("decimo_milesimo", 0.0001)
      .campo("grande", 1e20)
      .campo("nan", std::numeric_limits<double>::quiet_NaN())
      .campo("ausente", std::optional<std::string>{})
      .campo("presente", std::optional<double>{2.5})
      .campo("si", true)
      .campo("armado", Json{{"a", Json::array({1, 2})}})
      .clave("crudo")
      .crudo("[1,{\"b\":null}]")
      .clave("vacia")
      .lista()
      .fin_lista()
      .fin_objeto();
  Json j = Json::parse(w.texto());
  EXPECT_EQ(j["texto"], "comillas \" barra \\ salto\n tab\t control\x01 Ñandú €");
  EXPECT_EQ(j["roto"], "a\xEF\xBF\xBD\xEF\xBF\xBD b");  // each bad byte becomes U+FFFD
  EXPECT_EQ(j["entero"], -42);
  EXPECT_EQ(j["cuenta"], 7);
  EXPECT_EQ(j["pesos"], 11250.5);
  EXPECT_EQ(j["chico"], 0.00001);
  EXPECT_EQ(j["grande"], 1e20);
  EXPECT_EQ(j["nan"], nullptr);
  EXPECT_EQ(j["ausente"], nullptr);
  EXPECT_EQ(j["presente"], 2.5);
  EXPECT_EQ(j["si"], true);
  EXPECT_EQ(j["armado"], (Json{{"a", Json::array({1, 2})}}));
  EXPECT_EQ(j["crudo"], Json::parse("[1,{\"b\":null}]"));
  EXPECT_EQ(j["vacia"], Json::array());
  // Numbers print as the frame prints them, so every answer looks alike.
  for (const char* k : {"pesos", "redondo", "chico", "decimo_milesimo", "grande", "entero"})
    EXPECT_NE(w.texto().find(std::string("\"") + k + "\":" + volcar(j[k])), std::string::npos) << k;
}

// Net is the total minus the notes, and disponible is the net floored at zero. An invoice counts
// as annulled when its net reaches zero in cents.
TEST(ResumenNotas, CentavosDisponibleYSiAdmiteNota) {
  rn::Factura f;
  f.id = 1;
  f.cae = "75123456789012";
  f.punto_de_venta = 1;
  f.numero_comprobante = 42;
  f.tipo_comprobante = 11;

  struct Caso {
    double total;
    std::vector<double> notas;
    double neto, disponible;
    bool anulada;
  };
  const Caso casos[] = {
      {1000, {}, 1000, 1000, false},
      {1000, {300}, 700, 700, false},
      {1000, {600, 400}, 0, 0, true},
      {0.8, {0.7, 0.1}, 0, 0, true},  // 0.7 + 0.1 < 0.8 in floating point, equal in cents
      {100, {150}, -50, 0, true},     // credited beyond the total: nothing left, never negative
  };
  for (auto& c : casos) {
    f.total = c.total;
    std::vector<rn::Nota> notas;
    // Note ids run 1, 2, … in the order given.
    for (double x : c.notas) notas.push_back(nota_de(static_cast<int64_t>(notas.size()) + 1, x));
    Json j = rn::resumen(f, notas);
    EXPECT_EQ(j["total_neto"], c.neto) << c.total;
    EXPECT_EQ(j["disponible_nota_credito"], c.disponible) << c.total;
    EXPECT_EQ(j["anulada"], c.anulada) << c.total;
    EXPECT_EQ(j["notas_credito"].size(), c.notas.size());
  }

  // Admitted with a CAE, a point of sale, a number and type 11; admite_nota_credito takes no
  // notes, only the invoice.
  EXPECT_TRUE(rn::admite_nota_credito(f));
  auto sin = [&](auto cambio) {
    rn::Factura g = f;
    cambio(g);
    return rn::admite_nota_credito(g);
  };
  // Each lambda removes one requirement from a copy. A missing or empty CAE, no point of sale,
  // number 0, type 2 or no type each refuse the note, while type 6 is still accepted.
  EXPECT_FALSE(sin([](rn::Factura& g) { g.cae.reset(); }));
  EXPECT_FALSE(sin([](rn::Factura& g) { g.cae = ""; }));
  EXPECT_FALSE(sin([](rn::Factura& g) { g.punto_de_venta.reset(); }));
  EXPECT_FALSE(sin([](rn::Factura& g) { g.numero_comprobante = 0; }));
  EXPECT_FALSE(sin([](rn::Factura& g) { g.tipo_comprobante = 2; }));
  EXPECT_FALSE(sin([](rn::Factura& g) { g.tipo_comprobante.reset(); }));
  EXPECT_TRUE(sin([](rn::Factura& g) { g.tipo_comprobante = 6; }));
  // The point of sale is padded to 4 digits and the number to 8, so 1 and 42 give "0001-00000042".
  EXPECT_EQ(rn::resumen(f, {})["numero"], "0001-00000042");
  EXPECT_EQ(sin([](rn::Factura& g) { g.numero_comprobante.reset(); }), false);
}

TEST_P(HistorialYUltimas, HistorialPorFichaYPorDocumentoSinRepetir) {
  int64_t carla = cliente("Carla", "0027123456");  // the card keeps the zero; sales never store it
  int64_t otro = cliente("Otro", "27123457");
  // Before the card existed, and an old row that kept leading zeros.
  int64_t antes = venta({{"fecha", db::v("2026-01-10 09:00:00.000000")}, {"cliente_numero_documento", db::v("27123456")},
                         {"numero_comprobante", db::v(1)}});
  int64_t viejo = venta({{"fecha", db::v("2025-12-01 09:00:00.000000")}, {"cliente_numero_documento", db::v("027123456")},
                         {"numero_comprobante", db::nulo()}});
  // By card and by document at once: listed once.
  int64_t ambos = venta({{"fecha", db::v("2026-02-10 09:00:00.000000")}, {"cliente_id", db::v(carla)},
                         {"cliente_numero_documento", db::v("27123456")}, {"numero_comprobante", db::v(2)}});
  // One line with full data and one with a NULL name and unit, to show the fallbacks in the
  // history.
  renglon(ambos, "YER-1", "Yerba", 2, 2500, "un");
  renglon(ambos, "QSO", std::nullopt, 250, 890, std::nullopt);
  // By card only, on account: 1000, a partial note of 100 and a receipt of 400.
  int64_t cuenta = venta({{"fecha", db::v("2026-03-01 10:00:00.000000")}, {"cliente_id", db::v(carla)},
                          {"cliente", db::v("Carla")}, {"cliente_numero_documento", db::v("27123456")},
                          {"condicion_pago", db::v("cuenta_corriente")}, {"numero_comprobante", db::v(3)}});
  // Account arithmetic: 1000 minus the 100 note minus the 400 receipt leaves 500 owed. The 50
  // receipt is voided and counts for nothing.
  nota(cuenta, 100);
  auto pago = recibo(carla, 400);
  auto anulado = recibo(carla, 50);
  anular(anulado.id);
  // The account invoice's PDF left in the folder itself by an older version, and one receipt's PDF.
  auto carpeta_carla = carpeta::carpeta_del_cliente("Carla", "27123456");
  escribir_archivo(carpeta_carla / "Factura C 0001-00000003.pdf", "%PDF-1.4");
  auto pdf_recibo = carpeta::ruta_recibo(Json{{"numero", cuenta_corriente::numero_recibo(pago)}}, "Carla", "0027123456");
  escribir_archivo(pdf_recibo, "%PDF-1.4");
  // Another customer's sale and a sale with a blank number must not show up.
  venta({{"cliente_id", db::v(otro)}, {"cliente_numero_documento", db::v("27123457")}});
  venta({{"cliente_numero_documento", db::v("")}});

  auto r = http().get("/api/clientes/" + std::to_string(carla) + "/ventas");
  ASSERT_EQ(r.estado, 200) << r.cuerpo;
  Json h = r.json();
  // Matched by card or by normalised document, newest first: ambos matches both ways yet appears
  // once, and viejo matches despite its leading zero.
  EXPECT_EQ(ids(h["facturas"], "venta_id"), (std::vector<int64_t>{cuenta, ambos, antes, viejo}));
  EXPECT_EQ(h["cantidad"], 4);
  EXPECT_EQ(h["total_facturado"], 3900.0);  // 900 + 1000 + 1000 + 1000
  // Dates come back with a T between date and time and without the fraction.
  EXPECT_EQ(h["ultima_compra"], "2026-03-01T10:00:00");
  EXPECT_EQ(h["cliente"]["nombre"], "Carla");
  EXPECT_EQ(h["carpeta"], carpeta_carla.string());
  EXPECT_EQ(h["cuenta"], (Json{{"estado", "deudora"}, {"estado_texto", "Deudora"}, {"deuda", 500.0},
                               {"saldo_a_favor", 0.0}, {"saldo", 500.0}}));

  auto& c = h["facturas"][0];
  EXPECT_EQ(c["numero"], "0001-00000003");
  // Found where an older version left it and moved to the subfolder of its state.
  EXPECT_EQ(c["archivado"], true);
  EXPECT_EQ(c["nombre_archivo"], "Factura C 0001-00000003.pdf");
  EXPECT_TRUE(std::filesystem::exists(carpeta_carla / "Cuenta Corriente" / "Pendientes" / "Factura C 0001-00000003.pdf"));
  EXPECT_FALSE(std::filesystem::exists(carpeta_carla / "Factura C 0001-00000003.pdf"));
  auto otra_vez = http().get("/api/clientes/" + std::to_string(carla) + "/ventas").json()["facturas"][0];
  EXPECT_EQ(otra_vez["archivado"], true);  // now found in its place
  EXPECT_EQ(c["condicion_pago"], "cuenta_corriente");
  // Partially paid: 500 still owed of the 900 net.
  EXPECT_EQ(c["estado"], "parcial");
  EXPECT_EQ(c["saldo"], 500.0);
  EXPECT_EQ(c["total"], 1000.0);
  EXPECT_EQ(c["total_neto"], 900.0);
  // The whole net remains creditable, because payments do not reduce what a note may cover.
  EXPECT_EQ(c["disponible_nota_credito"], 900.0);
  EXPECT_EQ(c["anulada"], false);
  EXPECT_EQ(c["admite_nota_credito"], true);
  ASSERT_EQ(c["notas_credito"].size(), 1u);
  EXPECT_EQ(c["notas_credito"][0]["numero"], "0001-00000007");
  EXPECT_EQ(c["notas_credito"][0]["fecha"], "2026-03-06T10:00:00");

  auto& a = h["facturas"][1];
  EXPECT_EQ(a["archivado"], false);  // never drawn: named all the same
  EXPECT_EQ(a["nombre_archivo"], "Factura C 0001-00000002.pdf");
  // A cash sale has no payment state and no balance.
  EXPECT_EQ(a["estado"], nullptr);
  EXPECT_EQ(a["saldo"], 0.0);
  // The NULL name falls back to the product code and the NULL unit to "un".
  EXPECT_EQ(a["items"], (Json::array({Json{{"nombre", "Yerba"}, {"cantidad_vendida", 2.0}, {"unidad", "un"},
                                           {"precio_unitario", 2500.0}},
                                      Json{{"nombre", "QSO"}, {"cantidad_vendida", 250.0}, {"unidad", "un"},
                                           {"precio_unitario", 890.0}}})));
  // viejo has no voucher number, so a dash is shown instead.
  EXPECT_EQ(h["facturas"][3]["numero"], "—");

  // Every receipt, voided ones too, newest first.
  EXPECT_EQ(ids(h["recibos"], "recibo_id"), (std::vector<int64_t>{anulado.id, pago.id}));
  EXPECT_EQ(h["recibos"][0]["estado"], "anulado");
  // The voided receipt has no PDF; the paid one is found under the name ruta_recibo gives it.
  EXPECT_EQ(h["recibos"][0]["archivado"], false);
  EXPECT_EQ(h["recibos"][1]["archivado"], true);
  EXPECT_EQ(h["recibos"][1]["nombre_archivo"], pdf_recibo.filename().string());
  // All 400 went to the debt, so nothing is left to apply.
  EXPECT_EQ(h["recibos"][1]["disponible"], 0.0);

  // A card without a number sees only its own sales.
  int64_t sin = cliente("Sin número");
  int64_t suya = venta({{"cliente_id", db::v(sin)}});
  // A blank number matches no sale by document, not even the sale stored with an empty number.
  EXPECT_EQ(ids(http().get("/api/clientes/" + std::to_string(sin) + "/ventas").json()["facturas"], "venta_id"),
            (std::vector<int64_t>{suya}));
  auto falta = http().get("/api/clientes/99999/ventas");
  EXPECT_EQ(falta.estado, 404);
  EXPECT_EQ(falta.json()["detail"], "Ese cliente no existe.");
}

TEST_P(HistorialYUltimas, ListaGeneralConRenglonesDescuentosYNotas) {
  ASSERT_EQ(http().post("/api/stock", Json{{"sku", "YER-1"}, {"nombre", "Yerba nueva"}, {"categoria", "x"},
                                           {"cantidad_stock", 1}, {"precio", 1}})
                .estado,
            200);
  // Inserted complete; its date and payment condition are then cleared below.
  int64_t sin_fecha = venta();
  {
    // Data of old versions: no date, no payment condition (insertion would fill both).
    auto s = db::sesion();
    s->escribir();
    s->ejecutar("UPDATE ventas SET fecha = NULL, condicion_pago = NULL WHERE id = ?", {sin_fecha});
    s->confirmar();
  }
  int64_t vieja = venta({{"fecha", db::v("2026-01-01 08:00:00.000000")}, {"cae", db::nulo()}});
  int64_t nueva = venta({{"fecha", db::v("2026-02-01 08:00:00.000000")}, {"cliente", db::v("Ana Pérez")},
                         {"total", db::v(1000.0)}, {"punto_de_venta", db::v(12)}, {"numero_comprobante", db::v(345)}});
  // YER-1 still exists, so the list shows its current catalogue name. BORRADO does not, so its
  // code is shown instead of the stored name.
  renglon(nueva, "YER-1", "Yerba vieja", 2, 400);
  renglon(nueva, "BORRADO", "Algo que ya no está", 1, 300);
  bonificacion(nueva, "Cliente frecuente", 50);
  bonificacion(nueva, "Redondeo", 0.5);
  // Notes of 600 and 400 cover the whole 1000: net 0 and annulled. It is still admitted, since
  // admission depends only on the voucher's fields.
  nota(nueva, 600, "parcial", 8);
  nota(nueva, 400, "parcial", 9);

  auto r = http().get("/api/ventas");
  ASSERT_EQ(r.estado, 200) << r.cuerpo;
  Json l = r.json();
  // Newest first, with the undated sale last.
  EXPECT_EQ(ids(l, "id"), (std::vector<int64_t>{nueva, vieja, sin_fecha}));
  Json esperado = {
      {"id", nueva},
      {"fecha", "2026-02-01T08:00:00"},
      {"cliente", "Ana Pérez"},
      {"total", 1000.0},
      {"condicion_pago", "contado"},
      {"cae", "75123456789012"},
      {"vencimiento_cae", "20260315"},
      {"numero", "0012-00000345"},
      {"notas_credito", l[0]["notas_credito"]},
      {"total_neto", 0.0},
      {"disponible_nota_credito", 0.0},
      {"anulada", true},
      {"admite_nota_credito", true},
      {"items", Json::array({Json{{"sku", "YER-1"}, {"nombre", "Yerba nueva"}, {"cantidad_vendida", 2.0},
                                  {"precio_unitario", 400.0}},
                             Json{{"sku", "BORRADO"}, {"nombre", "BORRADO"}, {"cantidad_vendida", 1.0},
                                  {"precio_unitario", 300.0}}})},
      {"bonificaciones", Json::array({Json{{"motivo", "Cliente frecuente"}, {"importe", 50.0}},
                                      Json{{"motivo", "Redondeo"}, {"importe", 0.5}}})},
  };
  EXPECT_EQ(l[0], esperado);
  ASSERT_EQ(l[0]["notas_credito"].size(), 2u);
  EXPECT_EQ(l[0]["notas_credito"][1], (Json{{"id", l[0]["notas_credito"][1]["id"]}, {"numero", "0001-00000009"},
                                           {"fecha", "2026-03-06T10:00:00"}, {"importe", 400.0},
                                           {"alcance", "parcial"}, {"motivo", "Devolución"},
                                           {"devolvio_stock", false}}));
  EXPECT_EQ(l[1]["admite_nota_credito"], false);  // no CAE
  EXPECT_EQ(l[2]["fecha"], nullptr);
  // A NULL payment condition is reported as "contado", and a sale without lines gets an empty
  // list.
  EXPECT_EQ(l[2]["condicion_pago"], "contado");
  EXPECT_EQ(l[2]["items"], Json::array());
}

// 302 dated sales and one undated; only the newest 300 by date come back.
TEST_P(HistorialYUltimas, ListaGeneralSoloLasUltimasTrescientas) {
  {
    auto s = db::sesion();
    s->escribir();
    // Undated (data of old versions): left out. Insertion fills the date, so it is cleared after.
    int64_t sin_fecha = s->insertar("ventas", {{"total", 1000.0}});
    s->ejecutar("UPDATE ventas SET fecha = NULL WHERE id = ?", {sin_fecha});
    for (int i = 1; i <= 302; ++i) {
      char fecha[40];
      // Sale i is dated i seconds after midnight, written as minutes and seconds. For example, i =
      // 302 gives 00:05:02, so dates and totals rise together.
      std::snprintf(fecha, sizeof fecha, "2026-01-01 00:%02d:%02d.000000", i / 60, i % 60);
      s->insertar("ventas", {{"fecha", std::string(fecha)}, {"total", static_cast<double>(i)}});
    }
    s->confirmar();
  }
  auto l = http().get("/api/ventas").json();
  ASSERT_EQ(l.size(), 300u);
  // Totals run from 302 down to 3: sales 1 and 2, the oldest, are left out, and so is the undated
  // one.
  EXPECT_EQ(l.front()["total"], 302.0);
  EXPECT_EQ(l.back()["total"], 3.0);
}
