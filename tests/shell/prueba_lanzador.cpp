/*
 * Tests the launcher: it takes the first free port of a range, waits for the internal service to
 * answer, allows one running copy per runtime folder, and makes the daily automatic backup.
 * Helpers hold loopback ports with plain sockets, kept in an Ocupados until it goes out of scope,
 * so the code under test finds them taken. Several tests start the real binary as a child with its
 * own data, runtime and home folders and no display, then read its first output line, the service
 * address, and its error output.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <regex>

#include "common/errores.h"
#include "common/fechas.h"
#include "app/app.h"
#include "shell/marca.h"
#include "shell/procesos_de_prueba.h"
#include "shell/servicio.h"
#include "soporte/soporte.h"

using namespace tarvana;
using namespace tarvana::pruebas;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A socket of "another program" on 127.0.0.1:puerto; -1 when the port is already taken.
int ocupar(int puerto, bool escuchar = true) {
  // SOCK_CLOEXEC closes the socket on exec, so the child programs these tests start do not inherit
  // the held ports.
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int si = 1;  // as most servers do; also lets it take a port whose old connections linger
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &si, sizeof si);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(puerto));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // With escuchar false the port is bound but never listens: it counts as taken, yet connections
  // to it are refused.
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (escuchar && listen(s, 4) != 0)) {
    close(s);
    return -1;
  }
  return s;
}

// Closes every held socket at scope end, which frees the ports again; tests that close entries
// early remove or replace them in fds first.
struct Ocupados {
  std::vector<int> fds;
  ~Ocupados() {
    for (int f : fds) close(f);
  }
};

// Three consecutive free ports outside the program's range, held by this test.
int rango_libre(Ocupados& o) {
  // A random base from 20000 to 39999 keeps the three ports clear of the program's 8000–8099 and
  // makes clashes between parallel runs unlikely.
  std::mt19937 azar{std::random_device{}()};
  for (int intento = 0; intento < 200; ++intento) {
    int base = 20000 + static_cast<int>(azar() % 20000);
    std::vector<int> fds;
    // ocupar gives -1 for a taken port; if any of the three failed, only the valid sockets are
    // closed and another base is tried, up to 200 times before throwing.
    for (int p = base; p < base + 3; ++p) fds.push_back(ocupar(p));
    if (std::all_of(fds.begin(), fds.end(), [](int f) { return f >= 0; })) {
      o.fds = fds;
      return base;
    }
    for (int f : fds)
      if (f >= 0) close(f);
  }
  throw std::runtime_error("no hay tres puertos libres seguidos");
}

int puerto_de(const std::string& direccion) {
  std::smatch m;
  static const std::regex re(R"(^http://127\.0\.0\.1:(\d+)/$)");
  return std::regex_match(direccion, m, re) ? std::stoi(m[1]) : -1;
}

// Environment of a child program: its own data and runtime folders and no display.
std::map<std::string, std::string> entorno(const fs::path& datos, const fs::path& ejecucion) {
  // The runtime folder is made owner-only, and HOME points at it too, so the child writes nothing
  // into the real home.
  fs::create_directories(ejecucion);
  fs::permissions(ejecucion, fs::perms::owner_all, fs::perm_options::replace);
  return {{"APP_CARPETA_DATOS", datos.string()},
          {"XDG_RUNTIME_DIR", ejecucion.string()},
          {"DISPLAY", ""},
          {"WAYLAND_DISPLAY", ""},
          {"HOME", ejecucion.string()}};
}

std::size_t veces(const std::string& texto, const std::string& parte) {
  std::size_t n = 0;
  // Each search restarts one character past the last match, so overlapping matches count: "aaa"
  // holds "aa" twice.
  for (auto i = texto.find(parte); i != std::string::npos; i = texto.find(parte, i + 1)) ++n;
  return n;
}

}  // namespace

// Trace: base stays held, base+1 and base+2 are freed; the first call gets base+1, the second
// base+2 because the first server still holds its port, and the third finds none and throws
// ErrorDeEstado.
TEST(Lanzador, EligeElPrimerPuertoLibreDelRango) {
  Ocupados otros;
  int base = rango_libre(otros);
  close(otros.fds[1]);
  close(otros.fds[2]);
  otros.fds.resize(1);  // the first stays taken by "another program"

  auto servidor = app::enlazar_en_puerto_libre(servicio::Opciones{}, base, base + 2);
  EXPECT_EQ(servidor->puerto(), base + 1);
  // The chosen port stays bound: the next choice cannot get it.
  auto segundo = app::enlazar_en_puerto_libre(servicio::Opciones{}, base, base + 2);
  EXPECT_EQ(segundo->puerto(), base + 2);
  try {
    app::enlazar_en_puerto_libre(servicio::Opciones{}, base, base + 2);
    FAIL() << "se esperaba que no hubiera puerto libre";
  } catch (const ErrorDeEstado& e) {
    // The message names the program's fixed range, not the base..base+2 passed in.
    EXPECT_STREQ(e.what(), "No hay ningún puerto libre entre 8000 y 8099.");
  }
}

TEST(Lanzador, EsperaAlServicioHastaElLimite) {
  Ocupados otros;
  int base = rango_libre(otros);
  close(otros.fds[1]);
  // base still listens and answers at once; base+1 is bound but never accepts, so the wait can
  // only end when its limit runs out.
  int sin_escuchar = ocupar(base + 1, false);  // bound, never answers
  ASSERT_GE(sin_escuchar, 0);
  otros.fds[1] = sin_escuchar;

  EXPECT_TRUE(app::esperar_servicio(base, 2s));
  auto inicio = std::chrono::steady_clock::now();
  EXPECT_FALSE(app::esperar_servicio(base + 1, 900ms));
  auto tardo = std::chrono::steady_clock::now() - inicio;
  // Between 600 ms and 2 s: the wait honours the 900 ms limit instead of giving up at once or
  // hanging.
  EXPECT_GE(tardo, 600ms);
  EXPECT_LT(tardo, 2s);
}

TEST(Lanzador, SinPuertoLibreElProgramaLoDiceYTermina) {
  TurnoDePuertos turno;
  Ocupados otros;
  // Ports someone else already holds are busy anyway, so the child finds none free in either case.
  for (int p = app::PRIMER_PUERTO; p <= app::ULTIMO_PUERTO; ++p)
    if (int f = ocupar(p); f >= 0) otros.fds.push_back(f);  // the rest are someone else's
  CarpetaTemporal tmp(false);
  // Both with and without --sin-ventana the program must print the same message, exit with 1 and
  // write nothing to standard output.
  for (bool ventana : {false, true}) {
    std::vector<std::string> argv{TARVANA_BINARIO};
    if (!ventana) argv.push_back("--sin-ventana");
    Proceso p(argv, entorno(tmp / "datos", tmp / "run"), tmp.ruta());
    EXPECT_EQ(p.esperar(60s), 1) << p.errores();
    EXPECT_NE(p.errores().find("No hay ningún puerto libre entre 8000 y 8099."), std::string::npos) << p.errores();
    EXPECT_EQ(p.salida(), "");
  }
}

TEST(Lanzador, ConElPuerto8000OcupadoSirveEnOtro) {
  TurnoDePuertos turno;
  Ocupados otros;
  // If 8000 is already taken by someone else the test still holds, since the child must go above
  // it either way.
  if (int f = ocupar(app::PRIMER_PUERTO); f >= 0) otros.fds.push_back(f);
  CarpetaTemporal tmp(false);
  Proceso p({TARVANA_BINARIO, "--sin-ventana"}, entorno(tmp / "datos", tmp / "run"), tmp.ruta());
  auto linea = p.primera_linea(60s);
  ASSERT_TRUE(linea) << p.errores();
  int puerto = puerto_de(*linea);
  // Strictly above PRIMER_PUERTO proves the busy first port was skipped.
  EXPECT_GT(puerto, app::PRIMER_PUERTO) << *linea;
  EXPECT_LE(puerto, app::ULTIMO_PUERTO) << *linea;
  EXPECT_EQ(ClienteHttp(puerto).get("/api/config").estado, 200);
}

// Without a display the program serves alone and says where; a second start of the same user
// says the program is open and leaves without creating its data folder.
TEST(Lanzador, UnaSolaCopiaPorUsuario) {
  TurnoDePuertos turno;
  CarpetaTemporal tmp(false);
  auto run = tmp / "run";
  // The first and second runs share the runtime folder, which makes them the same user; their data
  // folders differ, so the second's early exit shows in otros-datos never being created.
  Proceso primera({TARVANA_BINARIO}, entorno(tmp / "datos", run), tmp.ruta(), "primera");
  auto linea = primera.primera_linea(60s);
  ASSERT_TRUE(linea) << primera.errores();
  EXPECT_GT(puerto_de(*linea), 0) << *linea;
  // Without a display the only error output is the SIN_PANTALLA line.
  EXPECT_EQ(primera.errores(), std::string(app::SIN_PANTALLA) + "\n");
  EXPECT_EQ(ClienteHttp(puerto_de(*linea)).get("/api/config").estado, 200);

  Proceso segunda({TARVANA_BINARIO}, entorno(tmp / "otros-datos", run), tmp.ruta(), "segunda");
  EXPECT_EQ(segunda.esperar(60s), 0);
  EXPECT_EQ(segunda.errores(), "Tarvana ya está abierto.\nBuscalo en la barra de tareas.\n");
  EXPECT_EQ(segunda.salida(), "");
  EXPECT_FALSE(fs::exists(tmp / "otros-datos"));

  // Another user (another runtime folder) is not affected, and the lock ends with the process.
  Proceso otro_usuario({TARVANA_BINARIO}, entorno(tmp / "datos-otro", tmp / "run-otro"), tmp.ruta(), "otro");
  EXPECT_TRUE(otro_usuario.primera_linea(60s)) << otro_usuario.errores();
  primera.terminar();
  Proceso tercera({TARVANA_BINARIO}, entorno(tmp / "otros-datos", run), tmp.ruta(), "tercera");
  // The third run shares the first's runtime folder and still serves, so the lock went away when
  // the first process ended.
  EXPECT_TRUE(tercera.primera_linea(60s)) << tercera.errores();
}

TEST(Lanzador, ServicioQueNoRespondeDaElAvisoYCodigo1) {
  TurnoDePuertos turno;
  CarpetaTemporal datos;
  CarpetaTemporal run(false);
  fs::permissions(run.ruta(), fs::perms::owner_all, fs::perm_options::replace);
  setenv("XDG_RUNTIME_DIR", run.ruta().c_str(), 1);
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  app::Opciones o;
  o.espera = 0ms;  // no time at all: the service cannot have answered
  testing::internal::CaptureStderr();
  // The caller sees only exit code 1 and the generic message below; the log holds the technical
  // line.
  int codigo = app::ejecutar(o);
  std::string errores = testing::internal::GetCapturedStderr();
  EXPECT_EQ(codigo, 1);
  EXPECT_EQ(errores,
            "No se pudo iniciar el sistema.\nCerrá la aplicación y volvé a abrirla. Si se repite, avisale a tu "
            "proveedor.\n");
  // The start-up tasks run on their own thread; let the backup finish before the folder goes.
  auto archivo = datos / "Respaldos" / ("respaldo-automatico-" + FechaHora::ahora().fecha_iso() + ".zip");
  // Polls up to 200 × 50 ms = 10 s for the day's backup, then waits 200 ms more for it to finish
  // writing before the temporary folders are removed.
  for (int i = 0; i < 200 && !fs::exists(archivo); ++i) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(200ms);
  auto log = leer_archivo(datos / "Registros" / "app.log");
  EXPECT_NE(log.find(" ERROR el servidor interno no respondió en el puerto "), std::string::npos) << log;
}

TEST(Lanzador, RespaldoDiarioSeAnotaUnaVezPorDia) {
  CarpetaTemporal datos;
  escribir_archivo(datos / "configuracion.json", "{}");
  // Two calls on the same day: the second finds today's backup done, so its INFO line, and any
  // mention of "respaldo automático", appears once.
  app::respaldo_diario();
  app::respaldo_diario();
  auto log = leer_archivo(datos / "Registros" / "app.log");
  EXPECT_EQ(veces(log, " INFO respaldo automático: respaldo-automatico-" + FechaHora::ahora().fecha_iso() + ".zip\n"),
            1u)
      << log;
  EXPECT_EQ(veces(log, "respaldo automático"), 1u) << log;
}

TEST(Lanzador, RespaldoDiarioFallidoSeAnotaYSigue) {
  CarpetaTemporal datos;
  escribir_archivo(datos / "inventario.db", std::string(8192, 'x'));  // not a database
  // A failed backup is logged as an ERROR instead of thrown; Respaldos exists but stays empty, so
  // no partial zip is left behind.
  EXPECT_NO_THROW(app::respaldo_diario());
  auto log = leer_archivo(datos / "Registros" / "app.log");
  EXPECT_NE(log.find(" ERROR no se pudo hacer el respaldo automático\n"), std::string::npos) << log;
  EXPECT_TRUE(fs::is_empty(datos / "Respaldos"));
}
