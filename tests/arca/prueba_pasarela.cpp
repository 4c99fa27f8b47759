// The gateway's send step: classification, metering, the automation ban and the relay.
#include <gtest/gtest.h>

#include "arca/servicio.h"
#include "entorno_pasarela.h"
#include "peers/relevo_par.h"

using namespace tarvana;
using namespace tarvana::pruebas;
using Tipos = std::tuple<std::string, std::string, std::string>;

namespace {

// Builds the AfipSDK peer's base URL from its port alone, with no path, and passes it to
// RelevoPar. In the relay tests, requests the relay accepts then reach this peer.
std::string afip_sin_ruta(const pares::AfipSdkPar& afip) { return "http://127.0.0.1:" + std::to_string(afip.puerto()); }

}  // namespace

TEST(Clasificar, TiposDetallesYEntornosPorRutaYCuerpo) {
  Variable base("APP_URL_AFIPSDK", "http://127.0.0.1:9/api");
  struct Caso {
    std::string host, ruta;
    std::optional<std::string> cuerpo;
    std::optional<Tipos> esperado;
  };
  // Detail and environment are read from the body's wsid or method field and its environment
  // field. A non-JSON body, an absent body, a JSON array or a null field leaves them empty, while
  // a numeric wsid becomes "12". An unrecognised path under the API keeps the path itself as the
  // detail. The two automation paths yield tipo "automatizacion" with no detail.
  std::vector<Caso> casos{
      {"127.0.0.1", "/api/v1/afip/auth", R"({"wsid":"wsfe","environment":"prod"})", Tipos{"autorizacion", "wsfe", "prod"}},
      {"127.0.0.1", "/api/v1/afip/requests", R"({"method":"FECAESolicitar","environment":"dev"})",
       Tipos{"operacion", "FECAESolicitar", "dev"}},
      {"127.0.0.1", "/api/v1/afip/auth", "esto no es JSON", Tipos{"autorizacion", "", ""}},
      {"127.0.0.1", "/api/v1/afip/requests", std::nullopt, Tipos{"operacion", "", ""}},
      {"127.0.0.1", "/api/v1/afip/auth", "[1, 2]", Tipos{"autorizacion", "", ""}},
      {"127.0.0.1", "/api/v1/afip/auth", R"({"wsid":12,"environment":null})", Tipos{"autorizacion", "12", ""}},
      {"127.0.0.1", "/api/v1/automations", R"({"automation":"create-cert-prod"})", Tipos{"automatizacion", "", ""}},
      {"127.0.0.1", "/api/v1/automations/abc", std::nullopt, Tipos{"automatizacion", "", ""}},
      // The endings are tested before the automation path.
      {"127.0.0.1", "/api/v1/automations/x/afip/auth", R"({"wsid":"wsfe"})", Tipos{"autorizacion", "wsfe", ""}},
      {"127.0.0.1", "/api/v1/afip/requests/last-xml", R"({"environment":"dev"})",
       Tipos{"otro", "/api/v1/afip/requests/last-xml", "dev"}},
      {"localhost", "/api/v1/afip/auth", R"({"wsid":"wsfe","environment":"prod"})", std::nullopt},
      {"app.example.com", "/api/v1/automations", std::nullopt, std::nullopt},
  };
  for (auto& c : casos) {
    // The method is always POST here, so only the host, path and body vary between cases.
    auto r = arca::clasificar(c.host, "POST", c.ruta, c.cuerpo);
    SCOPED_TRACE(c.host + c.ruta);
    // Asserting presence first stops the test before *c.esperado could be dereferenced on an empty
    // optional.
    ASSERT_EQ(r.has_value(), c.esperado.has_value());
    if (r) {
      EXPECT_EQ(Tipos(r->tipo, r->detalle, r->entorno), *c.esperado);
    }
  }
}

