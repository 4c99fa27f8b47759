// The HTTP frame through real HTTP: refusals, unexpected failures, front-end files, the change
// notice and the configuration reload.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "common/errores.h"
#include "shell/estado.h"
#include "shell/servicio.h"
#include "soporte/soporte.h"

using namespace tarvana;
using namespace tarvana::pruebas;
using servicio::Campo;
using servicio::Respuesta;
using servicio::Ruta;
using servicio::TipoCampo;

namespace {

// Atomic, as the hooks bump them from inside the service while the test body reads them; Frame
// resets them for each test.
std::atomic<int> avisos{0};
std::atomic<int> reportes{0};
std::atomic<int> pasarelas{0};

// Registers four routes for the frame's cases: an unexpected exception, a validated body with a
// path parameter, a successful POST that must not count as a change, and a structured 409.
void rutas_de_prueba() {
  servicio::registrar(Ruta{"GET", "/api/prueba/falla", "falla", [](servicio::Pedido&) -> Respuesta {
                             // The "1234" lets the test prove the message reaches the log but
                             // never the response.
                             throw std::runtime_error("secreto interno 1234");
                           }});
  Ruta alta{"POST", "/api/prueba/clientes/{cliente_id}", "alta", [](servicio::Pedido& p) {
              // ErrorDeValor becomes a 400 with its message as the detail.
              if (p.cuerpo.value("nombre", "") == "mal") throw ErrorDeValor("Nombre inválido.");
              return Respuesta::json({{"id", p.parametro_entero("cliente_id")}, {"nombre", p.cuerpo["nombre"]}});
            }};
  alta.cuerpo_json = true;
  // These declarations drive the 422 before the handler runs: posting only edad "diez" to
  // clientes/abc fails on cliente_id, on the missing nombre and on edad.
  alta.cuerpo = {Campo{"nombre", TipoCampo::texto, true}, Campo{"edad", TipoCampo::entero}};
  servicio::registrar(alta);
  servicio::registrar(Ruta{"POST", "/api/prueba/recibos/simular", "simular",
                           [](servicio::Pedido&) { return Respuesta::json({{"ok", true}}); }});
  servicio::registrar(Ruta{"GET", "/api/prueba/estado", "estado", [](servicio::Pedido&) -> Respuesta {
                             // The first argument comes back as detail.titulo and the last as
                             // detail.paso, as RefusalsAndValidation checks.
                             throw ErrorHttp(409, detalle_estructurado("No se puede facturar", "m", "a", "certificado"));
                           }});
}

// After the service started: wraps what the subsystems installed, to count the calls.
struct PasarelasContadas : ganchos::Pasarelas {
  // Taken when this object is built, which ServicioContado does after the service started, so it
  // wraps what the subsystems installed.
  std::shared_ptr<ganchos::Pasarelas> antes = ganchos::pasarelas();
  void olvidar() override { antes->olvidar(); }
  std::shared_ptr<ganchos::Pasarela> crear(const ganchos::Config& c) override {
    ++pasarelas;
    auto p = antes->crear(c);
    // When the wrapped factory gives null, an empty Pasarela is returned, so callers always get an
    // object.
    return p ? p : std::make_shared<ganchos::Pasarela>();
  }
};

struct AvisosContados : ganchos::Avisos {
  // Counts each report without sending anything.
  void anotar_error(const std::string&, const std::string&, std::exception_ptr, const ganchos::Config&) override {
    ++reportes;
  }
};

std::shared_ptr<ganchos::Resguardo> resguardo_contado() {
  auto r = std::make_shared<ResguardoDePrueba>();
  // Each change notice from the safeguard hook adds one to avisos.
  r->cambio = [] { ++avisos; };
  return r;
}

struct Frame : ::testing::Test {
  Frame() {
    rutas_de_prueba();
    // The counters are globals shared by every test in this file, so they start at zero each time.
    avisos = reportes = pasarelas = 0;
  }
};

// The service with the test routes and the counting hooks.
struct ServicioContado : ServicioDePrueba {
  // Members are built after the ServicioDePrueba base and destroyed before it, so the service
  // starts with its own hooks and these replacements are undone before it goes away.
  ganchos::Reemplazo<ganchos::Resguardo> resguardo{resguardo_contado()};
  ganchos::Reemplazo<ganchos::Avisos> avisos_{std::make_shared<AvisosContados>()};
  ganchos::Reemplazo<ganchos::Pasarelas> pasarelas_{std::make_shared<PasarelasContadas>()};
};

}  // namespace

