// The customer book over real HTTP, on SQLite and on PostgreSQL: document numbers compared in
// one normalised form, refusals, defaults on replacement, order, and the rules for deleting.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/documentos.h"
#include "prueba_clientes_base.h"

using namespace tarvana;
using namespace tarvana::pruebas;

namespace {

// Counts rows directly in the table, so a test sees what was stored whatever the routes report.
class Clientes : public ConServicio {
 protected:
  static int64_t cantidad() {
    auto s = db::sesion();
    return s->escalar("SELECT COUNT(*) FROM clientes");
  }
};

INSTANTIATE_TEST_SUITE_P(Motores, Clientes, ::testing::Values(false, true), nombre_motor);

}  // namespace

TEST_P(Clientes, DocumentoNormalizadoIgualEnCyEnSql) {
  struct Caso {
    const char* texto;
    const char* normal;
  };
  // Separators and leading zeros go, digits stay: "30/12345678/9" becomes "30123456789", " 0 0 7 "
  // becomes "7", and a number made only of zeros becomes empty.
  const Caso casos[] = {{"20-00000000-0", "20000000000"}, {"20000000000", "20000000000"}, {"0123", "123"},
                        {"00.123", "123"},  {"30/12345678/9", "30123456789"},  {" 0 0 7 ", "7"},
                        {"000", ""},        {"", ""},  {"100", "100"}};
  auto s = db::sesion();
  for (auto& c : casos) {
    EXPECT_EQ(documento_normalizado(c.texto), c.normal) << c.texto;
    // The SQL form is applied to a bound value cast to VARCHAR, so both engines receive text and
    // must give the same result as the C++ function.
    auto f = s->una("SELECT " + documento_normalizado_sql("CAST(? AS VARCHAR)") + " AS d", {c.texto});
    ASSERT_TRUE(f);
    EXPECT_EQ(f->texto("d"), c.normal) << "SQL: " << c.texto;
  }
  // A NULL document must come back as the empty string, not as the "nulo" fallback passed to
  // texto.
  auto nulo = s->una("SELECT " + documento_normalizado_sql("CAST(NULL AS VARCHAR)") + " AS d");
  EXPECT_EQ(nulo->texto("d", "nulo"), "");
  EXPECT_TRUE(mismo_documento("0123", "123"));
  // Two blank numbers are never the same document, even though both normalise to empty.
  EXPECT_FALSE(mismo_documento("000", ""));
  // Only leading zeros are dropped, so a trailing zero makes a different number.
  EXPECT_FALSE(mismo_documento("1230", "123"));
}

TEST_P(Clientes, RechazosDeAltaYCambioNoGuardanNada) {
  int64_t ana = cliente("Ana", "20-00000000-0");
  int64_t carla = cliente("Carla", "0123");
  ASSERT_GT(ana, 0);
  // Stored without separators, so the listing (Ana first by name) shows "20000000000".
  EXPECT_EQ(http().get("/api/clientes").json()[0]["numero_documento"], "20000000000");

  const char* largo = "El número de documento tiene más de 11 dígitos. Revisalo: un CUIT o CUIL tiene 11 y un DNI, "
                      "hasta 8.";
  const char* letras = "El número de documento solo puede tener números (y guiones, puntos o espacios). Revisalo y "
                       "probá de nuevo.";
  struct Caso {
    const char* documento;
    const char* detalle;
  };
  // Duplicates are found on the normalised form: "20.00000000.0" matches Ana, and "000123" matches
  // Carla's "0123". Numbers with more than 11 digits, however long, are refused, and so is any
  // character other than a digit, dash, dot or space.
  const Caso casos[] = {
      {"20000000000", "Ya existe un cliente con ese documento: Ana."},
      {"20.00000000.0", "Ya existe un cliente con ese documento: Ana."},
      {"123", "Ya existe un cliente con ese documento: Carla."},
      {"000123", "Ya existe un cliente con ese documento: Carla."},
      {"201234567890", largo},
      {"1234567890123456789012345", largo},  // would overflow a 64-bit integer
      {"20-1234567A-9", letras},
      {"２０１２３", letras},  // full-width digits are not digits
  };
  for (auto& c : casos) {
    auto r = http().post("/api/clientes", Json{{"nombre", "Nuevo"}, {"numero_documento", c.documento}});
    EXPECT_EQ(r.estado, 400) << c.documento << " " << r.cuerpo;
    EXPECT_EQ(r.json()["detail"], c.detalle) << c.documento;
  }
  // The refusals stored nothing: only Ana and Carla exist.
  EXPECT_EQ(cantidad(), 2);

  // Without a number (or with only zeros) nobody is a duplicate.
  for (const char* sin : {"", "", "000", "0"}) EXPECT_GT(cliente("Sin documento", sin), 0) << sin;
  // Four blank-numbered customers join the two, giving 6.
  EXPECT_EQ(cantidad(), 6);

  // Changing Carla to Ana's number gets the "otro" wording of the change route.
  auto otro = http().put("/api/clientes/" + std::to_string(carla), Json{{"nombre", "Carla"}, {"numero_documento", "20000000000"}});
  EXPECT_EQ(otro.estado, 400);
  EXPECT_EQ(otro.json()["detail"], "Ya existe otro cliente con ese documento: Ana.");
  auto largo_put = http().put("/api/clientes/" + std::to_string(carla), Json{{"nombre", "Carla"}, {"numero_documento", "999999999999"}});
  EXPECT_EQ(largo_put.estado, 400);
  // Both refused changes left Carla's stored number as first written, leading zero included.
  EXPECT_EQ(http().get("/api/clientes/" + std::to_string(carla) + "/ventas").json()["cliente"]["numero_documento"], "0123");

  // Its own number, written another way, is not someone else's.
  auto propio = http().put("/api/clientes/" + std::to_string(carla), Json{{"nombre", "Carla M."}, {"numero_documento", "123"}});
  // The stored number becomes "123", exactly as sent this time.
  EXPECT_EQ(propio.estado, 200) << propio.cuerpo;
  EXPECT_EQ(propio.json()["numero_documento"], "123");

  auto falta = http().put("/api/clientes/99999", Json{{"nombre", "X"}});
  EXPECT_EQ(falta.estado, 404);
  EXPECT_EQ(falta.json()["detail"], "Ese cliente no existe.");
  // A body without a name fails request validation with 422, not the 400 of the business checks.
  EXPECT_EQ(http().post("/api/clientes", Json{{"numero_documento", "1"}}).estado, 422);  // no name
}