TEST_F(Pasarela, CadaPedidoQueSaleQuedaMedidoConSuTipo) {
  // Traced sequence: the first ultimo_autorizado sends a wsfe auth and then the operation.
  // constancia sends its own ws_sr_constancia_inscripcion auth and then getPersona_v2. The cut
  // call reuses the stored wsfe ticket, so it adds only one operation row.
  auto g = crear(config());
  afip.fijar_ultimo(1, 11, 41);
  EXPECT_EQ(g->ultimo_autorizado(1, 11), 41);
  afip.fijar_persona("ws_sr_constancia_inscripcion", CUIT_COMERCIO, Json{{"datosGenerales", {{"razonSocial", "X"}}}});
  EXPECT_TRUE(g->constancia(CUIT_COMERCIO).contains("datosGenerales"));
  // A failed request counts too: it reached AfipSDK.
  afip.cortar("FECompUltimoAutorizado");
  EXPECT_THROW(g->ultimo_autorizado(1, 11), SinConexion);
  // Any other path: the path itself, cut to 120 characters.
  std::string largo = "v1/" + std::string(150, 'x');
  // The request path is "/api/" plus "v1/" plus 150 x's, 158 characters in all, and the expected
  // detail keeps the first 120. With no body, the environment is empty.
  EXPECT_THROW(g->llamar("GET", largo, nullptr), afipsdk::ErrorAfip);

  std::vector<Tipos> esperado{{"autorizacion", "wsfe", "dev"},
                              {"operacion", "FECompUltimoAutorizado", "dev"},
                              {"autorizacion", "ws_sr_constancia_inscripcion", "dev"},
                              {"operacion", "getPersona_v2", "dev"},
                              {"operacion", "FECompUltimoAutorizado", "dev"},
                              {"otro", ("/api/" + largo).substr(0, 120), ""}};
  EXPECT_EQ(consumo(), esperado);
  // Row count equals the peer's count, so each request that reached AfipSDK is metered exactly
  // once.
  EXPECT_EQ(filas(), afip.cantidad());
  // With its own token every request carries it straight to AfipSDK.
  for (auto& r : afip.recibidos()) EXPECT_EQ(r.cabecera("Authorization"), std::string("Bearer ") + TOKEN_PROPIO);
}

// Both automation shapes are refused: a POST whose body carries credentials, and a bodiless GET on
// an item. Zero rows and zero requests afterwards show that the ban runs before metering and
// before sending.
TEST_F(Pasarela, AutomatizacionSeRechazaAntesDeMedirOEnviar) {
  auto g = crear(config());
  Json pedido{{"automation", "create-cert-prod"}, {"params", {{"cuit", "20123456786"}, {"password", "x"}}}};
  for (std::string ruta : {"v1/automations", "v1/automations/123"}) {
    try {
      // The collection path is sent as POST with the body; the item path is sent as GET with a
      // null body.
      g->llamar(ruta == "v1/automations" ? "POST" : "GET", ruta, ruta == "v1/automations" ? &pedido : nullptr);
      ADD_FAILURE() << "se envió " << ruta;
    } catch (const ErrorDePermiso& e) {
      // The catch is written for the base ErrorDePermiso, so this cast pins the concrete subtype.
      EXPECT_NE(dynamic_cast<const AutomatizacionProhibida*>(&e), nullptr);
      EXPECT_STREQ(e.what(),
                   "La app no usa automatizaciones de AfipSDK: nunca opera con la clave fiscal del comercio.");
    }
  }
  EXPECT_EQ(filas(), 0);
  EXPECT_EQ(afip.cantidad(), 0);
}

