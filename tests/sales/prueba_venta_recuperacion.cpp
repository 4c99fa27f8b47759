// An authorised invoice whose answer never arrived: it is found at ARCA and stored, a retry of the
// same basket gets that same invoice, nothing is numbered while ARCA cannot tell, and the start-up
// stores what was left pending.
#include "sales/autorizacion.h"
#include "entorno_ventas.h"

using namespace tarvana;
using namespace tarvana::pruebas;

namespace {

class Recuperacion : public Ventas {
 protected:
  Json canasta() { return Json{{"items", Json::array({item("ALF", 2)})}}; }

  std::string estado_de_la_intencion() {
    auto s = db::sesion();
    auto f = s->una("SELECT estado FROM intenciones ORDER BY id DESC LIMIT 1");
    return f ? f->texto("estado") : "";
  }
};

INSTANTIATE_TEST_SUITE_P(Motores, Recuperacion, ::testing::Values(Motor::sqlite, Motor::postgres), nombre_motor);

}  // namespace

TEST_P(Recuperacion, RespuestaPerdidaSeBuscaEnArcaYLaVentaQueda) {
  producto("ALF", "Alfajor", 10, 100);
  struct Caso {
    std::string nombre;
    std::function<void()> perder;
  };
  std::vector<Caso> casos{
      {"conexión cortada", [&] { afip.perder_respuesta("FECAESolicitar"); }},
      {"5xx del intermediario", [&] { afip.perder_respuesta("FECAESolicitar", 1, 502, "<html>Bad Gateway</html>"); }},
      {"respuesta ilegible", [&] { afip.perder_respuesta("FECAESolicitar", 1, 200, "{\"FECAESol"); }},
  };
  std::size_t n = 0;
  for (auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    c.perder();
    auto r = vender(canasta());
    ASSERT_EQ(r.estado, 200) << r.cuerpo;
    ++n;
    ASSERT_EQ(afip.autorizados().size(), n);
    EXPECT_EQ(r.json()["cae"], afip.autorizados().back()["CAE"]);
    EXPECT_EQ(contar("SELECT COUNT(*) FROM ventas"), static_cast<int64_t>(n));
    EXPECT_EQ(estado_de_la_intencion(), "registrada");
  }
  EXPECT_EQ(stock("ALF"), 10 - 2.0 * n);
}

TEST_P(Recuperacion, ReintentoTrasRespuestaIgnoradaDevuelveLaMismaFactura) {
  producto("ALF", "Alfajor", 10, 100);
  producto("BOM", "Bombón", 10, 10);
  afip.perder_respuesta("FECAESolicitar", 1, 504, "");
  afip.responder("FECompConsultar", 503, "", 3);

  auto r = vender(canasta());
  ASSERT_EQ(r.estado, 502) << r.cuerpo;
  Json d = r.json()["detail"];
  EXPECT_EQ(d["titulo"], "No se sabe todavía si ARCA autorizó la factura");
  EXPECT_EQ(d["accion"],
            "No cobres de nuevo todavía. Registrá la misma venta otra vez en un momento: si ARCA la había autorizado, se "
            "guarda esa misma factura y no se hace otra.");
  EXPECT_NE(d["motivo"].get<std::string>().find("0001-00000001"), std::string::npos) << d;
  EXPECT_EQ(estado_de_la_intencion(), "pendiente");
  EXPECT_EQ(contar("SELECT COUNT(*) FROM ventas"), 0);
  EXPECT_EQ(stock("ALF"), 10);

  // While ARCA cannot tell, no other invoice is numbered after the unknown one.
  auto otra = vender({{"items", Json::array({item("BOM", 1)})}});
  EXPECT_EQ(otra.estado, 502) << otra.cuerpo;
  EXPECT_EQ(otra.json()["detail"]["titulo"], "No se sabe todavía si ARCA autorizó la factura");
  // Nor does a retry while the query still fails.
  EXPECT_EQ(vender(canasta()).estado, 502);
  EXPECT_EQ(afip.autorizados().size(), 1u);

  auto reintento = vender(canasta());
  ASSERT_EQ(reintento.estado, 200) << reintento.cuerpo;
  Json j = reintento.json();
  EXPECT_EQ(j["cae"], afip.autorizados()[0]["CAE"]);
  EXPECT_EQ(j["comprobante"]["numero"], "0001-00000001");
  EXPECT_EQ(afip.autorizados().size(), 1u);
  EXPECT_EQ(contar("SELECT COUNT(*) FROM ventas"), 1);
  EXPECT_EQ(stock("ALF"), 8);

  // Claimed once: the same basket again is a new sale.
  auto nueva = vender(canasta());
  ASSERT_EQ(nueva.estado, 200) << nueva.cuerpo;
  EXPECT_EQ(nueva.json()["comprobante"]["numero"], "0001-00000002");
  EXPECT_EQ(stock("ALF"), 6);
}

TEST_P(Recuperacion, AlArrancarSeGuardaLoQueArcaAutorizo) {
  producto("ALF", "Alfajor", 10, 100);
  afip.perder_respuesta("FECAESolicitar");
  afip.responder("FECompConsultar", 503, "", 1);
  ASSERT_EQ(vender(canasta()).estado, 502);
  ASSERT_EQ(estado_de_la_intencion(), "pendiente");

  // What the launcher runs first when the program starts again.
  autorizacion::recuperar_pendientes();
  EXPECT_EQ(estado_de_la_intencion(), "recuperada");
  auto s = db::sesion();
  auto v = s->una("SELECT cae, numero_comprobante, total FROM ventas");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->texto("cae"), afip.autorizados()[0]["CAE"].get<std::string>());
  EXPECT_EQ(v->entero("numero_comprobante"), 1);
  EXPECT_EQ(v->real("total"), 200);
  EXPECT_EQ(stock("ALF"), 8);

  // The person retries: the stored sale, not a second invoice.
  auto r = vender(canasta());
  ASSERT_EQ(r.estado, 200) << r.cuerpo;
  EXPECT_EQ(r.json()["venta_id"], contar("SELECT id FROM ventas"));
  EXPECT_EQ(afip.autorizados().size(), 1u);
}

TEST_P(Recuperacion, UnNumeroQueArcaNoTieneNoSeGuarda) {
  producto("ALF", "Alfajor", 10, 100);
  // The request is lost before ARCA sees it: the number was never used.
  afip.cortar("FECAESolicitar");
  auto r = vender(canasta());
  ASSERT_EQ(r.estado, 502) << r.cuerpo;
  EXPECT_EQ(r.json()["detail"]["titulo"], "ARCA no autorizó la factura");
  EXPECT_EQ(contar("SELECT COUNT(*) FROM ventas"), 0);
  // The next sale takes that number; the old intent is then settled as not authorised.
  ASSERT_EQ(vender(canasta()).estado, 200);
  ASSERT_EQ(vender(canasta()).estado, 200);
  EXPECT_EQ(contar("SELECT COUNT(*) FROM ventas"), 2);
  EXPECT_EQ(contar("SELECT COUNT(*) FROM intenciones WHERE estado = 'pendiente'"), 0);
  EXPECT_EQ(contar("SELECT COUNT(*) FROM intenciones WHERE estado = 'rechazada'"), 1);
}
