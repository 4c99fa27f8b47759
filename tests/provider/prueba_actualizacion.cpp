// The update against the download-site stand-in: checking, downloading, verifying, applying.
#include <fstream>
#include <random>

#include "common/texto.h"
#include "platform/proceso.h"
#include "provider/comun.h"
#include "provider/rutas_provider.h"
#include "shell/estado.h"
#include "shell/marca.h"

using namespace tarvana;
using namespace tarvana::pruebas;
namespace fs = std::filesystem;

namespace {

// The same seed always gives the same bytes, so the installer and its SHA-256 are identical on
// every run.
std::string bytes_al_azar(std::size_t n, unsigned semilla) {
  std::mt19937 g(semilla);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(g());
  return s;
}

// Builds the unsigned release note; callers wrap it in pares::sobre_firmado before publishing.
Json nota(const std::string& version, const std::string& archivo, const std::string& huella) {
  return Json{{"tipo", "actualizacion"}, {"version", version},       {"archivo", archivo},
              {"sha256", huella},        {"fecha", "2025-03-01"},   {"novedades", "Arreglos varios"}};
}

// Passing an error_code makes a missing folder give an empty list instead of throwing, which the
// tests rely on after a failed download.
std::vector<std::string> archivos_en(const fs::path& carpeta) {
  std::vector<std::string> r;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(carpeta, ec)) r.push_back(e.path().filename().string());
  std::sort(r.begin(), r.end());
  return r;
}

// Every test starts from the reset state given by ConSitio, with the site's address in
// APP_URL_DESCARGAS.
class Actualizacion : public ConSitio {
 protected:
  const std::string instalador = bytes_al_azar(300000, 7);
  const std::string archivo = "Tarvana-1.9.0.exe";

  // Publishes a 1.9.0 release whose note gives `huella` (the installer's own by default).
  void publicar_version(std::optional<std::string> huella = std::nullopt, bool con_largo = true) {
    // con_largo controls whether the file is served with a Content-Length, which decides whether
    // progress can be reported as a fraction.
    sitio.publicar_json("/version.json",
                        pares::sobre_firmado(nota("1.9.0", archivo, huella.value_or(pares::sha256_hex(instalador)))));
    sitio.publicar_archivo("/" + archivo, instalador, con_largo);
  }

  // Waits up to 20 seconds for the download to end, then returns only the "descarga" part of the
  // state.
  Json descarga_terminada() {
    EXPECT_TRUE(actualizacion::esperar_descarga(20));
    return actualizacion::estado()["descarga"];
  }
};

}  // namespace

// "1.10.0" is offered while "0.9.99" is not, so version parts are compared as numbers, not as
// text. The current version itself is not offered.
TEST_F(Actualizacion, SoloSeOfreceUnaVersionMasNueva) {
  struct Caso {
    std::string version;
    bool ofrecida;
  } casos[] = {{marca::VERSION, false}, {"1.8.1", false}, {"0.9.99", false}, {"1.9.0", true}, {"1.10.0", true}};
  for (const auto& c : casos) {
    sitio.publicar_json("/version.json", pares::sobre_firmado(nota(c.version, archivo, std::string(64, 'a'))));
    auto r = actualizacion::consultar(true);
    EXPECT_EQ(r.has_value(), c.ofrecida) << c.version;
    auto e = actualizacion::estado();
    EXPECT_EQ(e["actual"], marca::VERSION);
    Json esperado = nullptr;
    if (c.ofrecida) esperado = Json{{"version", c.version}, {"fecha", "2025-03-01"}, {"novedades", "Arreglos varios"}};
    EXPECT_EQ(e["disponible"], esperado) << c.version;
  }
}

