// Installer access: the password against the build's digest, the lock and what it survives,
// sessions, and the panel's routes over HTTP.
#include <gtest/gtest.h>

#include <ctime>
#include <latch>
#include <mutex>
#include <thread>

#include "common/errores.h"
#include "common/fechas.h"
#include "common/texto.h"
#include "provider/comun.h"
#include "provider/instalador.h"
#include "records/database.h"
#include "shell/estado.h"
#include "shell/marca.h"

using namespace tarvana;
using namespace tarvana::pruebas;
using namespace std::chrono_literals;
using instalador::Instante;
using instalador::Reloj;

namespace {

// The wrong passwords tried later differ from this one only by case, by a plain n for the ñ, or by
// a trailing space. This shows the comparison is exact.
const std::string CLAVE = "Clave del instalador ñ";
// Thirty-two hex characters, the exact salt length that configurado accepts.
const std::string SAL = "00112233445566778899aabbccddeeff";
// Made outside the program; two independent PBKDF2 implementations agreed on it.
const std::string HASH = "429808da712dbe7e8b772c0b78c834738e09ebea8466b1162ee7352237e42902";

// The hook is read by ingresar from the parallel test's threads and from the HTTP service while
// tests swap the constants, so every read and write takes this mutex.
std::mutex mutex_constantes;
std::optional<clave_instalador::Constantes> constantes_en_uso{{SAL, HASH}};

// std::nullopt stands for a build that has no constants.
void usar_constantes(std::optional<clave_instalador::Constantes> c) {
  std::lock_guard<std::mutex> l(mutex_constantes);
  constantes_en_uso = std::move(c);
}

// Must match the program's lockout message character for character.
std::string bloqueado(int minutos) {
  return "Demasiados intentos. Probá de nuevo en " + std::to_string(minutos) + " minuto(s).";
}

// The refusal's message, or "" when the password got in.
std::string rechazo(const std::string& clave, Instante ahora) {
  // Only a permission refusal is turned into text; any other exception escapes and fails the test.
  try {
    instalador::ingresar(clave, ahora);
    return "";
  } catch (const ErrorDePermiso& e) {
    return e.what();
  }
}

// SetUp and TearDown both clear the in-memory state and restore the known constants, so a test
// that swaps or removes them leaves nothing behind.
class AccesoInstalador : public ::testing::Test {
 protected:
  void SetUp() override {
    instalador::_reiniciar();
    usar_constantes(clave_instalador::Constantes{SAL, HASH});
  }
  void TearDown() override {
    instalador::_reiniciar();
    usar_constantes(clave_instalador::Constantes{SAL, HASH});
  }
  // Whole seconds, so that expiries print exactly.
  Instante t0 = std::chrono::time_point_cast<std::chrono::seconds>(Reloj::now());
  CarpetaTemporal carpeta;
};

}  // namespace

// The test program's known password; the program itself has no definition of this hook.
namespace tarvana::clave_instalador {
// Returns a copy taken under the lock, so a concurrent swap is never seen midway.
std::optional<Constantes> constantes_de_prueba() {
  std::lock_guard<std::mutex> l(mutex_constantes);
  return constantes_en_uso;
}
}  // namespace tarvana::clave_instalador

