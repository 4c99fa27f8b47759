// The desktop export over real HTTP: the package saved where the person chooses from a private
// folder that does not outlive the request, cancel and save failures, one export at a time with
// its progress, and a full disk (a real small file system) that stops the export.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "common/fechas.h"
#include "common/texto.h"
#include "portability/exportacion.h"
#include "prueba_exportacion_comun.h"
#include "records/candados.h"
#include "records/database.h"
#include "shell/estado.h"
#include "shell/rutas.h"

using namespace tarvana;
using namespace tarvana::pruebas;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const char* const OCUPADO = "Ya se está armando el paquete con tus datos. Esperá a que termine.";
const char* const DISCO_LLENO =
    "No se pudieron exportar los datos: No queda espacio en el disco. Liberá espacio y probá de nuevo.";

class Entorno {
 public:
  Entorno(const char* nombre, const std::string& valor) : nombre_(nombre) {
    if (const char* v = std::getenv(nombre)) antes_ = v;
    ::setenv(nombre, valor.c_str(), 1);
  }
  ~Entorno() {
    if (antes_) ::setenv(nombre_.c_str(), antes_->c_str(), 1);
    else ::unsetenv(nombre_.c_str());
  }

 private:
  std::string nombre_;
  std::optional<std::string> antes_;
};

using GuardarCopia = std::function<std::optional<std::string>(const std::string&)>;

class GanchoGuardar {
 public:
  explicit GanchoGuardar(GuardarCopia g) : puesto_(con(std::move(g))) {}

 private:
  static std::shared_ptr<ganchos::Escritorio> con(GuardarCopia g) {
    auto e = std::make_shared<EscritorioDePrueba>();
    e->guardar = std::move(g);
    return e;
  }
  ganchos::Reemplazo<ganchos::Escritorio> puesto_;
};

std::vector<std::string> contenido(const fs::path& carpeta) {
  std::vector<std::string> r;
  for (auto& e : fs::directory_iterator(carpeta)) r.push_back(e.path().filename().string());
  return r;
}

void ventas_sin_pdf(int cuantas) {
  auto s = db::sesion();
  s->escribir();
  for (int i = 1; i <= cuantas; ++i)
    s->insertar("ventas", {{"cliente", "Consumidor Final"}, {"total", 100.0 * i}, {"cae", "74123456789012"},
                           {"punto_de_venta", int64_t{1}}, {"numero_comprobante", int64_t{i}},
                           {"tipo_comprobante", int64_t{11}}});
  s->confirmar();
}

class RutasExportacion : public ::testing::Test {
 protected:
  ServicioDePrueba servicio;
  ClienteHttp& http = servicio.cliente();
  CarpetaTemporal temporales{false};
  Entorno tmpdir{"TMPDIR", temporales.ruta().string()};
  fs::path elegido = servicio.datos() / "Elegido" / "paquete.zip";
};

}  // namespace

