// The local cloud stack of scripts/nube, without the service's instances (arrancar
// --solo-infraestructura): PostgreSQL over hostssl with database tokens, haproxy as the edge in
// front of small backends that take the instances' ports, and the S3 stand-in. Runs with
// TARVANA_NUBE pointing at the stack's folder.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/deposito_s3.h"
#include "common/firma_aws.h"
#include "common/http_cliente.h"
#include "common/texto.h"
#include "peers/emisor_oidc.h"
#include "records/database.h"
#include "soporte/soporte.h"

using namespace tarvana;
namespace fs = std::filesystem;

namespace {

// Splits each line at the first '=', so values may themselves contain '='. Lines without one are
// skipped, and a single pair of surrounding double quotes is dropped: A="b=c" gives A → b=c. A
// repeated key keeps its last value.
std::map<std::string, std::string> leer_pares(const fs::path& archivo) {
  std::map<std::string, std::string> r;
  std::ifstream f(archivo);
  std::string linea;
  while (std::getline(f, linea)) {
    auto igual = linea.find('=');
    if (igual == std::string::npos) continue;
    auto valor = linea.substr(igual + 1);
    if (valor.size() >= 2 && valor.front() == '"' && valor.back() == '"') valor = valor.substr(1, valor.size() - 2);
    r[linea.substr(0, igual)] = valor;
  }
  return r;
}

class Pila : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* c = std::getenv("TARVANA_NUBE");
    // An unset or empty TARVANA_NUBE skips the test on a developer machine but fails it under CI,
    // so the stack cannot be silently absent there.
    if (!c || !*c) {
      if (std::getenv("CI")) FAIL() << "CI sin la nube local (TARVANA_NUBE)";
      GTEST_SKIP() << "sin TARVANA_NUBE (scripts/nube arrancar --solo-infraestructura)";
    }
    carpeta_ = c;
    entorno_ = leer_pares(carpeta_ / "entorno");
    puertos_ = leer_pares(carpeta_ / "puertos");
    ASSERT_FALSE(entorno_.empty()) << "falta " << (carpeta_ / "entorno");
    // Exported to the process so code that reads its settings from the environment finds the
    // stack's. TearDown unsets the same keys and returns the database layer to SQLite for later
    // tests.
    for (auto& [k, v] : entorno_) setenv(k.c_str(), v.c_str(), 1);
  }
  void TearDown() override {
    for (auto& [k, v] : entorno_) unsetenv(k.c_str());
    db::usar_sqlite();
  }

  aws::Credenciales credenciales() const {
    // The third field, left empty, is passed through to token signing unchanged.
    return {entorno_.at("AWS_ACCESS_KEY_ID"), entorno_.at("AWS_SECRET_ACCESS_KEY"), ""};
  }
  int puerto_base() const { return std::stoi(entorno_.at("BASE_PUERTO")); }

  // A direct libpq connection as the instances make it; true when the server accepted it.
  bool conecta(const std::string& clave, const std::string& usuario = "app_tarvana",
               const std::string& raiz = "") const {
    // The whole conninfo goes in as the dbname value with expand_dbname set to 1, so libpq parses
    // it as a connection string. The token travels as a separate password parameter, so spaces or
    // quotes in it cannot change the other settings. verify-full checks both the CA chain and the
    // host name.
    std::string conninfo = "host=127.0.0.1 port=" + entorno_.at("BASE_PUERTO") + " user=" + usuario +
                           " dbname=" + entorno_.at("BASE_NOMBRE") + " sslmode=verify-full sslrootcert=" +
                           (raiz.empty() ? entorno_.at("PGSSLROOTCERT") : raiz) + " connect_timeout=10";
    const char* claves[] = {"dbname", "password", nullptr};
    const char* valores[] = {conninfo.c_str(), clave.c_str(), nullptr};
    PGconn* c = PQconnectdbParams(claves, valores, 1);
    // The status is read before PQfinish, which releases the connection whether or not it
    // succeeded.
    bool ok = PQstatus(c) == CONNECTION_OK;
    PQfinish(c);
    return ok;
  }

  std::string token_del_emisor(const std::function<void(Json&)>& ajustar = nullptr,
                               const std::string& alg = "RS256") const {
    // Builds an ID token valid for 600 s, with issuer and audience taken from the environment.
    // ajustar edits the claims before encoding. alg changes only the header; the signature is
    // always RS256 with the issuer key file in the stack folder.
    const auto ahora = std::time(nullptr);
    Json c{{"sub", "s-1"}, {"iss", entorno_.at("NUBE_EMISOR")}, {"aud", entorno_.at("NUBE_CLIENTE")},
           {"token_use", "id"}, {"exp", ahora + 600}, {"iat", ahora}, {"email", "ana@almacen.com.ar"},
           {"custom:cuit", "20-12345678-6"}};
    if (ajustar) ajustar(c);
    auto datos = base64_url(Json{{"kid", "k"}, {"alg", alg}}.dump()) + "." + base64_url(c.dump());
    return datos + "." + base64_url(pares::firmar_rs256(pruebas::leer_archivo(carpeta_ / "emisor" / "clave.pem"), datos));
  }

  fs::path carpeta_;
  std::map<std::string, std::string> entorno_, puertos_;
};