// Only a note that is read and signed, but not valid as a release, clears an existing offer.
// Network errors and non-JSON answers leave the previous one in place.
TEST_F(Actualizacion, UnaNotaInvalidaBorraLaOfertaYUnaFallaDeRedLaConserva) {
  publicar_version();
  ASSERT_TRUE(actualizacion::consultar(true));

  // The site cannot be read, or answers something that is not JSON: the offer stays.
  sitio.quitar("/version.json");
  EXPECT_TRUE(actualizacion::consultar(true));
  sitio.publicar("/version.json", "<html>mantenimiento</html>", "text/html");
  EXPECT_TRUE(actualizacion::consultar(true));

  // A note for another purpose, signed with the same key, clears it.
  auto otra = nota("1.9.0", archivo, pares::sha256_hex(instalador));
  otra["tipo"] = "reglas";
  sitio.publicar_json("/version.json", pares::sobre_firmado(otra));
  // The note is signed with the same key, yet its "tipo" is "reglas", so it is refused.
  EXPECT_FALSE(actualizacion::consultar(true));
  EXPECT_TRUE(actualizacion::estado()["disponible"].is_null());
}

// An unforced check reuses the last answer and makes no second request. A forced one always asks,
// sending the program's user agent and no-cache.
TEST_F(Actualizacion, DosConsultasSinForzarHacenUnSoloPedido) {
  publicar_version();
  EXPECT_TRUE(actualizacion::consultar());
  EXPECT_TRUE(actualizacion::consultar());
  EXPECT_EQ(sitio.pedidos("/version.json"), 1);
  EXPECT_TRUE(actualizacion::consultar(true));
  EXPECT_EQ(sitio.pedidos("/version.json"), 2);
  auto h = sitio.ultimas_cabeceras("/version.json");
  EXPECT_EQ(h["user-agent"], std::string("Tarvana/") + marca::VERSION);
  EXPECT_EQ(h["cache-control"], "no-cache");
}

// An empty address, a plain http one to the public host, and a different host are all refused
// before any request is made. descargar then reports that there is nothing to download.
TEST_F(Actualizacion, SinDireccionAceptableNoSePideNadaNiSeTocaElEstado) {
  publicar_version();
  for (const char* mala : {"", "http://descargas.tarvana.com.ar", "https://otro.com.ar"}) {
    direccion.fijar(std::string(mala));
    EXPECT_FALSE(actualizacion::consultar(true)) << mala;
    EXPECT_EQ(actualizacion::descargar(), (Json{{"estado", "nada"}, {"mensaje", "Ya tenés la última versión."}}));
  }
  EXPECT_EQ(sitio.pedidos("/version.json"), 0);
  // The time of the last check was not touched: an unforced check still asks.
  direccion.fijar(sitio.url());
  EXPECT_TRUE(actualizacion::consultar());
  EXPECT_EQ(sitio.pedidos("/version.json"), 1);
}

// Only old installer files are removed after a verified download; notas.txt, an unrelated file,
// stays.
TEST_F(Actualizacion, DescargaVerificadaQuedaListaYBorraLosInstaladoresViejos) {
  publicar_version();
  auto carpeta = actualizacion::carpeta_descargas();
  fs::create_directories(carpeta);
  escribir_archivo(carpeta / "Tarvana-1.8.0.exe", "viejo");
  escribir_archivo(carpeta / "notas.txt", "del usuario");

  auto r = actualizacion::descargar();
  EXPECT_EQ(r["estado"], "bajando");
  EXPECT_EQ(descarga_terminada(), (Json{{"estado", "lista"}, {"version", "1.9.0"}}));
  EXPECT_EQ(archivos_en(carpeta), (std::vector<std::string>{archivo, "notas.txt"}));
  EXPECT_EQ(leer_archivo(carpeta / archivo), instalador);
  EXPECT_EQ(sitio.ultimas_cabeceras("/" + archivo)["user-agent"], std::string("Tarvana/") + marca::VERSION);
  auto listo = actualizacion::instalador_listo();
  ASSERT_TRUE(listo);
  EXPECT_EQ(*listo, (carpeta / archivo).string());

  // The installer changed on disk after the download: it is not started at close.
  auto cambiado = instalador;
  // Flipping one bit at byte 1000 changes the file's hash, and instalador_listo reads the file
  // again on each call, so the installer stops counting as ready.
  cambiado[1000] ^= 1;
  escribir_archivo(carpeta / archivo, cambiado);
  EXPECT_FALSE(actualizacion::instalador_listo());
  EXPECT_EQ(actualizacion::aplicar(),
            (Json{{"ok", false}, {"mensaje", "Todavía no se bajó la actualización."}}));
  fs::remove(carpeta / archivo);
  EXPECT_FALSE(actualizacion::instalador_listo());
}

