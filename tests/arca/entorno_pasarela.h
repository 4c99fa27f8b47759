#pragma once
// Shared set-up of the gateway tests: a temporary data folder with its database, the AfipSDK
// stand-in as the API address, no relay, and a known installation identity.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "arca/arca.h"
#include "peers/afipsdk_par.h"
#include "records/database.h"
#include "records/models.h"
#include "shell/estado.h"
#include "soporte/soporte.h"

namespace tarvana::pruebas {

// An environment variable set for the life of the object, then put back as it was.
class Variable {
 public:
  Variable(std::string nombre, std::optional<std::string> valor) : nombre_(std::move(nombre)) {
    if (const char* v = std::getenv(nombre_.c_str())) antes_ = v;
    fijar(valor);
  }
  ~Variable() { fijar(antes_); }
  void fijar(const std::optional<std::string>& valor) {
    if (valor)
      setenv(nombre_.c_str(), valor->c_str(), 1);
    else
      unsetenv(nombre_.c_str());
  }

 private:
  std::string nombre_;
  std::optional<std::string> antes_;
};

constexpr long long CUIT_COMERCIO = 20123456786;
inline const char* const TOKEN_PROPIO = "token-propio-de-la-copia-0123456789";

class Pasarela : public ::testing::Test {
 protected:
  CarpetaTemporal carpeta;
  pares::AfipSdkPar afip;
  Variable url_afipsdk{"APP_URL_AFIPSDK", afip.url()};
  Variable url_servicio{"APP_URL_SERVICIO", ""};
  Variable modo{"APP_MODO", std::nullopt};

  // The installation identity the relay sees.
  std::shared_ptr<ResguardoDePrueba> resguardo = std::make_shared<ResguardoDePrueba>();
  std::optional<ganchos::Reemplazo<ganchos::Resguardo>> puesto_resguardo;

  void SetUp() override {
    db::preparar_base();
    resguardo->identidad = [] { return std::make_pair(std::string("inst-1"), std::string("secreto-1")); };
    puesto_resguardo.emplace(resguardo);
    arca::olvidar_autorizaciones();
  }
  void TearDown() override {
    puesto_resguardo.reset();
    arca::olvidar_autorizaciones();
  }

  static configuracion::Config config(bool con_token = true) {
    auto c = configuracion::VALORES_POR_DEFECTO();
    c["cuit"] = CUIT_COMERCIO;
    c["production"] = false;
    c["access_token"] = con_token ? TOKEN_PROPIO : "";
    return c;
  }

  static std::shared_ptr<arca::AfipMedido> crear(const configuracion::Config& c) {
    auto g = arca::crear(c);
    g->fijar_tiempo_maximo(10000);
    return g;
  }

  // Rows of consumo_arca as (tipo, detalle, entorno), oldest first.
  static std::vector<std::tuple<std::string, std::string, std::string>> consumo() {
    auto s = db::sesion();
    std::vector<std::tuple<std::string, std::string, std::string>> r;
    for (auto& f : s->consultar("SELECT tipo, detalle, entorno FROM consumo_arca ORDER BY id"))
      r.emplace_back(f.texto("tipo"), f.texto("detalle"), f.texto("entorno"));
    return r;
  }
  static long long filas() { return static_cast<long long>(consumo().size()); }
};

}  // namespace tarvana::pruebas
