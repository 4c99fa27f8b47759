#pragma once
// What the provider tests share: an environment variable set for one test, and a fixture with
// a temporary data folder and the download-site stand-in as the configured address.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "peers/descargas_par.h"
#include "provider/actualizacion.h"
#include "provider/reglas.h"
#include "soporte/soporte.h"

namespace tarvana::pruebas {

class VariableDeEntorno {
 public:
  VariableDeEntorno(const char* nombre, const std::optional<std::string>& valor) : nombre_(nombre) {
    if (const char* v = std::getenv(nombre)) anterior_ = v;
    fijar(valor);
  }
  ~VariableDeEntorno() { fijar(anterior_); }
  void fijar(const std::optional<std::string>& valor) {
    if (valor)
      ::setenv(nombre_, valor->c_str(), 1);
    else
      ::unsetenv(nombre_);
  }

 private:
  const char* nombre_;
  std::optional<std::string> anterior_;
};

class ConSitio : public ::testing::Test {
 protected:
  void SetUp() override {
    actualizacion::_reiniciar();
    reglas::_olvidar();
    pares::restablecer_claves_aceptadas();
  }
  void TearDown() override {
    sitio.soltar();
    actualizacion::_reiniciar();
    pares::restablecer_claves_aceptadas();
  }

  CarpetaTemporal carpeta;
  pares::DescargasPar sitio;
  VariableDeEntorno direccion{"APP_URL_DESCARGAS", sitio.url()};
  VariableDeEntorno modo{"APP_MODO", std::nullopt};
};

// Polls `condicion` for up to `segundos`.
template <class F>
bool esperar(F condicion, double segundos = 10) {
  auto fin = std::chrono::steady_clock::now() + std::chrono::duration<double>(segundos);
  while (std::chrono::steady_clock::now() < fin) {
    if (condicion()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condicion();
}

}  // namespace tarvana::pruebas