TEST_F(AccesoInstalador, DerivacionYConstantesDeLaCompilacion) {
  // The build's iteration count must reproduce the digest computed outside the program.
  EXPECT_EQ(instalador::derivar(CLAVE, SAL, clave_instalador::ITERACIONES), HASH);
  // The salt's hex is read regardless of case; one iteration keeps this check fast.
  EXPECT_EQ(instalador::derivar(CLAVE, mayusculas(SAL), 1), instalador::derivar(CLAVE, SAL, 1));
  // A non-hex character in the salt is a value error.
  EXPECT_THROW(instalador::derivar(CLAVE, "00112g", 1), ErrorDeValor);

  // configurado requires a 32-character hex salt and a 64-character hex digest, in either case. A
  // value that is shorter, longer, empty or holds a non-hex character leaves the installer
  // disabled.
  struct Caso {
    std::optional<clave_instalador::Constantes> constantes;
    bool configurado;
  } casos[] = {
      {clave_instalador::Constantes{SAL, HASH}, true},
      {clave_instalador::Constantes{SAL, mayusculas(HASH)}, true},
      {std::nullopt, false},
      {clave_instalador::Constantes{"", ""}, false},
      {clave_instalador::Constantes{SAL, ""}, false},
      {clave_instalador::Constantes{SAL.substr(1), HASH}, false},
      {clave_instalador::Constantes{SAL, HASH.substr(1)}, false},
      {clave_instalador::Constantes{SAL + "00", HASH}, false},
      {clave_instalador::Constantes{"0011223344556677889900aabbccddeg", HASH}, false},
  };
  for (const auto& c : casos) {
    usar_constantes(c.constantes);
    SCOPED_TRACE(c.constantes ? c.constantes->sal + " / " + c.constantes->hash : "sin constantes");
    EXPECT_EQ(instalador::configurado(), c.configurado);
    // While disabled, even the right password gets NO_HABILITADO rather than a password error.
    if (!c.configurado) {
      EXPECT_EQ(rechazo(CLAVE, t0), instalador::NO_HABILITADO);
    }
  }
  // These refusals are not counted as failures, so no lock file was written.
  EXPECT_FALSE(std::filesystem::exists(instalador::archivo_bloqueo()));
}

// Empty, case-changed, ñ-as-n and trailing-space passwords are all wrong.
TEST_F(AccesoInstalador, EntraSoloConLaClaveYCadaEntradaEsUnaSesionNueva) {
  for (std::string mala : {"", "clave del instalador ñ", "Clave del instalador n", "Clave del instalador ñ "})
    EXPECT_EQ(rechazo(mala, t0), instalador::CLAVE_INCORRECTA) << mala;

  // Two logins at the same instant still get different sessions.
  auto a = instalador::ingresar(CLAVE, t0);
  auto b = instalador::ingresar(CLAVE, t0);
  EXPECT_NE(a.sesion, b.sesion);
  for (const auto& s : {a, b}) {
    // Forty-three is the unpadded URL-safe Base64 length of 32 bytes, since 32 × 4 / 3 rounds up
    // to 43.
    ASSERT_EQ(s.sesion.size(), 43u);
    for (char c : s.sesion) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << s.sesion;
    EXPECT_TRUE(instalador::sesion_valida(s.sesion, t0));
  }
  // vence is local time thirty minutes after login, formatted to the second without a zone.
  std::time_t vence = Reloj::to_time_t(t0 + 30min);
  std::tm tm{};
  localtime_r(&vence, &tm);
  char esperado[32];
  std::strftime(esperado, sizeof esperado, "%Y-%m-%dT%H:%M:%S", &tm);
  EXPECT_EQ(a.vence, esperado);
}

TEST_F(AccesoInstalador, CincoFallosBloqueanCincoMinutosYElRestoSeRedondea) {
  // Five wrong guesses at t0 set the lock.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(rechazo("adivinanza", t0), instalador::CLAVE_INCORRECTA) << i;
  // Even the right password is refused while the lock holds; minutes left round halves to even.
  struct Caso {
    Reloj::duration despues;
    int minutos;
  } casos[] = {{0s, 5}, {1min, 4}, {2min + 30s, 2}, {3min + 30s, 2}, {4min, 1}, {4min + 30s, 1}, {4min + 59s, 1}};
  for (const auto& c : casos) EXPECT_EQ(rechazo(CLAVE, t0 + c.despues), bloqueado(c.minutos)) << c.minutos;
  // At exactly five minutes the lock has ended and the right password gets in.
  EXPECT_EQ(rechazo(CLAVE, t0 + 5min), "");
}