TEST_P(Clientes, CambiarVuelveALosValoresPorDefectoLoQueNoSeManda) {
  Json completo = {{"id", 777},
                   {"tipo_documento", 80},
                   {"numero_documento", "20-11122233-4"},
                   {"nombre", "Kiosco Ñandú"},
                   {"domicilio", "Calle 1"},
                   {"condicion_iva_id", 6},
                   {"condicion_iva_desc", "Responsable Monotributo"},
                   {"email", "kiosco@example.com"},
                   {"telefono", "11 5555-0000"}};
  auto alta = http().post("/api/clientes", completo);
  ASSERT_EQ(alta.estado, 200) << alta.cuerpo;
  int64_t id = alta.json()["id"];
  EXPECT_NE(id, 777);  // the id in the body is ignored
  Json esperado = completo;
  esperado["id"] = id;
  // Storage removes only separators; the rest of the body comes back as sent.
  esperado["numero_documento"] = "20111222334";
  EXPECT_EQ(alta.json(), esperado);

  // A replacement, not a patch: every field left out returns to its default and the body's id is
  // ignored. The null telefono stays null, while the omitted email becomes empty.
  auto r = http().put("/api/clientes/" + std::to_string(id), Json{{"id", 5}, {"nombre", "Kiosco"}, {"telefono", nullptr}});
  ASSERT_EQ(r.estado, 200) << r.cuerpo;
  Json defecto = {{"id", id},
                  {"tipo_documento", 96},
                  {"numero_documento", ""},
                  {"nombre", "Kiosco"},
                  {"domicilio", ""},
                  {"condicion_iva_id", 5},
                  {"condicion_iva_desc", "Consumidor Final"},
                  {"email", ""},
                  {"telefono", nullptr}};
  EXPECT_EQ(r.json(), defecto);
  // The list shows the same defaulted row.
  EXPECT_EQ(http().get("/api/clientes").json(), Json::array({defecto}));
}

TEST_P(Clientes, LaCarteraSeOrdenaPorNombreSinMirarAcentosNiMayusculas) {
  for (const char* n : {"zeta", "Ábalos", "nuñez", "abad", "Nuñez", "Beto"}) cliente(n);
  std::vector<std::string> nombres;
  for (auto& c : http().get("/api/clientes").json()) nombres.push_back(c["nombre"]);
  // Accents and case are ignored, so "Ábalos" sorts after "abad". The two Nuñez spellings are
  // equal once case is ignored, and the capitalised one comes first.
  EXPECT_EQ(nombres, (std::vector<std::string>{"abad", "Ábalos", "Beto", "Nuñez", "nuñez", "zeta"}));
}

