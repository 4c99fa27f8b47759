#pragma once
// Shared set-up of the connection-wizard tests: the real service on a temporary data folder, the
// AfipSDK stand-in as the API address, a home folder of the test's own (downloads, save dialog),
// the registry pause recorded instead of slept, and certificates issued by the local stand-in of
// ARCA's authority from the wizard's own request.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "arca/alta_arca.h"
#include "arca/arca.h"
#include "arca/asistente_arca.h"
#include "common/texto.h"
#include "entorno_pasarela.h"
#include "peers/afipsdk_par.h"
#include "peers/autoridad_arca.h"
#include "portability/legal.h"
#include "provider/reglas.h"
#include "safekeeping/secretos.h"
#include "shell/configuracion.h"
#include "shell/estado.h"
#include "soporte/soporte.h"

namespace tarvana::pruebas {

using Reloj = std::chrono::system_clock;
constexpr auto UN_DIA = std::chrono::hours(24);
constexpr long long OTRO_CUIT_ASISTENTE = 20111111112;
inline const char* const CONSTANCIA = "ws_sr_constancia_inscripcion";
inline const char* const A13 = "ws_sr_padron_a13";

class Asistente : public ::testing::Test {
 protected:
  pares::AfipSdkPar afip;
  Variable url_afipsdk{"APP_URL_AFIPSDK", afip.url()};
  Variable url_servicio{"APP_URL_SERVICIO", ""};
  Variable modo{"APP_MODO", std::nullopt};
  CarpetaTemporal casa{false};
  Variable home{"HOME", casa.ruta().string()};
  Variable xdg{"XDG_CONFIG_HOME", std::nullopt};
  std::unique_ptr<ServicioDePrueba> servicio;
  // Pauses asked for by the registry retries; `al_esperar` runs at each one (its number, from 1).
  std::vector<std::chrono::seconds> esperas;
  std::function<void(std::size_t)> al_esperar;

  void SetUp() override {
    reglas::_olvidar();
    legal::fijar_valores_para_pruebas({});
    arca::olvidar_autorizaciones();
    alta_arca::fijar_espera([this](std::chrono::seconds s) {
      esperas.push_back(s);
      if (al_esperar) al_esperar(esperas.size());
    });
    servicio = std::make_unique<ServicioDePrueba>();
  }
  void TearDown() override {
    servicio.reset();
    alta_arca::fijar_espera(nullptr);
    alta_arca::fijar_almacen_nube(nullptr);
    reglas::_olvidar();
    arca::olvidar_autorizaciones();
  }

  ClienteHttp& http() { return servicio->cliente(); }
  const std::filesystem::path& datos() const { return servicio->datos(); }

  // A business with its billing token and CUIT; nothing of ARCA yet.
  static configuracion::Config base(bool produccion = true) {
    auto c = configuracion::VALORES_POR_DEFECTO();
    c["cuit"] = CUIT_COMERCIO;
    c["production"] = produccion;
    c["access_token"] = TOKEN_PROPIO;
    return c;
  }

  static void guardar(const configuracion::Config& c) {
    configuracion::guardar(c);
    estado::aplicar_configuracion();
  }

  // ARCA's certificate for the wizard's pending request of that environment.
  static std::string emitir_para_el_pedido(bool produccion, Reloj::time_point hasta = Reloj::now() + 365 * UN_DIA) {
    auto p = asistente_arca::leer_pendiente(produccion);
    if (!p) throw std::runtime_error("no hay pedido pendiente");
    pares::Emision e;
    e.emisor = produccion ? "Computadores" : "Computadores Test";
    e.pedido_pem = p->pedido;
    e.desde = Reloj::now() - UN_DIA;
    e.hasta = hasta;
    return pares::emitir_certificado(e);
  }

  // A certificate for `clave` with the subject and issuer given.
  static std::string emitir(const std::string& clave, long long cuit, const std::string& emisor,
                            Reloj::time_point hasta = Reloj::now() + 365 * UN_DIA, const std::string& alias = "tarvana2401021030") {
    pares::Emision e;
    e.emisor = emisor;
    e.sujeto = {{"CN", alias}, {"serialNumber", "CUIT " + std::to_string(cuit)}};
    e.clave_pem = clave;
    e.desde = Reloj::now() - 400 * UN_DIA;
    e.hasta = hasta;
    return pares::emitir_certificado(e);
  }

  // A monotributista as the registry's inscription proof describes it.
  static Json monotributista(const std::string& categoria = "A VENTAS", bool iibb = true) {
    Json r{{"datosGenerales",
            {{"razonSocial", "ALMACEN EL SOL SRL"},
             {"estadoClave", "ACTIVO"},
             {"domicilioFiscal", {{"direccion", "SAN MARTIN 100"}, {"localidad", "ROSARIO"}, {"descripcionProvincia", "SANTA FE"}}}}},
           {"datosMonotributo",
            {{"impuesto", {{"idImpuesto", 20}, {"periodo", 202103}}},
             {"categoriaMonotributo", {{"descripcionCategoria", categoria}}}}}};
    if (iibb)
      r["datosRegimenGeneral"] = {
          {"impuesto", Json::array({{{"idImpuesto", 5900}, {"descripcionImpuesto", "IIBB LOCAL"}, {"estadoImpuesto", "AC"}}})}};
    return r;
  }

  static Json paso(const Json& estado, const std::string& id) {
    for (const auto& p : estado["pasos"])
      if (p["id"] == id) return p;
    return Json();
  }

  static std::string resumen(const Json& paso) {
    if (!paso.is_object()) return "(sin paso)";
    return paso["estado"].get<std::string>() + " | " + paso["detalle"].get<std::string>();
  }

  static std::vector<std::string> ids(const Json& estado) {
    std::vector<std::string> r;
    for (const auto& p : estado["pasos"]) r.push_back(p["id"]);
    return r;
  }
};

}  // namespace tarvana::pruebas