// Four failures, one short of the lock, then a success resets the count, so four more still do not
// lock.
TEST_F(AccesoInstalador, EntrarBorraLosFallosAnteriores) {
  for (int i = 0; i < 4; ++i) EXPECT_EQ(rechazo("adivinanza", t0), instalador::CLAVE_INCORRECTA);
  EXPECT_EQ(rechazo(CLAVE, t0), "");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(rechazo("adivinanza", t0), instalador::CLAVE_INCORRECTA);
  EXPECT_EQ(rechazo(CLAVE, t0), "");
}

TEST_F(AccesoInstalador, IntentosEnParaleloNoConsiguenMasAdivinanzas) {
  constexpr int N = 16;
  std::vector<std::string> respuestas(N);
  // The latch releases all threads together so that their attempts overlap.
  std::latch largada(N);
  std::vector<std::thread> hilos;
  for (int i = 0; i < N; ++i)
    hilos.emplace_back([&, i] {
      largada.arrive_and_wait();
      respuestas[i] = rechazo("adivinanza " + std::to_string(i), t0);
    });
  for (auto& h : hilos) h.join();
  int incorrectas = 0, bloqueadas = 0;
  for (auto& r : respuestas) {
    if (r == instalador::CLAVE_INCORRECTA) ++incorrectas;
    else if (r == bloqueado(5)) ++bloqueadas;
    else ADD_FAILURE() << r;
  }
  // Checking and counting a failure happen as one step. Exactly the allowed number of threads are
  // judged wrong, and every later thread already sees the full lock.
  EXPECT_EQ(incorrectas, instalador::INTENTOS_ANTES_DE_BLOQUEAR);
  EXPECT_EQ(bloqueadas, N - instalador::INTENTOS_ANTES_DE_BLOQUEAR);
  // The lock runs from t0, so 4 minutes 59 seconds are left, which rounds to 5.
  EXPECT_EQ(rechazo(CLAVE, t0 + 1s), bloqueado(5));
}

TEST_F(AccesoInstalador, LosFallosYElBloqueoSobrevivenAUnReinicio) {
  // Failures are kept in archivo_bloqueo, which _reiniciar does not remove: three before the
  // restart and two after make five.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rechazo("adivinanza", t0), instalador::CLAVE_INCORRECTA);
  instalador::_reiniciar();
  EXPECT_EQ(rechazo("adivinanza", t0), instalador::CLAVE_INCORRECTA);
  EXPECT_EQ(rechazo("adivinanza", t0), instalador::CLAVE_INCORRECTA);  // the fifth
  instalador::_reiniciar();
  // The lock itself is reloaded too; one minute in, 4 are left.
  EXPECT_EQ(rechazo(CLAVE, t0 + 1min), bloqueado(4));
  EXPECT_EQ(rechazo(CLAVE, t0 + 5min), "");

  // What the file may hold after a clock set back or a bad write.
  struct Caso {
    // Each content is written and then reloaded. A stored lock a year ahead shows five minutes
    // left, while truncated JSON or members of the wrong type count as no lock.
    std::string contenido, rechazo;
  } casos[] = {
      {R"({"fallidos": 0, "bloqueado_hasta_ms": )" +
           std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>((t0 + 24h * 365).time_since_epoch()).count()) +
           "}",
       bloqueado(5)},
      {"{\"fallidos\": ", ""},
      {R"({"fallidos": "muchos", "bloqueado_hasta_ms": "mañana"})", ""},
  };
  for (const auto& c : casos) {
    escribir_archivo(instalador::archivo_bloqueo(), c.contenido);
    // Dropping the in-memory state makes the next attempt read the file.
    instalador::_reiniciar();
    EXPECT_EQ(rechazo(CLAVE, t0), c.rechazo) << c.contenido;
  }
  // The lock read from the far future lasts five minutes from when it was seen.
  EXPECT_EQ(rechazo(CLAVE, t0 + 5min), "");
}