TEST_F(Frame, RefusalsAndValidation) {
  ServicioContado s;
  auto& c = s.cliente();
  // 422 lists the offending fields, before the route runs.
  auto r = c.post("/api/prueba/clientes/abc", {{"edad", "diez"}});
  ASSERT_EQ(r.estado, 422);
  auto detalle = r.json()["detail"];
  ASSERT_TRUE(detalle.is_array());
  std::set<std::string> campos;
  for (auto& d : detalle) campos.insert(d["loc"].back().get<std::string>());
  EXPECT_EQ(campos, (std::set<std::string>{"cliente_id", "nombre", "edad"}));
  // Malformed JSON is also a 422, not a 400 or 500.
  EXPECT_EQ(c.post_crudo("/api/prueba/clientes/1", "{no es json", "application/json").estado, 422);
  // Typed error → 400 with the message as detail.
  r = c.post("/api/prueba/clientes/7", {{"nombre", "mal"}});
  EXPECT_EQ(r.estado, 400);
  EXPECT_EQ(r.json(), Json({{"detail", "Nombre inválido."}}));
  // Structured detail.
  r = c.get("/api/prueba/estado");
  EXPECT_EQ(r.estado, 409);
  EXPECT_EQ(r.json()["detail"]["paso"], "certificado");
  EXPECT_EQ(r.json()["detail"]["titulo"], "No se puede facturar");
  r = c.post("/api/prueba/clientes/7", {{"nombre", "Ana"}});
  EXPECT_EQ(r.estado, 200);
  EXPECT_EQ(r.json()["id"], 7);
}

TEST_F(Frame, UnexpectedFailureIsLoggedOnceReportedAndHidden) {
  ServicioContado s;
  // The query carries clave=supersecreta so the test can check that the logged line keeps only the
  // method and path.
  auto r = s.cliente().get("/api/prueba/falla?clave=supersecreta");
  EXPECT_EQ(r.estado, 500);
  EXPECT_EQ(r.json()["detail"], "Ocurrió un error inesperado. Ya le avisamos a soporte; probá de nuevo.");
  EXPECT_EQ(r.cuerpo.find("1234"), std::string::npos);
  for (auto& [k, v] : r.cabeceras) EXPECT_EQ(v.find("secreto"), std::string::npos) << k;
  // Exactly one report, though the failure also went to the log.
  EXPECT_EQ(reportes.load(), 1);
  auto log = leer_archivo(s.datos() / "Registros" / "app.log");
  EXPECT_NE(log.find("ERROR error inesperado en GET /api/prueba/falla\n"), std::string::npos) << log;
  EXPECT_NE(log.find("secreto interno 1234"), std::string::npos);  // the trace, in the log only
  EXPECT_EQ(log.find("supersecreta"), std::string::npos);         // never the query
}

TEST_F(Frame, ChangeNoticeOnlyForSuccessfulChanges) {
  ServicioContado s;
  auto& c = s.cliente();
  // Only the last call, a successful POST to a normal route, may count: simular, a refused POST
  // and a GET leave avisos at 0.
  c.post("/api/prueba/recibos/simular");
  EXPECT_EQ(avisos.load(), 0);
  c.post("/api/prueba/clientes/1", {{"nombre", "mal"}});
  EXPECT_EQ(avisos.load(), 0);
  c.get("/api/config");
  EXPECT_EQ(avisos.load(), 0);
  c.post("/api/prueba/clientes/1", {{"nombre", "Ana"}});
  EXPECT_EQ(avisos.load(), 1);
}