TEST_P(Clientes, BorrarConSoloVentasDeContadoLasDesvincula) {
  int64_t ana = cliente("Ana", "27123456");
  int64_t beto = cliente("Beto");
  // v1 also stores the document text, to show that deleting the customer keeps it on the sale.
  int64_t v1 = venta({{"cliente_id", db::v(ana)}, {"cliente", db::v("Ana Pérez")}, {"cliente_numero_documento", db::v("27123456")}});
  int64_t v2 = venta({{"cliente_id", db::v(ana)}, {"cliente", db::v("Ana Pérez")}});
  int64_t ajena = venta({{"cliente_id", db::v(beto)}, {"cliente", db::v("Beto")}});

  auto r = http().del("/api/clientes/" + std::to_string(ana));
  ASSERT_EQ(r.estado, 200) << r.cuerpo;
  EXPECT_EQ(r.json(), (Json{{"mensaje", "El cliente Ana fue eliminado."}}));
  for (int64_t v : {v1, v2}) {
    // Both sales lose the link but keep the name written on them.
    auto f = una("SELECT cliente_id, cliente FROM ventas WHERE id = ?", {v});
    EXPECT_TRUE(f->nulo("cliente_id")) << v;
    EXPECT_EQ(f->texto("cliente"), "Ana Pérez");
  }
  EXPECT_EQ(una("SELECT cliente_numero_documento FROM ventas WHERE id = ?", {v1})->texto("cliente_numero_documento"),
            "27123456");
  // Beto's sale keeps its link.
  EXPECT_EQ(una("SELECT cliente_id FROM ventas WHERE id = ?", {ajena})->entero("cliente_id"), beto);
  // Once the customer is deleted, the history route no longer finds them.
  EXPECT_EQ(http().get("/api/clientes/" + std::to_string(ana) + "/ventas").estado, 404);
  auto otra = http().del("/api/clientes/" + std::to_string(ana));
  EXPECT_EQ(otra.estado, 404);
  EXPECT_EQ(otra.json()["detail"], "Ese cliente no existe.");
}

TEST_P(Clientes, BorrarConCuentaCorrienteSeRechazaSegunSuEstado) {
  int64_t debe = cliente("Debe");
  // One customer owes this on-account sale's total and another has a receipt left as credit. The
  // third's only receipt was voided, which still counts as history.
  int64_t v = venta({{"cliente_id", db::v(debe)}, {"condicion_pago", db::v("cuenta_corriente")}, {"total", db::v(11250.50)}});
  int64_t a_favor = cliente("A favor");
  recibo(a_favor, 1234567.8);
  int64_t al_dia = cliente("Al día");
  anular(recibo(al_dia, 50).id);

  struct Caso {
    int64_t id;
    const char* detalle;
  };
  // Amounts are written with dot thousands and comma decimals, so 11250.5 shows as "$ 11.250,50".
  const Caso casos[] = {
      {debe, "No se puede eliminar a Debe: tiene cuenta corriente (debe $ 11.250,50). Sus facturas y recibos tienen "
             "que seguir asociados a su ficha."},
      {a_favor, "No se puede eliminar a A favor: tiene cuenta corriente (tiene $ 1.234.567,80 a favor). Sus facturas "
                "y recibos tienen que seguir asociados a su ficha."},
      {al_dia, "No se puede eliminar a Al día: tiene cuenta corriente (está al día, pero tiene historial). Sus "
               "facturas y recibos tienen que seguir asociados a su ficha."},
  };
  for (auto& c : casos) {
    auto r = http().del("/api/clientes/" + std::to_string(c.id));
    EXPECT_EQ(r.estado, 400) << r.cuerpo;
    EXPECT_EQ(r.json()["detail"], c.detalle);
  }
  // All three customers remain, and the debtor's sale stays linked.
  EXPECT_EQ(cantidad(), 3);
  EXPECT_EQ(una("SELECT cliente_id FROM ventas WHERE id = ?", {v})->entero("cliente_id"), debe);
}

TEST_P(Clientes, AltasSimultaneasDelMismoDocumentoGuardanUnaSola) {
  // Each request reads before it writes: without one writer at a time both would see no holder.
  std::atomic<int> creados{0}, rechazados{0};
  std::vector<std::thread> hilos;
  // Six creations at once, alternating a dashed and a plain form of one number. All normalise
  // alike, so only one may be stored.
  for (int i = 0; i < 6; ++i)
    hilos.emplace_back([&, i] {
      // Each thread has its own client on the service's port, so the requests are separate
      // connections that can overlap.
      ClienteHttp c(srv_->puerto());
      auto r = c.post("/api/clientes", Json{{"nombre", "Copia " + std::to_string(i)},
                                            {"numero_documento", i % 2 ? "20-12345678-6" : "20123456786"}});
      // Counted as created only on 200. A 400 counts as rejected only when its message starts with
      // the duplicate wording (rfind at position 0); any other outcome lands in neither counter
      // and fails the checks below.
      if (r.estado == 200) ++creados;
      else if (r.estado == 400 && r.json()["detail"].get<std::string>().rfind("Ya existe un cliente", 0) == 0) ++rechazados;
    });
  for (auto& h : hilos) h.join();
  EXPECT_EQ(creados, 1);
  EXPECT_EQ(rechazados, 5);
  EXPECT_EQ(cantidad(), 1);
}