TEST_F(RutasExportacion, SavesWhereChosenFromAPrivateFolderThatIsThenRemoved) {
  ventas_sin_pdf(1);
  auto resumenes = rutas::COMPROBANTES() / "Consumidor Final" / "Resumenes de Cuenta";
  pdf_de_prueba(resumenes, "Resumen de cuenta 2025-03-05.pdf");
  // A link inside the folder is not followed out of it.
  auto fuera = servicio.datos() / "fuera.txt";
  escribir_archivo(fuera, "SECRETO-FUERA");
  // The certificate's key lives in the data folder too; it never travels.
  escribir_archivo(servicio.datos() / "certificado.key", "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBg\n");
  fs::create_symlink(fuera, resumenes / "enlace.pdf");

  std::string ofrecido;
  unsigned modo = 0;
  GanchoGuardar gancho([&](const std::string& origen) -> std::optional<std::string> {
    ofrecido = origen;
    struct stat st {};
    ::stat(fs::path(origen).parent_path().c_str(), &st);
    modo = st.st_mode & 0777;
    fs::create_directories(elegido.parent_path());
    fs::copy_file(origen, elegido);
    return elegido.string();
  });
  auto r = http.post("/api/exportacion");
  ASSERT_EQ(r.estado, 200) << r.cuerpo;
  auto j = r.json();
  EXPECT_EQ(j["cancelado"], false);
  EXPECT_EQ(j["archivo"], elegido.string());
  EXPECT_EQ(j["resumen"]["tablas"]["Ventas"], 1);
  EXPECT_EQ(j["resumen"]["comprobantes"], 2);
  EXPECT_EQ(j["resumen"]["faltantes"], Json::array());

  // The default CUIT 0 is no CUIT.
  EXPECT_EQ(fs::path(ofrecido).filename(), "Mis datos - Tarvana - comercio - " + FechaHora::ahora().fecha_iso() + ".zip");
  EXPECT_EQ(modo, 0700u);
  EXPECT_TRUE(contenido(temporales.ruta()).empty()) << "the private folder is gone";

  auto p = leer_paquete(elegido, true, {"SECRETO-FUERA", "PRIVATE KEY", "MIIEvQIBADANBg"});
  std::set<std::string> pdfs;
  for (auto& e : p["entradas"])
    if (empieza_con(e.get<std::string>(), "Comprobantes/")) pdfs.insert(e);
  EXPECT_EQ(pdfs, (std::set<std::string>{
                      "Comprobantes/Consumidor Final/Contado/Factura C 0001-00000001.pdf",
                      "Comprobantes/Consumidor Final/Resumenes de Cuenta/Resumen de cuenta 2025-03-05.pdf"}));
  EXPECT_EQ(p["no_pdf"], Json::array()) << "the invoice was drawn for the package";
  EXPECT_EQ(p["prohibidos"], Json::array());
  EXPECT_EQ(p["resumen"], j["resumen"]);

  r = http.get("/api/exportacion");
  EXPECT_EQ(r.estado, 404);
  EXPECT_EQ(r.json()["detail"], "En la computadora el paquete se guarda en el momento.");
}

TEST_F(RutasExportacion, CancelledOrFailedSaveLeavesNothingBehind) {
  {
    GanchoGuardar gancho([](const std::string&) -> std::optional<std::string> { return std::nullopt; });
    auto r = http.post("/api/exportacion");
    ASSERT_EQ(r.estado, 200) << r.cuerpo;
    EXPECT_EQ(r.json()["cancelado"], true);
    EXPECT_TRUE(r.json()["archivo"].is_null());
    EXPECT_EQ(r.json()["resumen"]["comprobantes"], 0);
    EXPECT_TRUE(contenido(temporales.ruta()).empty());
  }
  {
    GanchoGuardar gancho(
        [](const std::string&) -> std::optional<std::string> { throw std::runtime_error("el pendrive se desconectó"); });
    auto r = http.post("/api/exportacion");
    EXPECT_EQ(r.estado, 500);
    EXPECT_EQ(r.json()["detail"], "No se pudo guardar la copia: el pendrive se desconectó");
    EXPECT_TRUE(contenido(temporales.ruta()).empty());
  }
}

TEST_F(RutasExportacion, OneExportAtATimeAcrossProcessesWithItsProgress) {
  std::promise<void> soltar;
  auto soltado = soltar.get_future().share();
  std::promise<void> en_dialogo;
  std::atomic<int> llamadas{0};
  GanchoGuardar gancho([&](const std::string&) -> std::optional<std::string> {
    // Only the first export waits in the dialog; later ones are answered at once.
    if (llamadas++ == 0) {
      en_dialogo.set_value();
      soltado.wait();
    }
    return std::nullopt;
  });
  auto primera = std::async(std::launch::async, [&] { return http.post("/api/exportacion"); });
  ASSERT_EQ(en_dialogo.get_future().wait_for(60s), std::future_status::ready);

  auto r = http.get("/api/exportacion/progreso");
  ASSERT_EQ(r.estado, 200);
  EXPECT_EQ(r.json(), (Json{{"en_curso", true}, {"fase", "guardando"}, {"hechos", 0}, {"total", 0}}));
  r = http.post("/api/exportacion");
  EXPECT_EQ(r.estado, 409);
  EXPECT_EQ(r.json()["detail"], OCUPADO);
  soltar.set_value();
  EXPECT_EQ(primera.get().estado, 200);
  EXPECT_EQ(http.get("/api/exportacion/progreso").json()["en_curso"], false);

  // The lock holds across processes: a holder outside the service (as another copy of the
  // program would be) refuses the export the same way.
  {
    db::Candado otro("exportacion");
    r = http.post("/api/exportacion");
    EXPECT_EQ(r.estado, 409);
  }
  EXPECT_EQ(http.post("/api/exportacion").estado, 200);
}

