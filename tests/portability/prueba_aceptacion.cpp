// Whether the legal texts must be accepted, the evidence of acceptance, and the two routes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <thread>

#include "common/fechas.h"
#include "portability/aceptacion.h"
#include "portability/legal.h"
#include "shell/estado.h"
#include "shell/marca.h"
#include "shell/servicio.h"
#include "soporte/soporte.h"

using namespace tarvana;
using namespace tarvana::pruebas;

namespace {

// Published holder values for the legal texts. None of them says "PENDIENTE", so with these values
// the texts count as final rather than a draft.
const std::map<std::string, std::string> PUBLICADOS = {
    {"TITULAR", "Ana María Núñez"},
    {"CUIL_TITULAR", "27-28123456-4"},
    {"DOMICILIO_TITULAR", "Av. Siempre Viva 742, Rosario"},
    {"CONTACTO", "privacidad@ejemplo.com.ar"},
    {"CONTACTO_PRIVACIDAD", "privacidad@ejemplo.com.ar"},
    {"REGISTRO_AAIP", "Base inscripta ante la AAIP"},
};

const std::string VIGENTE = marca::VERSION_LEGAL;
// An older legal version, used as a history entry that no longer satisfies the version in force.
const char* const ANTERIOR = "1.1";

// Builds one acceptance record whose keys follow the order registrar writes. The version is a
// Json, so tests can also store it as a number.
Json constancia(const Json& version, const std::string& fecha) {
  return Json{{"version", version}, {"fecha", fecha}, {"instalacion", ""}, {"usuario", ""}, {"modo", "escritorio"}};
}

// Restores the global state the tests change: holder values, legal folder, hooks.
class Aceptacion : public ::testing::Test {
 protected:
  // Each hook replacement is kept in an optional so TearDown can undo them in reverse order before
  // it clears the holder values and the legal folder.
  void SetUp() override {
    resguardo = std::make_shared<ResguardoDePrueba>();
    nube = std::make_shared<NubeDePrueba>();
    puesto_resguardo.emplace(resguardo);
    puesto_nube.emplace(nube);
    legal::fijar_valores_para_pruebas(PUBLICADOS);
  }
  void TearDown() override {
    puesto_nube.reset();
    puesto_resguardo.reset();
    legal::fijar_valores_para_pruebas({});
    legal::fijar_carpeta({});
  }
  std::shared_ptr<ResguardoDePrueba> resguardo;
  std::shared_ptr<NubeDePrueba> nube;
  std::optional<ganchos::Reemplazo<ganchos::Resguardo>> puesto_resguardo;
  std::optional<ganchos::Reemplazo<ganchos::Nube>> puesto_nube;
};

TEST_F(Aceptacion, LecturaTolerante) {
  struct Caso {
    const char* nombre;
    Json lista;
    bool hace_falta;
    const char* fecha_vigente;  // nullptr: no record of the version in force
    std::size_t constancias;
  };
  // A null list means the key is left out of the configuration entirely. The remaining cases put
  // hand-edited shapes in its place.
  const Caso casos[] = {
      {"sin historial", Json(nullptr), true, nullptr, 0},
      {"solo la versión anterior", Json::array({constancia(ANTERIOR, "a")}), true, nullptr, 1},
      {"versión vigente", Json::array({constancia(ANTERIOR, "a"), constancia(VIGENTE, "b")}), false, "b", 2},
      {"versión vigente como número", Json::array({constancia(Json::parse(VIGENTE), "n")}), false, "n", 1},
      {"la última de la versión vigente", Json::array({constancia(VIGENTE, "1"), constancia(ANTERIOR, "2"),
                                                       constancia(VIGENTE, "3")}),
       false, "3", 3},
      {"un texto en lugar de lista", Json("editado a mano"), true, nullptr, 0},
      {"un objeto en lugar de lista", Json{{"version", VIGENTE}}, true, nullptr, 0},
      {"elementos sin versión usable",
       Json::array({Json{{"fecha", "x"}}, "texto", 3, Json{{"version", ""}}, Json{{"version", nullptr}},
                    Json{{"version", true}}, Json{{"version", Json::array({VIGENTE})}}, constancia(ANTERIOR, "ok")}),
       true, nullptr, 1},
  };
  // Expected behaviour in every case: hace_falta is true unless some record has the version in
  // force. vigente returns the last such record, with its version turned into text. constancias
  // drops any element whose version is missing, empty, null, boolean, a list, or that is not an
  // object.
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    Json config = configuracion::VALORES_POR_DEFECTO();
    if (!c.lista.is_null()) config[aceptacion::CLAVE] = c.lista;
    EXPECT_EQ(aceptacion::hace_falta(config), c.hace_falta);
    auto v = aceptacion::vigente(config);
    ASSERT_EQ(v.has_value(), c.fecha_vigente != nullptr);
    if (v) {
      EXPECT_EQ((*v)["fecha"], c.fecha_vigente);
      EXPECT_EQ((*v)["version"], VIGENTE);  // always text
    }
    auto lista = aceptacion::constancias(config);
    EXPECT_EQ(lista.size(), c.constancias);
    for (auto& e : lista) EXPECT_TRUE(e["version"].is_string());
  }
}

