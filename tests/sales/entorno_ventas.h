#pragma once
// Shared set-up of the sale and credit-note tests: the real service over HTTP on SQLite or on a
// PostgreSQL test schema, the AfipSDK stand-in as the API address, a business ready to invoice in
// testing mode (certificate from the local stand-in authority, key protected for this user), and
// small writers for products and customers.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "arca/arca.h"
#include "common/json.h"
#include "peers/afipsdk_par.h"
#include "peers/autoridad_arca.h"
#include "peers/descargas_par.h"
#include "portability/legal.h"
#include "provider/reglas.h"
#include "records/database.h"
#include "safekeeping/secretos.h"
#include "shell/configuracion.h"
#include "shell/estado.h"
#include "soporte/soporte.h"

namespace tarvana::pruebas {

enum class Motor { sqlite, postgres };

// Gives each instantiation a readable suffix in the test name, so a failure shows which engine it
// ran on.
inline std::string nombre_motor(const ::testing::TestParamInfo<Motor>& i) {
  return i.param == Motor::sqlite ? "SQLite" : "PostgreSQL";
}

// An environment variable set for the life of the object, then put back as it was.
class VariableDePrueba {
 public:
  // The earlier value is recorded before anything changes, so a variable that was unset is unset
  // again by the destructor, and a set one gets its old text back.
  VariableDePrueba(std::string nombre, std::optional<std::string> valor) : nombre_(std::move(nombre)) {
    if (const char* v = std::getenv(nombre_.c_str())) antes_ = v;
    fijar(valor);
  }
  ~VariableDePrueba() { fijar(antes_); }

 private:
  // An empty optional removes the variable, while any string, even an empty one, sets it, so ""
  // and unset are different states.
  void fijar(const std::optional<std::string>& valor) {
    if (valor)
      setenv(nombre_.c_str(), valor->c_str(), 1);
    else
      unsetenv(nombre_.c_str());
  }
  std::string nombre_;
  std::optional<std::string> antes_;
};

// Used both as the business CUIT in the configuration and in the certificate subject, so the two
// agree.
inline constexpr long long CUIT_DEL_COMERCIO = 20123456786;

class Ventas : public ::testing::TestWithParam<Motor> {
 protected:
  // Declared before the variables below, because url_afipsdk reads its address while being
  // initialised.
  pares::AfipSdkPar afip;
  VariableDePrueba url_afipsdk{"APP_URL_AFIPSDK", afip.url()};
  VariableDePrueba url_servicio{"APP_URL_SERVICIO", ""};
  VariableDePrueba modo{"APP_MODO", std::nullopt};
  std::unique_ptr<EsquemaDePrueba> esquema;
  std::unique_ptr<ServicioDePrueba> servicio;

  void SetUp() override {
    if (GetParam() == Motor::postgres) REQUIERE_POSTGRES();
    reglas::_olvidar();
    legal::fijar_valores_para_pruebas({});
    arca::olvidar_autorizaciones();
    // The schema is created from the callback the service is given, not before the service, so it
    // comes after the service has set up its data folder.
    servicio = std::make_unique<ServicioDePrueba>([this](const std::filesystem::path&) {
      if (GetParam() == Motor::postgres) esquema = std::make_unique<EsquemaDePrueba>();
    });
    instalar_certificado();
    configuracion::guardar(config());
    estado::aplicar_configuracion();
    arca::cliente()->fijar_tiempo_maximo(5000);
  }
  void TearDown() override {
    // The service goes first, so nothing still uses the schema when it is dropped; the clears
    // repeat SetUp's, so no test leaves rules or authorisations behind.
    servicio.reset();
    esquema.reset();
    reglas::_olvidar();
    arca::olvidar_autorizaciones();
  }

  ClienteHttp& http() { return servicio->cliente(); }

