#pragma once
// Helpers shared by the tests: a temporary data folder, the real service on a random loopback
// port, a small HTTP client, and the PostgreSQL test server.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/json.h"

namespace tarvana::pruebas {

// A fresh folder removed at the end; also points the data folder and the SQLite engine at it,
// and gives the test a user key of its own for protected secrets (beside the folder, never in
// the person's home).
class CarpetaTemporal {
 public:
  explicit CarpetaTemporal(bool como_datos = true);
  ~CarpetaTemporal();
  const std::filesystem::path& ruta() const { return ruta_; }
  std::filesystem::path operator/(const std::string& x) const { return ruta_ / x; }

 private:
  std::filesystem::path ruta_;
  std::filesystem::path usuario_;
};

struct RespuestaHttp {
  int estado = 0;
  std::string cuerpo;
  std::map<std::string, std::string> cabeceras;  // lower-case names
  Json json() const;
};

class ClienteHttp {
 public:
  explicit ClienteHttp(int puerto, std::string host = "127.0.0.1");
  RespuestaHttp get(const std::string& ruta) const;
  RespuestaHttp post(const std::string& ruta, const Json& cuerpo = Json::object()) const;
  RespuestaHttp post_crudo(const std::string& ruta, const std::string& cuerpo, const std::string& tipo) const;
  RespuestaHttp put(const std::string& ruta, const Json& cuerpo) const;
  RespuestaHttp del(const std::string& ruta) const;
  // Multipart upload: one file field plus plain fields.
  RespuestaHttp subir(const std::string& ruta, const std::string& campo, const std::string& nombre,
                      const std::string& contenido, const std::map<std::string, std::string>& campos = {}) const;
  // Any method with the headers given as they are (a Host given here replaces the client's own).
  RespuestaHttp pedir(const std::string& metodo, const std::string& ruta, const std::string& cuerpo,
                      const std::multimap<std::string, std::string>& cabeceras) const;
  int puerto() const { return puerto_; }

 private:
  int puerto_;
  std::string host_;
};

// The service in this process: temporary data folder, every route registered, the start-up
// sequence run, listening on a random loopback port.
class ServicioDePrueba {
 public:
  ServicioDePrueba();
  // Runs `antes_de_iniciar` on the data folder before the start-up sequence.
  explicit ServicioDePrueba(const std::function<void(const std::filesystem::path&)>& antes_de_iniciar);
  ~ServicioDePrueba();
  ClienteHttp& cliente() { return *cliente_; }
  const std::filesystem::path& datos() const { return carpeta_.ruta(); }
  int puerto() const;

 private:
  CarpetaTemporal carpeta_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<ClienteHttp> cliente_;
};

// libpq connection string of the PostgreSQL test server (TARVANA_PG), or nullopt.
std::optional<std::string> conexion_postgres();

// Skips a PostgreSQL test when no server is configured, except in CI (CI=true), where a
// missing server is a failure.
#define REQUIERE_POSTGRES()                                                   \
  do {                                                                        \
    if (!::tarvana::pruebas::conexion_postgres()) {                           \
      if (std::getenv("CI")) FAIL() << "CI sin servidor PostgreSQL (TARVANA_PG)"; \
      GTEST_SKIP() << "sin TARVANA_PG";                                       \
    }                                                                         \
  } while (0)

// A new schema in the test server, used as the current business; dropped at the end.
class EsquemaDePrueba {
 public:
  EsquemaDePrueba();
  ~EsquemaDePrueba();
  const std::string& nombre() const { return nombre_; }

 private:
  std::string nombre_;
};

std::string leer_archivo(const std::filesystem::path& p);
void escribir_archivo(const std::filesystem::path& p, const std::string& contenido);

}  // namespace tarvana::pruebas