TEST_F(Pasarela, UnaFallaDeMedicionNoFrenaElPedido) {
  {
    auto s = db::sesion();
    s->escribir();
    // Dropping the metering table makes each metering write fail, while the gateway and the peer
    // stay intact.
    s->ejecutar("DROP TABLE consumo_arca");
    s->confirmar();
  }
  auto g = crear(config());
  afip.fijar_ultimo(1, 11, 7);
  // Capture has to start before the call so that the warning printed during it is collected.
  testing::internal::CaptureStdout();
  long long n = g->ultimo_autorizado(1, 11);
  std::string salida = testing::internal::GetCapturedStdout();
  EXPECT_EQ(n, 7);
  EXPECT_NE(salida.find("[aviso] no se pudo registrar el consumo: "), std::string::npos) << salida;
  // Two requests are expected, the wsfe auth and the operation, so a metering failure neither
  // aborts nor repeats a send.
  EXPECT_EQ(afip.cantidad(), 2);
}

TEST_F(Pasarela, LoMedidoQuedaAunqueElPedidoDelLlamadorSeDeshaga) {
  REQUIERE_POSTGRES();
  EsquemaDePrueba esquema;
  db::preparar_base();
  auto g = crear(config());
  {
    auto s = db::sesion();
    s->escribir();
    // This row is written inside the caller's open transaction, which is rolled back below.
    s->insertar("consumo_arca", {{"fecha", db::v("2025-01-01 00:00:00")}, {"tipo", db::v("otro")}});
    g->ultimo_autorizado(1, 11);
    s->deshacer();
  }
  // Only the gateway's own two rows survive and the inserted "otro" row is gone. Metering
  // therefore commits independently of the caller's session.
  EXPECT_EQ(consumo(), (std::vector<Tipos>{{"autorizacion", "wsfe", "dev"}, {"operacion", "FECompUltimoAutorizado", "dev"}}));
}

TEST_F(Pasarela, OtroHostNiSeMideNiSeDesviaNiSeTocanSusCabeceras) {
  pares::RelevoPar relevo(afip_sin_ruta(afip));
  url_servicio.fijar(relevo.url());
  // config(false) has no own token, which would normally divert through the relay. The hand-built
  // request below still bypasses it because its host is localhost.
  crear(config(false));
  afipsdk::Solicitud s;
  s.conexion = {"http", "localhost", afip.puerto(), ""};
  s.ruta = "/api/v1/afip/auth";
  s.cabeceras = {{"Authorization", "Bearer ajeno"}, {"X-Algo", "1"}};
  s.cuerpo = R"({"wsid":"wsfe","environment":"dev"})";
  auto r = arca::request_medido(s);
  EXPECT_EQ(r.estado, 400);  // the stand-in wants tax_id: it did answer
  EXPECT_EQ(filas(), 0);
  EXPECT_EQ(relevo.cantidad(), 0);
  // Asserted so that indexing element 0 below is valid.
  ASSERT_EQ(afip.cantidad(), 1);
  auto llegado = afip.recibidos()[0];
  EXPECT_EQ(llegado.ruta, "/api/v1/afip/auth");
  EXPECT_EQ(llegado.cabecera("Authorization"), "Bearer ajeno");
  EXPECT_EQ(llegado.cabecera("X-Algo"), "1");
  // No X-Cuit arriving shows that desviar's identity headers were never applied.
  EXPECT_FALSE(llegado.tiene_cabecera("X-Cuit"));
}