TEST_F(Frame, FrontEndFilesAndDocumentation) {
  // Without APP_DESARROLLO, /docs and /openapi.json must answer 404.
  unsetenv("APP_DESARROLLO");
  ServicioContado s;
  escribir_archivo(s.datos() / "frontend" / "index.html", "<h1>hola</h1>");
  escribir_archivo(s.datos() / "frontend" / "app.js", "x=1");
  // A file at frontend/api/config would clash with the API route; the check below shows the route
  // wins.
  escribir_archivo(s.datos() / "frontend" / "api" / "config", "sombra");
  auto& c = s.cliente();
  auto r = c.get("/");
  EXPECT_EQ(r.estado, 200);
  EXPECT_EQ(r.cuerpo, "<h1>hola</h1>");
  EXPECT_EQ(r.cabeceras["cache-control"], "no-cache");
  EXPECT_EQ(c.get("/app.js").cabeceras["content-type"].rfind("text/javascript", 0), 0u);
  EXPECT_EQ(c.get("/falta.js").estado, 404);
  // Neither a plain nor a percent-encoded ".." leaves the frontend folder, so configuracion.json
  // in the data folder is never served.
  EXPECT_EQ(c.get("/../configuracion.json").estado, 404);
  EXPECT_EQ(c.get("/%2e%2e/configuracion.json").estado, 404);
  // An API route wins over a file of the same path.
  EXPECT_EQ(c.get("/api/config").json()["producto"], "Tarvana");
  EXPECT_EQ(c.get("/docs").estado, 404);
  EXPECT_EQ(c.get("/openapi.json").estado, 404);
}

TEST_F(Frame, DocumentationOnlyInDevelopment) {
  setenv("APP_DESARROLLO", "1", 1);
  ServicioContado s;
  auto r = s.cliente().get("/openapi.json");
  // Unset before the assertions, so a failed ASSERT does not leave development mode on for later
  // tests; /docs still answers 200 afterwards, so the setting is read when the service starts.
  unsetenv("APP_DESARROLLO");
  ASSERT_EQ(r.estado, 200);
  auto j = r.json();
  EXPECT_EQ(j["info"]["title"], "Tarvana");
  EXPECT_TRUE(j["paths"].contains("/api/configuracion/comercio"));
  EXPECT_EQ(s.cliente().get("/docs").estado, 200);
}

TEST_F(Frame, HandEditedConfigurationReloadsOnceAndSurvivesDamage) {
  ServicioContado s;
  auto& c = s.cliente();
  // Starting the service already built gateways, so counts are taken from this point.
  int inicio = pasarelas.load();
  auto ruta = s.datos() / "configuracion.json";
  auto config = leer_json(ruta);
  config["nombre_fantasia"] = "Almacén Ñandú";
  // A hand edit is picked up by the next request; the three requests after it cause one reload,
  // giving inicio + 1.
  escribir_archivo(ruta, volcar(config, 2));
  EXPECT_EQ(c.get("/api/config").json()["comercio"], "Almacén Ñandú");
  c.get("/api/config");
  c.get("/api/configuracion");
  EXPECT_EQ(pasarelas.load(), inicio + 1);
  // Deleting a certificate of the other environment also changes the signature: one reload.
  escribir_archivo(s.datos() / "certificado_homologacion.crt", "x");
  c.get("/api/config");
  std::filesystem::remove(s.datos() / "certificado_homologacion.crt");
  c.get("/api/config");
  c.get("/api/config");
  EXPECT_EQ(pasarelas.load(), inicio + 3);
  // A damaged file: keep serving with the last good configuration, say it once.
  escribir_archivo(ruta, "{\"cuit\": 20,,,");
  EXPECT_EQ(c.get("/api/config").json()["comercio"], "Almacén Ñandú");
  EXPECT_EQ(c.get("/api/config").estado, 200);
  auto log = leer_archivo(s.datos() / "Registros" / "app.log");
  std::size_t veces = 0;
  for (auto p = log.find("no se pudo recargar"); p != std::string::npos; p = log.find("no se pudo recargar", p + 1))
    ++veces;
  EXPECT_EQ(veces, 1u);
  // Mended: picked up again.
  config["nombre_fantasia"] = "Otra";
  escribir_archivo(ruta, volcar(config, 2));
  EXPECT_EQ(c.get("/api/config").json()["comercio"], "Otra");
}

TEST(Arranque, DamagedConfigurationStopsTheStartNamingTheFile) {
  CarpetaTemporal carpeta;
  // "oops" sits on the third line, so the error must name the file and "línea 3".
  escribir_archivo(carpeta / "configuracion.json", "{\n  \"cuit\": 2030,\n  oops\n}");
  try {
    servicio::preparar();
    FAIL() << "tendría que haber fallado";
  } catch (const std::exception& e) {
    std::string m = e.what();
    EXPECT_NE(m.find("configuracion.json"), std::string::npos) << m;
    EXPECT_NE(m.find("línea 3"), std::string::npos) << m;
  }
  // Never overwritten.
  EXPECT_EQ(leer_archivo(carpeta / "configuracion.json"), "{\n  \"cuit\": 2030,\n  oops\n}");
}
