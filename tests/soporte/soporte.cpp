/*
 * Implements the shared test helpers: a temporary folder that can become the data folder, an HTTP
 * client that turns httplib results into RespuestaHttp, the service running in-process, and a
 * PostgreSQL schema per test. ServicioDePrueba's CarpetaTemporal member is built before its
 * constructor body runs. So the data folder and SQLite engine already point at the folder when the
 * hook, route registration and start-up run. The server then binds, serves on its own thread and
 * is polled until it answers. EsquemaDePrueba switches the database layer to PostgreSQL and goes
 * back to SQLite when destroyed.
 */
#include "soporte/soporte.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>

#include "app/todas_las_rutas.h"
#include "records/database.h"
#include "records/models.h"
#include "shell/estado.h"
#include "shell/registros.h"
#include "shell/rutas.h"
#include "shell/servicio.h"

namespace tarvana::pruebas {

namespace {
// Builds n characters from lowercase letters and digits (36 symbols, hence the modulo); each
// thread seeds its own generator once.
std::string aleatorio(int n) {
  static thread_local std::mt19937_64 g{std::random_device{}()};
  static const char* letras = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  for (int i = 0; i < n; ++i) s += letras[g() % 36];
  return s;
}
}  // namespace

CarpetaTemporal::CarpetaTemporal(bool como_datos) {
  ruta_ = std::filesystem::temp_directory_path() / ("tarvana-prueba-" + aleatorio(12));
  std::filesystem::create_directories(ruta_);
  if (como_datos) {
    rutas::fijar_datos(ruta_);
    db::usar_carpeta_de_datos(rutas::DATOS);
    db::usar_sqlite();
    registros::reiniciar();
    // The user key folder is the temporary path with "-usuario" appended, so it sits beside the
    // data folder rather than inside it.
    usuario_ = ruta_;
    usuario_ += "-usuario";
    ::setenv("APP_CLAVE_USUARIO", (usuario_ / "clave_secretos").c_str(), 1);
  }
}

CarpetaTemporal::~CarpetaTemporal() {
  std::error_code ec;
  // The error_code overloads keep cleanup failures from throwing out of the destructor.
  std::filesystem::remove_all(ruta_, ec);
  if (!usuario_.empty()) std::filesystem::remove_all(usuario_, ec);
}

Json RespuestaHttp::json() const {
  Json j;
  // A body that doesn't parse yields a default Json instead of an error.
  if (!analizar(cuerpo, j)) return Json();
  return j;
}

ClienteHttp::ClienteHttp(int puerto, std::string host) : puerto_(puerto), host_(std::move(host)) {}

static RespuestaHttp convertir(const httplib::Result& r) {
  RespuestaHttp x;
  // No response (refused connection, timeout) is marked with estado -1; the readiness loop treats
  // any positive status as up.
  if (!r) {
    x.estado = -1;
    return x;
  }
  x.estado = r->status;
  x.cuerpo = r->body;
  for (auto& [k, v] : r->headers) {
    std::string n;
    // Names are lower-cased, e.g. "Content-Type" becomes "content-type"; if a header repeats, the
    // last value stays.
    for (char c : k) n += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    x.cabeceras[n] = v;
  }
  return x;
}

// Each request gets a fresh client: up to 5 s to connect, up to 120 s to read.
static httplib::Client nuevo(const std::string& host, int puerto) {
  httplib::Client c(host, puerto);
  c.set_read_timeout(120, 0);
  c.set_connection_timeout(5, 0);
  return c;
}

RespuestaHttp ClienteHttp::get(const std::string& ruta) const {
  auto c = nuevo(host_, puerto_);
  return convertir(c.Get(ruta));
}
RespuestaHttp ClienteHttp::post(const std::string& ruta, const Json& cuerpo) const {
  return post_crudo(ruta, volcar(cuerpo), "application/json");
}
RespuestaHttp ClienteHttp::post_crudo(const std::string& ruta, const std::string& cuerpo,
                                      const std::string& tipo) const {
  auto c = nuevo(host_, puerto_);
  return convertir(c.Post(ruta, cuerpo, tipo));
}
RespuestaHttp ClienteHttp::put(const std::string& ruta, const Json& cuerpo) const {
  auto c = nuevo(host_, puerto_);
  return convertir(c.Put(ruta, volcar(cuerpo), "application/json"));
}
RespuestaHttp ClienteHttp::del(const std::string& ruta) const {
  auto c = nuevo(host_, puerto_);
  return convertir(c.Delete(ruta));
}
RespuestaHttp ClienteHttp::pedir(const std::string& metodo, const std::string& ruta, const std::string& cuerpo,
                                 const std::multimap<std::string, std::string>& cabeceras) const {
  auto c = nuevo(host_, puerto_);
  httplib::Request req;
  req.method = metodo;
  req.path = ruta;
  req.body = cuerpo;
  // Inserted into a multimap, so repeated header names are all sent.
  for (auto& [k, v] : cabeceras) req.headers.emplace(k, v);
  return convertir(c.send(req));
}
RespuestaHttp ClienteHttp::subir(const std::string& ruta, const std::string& campo, const std::string& nombre,
                                 const std::string& contenido, const std::map<std::string, std::string>& campos) const {
  auto c = nuevo(host_, puerto_);
  httplib::MultipartFormDataItems items;
  items.push_back({campo, contenido, nombre, "application/octet-stream"});
  // Plain fields carry an empty filename and content type.
  for (auto& [k, v] : campos) items.push_back({k, v, "", ""});
  return convertir(c.Post(ruta, items));
}

struct ServicioDePrueba::Impl {
  std::unique_ptr<servicio::Servidor> servidor;
  std::thread hilo;
};

ServicioDePrueba::ServicioDePrueba() : ServicioDePrueba([](const std::filesystem::path&) {}) {}

ServicioDePrueba::ServicioDePrueba(const std::function<void(const std::filesystem::path&)>& antes_de_iniciar)
    : impl_(std::make_unique<Impl>()) {
  antes_de_iniciar(carpeta_.ruta());
  registrar_todas_las_rutas();
  {
    // Cloud-mode tests keep the engine the test chose (SQLite folder or a test schema).
    auto nube = std::make_shared<NubeDePrueba>();
    // `antes` is the Nube installed before this stub. When its preparar_base returns false,
    // db::preparar_base runs instead, and the stub always reports success.
    nube->base = [antes = nube->antes] {
      if (!antes->preparar_base()) db::preparar_base();
      return true;
    };
    // The block limits the replacement's lifetime to the start-up call.
    ganchos::Reemplazo<ganchos::Nube> puesto(nube);
    servicio::preparar();
  }
  servicio::Opciones o;
  // Port 0 leaves the choice to the system; the client uses whatever enlazar returns.
  o.puerto = 0;
  o.frontend = carpeta_.ruta() / "frontend";
  impl_->servidor = std::make_unique<servicio::Servidor>(o);
  int puerto = impl_->servidor->enlazar();
  // The thread uses `this`, so the destructor joins it before members go away.
  impl_->hilo = std::thread([this] { impl_->servidor->atender(); });
  cliente_ = std::make_unique<ClienteHttp>(puerto);
  // Wait until it answers.
  for (int i = 0; i < 200; ++i) {
    // Up to 200 tries 10 ms apart, about 2 s. Any HTTP status counts, even 404, and the
    // constructor returns even if nothing answered.
    if (cliente_->get("/api/__listo").estado > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

ServicioDePrueba::~ServicioDePrueba() {
  impl_->servidor->detener();
  if (impl_->hilo.joinable()) impl_->hilo.join();
}

int ServicioDePrueba::puerto() const { return cliente_->puerto(); }

std::optional<std::string> conexion_postgres() {
  const char* v = std::getenv("TARVANA_PG");
  // An empty variable counts as unset.
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

EsquemaDePrueba::EsquemaDePrueba() {
  auto c = conexion_postgres();
  if (!c) throw std::runtime_error("TARVANA_PG no está definido");
  nombre_ = "prueba_" + aleatorio(10);
  db::ConfigPostgres cfg;
  cfg.conexion = *c;
  db::usar_postgres(cfg);
  db::usar_esquema("");
  {
    auto s = db::sesion();
    // The random name goes through db::identificador before being placed in the SQL.
    s->ejecutar("CREATE SCHEMA " + db::identificador(nombre_));
    s->confirmar();
  }
  db::usar_esquema(nombre_);
}

EsquemaDePrueba::~EsquemaDePrueba() {
  try {
    db::ConfigPostgres cfg;
    cfg.conexion = *conexion_postgres();
    db::usar_postgres(cfg);
    db::usar_esquema("");
    auto s = db::sesion();
    s->ejecutar("DROP SCHEMA " + db::identificador(nombre_) + " CASCADE");
    s->confirmar();
  } catch (...) {
  }
  db::usar_sqlite();
}

std::string leer_archivo(const std::filesystem::path& p) {
  // A missing file gives an empty string.
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void escribir_archivo(const std::filesystem::path& p, const std::string& contenido) {
  // Parent folders are created first; trunc replaces any existing content.
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << contenido;
}

}  // namespace tarvana::pruebas