// The file is fetched once, fails the hash check, and is deleted, leaving the download folder
// empty.
TEST_F(Actualizacion, HuellaDistintaNoDejaNingunArchivo) {
  publicar_version(pares::sha256_hex("otra cosa"));
  actualizacion::descargar();
  EXPECT_EQ(descarga_terminada(),
            (Json{{"estado", "error"},
                  {"mensaje", "El archivo bajado no coincide con el publicado. No se instaló nada."}}));
  EXPECT_EQ(sitio.pedidos("/" + archivo), 1);
  EXPECT_TRUE(archivos_en(actualizacion::carpeta_descargas()).empty());
  EXPECT_FALSE(actualizacion::instalador_listo());
}

// A file already on disk whose hash matches the note makes the download ready without any request
// to the site.
TEST_F(Actualizacion, UnInstaladorCorrectoYaBajadoNoSePideOtraVez) {
  publicar_version();
  auto carpeta = actualizacion::carpeta_descargas();
  fs::create_directories(carpeta);
  escribir_archivo(carpeta / archivo, instalador);
  actualizacion::descargar();
  EXPECT_EQ(descarga_terminada(), (Json{{"estado", "lista"}, {"version", "1.9.0"}}));
  EXPECT_EQ(sitio.pedidos("/" + archivo), 0);
  EXPECT_TRUE(actualizacion::instalador_listo());
}

// Every failure leaves the folder empty. The count of 1 at the end is the 404 attempt alone: port
// 1 never reaches the site, and the address that fails the host check is not requested at all.
TEST_F(Actualizacion, FallasDeRedTerminanEnErrorSinArchivoParcial) {
  publicar_version();
  sitio.quitar("/" + archivo);
  actualizacion::descargar();
  auto d = descarga_terminada();
  EXPECT_EQ(d["estado"], "error");
  EXPECT_EQ(d["mensaje"], "No se pudo bajar la actualización (HTTP 404).");
  EXPECT_TRUE(archivos_en(actualizacion::carpeta_descargas()).empty());

  // The site went away between the check and the download.
  sitio.publicar_archivo("/" + archivo, instalador);
  // Port 1 on the local address has nothing listening, so the connection fails instead of getting
  // an HTTP status.
  direccion.fijar(std::string("http://127.0.0.1:1"));
  actualizacion::descargar();
  d = descarga_terminada();
  EXPECT_EQ(d["estado"], "error");
  EXPECT_TRUE(empieza_con(d["mensaje"].get<std::string>(), "No se pudo bajar la actualización (")) << d;
  EXPECT_TRUE(archivos_en(actualizacion::carpeta_descargas()).empty());

  // The address stopped passing the host check: nothing is fetched.
  direccion.fijar(std::string("http://descargas.otro.com"));
  actualizacion::descargar();
  EXPECT_EQ(descarga_terminada(),
            (Json{{"estado", "error"}, {"mensaje", "La dirección de descargas no es segura. No se bajó nada."}}));
  EXPECT_EQ(sitio.pedidos("/" + archivo), 1);
}