TEST_F(AccesoInstalador, LasSesionesDuranTreintaMinutosSinProrroga) {
  auto s = instalador::ingresar(CLAVE, t0);
  // Still valid at 29:59; using the session does not extend it.
  EXPECT_TRUE(instalador::sesion_valida(s.sesion, t0 + 29min));
  EXPECT_TRUE(instalador::sesion_valida(s.sesion, t0 + 29min + 59s));
  EXPECT_FALSE(instalador::sesion_valida(s.sesion, t0 + 31min));
  EXPECT_FALSE(instalador::sesion_valida(s.sesion, t0 + 1min));  // gone once seen expired

  auto otra = instalador::ingresar(CLAVE, t0);
  instalador::salir(otra.sesion);
  EXPECT_FALSE(instalador::sesion_valida(otra.sesion, t0));
  // An empty token and a valid one missing its first character both fail, so only exact matches
  // count.
  EXPECT_FALSE(instalador::sesion_valida("", t0));
  EXPECT_FALSE(instalador::sesion_valida(otra.sesion.substr(1), t0));
}

// Secrets longer than four characters become eight bullets plus their last four. Shorter non-empty
// ones show bullets only, and an empty secret stays empty.
TEST(Enmascarar, OchoPuntosYLosUltimosCuatro) {
  struct Caso {
    const char *secreto, *mascara;
  } casos[] = {
      {"", ""},
      {"abcd", "••••••••"},  // four would be the whole secret
      {"abcde", "••••••••bcde"},
      {"abcdefghij0123456789", "••••••••6789"},
      {"tokenñandú", "••••••••andú"},  // characters, not bytes
  };
  for (const auto& c : casos) EXPECT_EQ(instalador::enmascarar(c.secreto), c.mascara) << c.secreto;
}

// The same symbol check as for the signing-key hook, applied to the password hook that this file
// defines.
TEST(ClaveInstalador, ElProgramaNoDefineLasConstantesDePrueba) {
  // The test password must never open the program: the hook that supplies it has no definition
  // there (at most the weak reference to it).
  std::string orden = std::string("nm -C ") + TARVANA_BINARIO + " 2>/dev/null";
  FILE* f = popen(orden.c_str(), "r");
  if (!f) GTEST_SKIP() << "sin nm";
  std::string salida;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) salida.append(buf, n);
  pclose(f);
  if (salida.empty()) GTEST_SKIP() << "nm no listó nada";
  bool referencia = false;
  for (auto& linea : partir(salida, '\n')) {
    if (!contiene(linea, "clave_instalador::constantes_de_prueba")) continue;
    referencia = true;
    for (const char* definida : {" T ", " t ", " W ", " V ", " i "}) EXPECT_FALSE(contiene(linea, definida)) << linea;
  }
  EXPECT_TRUE(referencia) << "la lista de símbolos no muestra la referencia";
}

// ---- routes ----

namespace {

// Ends in "1234", the four characters the masked panel shows.
const std::string TOKEN = "tok_abcdefghijklmnop1234";

// Each test runs a fresh service whose data directory starts with a configuration that holds TOKEN
// and is not in production.
class RutasInstalador : public AccesoInstalador {
 protected:
  void SetUp() override {
    AccesoInstalador::SetUp();
    s = std::make_unique<ServicioDePrueba>([](const std::filesystem::path& datos) {
      escribir_archivo(datos / "configuracion.json",
                       volcar(Json{{"cuit", 20123456786LL},
                                   {"access_token", TOKEN},
                                   {"production", false},
                                   {"razon_social", "Ferretería Ñandú SRL"},
                                   {"nombre_fantasia", "El Tornillo"}}));
    });
  }
  void TearDown() override {
    // The service is stopped before the base TearDown resets state and restores the constants.
    s.reset();
    AccesoInstalador::TearDown();
  }