// A tiny HTTP/1.1 backend on a fixed port that answers every request (Connection: close) and
// remembers what arrived; POST /api/cortar is read and then dropped without an answer.
class Fondo {
 public:
  explicit Fondo(int puerto) : puerto_(puerto) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int uno = 1;
    // SO_REUSEADDR lets a port be bound again right after an earlier test released it.
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &uno, sizeof uno);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(puerto));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // If the port is taken, listo_ stays false and no thread starts; the test then skips.
    listo_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 64) == 0;
    if (listo_) hilo_ = std::thread([this] { atender(); });
  }
  ~Fondo() {
    // fin_ is set first, then shutdown and close wake the thread blocked in accept. The failed
    // accept loops back, sees fin_ and exits, so join returns.
    fin_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    if (hilo_.joinable()) hilo_.join();
  }
  bool listo() const { return listo_; }
  int api() const { return api_; }
  int cortados() const { return cortados_; }
  std::string ultima_cabecera(const std::string& nombre) {
    std::lock_guard<std::mutex> l(m_);
    return ultimas_[nombre];
  }

 private:
  void atender() {
    while (!fin_) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string pedido;
      char b[4096];
      // Reads only until the blank line that ends the headers; any body is left unread before the
      // socket is closed.
      while (pedido.find("\r\n\r\n") == std::string::npos) {
        auto n = read(c, b, sizeof b);
        if (n <= 0) break;
        pedido.append(b, static_cast<std::size_t>(n));
      }
      auto linea = pedido.substr(0, pedido.find("\r\n"));
      std::map<std::string, std::string> cab;
      std::istringstream s(pedido.substr(0, pedido.find("\r\n\r\n")));
      std::string l;
      std::getline(s, l);
      // Header names are stored in lowercase with leading spaces and the trailing \r removed. A
      // repeated header keeps its last value.
      while (std::getline(s, l)) {
        auto dos = l.find(':');
        if (dos == std::string::npos) continue;
        auto v = l.substr(dos + 1);
        while (!v.empty() && (v.front() == ' ')) v.erase(0, 1);
        if (!v.empty() && v.back() == '\r') v.pop_back();
        cab[minusculas(l.substr(0, dos))] = v;
      }
      // Any request line containing " /api/" is counted and its headers replace the previous set.
      // ultima_cabecera therefore describes only the latest API request, and its operator[] yields
      // "" for a header that was absent.
      if (linea.find(" /api/") != std::string::npos) {
        ++api_;
        std::lock_guard<std::mutex> g(m_);
        ultimas_ = cab;
      }
      if (linea.rfind("POST /api/cortar", 0) == 0) {
        ++cortados_;
        close(c);
        continue;
      }
      // The body names the port, so a test can tell which backend answered.
      std::string cuerpo = "fondo " + std::to_string(puerto_);
      std::string r = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(cuerpo.size()) +
                      "\r\nConnection: close\r\n\r\n" + cuerpo;
      [[maybe_unused]] auto escritos = write(c, r.data(), r.size());
      close(c);
    }
  }

  int puerto_;
  int fd_ = -1;
  bool listo_ = false;
  std::atomic<bool> fin_{false};
  std::atomic<int> api_{0}, cortados_{0};
  std::mutex m_;
  std::map<std::string, std::string> ultimas_;
  std::thread hilo_;
};