// Each case resets the state and clears the folder, so the second case downloads again instead of
// finding the first case's file.
TEST_F(Actualizacion, ProgresoConYSinLargoYUnaSolaDescargaALaVez) {
  struct Caso {
    bool con_largo;
    Json progreso_a_mitad;
  } casos[] = {{true, 0.5}, {false, nullptr}};
  for (const auto& c : casos) {
    SCOPED_TRACE(c.con_largo ? "con Content-Length" : "sin Content-Length");
    actualizacion::_reiniciar();
    fs::remove_all(actualizacion::carpeta_descargas());
    publicar_version(std::nullopt, c.con_largo);
    sitio.retener("/" + archivo);
    int antes = sitio.pedidos("/" + archivo);
    // Starting a download answers at once with progress 0.
    EXPECT_EQ(actualizacion::descargar(), (Json{{"estado", "bajando"}, {"progreso", 0}}));
    ASSERT_TRUE(sitio.esperar_retenida(10));
    Json esperado{{"estado", "bajando"}, {"progreso", c.progreso_a_mitad}};
    // While the site holds the transfer, progress is 0.5 when the length is known and null when it
    // is not.
    EXPECT_TRUE(esperar([&] { return actualizacion::estado()["descarga"] == esperado; }))
        << actualizacion::estado()["descarga"];
    // A second request while downloading only reports.
    EXPECT_EQ(actualizacion::descargar(), esperado);
    EXPECT_EQ(sitio.pedidos("/" + archivo), antes + 1);
    sitio.soltar();
    EXPECT_EQ(descarga_terminada(), (Json{{"estado", "lista"}, {"version", "1.9.0"}}));
  }
}

// aplicar closes the window only once an installer is ready. If closing throws, or there is no
// close function, it answers false with the message asking the user to close the program.
TEST_F(Actualizacion, AplicarCierraLaVentanaSoloConUnInstaladorListo) {
  auto escritorio = std::make_shared<EscritorioDePrueba>();
  ganchos::Reemplazo<ganchos::Escritorio> puesto(escritorio);
  auto& cerrar = escritorio->cerrar;
  int cerradas = 0;
  const Json cerra{{"ok", false}, {"mensaje", "Cerrá el programa: la actualización se instala sola al cerrarlo."}};

  cerrar = [&] { ++cerradas; };
  EXPECT_EQ(actualizacion::aplicar(), (Json{{"ok", false}, {"mensaje", "Todavía no se bajó la actualización."}}));
  EXPECT_EQ(cerradas, 0);

  publicar_version();
  actualizacion::descargar();
  ASSERT_EQ(descarga_terminada()["estado"], "lista");
  EXPECT_EQ(actualizacion::aplicar(), (Json{{"ok", true}}));
  EXPECT_EQ(cerradas, 1);

  cerrar = [] { throw std::runtime_error("la ventana no responde"); };
  EXPECT_EQ(actualizacion::aplicar(), cerra);
  // Without a window (the service alone): the frame's own answer.
  escritorio->antes = std::make_shared<ganchos::Escritorio>();
  cerrar = nullptr;
  EXPECT_EQ(actualizacion::aplicar(), cerra);
}

// The HTTP routes answer 409 when aplicar cannot close the window, whether nothing is downloaded
// yet or no window hook is set.
TEST_F(Actualizacion, RutasDeEscritorio) {
  publicar_version();
  ServicioDePrueba s;

  auto r = s.cliente().get("/api/actualizacion");
  ASSERT_EQ(r.estado, 200);
  EXPECT_EQ(r.json(), (Json{{"actual", marca::VERSION}, {"disponible", nullptr}, {"descarga", {{"estado", "nada"}}}}));

  r = s.cliente().post("/api/actualizacion/aplicar");
  EXPECT_EQ(r.estado, 409);
  EXPECT_EQ(r.json(), (Json{{"detail", "Todavía no se bajó la actualización."}}));

  r = s.cliente().post("/api/actualizacion/descargar");
  ASSERT_EQ(r.estado, 200);
  EXPECT_EQ(r.json()["estado"], "bajando");
  ASSERT_EQ(descarga_terminada()["estado"], "lista");
  r = s.cliente().get("/api/actualizacion");
  EXPECT_EQ(r.json()["disponible"]["version"], "1.9.0");
  EXPECT_EQ(r.json()["descarga"], (Json{{"estado", "lista"}, {"version", "1.9.0"}}));

  // Ready, but without a window to close.
  r = s.cliente().post("/api/actualizacion/aplicar");
  EXPECT_EQ(r.estado, 409);
  EXPECT_EQ(r.json()["detail"], "Cerrá el programa: la actualización se instala sola al cerrarlo.");
  {
    auto escritorio = std::make_shared<EscritorioDePrueba>();
    escritorio->cerrar = [] {};
    ganchos::Reemplazo<ganchos::Escritorio> puesto(escritorio);
    r = s.cliente().post("/api/actualizacion/aplicar");
    EXPECT_EQ(r.estado, 200);
    EXPECT_EQ(r.json(), (Json{{"ok", true}}));
  }

  // With APP_MODO set to "nube" the update route answers 404. The variable is restored when the
  // test ends.
  VariableDeEntorno nube("APP_MODO", "nube");
  EXPECT_EQ(s.cliente().get("/api/actualizacion").estado, 404);
}

