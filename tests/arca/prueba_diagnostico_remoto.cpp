// The check with ARCA ("/api/configuracion/verificar") against the AfipSDK stand-in: what is
// asked in each environment, the skipped steps, points of sale and the registry.
#include "prueba_diagnostico_comun.h"

#include <regex>

using namespace tarvana;
using namespace tarvana::pruebas;

namespace {

std::string resumen(const Json& paso) {
  return paso["estado"].get<std::string>() + " | " + paso["detalle"].get<std::string>();
}

}  // namespace

// In testing mode the check reaches ARCA only through FECompUltimoAutorizado; the point-of-sale
// list and the registry are answered locally, and the counts at the end prove it.
TEST_F(Diagnostico, EnPruebasNoPreguntaPadronNiPuntosDeVenta) {
  instalar_bueno();
  guardar(completa());
  afip.fijar_ultimo(1, 11, 41);
  afip.fijar_puntos_de_venta(Json::array());  // would answer 602 if asked
  afip.olvidar_recibidos();

  auto r = http().post("/api/configuracion/verificar");
  ASSERT_EQ(r.estado, 200) << r.cuerpo;
  auto d = r.json();
  EXPECT_EQ(d["remoto"], true);
  EXPECT_EQ(d["produccion"], false);
  EXPECT_EQ(d["conectable"], true);
  EXPECT_EQ(d["configurado"], true);
  EXPECT_EQ(d["listo_para_facturar"], true);
  // regex_match must cover the whole string, so verificado has to be exactly YYYY-MM-DDTHH:MM:SS,
  // with no fraction of a second and no zone suffix.
  EXPECT_TRUE(std::regex_match(d["verificado"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")))
      << d["verificado"];
  std::vector<std::string> ids;
  for (auto& p : d["pasos"]) ids.push_back(p["id"]);
  // The six steps always come in this order, local ones first and then the three remote ones.
  EXPECT_EQ(ids, (std::vector<std::string>{"servicio", "certificado", "comercio", "facturacion", "punto_de_venta", "padron"}));
  EXPECT_EQ(resumen(paso(d, "facturacion")), "ok | ARCA responde. Último comprobante del punto de venta 1: N° 41.");
  EXPECT_EQ(resumen(paso(d, "punto_de_venta")),
            "ok | Punto de venta 1 (en pruebas ARCA no publica la lista de puntos de venta).");
  // In testing the registry step is only an aviso, not an error, which is why listo_para_facturar
  // above can still be true.
  EXPECT_EQ(resumen(paso(d, "padron")), std::string("aviso | ") + diagnostico::MENSAJE_PADRON_EN_PRUEBAS);
  EXPECT_EQ(paso(d, "padron")["titulo"], "Búsqueda de clientes en ARCA");
  EXPECT_EQ(afip.cantidad("FECompUltimoAutorizado"), 1);
  EXPECT_EQ(afip.cantidad("FEParamGetPtosVenta"), 0);
  EXPECT_EQ(afip.cantidad("getPersona_v2"), 0);
  EXPECT_EQ(afip.cantidad("getPersona"), 0);
  // Each token request in testing mode names wsfe as its service, so no registry scope is
  // requested.
  for (auto& rec : afip.recibidos())
    if (rec.tipo == "auth") {
      EXPECT_EQ(rec.cuerpo["wsid"], "wsfe");
    }
}

// When the invoicing probe fails, the two remote steps that depend on it are not run and are
// reported as omitted with the same reason.
TEST_F(Diagnostico, FallaLaPruebaDeFacturacionYElRestoQuedaOmitido) {
  instalar_bueno();
  auto config = completa();
  config["punto_de_venta_homologacion"] = 3;
  guardar(config);
  // ARCA's own error text, with code 501, must appear inside the detail of the step, together with
  // a fixed suggested action.
  afip.error_arca("FECompUltimoAutorizado", 501, "Error interno de aplicación");
  auto d = http().post("/api/configuracion/verificar").json();
  EXPECT_EQ(d["remoto"], true);
  EXPECT_EQ(d["configurado"], true);
  EXPECT_EQ(d["listo_para_facturar"], false);
  auto f = paso(d, "facturacion");
  EXPECT_EQ(f["estado"], "error");
  EXPECT_TRUE(f["detalle"].get<std::string>().find("Error interno de aplicación") != std::string::npos) << f;
  EXPECT_EQ(f["accion"], "Revisá la conexión con ARCA y el punto de venta.");
  // Both dependent steps share this exact text; if the failure reason changes, both expectations
  // change together.
  const std::string omitido = "omitido | No se pudo comprobar: falla la prueba de facturación con ARCA.";
  EXPECT_EQ(resumen(paso(d, "punto_de_venta")), omitido);
  EXPECT_EQ(resumen(paso(d, "padron")), omitido);

  // A network failure is a step too, translated; the service answers normally.
  afip.cortar("FECompUltimoAutorizado");
  // Cutting the connection must not turn into an HTTP error from the route: it still answers 200,
  // and the failure shows up as the facturacion step in error.
  auto r = http().post("/api/configuracion/verificar");
  ASSERT_EQ(r.estado, 200);
  EXPECT_EQ(paso(r.json(), "facturacion")["estado"], "error");
}

TEST_F(Diagnostico, SinBaseParaArcaNoPreguntaNada) {
  // Invoice data missing does not stop the connection; the remote steps wait for the button.
  instalar_bueno();
  auto config = completa();
  // An empty ingresos_brutos makes the business data incomplete (configurado false), while the
  // installed certificate keeps conectable true.
  config["ingresos_brutos"] = "";
  guardar(config);
  // Reading the configuration embeds the local diagnosis without contacting ARCA, so the remote
  // steps are left waiting for the verification button.
  auto d = http().get("/api/configuracion").json()["diagnostico"];
  EXPECT_EQ(d["conectable"], true);
  EXPECT_EQ(d["configurado"], false);
  for (const char* id : {"facturacion", "punto_de_venta", "padron"})
    EXPECT_EQ(resumen(paso(d, id)), "omitido | Se comprueba con «Verificar con ARCA».") << id;

  // Asked with ARCA: it works, but the missing data keep it from being ready.
  afip.olvidar_recibidos();
  // The explicit check runs the remote steps even with incomplete data: facturacion comes back ok,
  // but readiness stays false because configurado is false.
  d = http().post("/api/configuracion/verificar").json();
  EXPECT_EQ(d["remoto"], true);
  EXPECT_EQ(paso(d, "facturacion")["estado"], "ok");
  EXPECT_EQ(d["listo_para_facturar"], false);

  // No certificate: nothing is sent to ARCA.
  quitar_certificados();
  // completa() restores ingresos_brutos, so the only missing piece from here on is the
  // certificate.
  guardar(completa());
  afip.olvidar_recibidos();
  d = http().post("/api/configuracion/verificar").json();
  EXPECT_EQ(d["remoto"], false);
  EXPECT_EQ(d["conectable"], false);
  EXPECT_EQ(d["listo_para_facturar"], false);
  for (const char* id : {"facturacion", "punto_de_venta", "padron"})
    EXPECT_EQ(resumen(paso(d, id)), "omitido | No se puede comprobar hasta resolver los pasos de arriba.") << id;
  // With no argument, cantidad counts every request of any kind, so not even a token request was
  // sent.
  EXPECT_EQ(afip.cantidad(), 0);
}

// In production the point-of-sale list is asked for, and the configured point of sale 4 must be
// enabled in it.
TEST_F(Diagnostico, PuntosDeVentaEnProduccion) {
  instalar_bueno(true);
  auto config = completa(true);
  config["punto_de_venta"] = 4;
  guardar(config);
  afip.fijar_ultimo(4, 11, 7);
  struct Caso {
    Json puntos;
    std::string esperado;
  };
  // Second case: 7 is blocked ("S"), 4 has a withdrawal date, 12 comes as text and 2 has neither
  // field; the enabled list reads 2, 12 in ascending order. Third case: a lowercase "n" and an
  // empty FchBaja still count as enabled.
  std::vector<Caso> casos{
      {Json::array(), "pendiente | El comercio no tiene ningún punto de venta para web services en ARCA."},
      {Json::array({{{"Nro", 7}, {"EmisionTipo", "CAE"}, {"Bloqueado", "S"}, {"FchBaja", "NULL"}},
                    {{"Nro", "12"}, {"EmisionTipo", "CAE"}, {"Bloqueado", "N"}, {"FchBaja", "NULL"}},
                    {{"Nro", 4}, {"EmisionTipo", "CAE"}, {"Bloqueado", "N"}, {"FchBaja", "20240101"}},
                    {{"Nro", 2}, {"EmisionTipo", "CAE"}}}),
       "error | El punto de venta 4 no existe o no está habilitado para web services. Los habilitados son: 2, 12."},
      {Json::array({{{"Nro", 4}, {"EmisionTipo", "CAE"}, {"Bloqueado", "n"}, {"FchBaja", ""}}}),
       "ok | Punto de venta 4 habilitado."},
  };
  for (auto& c : casos) {
    SCOPED_TRACE(c.puntos.dump());
    afip.fijar_puntos_de_venta(c.puntos);
    auto d = http().post("/api/configuracion/verificar").json();
    EXPECT_EQ(d["produccion"], true);
    EXPECT_EQ(paso(d, "facturacion")["estado"], "ok") << paso(d, "facturacion");
    EXPECT_EQ(resumen(paso(d, "punto_de_venta")), c.esperado);
    // rfind with position 0 is a prefix test, so readiness holds only when the step starts with
    // "ok"; "pendiente" blocks it just as "error" does.
    EXPECT_EQ(d["listo_para_facturar"], c.esperado.rfind("ok", 0) == 0);
  }
  // An ARCA error on the list call makes the point-of-sale step an error rather than omitting it.
  afip.error_arca("FEParamGetPtosVenta", 500, "Error interno de aplicación");
  auto d = http().post("/api/configuracion/verificar").json();
  EXPECT_EQ(paso(d, "punto_de_venta")["estado"], "error");
}

// Whatever the registry answers, readiness stays true: the registry only affects this one step,
// with an ok, aviso or error state.
TEST_F(Diagnostico, ElPadronNuncaImpideFacturar) {
  instalar_bueno(true);
  guardar(completa(true));
  afip.fijar_puntos_de_venta(Json::array({{{"Nro", 1}, {"EmisionTipo", "CAE"}, {"Bloqueado", "N"}, {"FchBaja", "NULL"}}}));
  const Json domicilio{{"direccion", "San Martín 123"}, {"localidad", "Rosario"}, {"descripcionProvincia", "Santa Fe"}};
  // Tax code 20 in the monotributo block marks a monotributista, matching the issuer assumed by
  // the configuration.
  const Json monotributo{{"datosGenerales", {{"razonSocial", "ALMACEN NANDU SRL"}, {"domicilioFiscal", domicilio}}},
                         {"datosMonotributo",
                          {{"impuesto", {{{"idImpuesto", 20}, {"periodo", 202103}}}},
                           {"categoriaMonotributo", {{"descripcionCategoria", "A VENTAS"}}}}}};
  // Tax code 30 active in the general regime makes ARCA see the business as IVA Responsable
  // Inscripto, which the case below reports as a mismatch.
  const Json inscripto{{"datosGenerales", {{"razonSocial", "ALMACEN NANDU SRL"}, {"domicilioFiscal", domicilio}}},
                       {"datosRegimenGeneral", {{"impuesto", {{{"idImpuesto", 30}, {"estadoImpuesto", "AC"}}}}}}};
  const char* constancia = "ws_sr_constancia_inscripcion";
  struct Caso {
    std::string nombre;
    std::function<void()> preparar;
    std::string esperado;
  };
  std::vector<Caso> casos{
      {"monotributista", [&] { afip.fijar_persona(constancia, CUIT_COMERCIO, monotributo); },
       "ok | Autorizada. ARCA identifica al comercio como ALMACEN NANDU SRL."},
      {"responsable inscripto", [&] { afip.fijar_persona(constancia, CUIT_COMERCIO, inscripto); },
       "error | Para ARCA, el comercio es «IVA Responsable Inscripto», no monotributista."},
      {"sin autorización",
       [&] {
         afip.no_autorizar(constancia);
         arca::olvidar_autorizaciones();
       },
       "aviso | No está autorizada: se puede facturar igual, pero los datos de los clientes se cargan a mano."},
      {"otra falla",
       [&] {
         // Passing false authorises the scope again; the 504 on getPersona_v2 then comes out as a
         // time-out warning.
         afip.no_autorizar(constancia, false);
         afip.responder("getPersona_v2", 504, "upstream timed out");
       },
       "aviso | ARCA tardó demasiado en responder. Probá de nuevo en unos minutos."},
  };
  for (auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    c.preparar();
    auto d = http().post("/api/configuracion/verificar").json();
    EXPECT_EQ(resumen(paso(d, "punto_de_venta")), "ok | Punto de venta 1 habilitado.");
    EXPECT_EQ(resumen(paso(d, "padron")), c.esperado);
    EXPECT_EQ(d["listo_para_facturar"], true);
  }
}

// The frame's guards answer from the readiness check before anything reaches ARCA.
TEST_F(Diagnostico, GuardiasDeLasRutasDelPadron) {
  // SetUp installs no certificate, so the registry route stops at the certificado step with a
  // structured 409 and asks nothing.
  guardar(completa(true));
  afip.olvidar_recibidos();
  auto r = http().get("/api/padron/20123456786");
  EXPECT_EQ(r.estado, 409);
  EXPECT_EQ(r.json()["detail"], (Json{{"titulo", "No se puede buscar en ARCA"},
                                      {"motivo", "Todavía no se conectó el comercio con ARCA."},
                                      {"accion", "Conectalo en Configuración → paso 1: Conexión con ARCA."},
                                      {"paso", "certificado"}}));
  auto config = completa(true);
  // A Responsable Inscripto issuer makes comercio the blocking step for datos-arca.
  config["condicion_iva_emisor"] = "Responsable Inscripto";
  guardar(config);
  r = http().get("/api/configuracion/datos-arca");
  EXPECT_EQ(r.estado, 409);
  EXPECT_EQ(r.json()["detail"]["titulo"], "No se puede traer los datos de ARCA");
  EXPECT_EQ(r.json()["detail"]["paso"], "comercio");

  // Ready in testing mode: the registry guard still refuses.
  instalar_bueno();
  guardar(completa());
  r = http().get("/api/padron/20123456786");
  EXPECT_EQ(r.estado, 409);
  EXPECT_EQ(r.json()["detail"]["paso"], "padron");
  EXPECT_EQ(r.json()["detail"]["motivo"], diagnostico::MENSAJE_PADRON_EN_PRUEBAS);
  EXPECT_EQ(afip.cantidad(), 0);
}