http::Respuesta pedir(const std::string& metodo, const std::string& url, const std::string& token,
                      std::vector<std::pair<std::string, std::string>> cabeceras = {}) {
  http::Pedido p;
  p.metodo = metodo;
  p.url = url;
  // The Authorization header is added only for a non-empty token, so "" sends no credentials at
  // all. POST always carries a "{}" JSON body, and each request waits at most 20 s.
  if (!token.empty()) cabeceras.emplace_back("Authorization", "Bearer " + token);
  p.cabeceras = cabeceras;
  if (metodo == "POST") {
    p.cuerpo = "{}";
    p.tipo_contenido = "application/json";
  }
  p.tiempo_maximo_ms = 20000;
  return http::enviar(p);
}

}  // namespace

TEST_F(Pila, BasePorTlsConTokenDeNuestroFirmante) {
  // The same path the instances take: settings from the environment, a token per connection.
  db::usar_postgres(db::config_postgres_del_entorno());
  db::usar_esquema("");
  auto s = db::sesion();
  // pg_stat_ssl filtered on this backend's own pid proves the session's connection uses TLS, not
  // just that the server supports it.
  auto f = s->una("SELECT current_user AS quien, ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->texto("quien"), "app_tarvana");
  EXPECT_TRUE(f->booleano("ssl"));
}

TEST_F(Pila, TokensDeBaseMalosRechazados) {
  const auto ahora = std::time(nullptr);
  const int p = puerto_base();
  const auto c = credenciales();
  // A fresh good token must connect first, so each refusal in the table below comes from its token
  // and not from the stack being down.
  ASSERT_TRUE(conecta(aws::token_rds("127.0.0.1", p, "app_tarvana", "sa-east-1", c, ahora)));
  auto otro = c;
  otro.secreto = "otro secreto";
  auto ajeno = c;
  ajeno.clave_id = "AKIADESCONOCIDA00001";
  struct Caso {
    const char* nombre;
    std::string token;
    std::string usuario;
  };
  // Each case changes one input of a good token: its time, secret, key id, signed user, the user
  // actually connecting, the port, or the region. Non-token text is included too.
  const Caso casos[] = {
      {"vencido", aws::token_rds("127.0.0.1", p, "app_tarvana", "sa-east-1", c, ahora - 1000), "app_tarvana"},
      {"firmado con otro secreto", aws::token_rds("127.0.0.1", p, "app_tarvana", "sa-east-1", otro, ahora),
       "app_tarvana"},
      {"clave desconocida", aws::token_rds("127.0.0.1", p, "app_tarvana", "sa-east-1", ajeno, ahora), "app_tarvana"},
      {"de otro usuario", aws::token_rds("127.0.0.1", p, "otro_usuario", "sa-east-1", c, ahora), "app_tarvana"},
      {"para otro usuario de la base", aws::token_rds("127.0.0.1", p, "app_tarvana", "sa-east-1", c, ahora),
       "postgres"},
      {"de otro servidor", aws::token_rds("127.0.0.1", p + 1, "app_tarvana", "sa-east-1", c, ahora), "app_tarvana"},
      {"de otra región", aws::token_rds("127.0.0.1", p, "app_tarvana", "us-east-1", c, ahora), "app_tarvana"},
      {"basura", "no es un token", "app_tarvana"},
      {"vacío", "", "app_tarvana"},
  };
  for (const auto& caso : casos) EXPECT_FALSE(conecta(caso.token, caso.usuario)) << caso.nombre;
}

TEST_F(Pila, RaizEquivocadaRechazaLaConexion) {
  pruebas::CarpetaTemporal t(false);
  const auto ca = t / "otra-ca.pem";
  // openssl creates an unrelated self-signed CA, which the server's certificate does not chain to.
  const std::string orden = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
                            "-subj /CN=otra -keyout '" + (t / "otra.key").string() + "' -out '" + ca.string() +
                            "' 2>/dev/null";
  ASSERT_EQ(std::system(orden.c_str()), 0);
  const auto token = aws::token_rds("127.0.0.1", puerto_base(), "app_tarvana", "sa-east-1", credenciales(),
                                    std::time(nullptr));
  EXPECT_FALSE(conecta(token, "app_tarvana", ca.string()));
  // Through the program's settings too, and libpq's own environment cannot lower the mode.
  setenv("PGSSLROOTCERT", ca.c_str(), 1);
  setenv("PGSSLMODE", "disable", 1);
  db::usar_postgres(db::config_postgres_del_entorno());
  db::usar_esquema("");
  try {
    auto s = db::sesion();
    s->escalar("SELECT 1");
    ADD_FAILURE() << "la conexión tendría que haberse rechazado";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("certificate verify failed"), std::string::npos) << e.what();
  }
  unsetenv("PGSSLMODE");
  // No bundle at all: the start refuses instead of connecting unverified.
  unsetenv("PGSSLROOTCERT");
  // With no root bundle configured, reading the settings throws before any connection is tried.
  EXPECT_THROW(db::config_postgres_del_entorno(), std::runtime_error);
}

