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
#include "shell/ganchos.h"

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

// Stand-ins for one or two members of the frame's interfaces: each member left empty answers
// as the one installed before. Put in force with ganchos::Reemplazo.
struct EscritorioDePrueba : ganchos::Escritorio {
  std::shared_ptr<ganchos::Escritorio> antes = ganchos::escritorio();
  std::function<std::optional<std::string>(const std::string&)> guardar;
  std::function<void()> cerrar;
  std::optional<std::string> guardar_copia(const std::string& origen) override {
    return guardar ? guardar(origen) : antes->guardar_copia(origen);
  }
  void cerrar_ventanas() override { cerrar ? cerrar() : antes->cerrar_ventanas(); }
};

struct ResguardoDePrueba : ganchos::Resguardo {
  std::shared_ptr<ganchos::Resguardo> antes = ganchos::resguardo();
  std::function<std::pair<std::string, std::string>()> identidad;
  std::function<void()> cambio;
  bool proteccion_disponible() override { return antes->proteccion_disponible(); }
  std::string cifrar_texto(const std::string& t) override { return antes->cifrar_texto(t); }
  std::string descifrar_texto(const std::string& t) override { return antes->descifrar_texto(t); }
  std::optional<std::string> leer_archivo(const std::filesystem::path& r) override { return antes->leer_archivo(r); }
  std::vector<std::string> proteger_secretos() override { return antes->proteger_secretos(); }
  std::pair<std::string, std::string> identidad_instalacion() override {
    return identidad ? identidad() : antes->identidad_instalacion();
  }
  std::optional<std::string> cuit_del_certificado(const ganchos::Config& c) override {
    return antes->cuit_del_certificado(c);
  }
  void avisar_cambio() override { cambio ? cambio() : antes->avisar_cambio(); }
};

struct PreparacionDePrueba : ganchos::Preparacion {
  std::shared_ptr<ganchos::Preparacion> antes = ganchos::preparacion();
  std::function<std::optional<ganchos::Paso>(const ganchos::Config&)> motivo;
  std::function<std::string(const std::string&)> traducir;
  Json diagnostico_local(const ganchos::Config& c) override { return antes->diagnostico_local(c); }
  std::optional<ganchos::Paso> motivo_para_no_usar_arca(const ganchos::Config& c) override {
    return motivo ? motivo(c) : antes->motivo_para_no_usar_arca(c);
  }
  ganchos::ResumenLocal resumen_local(const ganchos::Config& c) override { return antes->resumen_local(c); }
  std::string traducir_error(const std::string& t) override { return traducir ? traducir(t) : antes->traducir_error(t); }
};

struct NubeDePrueba : ganchos::Nube {
  std::shared_ptr<ganchos::Nube> antes = ganchos::nube();
  std::function<bool()> base;
  std::function<std::string(servicio::Pedido&)> usuario;
  std::function<Json(const std::string&, const Json&)> puente_;
  std::function<std::string(const std::string&, long long, const std::string&)> publicar;
  void comercio_del_pedido(servicio::Pedido& p) override { antes->comercio_del_pedido(p); }
  bool preparar_base() override { return base ? base() : antes->preparar_base(); }
  std::string comercio_activo() override { return antes->comercio_activo(); }
  std::string publicar_zip(const std::string& a, long long c, const std::string& n) override {
    return publicar ? publicar(a, c, n) : antes->publicar_zip(a, c, n);
  }
  std::string usuario_del_pedido(servicio::Pedido& p) override {
    return usuario ? usuario(p) : antes->usuario_del_pedido(p);
  }
  void completar_config(Json& r, servicio::Pedido& p) override { antes->completar_config(r, p); }
  std::optional<std::string> token_del_proveedor() override { return antes->token_del_proveedor(); }
  void guardar_ajustes(const ganchos::Config& c) override { antes->guardar_ajustes(c); }
  Json puente(const std::string& m, const Json& a) override { return puente_ ? puente_(m, a) : antes->puente(m, a); }
  std::optional<std::string> direccion_ventana() override { return antes->direccion_ventana(); }
};

std::string leer_archivo(const std::filesystem::path& p);
void escribir_archivo(const std::filesystem::path& p, const std::string& contenido);

}  // namespace tarvana::pruebas