  // The session travels in the X-Instalador header. A JSON content type is added only when there
  // is a body; otherwise an empty body is sent.
  RespuestaHttp pedir(const std::string& metodo, const std::string& ruta, const std::optional<Json>& cuerpo = std::nullopt,
                      const std::string& sesion = "") {
    std::multimap<std::string, std::string> cabeceras;
    if (!sesion.empty()) cabeceras.emplace("X-Instalador", sesion);
    if (cuerpo) cabeceras.emplace("Content-Type", "application/json");
    return s->cliente().pedir(metodo, ruta, cuerpo ? volcar(*cuerpo) : "", cabeceras);
  }

  // Logs in with the known password and returns the session. A failed login is recorded without
  // stopping the test.
  std::string entrar() {
    auto r = pedir("POST", "/api/instalador/ingresar", Json{{"clave", CLAVE}});
    EXPECT_EQ(r.estado, 200) << r.cuerpo;
    return texto_de(r.json(), "sesion");
  }

  std::unique_ptr<ServicioDePrueba> s;
  // Every route test has a relay address, which makes the panel report "nube" when no own token is
  // set. The token test clears it at its end.
  VariableDeEntorno relevo{"APP_URL_SERVICIO", "http://127.0.0.1:9/v1/afipsdk"};
};

}  // namespace

TEST_F(RutasInstalador, SinConstantesNoHayAccesoYEnLaNubeNoExiste) {
  // The route reports only whether constants are present.
  EXPECT_EQ(pedir("GET", "/api/instalador").json(), (Json{{"habilitado", true}}));
  usar_constantes(std::nullopt);
  EXPECT_EQ(pedir("GET", "/api/instalador").json(), (Json{{"habilitado", false}}));
  auto r = pedir("POST", "/api/instalador/ingresar", Json{{"clave", CLAVE}});
  EXPECT_EQ(r.estado, 403);
  // With no constants, login fails with 403 and the disabled message.
  EXPECT_EQ(r.json()["detail"], instalador::NO_HABILITADO);

  usar_constantes(clave_instalador::Constantes{SAL, HASH});
  auto sesion = entrar();
  // In cloud mode every installer route answers 404, even with a valid session and body.
  VariableDeEntorno nube("APP_MODO", "nube");
  for (auto [metodo, ruta] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/instalador"},        {"POST", "/api/instalador/ingresar"}, {"POST", "/api/instalador/salir"},
           {"GET", "/api/instalador/panel"},  {"PUT", "/api/instalador/servicio"},  {"PUT", "/api/instalador/entorno"}})
    EXPECT_EQ(pedir(metodo, ruta, Json{{"clave", CLAVE}}, sesion).estado, 404) << ruta;
}

TEST_F(RutasInstalador, ElPanelYLosCambiosPidenUnaSesionVigente) {
  // A wrong password and an absent one both get the same 403 message.
  auto mala = pedir("POST", "/api/instalador/ingresar", Json{{"clave", "adivinanza"}});
  EXPECT_EQ(mala.estado, 403);
  EXPECT_EQ(mala.json()["detail"], instalador::CLAVE_INCORRECTA);
  auto vacia = pedir("POST", "/api/instalador/ingresar", Json::object());
  EXPECT_EQ(vacia.json()["detail"], instalador::CLAVE_INCORRECTA);

  auto entrada = pedir("POST", "/api/instalador/ingresar", Json{{"clave", CLAVE}});
  ASSERT_EQ(entrada.estado, 200);
  const std::string sesion = texto_de(entrada.json(), "sesion");
  // The expiry text is 19 characters, precise to the second.
  EXPECT_EQ(entrada.json()["vence"].get<std::string>().size(), 19u);

  struct Ruta {
    const char *metodo, *ruta;
    Json cuerpo;
  } rutas[] = {
      {"GET", "/api/instalador/panel", nullptr},
      {"PUT", "/api/instalador/servicio", Json{{"access_token", "abcdefghij0123456789"}}},
      {"PUT", "/api/instalador/entorno", Json{{"produccion", false}}},
      {"POST", "/api/instalador/salir", Json::object()},
  };
  auto cuerpo = [](const Json& j) { return j.is_null() ? std::nullopt : std::optional<Json>(j); };
  for (const auto& r : rutas) {
    // No session, junk, and a valid session missing its last character each get 401 and
    // FALTA_SESION on every route.
    for (const std::string& ajena : {std::string(), std::string("x"), sesion.substr(0, 42)}) {
      auto x = pedir(r.metodo, r.ruta, cuerpo(r.cuerpo), ajena);
      EXPECT_EQ(x.estado, 401) << r.ruta << " con '" << ajena << "'";
      EXPECT_EQ(x.json()["detail"], instalador::FALTA_SESION);
    }
  }
  EXPECT_EQ(estado::CONFIG()->value("access_token", ""), TOKEN);  // nothing changed without a session

  EXPECT_EQ(pedir("GET", "/api/instalador/panel", std::nullopt, sesion).estado, 200);
  auto fuera = pedir("POST", "/api/instalador/salir", Json::object(), sesion);
  EXPECT_EQ(fuera.estado, 200);
  EXPECT_EQ(fuera.json(), (Json{{"ok", true}}));
  // After logging out, the same session is refused.
  EXPECT_EQ(pedir("GET", "/api/instalador/panel", std::nullopt, sesion).estado, 401);
}

