#pragma once
// Shared set-up of the readiness-check tests: the real service on a temporary data folder, the
// AfipSDK stand-in as the API address, a business ready to invoice in testing mode, and
// certificates issued by the local stand-in of ARCA's authority.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <string>

#include "arca/arca.h"
#include "arca/diagnostico.h"
#include "common/documentos.h"
#include "entorno_pasarela.h"
#include "peers/afipsdk_par.h"
#include "peers/autoridad_arca.h"
#include "peers/descargas_par.h"
#include "portability/legal.h"
#include "provider/reglas.h"
#include "safekeeping/secretos.h"
#include "shell/configuracion.h"
#include "shell/marca.h"
#include "soporte/soporte.h"

namespace tarvana::pruebas {

using Reloj = std::chrono::system_clock;
constexpr auto UN_DIA = std::chrono::hours(24);
constexpr long long OTRO_CUIT = 20111111112;

// "14/03/2027" for the UTC day of an instant, worked out here on its own.
inline std::string fecha_utc(Reloj::time_point t) {
  std::time_t s = Reloj::to_time_t(t);
  std::tm tm{};
  gmtime_r(&s, &tm);
  char b[16];
  std::strftime(b, sizeof b, "%d/%m/%Y", &tm);
  return b;
}

// Legal holder data filled in: the texts are no longer a draft and must be accepted.
inline const std::map<std::string, std::string>& LEGAL_PUBLICADO() {
  static const std::map<std::string, std::string> m = {
      {"TITULAR", "Ana María Núñez"},
      {"CUIL_TITULAR", "27-28123456-4"},
      {"DOMICILIO_TITULAR", "Av. Siempre Viva 742, Rosario"},
      {"CONTACTO", "privacidad@ejemplo.com.ar"},
      {"CONTACTO_PRIVACIDAD", "privacidad@ejemplo.com.ar"},
      {"REGISTRO_AAIP", "Base inscripta ante la AAIP"},
  };
  return m;
}

class Diagnostico : public ::testing::Test {
 protected:
  pares::AfipSdkPar afip;
  Variable url_afipsdk{"APP_URL_AFIPSDK", afip.url()};
  Variable url_servicio{"APP_URL_SERVICIO", ""};
  Variable modo{"APP_MODO", std::nullopt};
  std::unique_ptr<ServicioDePrueba> servicio;

  void SetUp() override {
    reglas::_olvidar();
    legal::fijar_valores_para_pruebas({});
    arca::olvidar_autorizaciones();
    servicio = std::make_unique<ServicioDePrueba>();
  }
  void TearDown() override {
    servicio.reset();
    reglas::_olvidar();
    legal::fijar_valores_para_pruebas({});
    arca::olvidar_autorizaciones();
  }

  ClienteHttp& http() { return servicio->cliente(); }

  // Everything the printed invoice needs, in testing mode with a token of this copy.
  static configuracion::Config completa(bool produccion = false) {
    auto c = configuracion::VALORES_POR_DEFECTO();
    c["cuit"] = CUIT_COMERCIO;
    c["production"] = produccion;
    c["access_token"] = TOKEN_PROPIO;
    c["razon_social"] = "Almacén Ñandú SRL";
    c["domicilio_comercial"] = "San Martín 123, Rosario";
    c["ingresos_brutos"] = "20-12345678-6";
    c["inicio_actividades"] = "03/2021";
    return c;
  }

  // A certificate for a throwaway key, or for `clave` when given.
  static std::string certificado(const std::string& clave, Reloj::time_point hasta, const std::string& emisor = "Computadores Test",
                                 long long cuit = CUIT_COMERCIO) {
    pares::Emision e;
    e.emisor = emisor;
    e.sujeto = {{"CN", "tarvana01"}, {"serialNumber", "CUIT " + std::to_string(cuit)}};
    e.clave_pem = clave;
    e.desde = Reloj::now() - 400 * UN_DIA;
    e.hasta = hasta;
    return pares::emitir_certificado(e);
  }

  static const std::string& clave() {
    static const std::string k = pares::clave_ec_pem();
    return k;
  }

  // Certificate file plain, key file protected for this user, for one environment.
  static void instalar(bool produccion, const std::string& cert, const std::string& key) {
    auto par = configuracion::par_de_certificados(produccion);
    escribir_archivo(par.certificado, cert);
    secretos::escribir(par.clave, key);
  }

  // A good pair valid for a year, for the environment of `produccion`.
  static void instalar_bueno(bool produccion = false) {
    instalar(produccion, certificado(clave(), Reloj::now() + 365 * UN_DIA, produccion ? "Computadores" : "Computadores Test"),
             clave());
  }

  static void quitar_certificados() {
    for (bool p : {false, true}) {
      auto par = configuracion::par_de_certificados(p);
      std::filesystem::remove(par.certificado);
      std::filesystem::remove(par.clave);
    }
  }

  // Saves the configuration and reloads it, as a route that saves does.
  static void guardar(const configuracion::Config& c) {
    configuracion::guardar(c);
    estado::aplicar_configuracion();
  }

  // The published rules in force, stored signed as the download does.
  static void publicar_reglas(const Json& datos) {
    escribir_archivo(reglas::archivo(), volcar(pares::sobre_firmado(datos)));
    reglas::_olvidar();
  }

  static Json paso(const Json& diagnostico, const std::string& id) {
    for (const auto& p : diagnostico["pasos"])
      if (p["id"] == id) return p;
    return Json();
  }
};

}  // namespace tarvana::pruebas