TEST_F(Pasarela, SinTokenPropioTodoPasaPorElRelevoConSusCabeceras) {
  pares::RelevoPar relevo(afip_sin_ruta(afip), "token-del-proveedor");
  // The peer now demands the relay's token, so any request reaching it directly with another token
  // would fail.
  afip.exigir_token("token-del-proveedor");
  url_servicio.fijar(relevo.url());
  auto g = crear(config(false));
  afip.fijar_ultimo(2, 11, 9);
  EXPECT_EQ(g->ultimo_autorizado(2, 11), 9);
  // A client made before the token was removed still carries it; the relay must never see it.
  auto con_token = configuracion::opciones_afip(config(true));
  // The client from a token-bearing config shares the ticket cache, so it sends only one
  // operation. That makes three relay requests in all.
  arca::AfipMedido viejo(con_token);
  EXPECT_EQ(viejo.ultimo_autorizado(2, 11), 9);

  auto llegados = relevo.recibidos();
  ASSERT_EQ(llegados.size(), 3u);  // one ticket (shared cache), two operations
  EXPECT_EQ(llegados[0].ruta, "/v1/afipsdk/api/v1/afip/auth");
  EXPECT_EQ(llegados[1].ruta, "/v1/afipsdk/api/v1/afip/requests");
  for (auto& r : llegados) {
    EXPECT_TRUE(r.aceptado) << r.motivo;
    // Zero Authorization headers of any count: the old client's token is stripped before the
    // relay.
    EXPECT_EQ(r.cuantas("Authorization"), 0);
    EXPECT_EQ(r.cabecera("X-Cuit"), "20123456786");
    EXPECT_EQ(r.cabecera("X-Instalacion"), "inst-1");
    EXPECT_EQ(r.cabecera("X-Clave"), "secreto-1");
  }
  // Relayed requests are metered too, one row each.
  EXPECT_EQ(filas(), 3);
  for (auto& r : afip.recibidos()) EXPECT_EQ(r.cabecera("Authorization"), "Bearer token-del-proveedor");
}

TEST_F(Pasarela, DesviarQuitaAuthorizationEnCualquierCaja) {
  Variable defecto("APP_URL_SERVICIO", std::nullopt);  // the brand's relay address
  afipsdk::Conexion c{"https", "app.afipsdk.com", 443, ""};
  afipsdk::Cabeceras h{{"Authorization", "Bearer a"},
                       {"authorization", "Bearer b"},
                       {"AUTHORIZATION", "Bearer c"},
                       {"Content-Type", "application/json"}};
  // desviar mutates the Conexion in place and returns the new path and headers.
  auto [ruta, nuevas] = arca::desviar(c, "/api/v1/afip/requests", h, config(false));
  EXPECT_EQ(ruta, "/v1/afipsdk/api/v1/afip/requests");
  EXPECT_EQ(c.host_original, "app.afipsdk.com");
  EXPECT_EQ(c.host_del_cliente(), "app.afipsdk.com");
  EXPECT_EQ(c.esquema, "https");
  EXPECT_EQ(c.puerto, 443);
  // The host becomes the default relay address, whose exact value is not pinned here.
  EXPECT_NE(c.host, "app.afipsdk.com");
  afipsdk::Cabeceras esperadas{{"Content-Type", "application/json"},
                               {"X-Cuit", "20123456786"},
                               {"X-Instalacion", "inst-1"},
                               {"X-Clave", "secreto-1"}};
  // All three spellings of Authorization are removed regardless of case. Content-Type is kept and
  // the three identity headers are added.
  EXPECT_EQ(nuevas, esperadas);
}

TEST_F(Pasarela, ElMensajePropioDelRelevoSeRecupera) {
  pares::RelevoPar relevo(afip_sin_ruta(afip));
  url_servicio.fijar(relevo.url());
  auto g = crear(config(false));
  struct Caso {
    std::function<void()> preparar;
    std::string mensaje;
  };
  std::vector<Caso> casos{
      {[&] { relevo.rechazar(402, "Tu abono del servicio de facturación venció. Escribinos para renovarlo."); },
       "Tu abono del servicio de facturación venció. Escribinos para renovarlo."},
      // Without an installation identity the headers go empty and the relay says why.
      {[&] { resguardo->identidad = [] { return std::pair<std::string, std::string>{}; }; },
       "Esta instalación no está identificada."},
  };
  for (auto& c : casos) {
    c.preparar();
    try {
      g->ultimo_autorizado(1, 11);
      ADD_FAILURE() << "el relevo no rechazó";
    } catch (const afipsdk::ErrorAfip& e) {
      // The relay's JSON error is embedded in ErrorAfip's text, and mensaje_del_servidor pulls it
      // back out.
      EXPECT_EQ(arca::servicio_de_facturacion::mensaje_del_servidor(e.what()), c.mensaje) << e.what();
    }
  }
}

