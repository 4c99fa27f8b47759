// The cloud stack's stand-ins as one process, for scripts/nube and the browser tests:
//
//   pares_nube CONFIG.json
//
// CONFIG holds {"emisor": {"puerto", "cliente", "redirecciones": [...], "clave_pem",
// "secreto_admin", "usuarios": [{"email", "clave", "cuit"}]}, "deposito": {"puerto", "carpeta",
// "region", "claves": {id: secreto}, "depositos": [...]}, "afipsdk": true}; each part is optional.
// It prints one JSON line with the address of each part ({"emisor", "deposito", "afipsdk"}) and
// runs until SIGTERM or SIGINT.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>

#include "common/json.h"
#include "peers/afipsdk_par.h"
#include "peers/deposito_par.h"
#include "peers/emisor_oidc.h"

using namespace tarvana;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "Uso: pares_nube CONFIG.json\n";
    return 2;
  }
  // Signals are taken by sigwait below, not by the server threads.
  sigset_t senales;
  sigemptyset(&senales);
  sigaddset(&senales, SIGTERM);
  sigaddset(&senales, SIGINT);
  pthread_sigmask(SIG_BLOCK, &senales, nullptr);
  signal(SIGPIPE, SIG_IGN);
  try {
    const Json cfg = leer_json(argv[1]);
    Json listo = Json::object();
    std::unique_ptr<pares::EmisorOidc> emisor;
    std::unique_ptr<pares::DepositoPar> deposito;
    std::unique_ptr<pares::AfipSdkPar> afip;
    if (cfg.contains("emisor")) {
      const auto& e = cfg["emisor"];
      pares::EmisorOidc::Opciones o;
      o.cliente = texto_de(e, "cliente", "tarvana-web");
      for (const auto& r : e.value("redirecciones", Json::array())) o.redirecciones.push_back(r.get<std::string>());
      o.clave_pem = texto_de(e, "clave_pem");
      o.secreto_admin = texto_de(e, "secreto_admin");
      o.puerto = static_cast<int>(entero_de(e, "puerto"));
      emisor = std::make_unique<pares::EmisorOidc>(o);
      for (const auto& u : e.value("usuarios", Json::array()))
        emisor->crear_usuario(texto_de(u, "email"), texto_de(u, "clave"), texto_de(u, "cuit"));
      listo["emisor"] = emisor->url();
      listo["kid"] = emisor->kid();
    }
    if (cfg.contains("deposito")) {
      const auto& d = cfg["deposito"];
      pares::DepositoPar::Opciones o;
      o.carpeta = texto_de(d, "carpeta");
      o.region = texto_de(d, "region", "sa-east-1");
      const Json claves = d.value("claves", Json::object());
      for (const auto& [id, secreto] : claves.items()) o.claves[id] = secreto.get<std::string>();
      o.puerto = static_cast<int>(entero_de(d, "puerto"));
      deposito = std::make_unique<pares::DepositoPar>(o);
      for (const auto& n : d.value("depositos", Json::array())) deposito->crear_deposito(n.get<std::string>());
      listo["deposito"] = deposito->url();
    }
    if (booleano_de(cfg, "afipsdk")) {
      afip = std::make_unique<pares::AfipSdkPar>();
      listo["afipsdk"] = afip->url();
    }
    std::cout << listo.dump() << std::endl;
    int senal = 0;
    sigwait(&senales, &senal);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "pares_nube: " << e.what() << "\n";
    return 1;
  }
}