TEST_F(Pila, BordeRevisaElTokenYRepartePorCuit) {
  // The instance ports come from the puertos file, and two Fondo listen on them in place of the
  // instances.
  auto instancias = partir(puertos_["instancias"], ' ');
  ASSERT_GE(instancias.size(), 2u);
  Fondo a(std::stoi(instancias[0])), b(std::stoi(instancias[1]));
  if (!a.listo() || !b.listo()) GTEST_SKIP() << "los puertos de las instancias están ocupados (¿instancias andando?)";
  const std::string borde = "http://127.0.0.1:" + puertos_["borde"];
  const auto bueno = token_del_emisor();
  // Wait until haproxy's health checks see both backends.
  bool arriba = false;
  // Up to 100 tries 200 ms apart, about 20 s, for the edge to answer at all.
  for (int i = 0; i < 100 && !arriba; ++i) {
    arriba = pedir("GET", borde + "/", "").estado == 200;
    if (!arriba) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(arriba);
  std::this_thread::sleep_for(std::chrono::seconds(5));  // the second one too (rise 2, every 2 s)

  auto sin = pedir("GET", borde + "/api/configuracion", "");
  EXPECT_EQ(sin.estado, 401);
  EXPECT_EQ(sin.cabeceras["www-authenticate"], "Bearer");
  EXPECT_EQ(Json::parse(sin.cuerpo)["detail"], "Iniciá sesión de nuevo.");

  auto tocado = bueno;
  // Changes one character three places into the payload, so the claims no longer match the
  // signature.
  tocado[tocado.find('.') + 3] = tocado[tocado.find('.') + 3] == 'A' ? 'B' : 'A';
  const auto ahora = std::time(nullptr);
  // An HS256 token signed with an arbitrary secret; the edge must not accept a symmetric
  // algorithm.
  const std::string datos_hs = base64_url(Json{{"alg", "HS256"}}.dump()) + "." + base64_url(Json{{"iss", "x"}}.dump());
  struct Caso {
    const char* nombre;
    std::string token;
  };
  const Caso malos[] = {
      {"tocado", tocado},
      {"vencido", token_del_emisor([&](Json& c) { c["exp"] = ahora - 120; })},
      {"otro emisor", token_del_emisor([](Json& c) { c["iss"] = "https://otro.example.com"; })},
      {"otra audiencia", token_del_emisor([](Json& c) { c["aud"] = "otro"; })},
      {"token de acceso", token_del_emisor([](Json& c) { c["token_use"] = "access"; })},
      {"HS256", datos_hs + "." + base64_url(aws::hmac_sha256("clave", datos_hs))},
      {"alg none", base64_url(Json{{"alg", "none"}}.dump()) + "." + base64_url(Json{{"iss", "x"}}.dump()) + "."},
      {"basura", "abc"},
  };
  // The backends' API hit counts before and after the bad tokens must match, proving the edge
  // refused them itself.
  const int antes = a.api() + b.api();
  for (const auto& c : malos) EXPECT_EQ(pedir("GET", borde + "/api/configuracion", c.token).estado, 401) << c.nombre;
  EXPECT_EQ(a.api() + b.api(), antes) << "un token malo llegó a una instancia";

  // Front-end files and the desktop-only paths (the instance answers those) need no token.
  EXPECT_EQ(pedir("GET", borde + "/index.html", "").estado, 200);
  EXPECT_EQ(pedir("POST", borde + "/api/comprobantes/1/abrir-pdf", "").estado, 200);

  // A good token passes untouched; identity headers from the client do not.
  auto r = pedir("GET", borde + "/api/configuracion", bueno,
                 {{"X-Tarvana-Cuit", "27999999993"}, {"X-Amzn-Oidc-Identity", "otro"}, {"X-Forwarded-User", "otro"}});
  ASSERT_EQ(r.estado, 200);
  // The body names the port, which identifies the backend that received the good request.
  Fondo& destino = r.cuerpo == "fondo " + instancias[0] ? a : b;
  EXPECT_EQ(destino.ultima_cabecera("authorization"), "Bearer " + bueno);
  EXPECT_EQ(destino.ultima_cabecera("x-tarvana-cuit"), "");
  EXPECT_EQ(destino.ultima_cabecera("x-amzn-oidc-identity"), "");
  EXPECT_EQ(destino.ultima_cabecera("x-forwarded-user"), "");

  // One business keeps landing on the same instance, written with or without dashes.
  const auto mismo = token_del_emisor([](Json& c) { c["custom:cuit"] = "20123456786"; });
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(pedir("GET", borde + "/api/productos", i % 2 ? bueno : mismo).cuerpo, r.cuerpo);
  }

  // A request that reached an instance and got no answer is not sent again.
  const int cortados = a.cortados() + b.cortados();
  // The edge returns 502 and the cut count rises by exactly one, so the request was not retried on
  // the other backend.
  EXPECT_EQ(pedir("POST", borde + "/api/cortar", bueno).estado, 502);
  EXPECT_EQ(a.cortados() + b.cortados(), cortados + 1);
}

TEST_F(Pila, DepositoDeLaPila) {
  s3::Cliente c(s3::config_del_entorno());
  const auto cubo = entorno_.at("DEPOSITO_RESPALDOS");
  // The key carries the current time so repeated runs do not collide in the shared bucket.
  const auto clave = "pruebas/" + std::to_string(std::time(nullptr)) + ".zip";
  c.poner(cubo, clave, "paquete", "application/zip", true);
  auto enlace = c.enlace_descarga(cubo, clave, "paquete.zip");
  EXPECT_EQ(pedir("GET", enlace, "").cuerpo, "paquete");
  auto tocado = enlace;
  // Altering the last character of the signed link must make the store refuse it with 403.
  tocado[tocado.size() - 1] = tocado.back() == '0' ? '1' : '0';
  EXPECT_EQ(pedir("GET", tocado, "").estado, 403);
  c.borrar(cubo, clave);
  // After borrar, traer finds nothing.
  EXPECT_FALSE(c.traer(cubo, clave));
}