// ---- Disk full ----
// A real full disk: a small tmpfs in a mount namespace of a child process, which runs this same
// test with TARVANA_DISCO_HIJO set.

namespace {

bool montajes_propios() {
  if (::geteuid() == 0) {
    if (::unshare(CLONE_NEWNS) != 0) return false;
  } else {
    uid_t uid = ::geteuid();
    gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
  }
  return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

bool montar_disco_chico(const fs::path& donde, const char* tamano) {
  fs::create_directories(donde);
  return ::mount("tmpfs", donde.c_str(), "tmpfs", 0, (std::string("mode=0700,size=") + tamano).c_str()) == 0;
}

void disco_lleno_en_el_hijo() {
  if (!montajes_propios()) GTEST_SKIP() << "sin espacio de montajes propio: " << std::strerror(errno);
  // The service's threads start after this point, in the new mount namespace.
  ServicioDePrueba servicio;
  auto& http = servicio.cliente();
  bool guardado = false;
  GanchoGuardar gancho([&](const std::string&) -> std::optional<std::string> {
    guardado = true;
    return std::nullopt;
  });
  ventas_sin_pdf(40);

  // The invoices must be drawn into a folder that fills up.
  auto comprobantes = rutas::COMPROBANTES();
  if (!montar_disco_chico(comprobantes, "48k")) GTEST_SKIP() << "no se pudo montar tmpfs: " << std::strerror(errno);
  auto r = http.post("/api/exportacion");
  EXPECT_EQ(r.estado, 500) << r.cuerpo;
  EXPECT_EQ(r.json()["detail"], DISCO_LLENO);
  EXPECT_FALSE(guardado) << "a full disk is not a package with missing documents";
  ::umount2(comprobantes.c_str(), MNT_DETACH);

  // The package itself does not fit where it is built; nothing of it stays there.
  auto chico = servicio.datos() / "tmp-chico";
  ASSERT_TRUE(montar_disco_chico(chico, "24k"));
  {
    Entorno tmpdir("TMPDIR", chico.string());
    r = http.post("/api/exportacion");
  }
  EXPECT_EQ(r.estado, 500) << r.cuerpo;
  EXPECT_EQ(r.json()["detail"], DISCO_LLENO);
  EXPECT_FALSE(guardado);
  EXPECT_TRUE(contenido(chico).empty());
  ::umount2(chico.c_str(), MNT_DETACH);
}

}  // namespace

TEST(ExportacionDisco, FullDiskStopsTheExportWithAClearMessage) {
  if (std::getenv("TARVANA_DISCO_HIJO")) return disco_lleno_en_el_hijo();
  CarpetaTemporal carpeta(false);
  auto registro = carpeta / "hijo.txt";
  std::vector<std::string> argv{"/proc/self/exe", "--gtest_filter=ExportacionDisco.FullDiskStopsTheExportWithAClearMessage"};
  std::vector<std::string> entorno{"TARVANA_DISCO_HIJO=1"};
  for (char** e = environ; *e; ++e) entorno.emplace_back(*e);
  std::vector<char*> a, v;
  for (auto& x : argv) a.push_back(x.data());
  a.push_back(nullptr);
  for (auto& x : entorno) v.push_back(x.data());
  v.push_back(nullptr);
  posix_spawn_file_actions_t acciones;
  posix_spawn_file_actions_init(&acciones);
  posix_spawn_file_actions_addopen(&acciones, 1, registro.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&acciones, 1, 2);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, a[0], &acciones, nullptr, a.data(), v.data()), 0);
  posix_spawn_file_actions_destroy(&acciones);
  int estado = 0;
  ::waitpid(pid, &estado, 0);
  auto salida = leer_archivo(registro);
  if (contiene(salida, "[  SKIPPED ]")) GTEST_SKIP() << salida;
  EXPECT_TRUE(WIFEXITED(estado) && WEXITSTATUS(estado) == 0) << salida;
  EXPECT_TRUE(contiene(salida, "[  PASSED  ] 1 test")) << salida;
}