TEST_F(RutasInstalador, ElPanelMuestraElTokenEnmascaradoYElConsumo) {
  {
    // The block closes the database session before the request is made.
    auto db = db::sesion();
    db->escribir();
    // Rows dated now count toward the current month: one "autorizacion" and two "operacion" give
    // totals of 1, 2 and 3.
    for (const char* tipo : {"autorizacion", "operacion", "operacion"})
      db->insertar("consumo_arca", {{"fecha", db::v(FechaHora::ahora().texto_db())},
                                    {"tipo", db::v(tipo)},
                                    {"detalle", db::v("FECAESolicitar")},
                                    {"entorno", db::v("dev")}});
    db->confirmar();
  }
  auto r = pedir("GET", "/api/instalador/panel", std::nullopt, entrar());
  ASSERT_EQ(r.estado, 200) << r.cuerpo;
  auto p = r.json();
  EXPECT_EQ(p["access_token"], "••••••••1234");
  EXPECT_EQ(p["servicio"], "propio");
  EXPECT_EQ(p["produccion"], false);
  EXPECT_EQ(p["cuit"], 20123456786LL);
  EXPECT_EQ(p["comercio"], "El Tornillo");
  EXPECT_EQ(p["version"], marca::VERSION);
  EXPECT_EQ(p["consumo"]["este_mes"], (Json{{"autorizacion", 1}, {"operacion", 2}, {"total", 3}}));
  // The raw body never contains the full token.
  EXPECT_FALSE(contiene(r.cuerpo, TOKEN));
}