  // Starts from the defaults and overrides only the business fields, so every other default
  // setting reaches the tests unchanged.
  static configuracion::Config config() {
    auto c = configuracion::VALORES_POR_DEFECTO();
    c["cuit"] = CUIT_DEL_COMERCIO;
    c["production"] = false;
    c["access_token"] = "token-propio-de-la-copia-0123456789";
    c["razon_social"] = "Almacén Ñandú SRL";
    c["domicilio_comercial"] = "San Martín 123, Rosario";
    c["ingresos_brutos"] = "20-12345678-6";
    c["inicio_actividades"] = "03/2021";
    return c;
  }

  static void instalar_certificado() {
    // Static, so the key is made once per process and every test's certificate is issued for that
    // same key.
    static const std::string clave = pares::clave_ec_pem();
    pares::Emision e;
    e.emisor = "Computadores Test";
    e.sujeto = {{"CN", "tarvana01"}, {"serialNumber", "CUIT " + std::to_string(CUIT_DEL_COMERCIO)}};
    e.clave_pem = clave;
    // Valid from a day ago to a year ahead, so the certificate is already in force at "now" for
    // any test run.
    e.desde = std::chrono::system_clock::now() - std::chrono::hours(24);
    e.hasta = std::chrono::system_clock::now() + std::chrono::hours(24 * 365);
    auto par = configuracion::par_de_certificados(false);
    escribir_archivo(par.certificado, pares::emitir_certificado(e));
    // The certificate goes to a plain file, while the key goes through the secrets store.
    secretos::escribir(par.clave, clave);
  }

  // The published rules in force, stored signed as the download leaves them.
  static void publicar_tope(Json tope) {
    Json r{{"tipo", "reglas"},  {"emitidas", "2025-03-01T10:00:00"}, {"version_minima", ""},
           {"aviso", ""},       {"errores", Json::array()},         {"tope_identificacion_cf", std::move(tope)}};
    escribir_archivo(reglas::archivo(), volcar(pares::sobre_firmado(r)));
    reglas::_olvidar();
  }

  static int64_t producto(const std::string& sku, const std::string& nombre, double stock, double precio,
                          const std::string& unidad = "un") {
    auto s = db::sesion();
    s->escribir();
    auto id = s->insertar("productos", {{"sku", sku},
                                        {"nombre", nombre},
                                        {"categoria", "General"},
                                        {"cantidad_stock", stock},
                                        {"precio", precio},
                                        {"unidad", unidad}});
    s->confirmar();
    return id;
  }

  static int64_t cliente(const std::string& nombre, int64_t tipo, const std::string& documento,
                         int64_t condicion_iva = 5, const std::string& condicion_desc = "Consumidor Final") {
    auto s = db::sesion();
    s->escribir();
    auto id = s->insertar("clientes", {{"nombre", nombre},
                                       {"tipo_documento", tipo},
                                       {"numero_documento", documento},
                                       {"domicilio", "Mitre 45, Rosario"},
                                       {"condicion_iva_id", condicion_iva},
                                       {"condicion_iva_desc", condicion_desc}});
    s->confirmar();
    return id;
  }

  // Reads the stock straight from the table, bypassing the routes, to check what a sale did to it.
  static double stock(const std::string& sku) {
    auto s = db::sesion();
    return s->una("SELECT cantidad_stock FROM productos WHERE sku = ?", {sku})->real("cantidad_stock");
  }

  static int64_t contar(const std::string& sql, const db::Parametros& p = {}) {
    auto s = db::sesion();
    return s->escalar(sql, p);
  }

  static Json item(const std::string& sku, double cantidad) { return Json{{"sku", sku}, {"cantidad_vendida", cantidad}}; }

  RespuestaHttp vender(const Json& cuerpo) { return http().post("/api/ventas", cuerpo); }

  // The "FECAEDetRequest" of the last voucher ARCA authorised.
  Json ultimo_autorizado() {
    auto a = afip.autorizados();
    // Returns a null Json when nothing has been authorised yet, so a test can tell "no voucher"
    // from a real request.
    return a.empty() ? Json() : a.back();
  }
};

}  // namespace tarvana::pruebas