// Any holder value still marked "PENDIENTE" makes the texts a draft. A draft never asks to be
// accepted, even when the history only holds an older version.
TEST_F(Aceptacion, BorradorNoPideAceptar) {
  auto borrador = PUBLICADOS;
  borrador["REGISTRO_AAIP"] = "PENDIENTE";
  legal::fijar_valores_para_pruebas(borrador);
  Json config = configuracion::VALORES_POR_DEFECTO();
  config[aceptacion::CLAVE] = Json::array({constancia(ANTERIOR, "a")});
  EXPECT_FALSE(aceptacion::hace_falta(config));
}

TEST_F(Aceptacion, RegistrarGuardaUnaListaLimpia) {
  CarpetaTemporal datos;
  resguardo->identidad = [] { return std::make_pair(std::string("id-de-prueba"), std::string("secreto-xyz")); };
  Json config = configuracion::cargar();
  // Two unusable entries and a record whose version is the number 1.1. After registrar, only the
  // 1.1 record remains (now stored as the text "1.1"), followed by the new record.
  config[aceptacion::CLAVE] = Json::array({"basura", Json{{"fecha", "sin versión"}}, constancia(1.1, "a")});

  // registrar adds the record to the list in the configuration it is given and saves it. The
  // checks below compare the file with both the returned record and the in-memory list.
  auto registro = aceptacion::registrar(config, "ana@ejemplo.com", "nube");

  std::vector<std::string> claves;
  for (auto it = registro.begin(); it != registro.end(); ++it) claves.push_back(it.key());
  EXPECT_EQ(claves, (std::vector<std::string>{"version", "fecha", "instalacion", "usuario", "modo"}));
  EXPECT_EQ(registro["version"], VIGENTE);
  EXPECT_TRUE(std::regex_match(registro["fecha"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")));
  EXPECT_EQ(registro["instalacion"], "id-de-prueba");
  EXPECT_EQ(registro["usuario"], "ana@ejemplo.com");
  EXPECT_EQ(registro["modo"], "nube");

  auto guardado = leer_archivo(datos / "configuracion.json");
  // The installation secret from the identity hook must never reach the saved file; only the id is
  // recorded.
  EXPECT_EQ(guardado.find("secreto-xyz"), std::string::npos);
  auto lista = Json::parse(guardado)[aceptacion::CLAVE];
  ASSERT_EQ(lista.size(), 2u);
  EXPECT_EQ(lista[0]["version"], "1.1");
  EXPECT_EQ(lista[1], registro);
  EXPECT_EQ(config[aceptacion::CLAVE], lista);
  EXPECT_FALSE(aceptacion::hace_falta(configuracion::cargar()));
}

// An empty identity and one that throws both still record the acceptance, with an empty
// installation.
TEST_F(Aceptacion, SinIdentidadSeAceptaIgual) {
  CarpetaTemporal datos;
  const std::function<std::pair<std::string, std::string>()> identidades[] = {
      [] { return std::pair<std::string, std::string>{}; },
      [] () -> std::pair<std::string, std::string> { throw std::runtime_error("instalacion.json ilegible"); }};
  for (const auto& identidad : identidades) {
    resguardo->identidad = identidad;
    Json config = configuracion::cargar();
    auto registro = aceptacion::registrar(config, "", "escritorio");
    EXPECT_EQ(registro["instalacion"], "");
  }
  // registrar appends on every call, even for the same version, so two calls leave two records.
  EXPECT_EQ(configuracion::cargar()[aceptacion::CLAVE].size(), 2u);
}

TEST_F(Aceptacion, FechaConLaZonaLocal) {
  const char* tz = std::getenv("TZ");
  std::string antes = tz ? tz : "";
  // TZ is restored and tzset called right after, so later tests do not inherit the Argentine zone.
  usar_hora_argentina();
  auto fecha = aceptacion::fecha_con_zona();
  if (tz) ::setenv("TZ", antes.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
  // 25 characters is the 19 of "YYYY-MM-DDTHH:MM:SS" plus the 6 of the "-03:00" offset.
  EXPECT_EQ(fecha.size(), 25u);
  EXPECT_EQ(fecha.substr(19), "-03:00");
}

// ---- routes ----

class RutasLegales : public Aceptacion {
 protected:
  // Replaces the legal history in the file, moving its time forward so the service reloads it
  // even within the same clock tick.
  void historial(const Json& lista) {
    auto ruta = srv.datos() / "configuracion.json";
    auto antes = std::filesystem::last_write_time(ruta);
    auto config = Json::parse(leer_archivo(ruta));
    config[aceptacion::CLAVE] = lista;
    escribir_archivo(ruta, config.dump(2));
    // Without this one-second bump, a rewrite within the same timestamp tick might leave the
    // service's cached copy in use.
    std::filesystem::last_write_time(ruta, antes + std::chrono::seconds(1));
  }
  Json en_archivo() { return Json::parse(leer_archivo(srv.datos() / "configuracion.json"))[aceptacion::CLAVE]; }

  ServicioDePrueba srv;
};

// Two holders marked pending turn the texts into a draft. The GET still serves the texts, and the
// acceptance route refuses with 409.
TEST_F(RutasLegales, BorradorNoSePuedeAceptar) {
  auto borrador = PUBLICADOS;
  borrador["TITULAR"] = "PENDIENTE: nombre";
  borrador["REGISTRO_AAIP"] = "PENDIENTE";
  legal::fijar_valores_para_pruebas(borrador);

  auto r = srv.cliente().get("/api/legal");
  ASSERT_EQ(r.estado, 200) << r.cuerpo;
  auto j = r.json();
  EXPECT_EQ(j["hace_falta"], false);
  // The pending keys come in the legal module's own order, not the alphabetical order of the map.
  EXPECT_EQ(j["borrador"], Json::array({"TITULAR", "REGISTRO_AAIP"}));
  EXPECT_TRUE(j["aceptada"].is_null());
  EXPECT_EQ(j["producto"], marca::NOMBRE);
  EXPECT_EQ(j["version"], VIGENTE);
  EXPECT_EQ(j["vigencia"], marca::VIGENCIA_LEGAL);
  ASSERT_EQ(j["documentos"].size(), 2u);
  EXPECT_EQ(j["documentos"][0]["clave"], "terminos");
  EXPECT_EQ(j["documentos"][1]["titulo"], "Política de privacidad");
  EXPECT_NE(j["documentos"][0]["texto"].get<std::string>().find("PENDIENTE: nombre"), std::string::npos);

  r = srv.cliente().post("/api/legal/aceptar");
  EXPECT_EQ(r.estado, 409);
  EXPECT_EQ(r.json()["detail"],
            "Los textos legales todavía son un borrador: falta completar TITULAR, REGISTRO_AAIP en marca.");
  EXPECT_TRUE(en_archivo().empty());
}

TEST_F(RutasLegales, NuevaVersionSePideYSeAceptaUnaVez) {
  resguardo->identidad = [] { return std::make_pair(std::string("id-pc"), std::string("s")); };
  // In desktop mode the cloud user hook is ignored, which is why the recorded user below is empty.
  nube->usuario = [](servicio::Pedido&) { return std::string("no-en-escritorio@x.com"); };
  historial(Json::array({constancia(ANTERIOR, "2025-01-01T10:00:00-03:00")}));

  auto j = srv.cliente().get("/api/legal").json();
  EXPECT_EQ(j["hace_falta"], true);
  EXPECT_EQ(j["borrador"], Json::array());
  EXPECT_EQ(j["historial"].size(), 1u);

  // Accepting twice must give the same answer: the second POST sees the version already accepted
  // and appends nothing, so the file keeps the old record plus one new one.
  for (int vez = 0; vez < 2; ++vez) {
    SCOPED_TRACE(vez);
    auto r = srv.cliente().post("/api/legal/aceptar");
    ASSERT_EQ(r.estado, 200) << r.cuerpo;
    j = r.json();
    EXPECT_EQ(j["hace_falta"], false);
    EXPECT_EQ(j["aceptada"]["version"], VIGENTE);
    EXPECT_EQ(j["aceptada"]["instalacion"], "id-pc");
    EXPECT_EQ(j["aceptada"]["usuario"], "");
    EXPECT_EQ(j["aceptada"]["modo"], "escritorio");
    ASSERT_EQ(j["historial"].size(), 2u);
    EXPECT_EQ(j["historial"][0]["version"], ANTERIOR);
  }
  EXPECT_EQ(en_archivo().size(), 2u);
  EXPECT_EQ(srv.cliente().get("/api/legal").json()["hace_falta"], false);
}

// Four concurrent acceptances all succeed, but only one record is written, so the
// check-then-append runs under mutual exclusion.
TEST_F(RutasLegales, DobleClicSimultaneoNoDuplica) {
  std::vector<std::thread> hilos;
  std::vector<int> estados(4);
  for (std::size_t i = 0; i < estados.size(); ++i)
    hilos.emplace_back([&, i] { estados[i] = srv.cliente().post("/api/legal/aceptar").estado; });
  for (auto& h : hilos) h.join();
  for (int e : estados) EXPECT_EQ(e, 200);
  EXPECT_EQ(en_archivo().size(), 1u);
}

// A text in place of the list is shown as an empty history, and accepting replaces it with a
// proper one-element list.
TEST_F(RutasLegales, HistorialEditadoAMano) {
  historial("acepté todo");
  auto j = srv.cliente().get("/api/legal").json();
  EXPECT_EQ(j["hace_falta"], true);
  EXPECT_EQ(j["historial"], Json::array());

  ASSERT_EQ(srv.cliente().post("/api/legal/aceptar").estado, 200);
  auto lista = en_archivo();
  ASSERT_TRUE(lista.is_array());
  ASSERT_EQ(lista.size(), 1u);
  EXPECT_EQ(lista[0]["version"], VIGENTE);
}

// A placeholder naming an unknown field makes the GET fail with the generic message. The detail,
// naming the file and the field, goes only to app.log.
TEST_F(RutasLegales, TextosRotosSonUnFalloInesperado) {
  CarpetaTemporal textos(false);
  escribir_archivo(textos / "terminos.md", "Hola {ZETA}");
  escribir_archivo(textos / "privacidad.md", "ok");
  legal::fijar_carpeta(textos.ruta());
  auto r = srv.cliente().get("/api/legal");
  EXPECT_EQ(r.estado, 500);
  EXPECT_EQ(r.json()["detail"], servicio::MENSAJE_ERROR_INESPERADO);
  EXPECT_NE(leer_archivo(srv.datos() / "Registros" / "app.log").find("terminos.md usa campos que no existen: ZETA"),
            std::string::npos);

  // Nothing is recorded for texts nobody could read.
  legal::fijar_carpeta(textos / "no-existe");
  // A folder with no texts also makes acceptance fail with 500, and the failure happens before
  // anything is written.
  EXPECT_EQ(srv.cliente().post("/api/legal/aceptar").estado, 500);
  EXPECT_TRUE(en_archivo().empty());
}

// The cloud mode records the signed-in user and the mode.
class RutasLegalesEnLaNube : public Aceptacion {
 protected:
  // APP_MODO is set before the service exists. That is why the service is held through a pointer
  // and built here: a plain member would be constructed before SetUp runs.
  void SetUp() override {
    ::setenv("APP_MODO", "nube", 1);
    Aceptacion::SetUp();
    srv = std::make_unique<ServicioDePrueba>();
  }
  void TearDown() override {
    srv.reset();
    ::unsetenv("APP_MODO");
    Aceptacion::TearDown();
  }
  std::unique_ptr<ServicioDePrueba> srv;
};

TEST_F(RutasLegalesEnLaNube, RegistraUsuarioYModo) {
  nube->usuario = [](servicio::Pedido&) { return std::string("ana@ejemplo.com"); };
  auto r = srv->cliente().post("/api/legal/aceptar");
  ASSERT_EQ(r.estado, 200) << r.cuerpo;
  auto aceptada = r.json()["aceptada"];
  EXPECT_EQ(aceptada["usuario"], "ana@ejemplo.com");
  EXPECT_EQ(aceptada["modo"], "nube");
}

}  // namespace