// consultar_novedades forces a version check on each call and writes the rules check's outcome to
// app.log, once as "nuevas" and once as "sin_conexion".
TEST_F(Actualizacion, LaConsultaPeriodicaDejaSusLineasEnElRegistro) {
  provider::registrar_rutas();
  publicar_version();
  sitio.publicar_json("/reglas.json", pares::sobre_firmado(Json{{"tipo", "reglas"}, {"emitidas", "2025-03-01"}}));
  provider::consultar_novedades();
  EXPECT_EQ(actualizacion::estado()["disponible"]["version"], "1.9.0");
  sitio.quitar("/reglas.json");
  provider::consultar_novedades();
  EXPECT_EQ(sitio.pedidos("/version.json"), 2);  // forced each time
  auto log = leer_archivo(carpeta / "Registros" / "app.log");
  EXPECT_TRUE(contiene(log, "INFO reglas de ARCA: nuevas\n")) << log;
  EXPECT_TRUE(contiene(log, "INFO reglas de ARCA: sin_conexion\n")) << log;
}

TEST(Instalador, SeLanzaDesacopladoConLosArgumentosYSinShell) {
  CarpetaTemporal carpeta;
  // A stand-in installer that writes down the arguments it got, one per line.
  auto salida = carpeta / "argumentos.txt";
  auto programa = carpeta / "instalador.exe";
  // The script writes to "$0.tmp" and then renames it, so the polling below never reads a
  // half-written argument list.
  escribir_archivo(programa, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.tmp\" && mv \"$0.tmp\" '" + salida.string() +
                                 "'\n");
  fs::permissions(programa, fs::perms::owner_all);
  actualizacion::lanzar_instalador(programa.string());
  ASSERT_TRUE(esperar([&] { return fs::exists(salida); }));
  // The installer gets exactly these four arguments, in this order.
  EXPECT_EQ(leer_archivo(salida), "/SILENT\n/SUPPRESSMSGBOXES\n/NORESTART\n/REABRIR=1\n");

  // Arguments reach the program as they are: nothing reads them as a command line.
  auto raro = carpeta / "a b; touch hecho $(id)";
  proceso::lanzar_desacoplado("/usr/bin/touch", {raro.string()});
  EXPECT_TRUE(esperar([&] { return fs::exists(raro); }));
  EXPECT_FALSE(fs::exists(carpeta / "hecho"));

  // A missing file and a file this system cannot run both throw std::system_error from
  // lanzar_instalador.
  EXPECT_THROW(actualizacion::lanzar_instalador((carpeta / "no-existe.exe").string()), std::system_error);
  escribir_archivo(carpeta / "binario.exe", "MZ no es un programa de este sistema");
  fs::permissions(carpeta / "binario.exe", fs::perms::owner_all);
  EXPECT_THROW(actualizacion::lanzar_instalador((carpeta / "binario.exe").string()), std::system_error);
}
