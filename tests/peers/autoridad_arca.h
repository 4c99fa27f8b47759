#pragma once
// A local certificate authority standing in for ARCA's: it issues X.509 certificates whose
// issuer common name is whatever the test asks for ("Computadores", "Computadores Test" or a
// wrong one), for a given key or certificate request, with chosen validity.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace tarvana::pares {

struct Emision {
  std::string emisor = "Computadores";
  // Subject attributes in order, e.g. {"CN", "tarvana"}, {"serialNumber", "CUIT 20123456786"};
  // ignored when a request is given (its subject is copied, as ARCA does).
  std::vector<std::pair<std::string, std::string>> sujeto;
  std::string clave_pem;   // the subject's private key (its public half is certified)
  std::string pedido_pem;  // or a certificate request
  std::chrono::system_clock::time_point desde;
  std::chrono::system_clock::time_point hasta;
};

// The certificate in PEM. Throws std::runtime_error on bad input.
std::string emitir_certificado(const Emision& e);

// A throwaway EC P-256 private key in PEM (fast), for certificates whose pair does not matter.
std::string clave_ec_pem();

}  // namespace tarvana::pares