// Cases run in order on shared state, so each expected stored token is what the earlier cases
// left.
TEST_F(RutasInstalador, CambioDelTokenDeAfipsdk) {
  const auto sesion = entrar();
  struct Caso {
    std::string enviado;
    int estado;
    std::string respuesta;  // the masked token, or the refusal
    std::string guardado;   // the token in force afterwards
    std::string servicio;
  } casos[] = {
      {"   ", 200, "", "", "nube"},
      {"abcdefghij012345678", 400, instalador::TOKEN_CORTO, "", "nube"},
      {"abcdefghij0123456789", 200, "••••••••6789", "abcdefghij0123456789", "propio"},
      {"abcdefghij 0123456789", 400, instalador::TOKEN_INVALIDO, "abcdefghij0123456789", "propio"},
      {"abcdefghij0123456789\r\nX-Otra: 1", 400, instalador::TOKEN_INVALIDO, "abcdefghij0123456789", "propio"},
      {"abcdefghij0123456789ñ", 400, instalador::TOKEN_INVALIDO, "abcdefghij0123456789", "propio"},
      {" \t" + TOKEN + " \n", 200, "••••••••1234", TOKEN, "propio"},
  };
  // Blank input clears the token, and the service falls back to "nube". Nineteen characters is too
  // short, while twenty is enough. A space, a line break or a non-ASCII character is invalid and
  // keeps the previous token. Surrounding whitespace is trimmed before saving.
  for (const auto& c : casos) {
    SCOPED_TRACE(c.enviado);
    auto r = pedir("PUT", "/api/instalador/servicio", Json{{"access_token", c.enviado}}, sesion);
    EXPECT_EQ(r.estado, c.estado) << r.cuerpo;
    // On success the body carries the masked token, which is empty when the token was cleared; on
    // refusal it carries the error text.
    EXPECT_EQ(c.estado == 200 ? r.json()["access_token"] : r.json()["detail"], c.respuesta);
    EXPECT_EQ(estado::CONFIG()->value("access_token", ""), c.guardado);
    auto panel = pedir("GET", "/api/instalador/panel", std::nullopt, sesion);
    EXPECT_EQ(panel.json()["servicio"], c.servicio);
    // Neither the response nor the panel may show the stored token in clear text.
    if (!c.guardado.empty()) {
      EXPECT_FALSE(contiene(r.cuerpo, c.guardado));
      EXPECT_FALSE(contiene(panel.cuerpo, c.guardado));
      EXPECT_FALSE(contiene(leer_archivo(s->datos() / "configuracion.json"), c.guardado));  // kept protected
    }
  }
  // Without an own token and without a relay there is no billing service.
  pedir("PUT", "/api/instalador/servicio", Json{{"access_token", ""}}, sesion);
  // With the relay cleared as well, no billing service is left.
  relevo.fijar("");
  EXPECT_EQ(pedir("GET", "/api/instalador/panel", std::nullopt, sesion).json()["servicio"], "");
}

// Cases run in order on shared state. Turning production on needs "produccion" after trimming and
// ignoring case. The accented spelling, a missing word or a shortened word gives 400 and leaves
// the environment unchanged. Turning production off needs no word.
TEST_F(RutasInstalador, CambioDeEntornoConLaPalabraDeConfirmacion) {
  const auto sesion = entrar();
  struct Caso {
    bool produccion;
    std::optional<std::string> confirmacion;
    int estado;
    bool queda;  // the environment in force afterwards
  } casos[] = {
      {true, "PRODUCCIÓN", 400, false}, {true, std::nullopt, 400, false}, {true, "produccio", 400, false},
      {true, "produccion ", 200, true}, {false, std::nullopt, 200, false}, {true, "\tProduccion ", 200, true},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.confirmacion.value_or("(sin confirmación)"));
    Json cuerpo{{"produccion", c.produccion}};
    // The confirmation member is left out entirely when the case has none.
    if (c.confirmacion) cuerpo["confirmacion"] = *c.confirmacion;
    auto r = pedir("PUT", "/api/instalador/entorno", cuerpo, sesion);
    ASSERT_EQ(r.estado, c.estado) << r.cuerpo;
    if (c.estado == 200) {
      EXPECT_EQ(r.json()["produccion"], c.produccion);
      // The readiness check already sees the environment now in force.
      EXPECT_EQ(r.json()["diagnostico"]["produccion"], c.produccion);
      EXPECT_TRUE(r.json()["diagnostico"]["pasos"].is_array());
    } else {
      EXPECT_EQ(r.json()["detail"], instalador::FALTA_CONFIRMACION);
    }
    // Both the live configuration and one reloaded from disk show the change, so it was saved.
    EXPECT_EQ(configuracion::es_produccion(*estado::CONFIG()), c.queda);
    EXPECT_EQ(configuracion::es_produccion(configuracion::cargar()), c.queda);
  }
  // A body without the boolean is refused with 422, even with a valid word.
  auto sin_booleano = pedir("PUT", "/api/instalador/entorno", Json{{"confirmacion", "PRODUCCION"}}, sesion);
  EXPECT_EQ(sin_booleano.estado, 422);
}