TEST_F(Pasarela, ConTokenPropioOEnLaNubeNadaSeDesvia) {
  pares::RelevoPar relevo(afip_sin_ruta(afip));
  url_servicio.fijar(relevo.url());
  struct Caso {
    std::optional<std::string> modo;
    bool con_token;
  };
  // These cases cover default mode with a token, and cloud mode with and without a token. The
  // relay must receive nothing in every case.
  for (auto c : {Caso{std::nullopt, true}, Caso{"nube", true}, Caso{"nube", false}}) {
    modo.fijar(c.modo);
    afip.olvidar_recibidos();
    // Clearing both the peer log and the ticket cache makes each case produce exactly one auth
    // plus one operation.
    arca::olvidar_autorizaciones();
    auto g = crear(config(c.con_token));
    g->ultimo_autorizado(1, 11);
    EXPECT_EQ(relevo.cantidad(), 0);
    auto llegados = afip.recibidos();
    ASSERT_EQ(llegados.size(), 2u);
    for (auto& r : llegados) {
      // Authorization is present only when the config carries a token, and X-Clave is never added.
      EXPECT_EQ(r.tiene_cabecera("Authorization"), c.con_token);
      EXPECT_FALSE(r.tiene_cabecera("X-Clave"));
    }
  }
}

TEST(ServicioDeFacturacion, ModoSegunNubeTokenYDireccion) {
  struct Caso {
    std::optional<std::string> modo, url;
    std::string token, esperado;
  };
  // Cloud mode yields "nube" whatever the token. Otherwise a token yields "propio" even with a
  // relay URL set. With no token, an unset APP_URL_SERVICIO falls back to the default address and
  // gives "nube", while an empty one gives "".
  std::vector<Caso> casos{
      {std::nullopt, std::nullopt, "", "nube"},  // the brand's relay address
      {std::nullopt, "", "", ""},
      {std::nullopt, "", "tok", "propio"},
      {std::nullopt, "https://relevo.example/v1/afipsdk", "tok", "propio"},
      {"nube", "", "", "nube"},
      {"nube", "", "tok", "nube"},
      {"escritorio", "", "", ""},
  };
  for (auto& c : casos) {
    Variable m("APP_MODO", c.modo);
    Variable u("APP_URL_SERVICIO", c.url);
    // Fresh defaults each case, so access_token is the only config field that varies.
    auto config = configuracion::VALORES_POR_DEFECTO();
    config["access_token"] = c.token;
    EXPECT_EQ(arca::servicio_de_facturacion::modo(config), c.esperado)
        << c.modo.value_or("-") << " " << c.url.value_or("-") << " " << c.token;
  }
}

TEST(ServicioDeFacturacion, MensajeDelServidor) {
  // Extraction works only when the first JSON object begins with origen "servicio" followed by
  // error. Spaces after colons are accepted but not after the opening brace. Escapes and braces
  // inside the string are returned as written. A missing error, an unterminated string, or a
  // different first origin gives "".
  std::vector<std::pair<std::string, std::string>> casos{
      {R"(fallo: {"origen":"servicio","error":"Sin abono"} y más)", "Sin abono"},
      {R"(HTTP 402 {"origen": "servicio", "error": "Sin abono"})", "Sin abono"},
      {R"(x {"origen":"servicio","error":"dice \"hola\" {y} más"} {"otro":1})", "dice \"hola\" {y} más"},
      {R"({"origen":"afipsdk","error":"otro"})", ""},
      {R"({ "origen":"servicio","error":"con espacio"})", ""},
      {R"({"origen":"servicio"})", ""},
      {R"({"origen":"servicio","error":"cortado")", ""},
      {R"({"origen":"otro"} {"origen":"servicio","error":"segundo"})", ""},
      {"sin JSON alguno", ""},
      {"", ""},
  };
  for (auto& [texto, esperado] : casos)
    EXPECT_EQ(arca::servicio_de_facturacion::mensaje_del_servidor(texto), esperado) << texto;
}
