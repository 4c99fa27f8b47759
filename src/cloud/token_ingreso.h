#pragma once
// Verification of the sign-in ID token that the page sends as "Authorization: Bearer": RS256
// only, the key by its "kid" from the issuer's JWKS (kept; an unknown kid fetches them again at
// most once a minute), iss, aud, token_use "id", exp and nbf with 60 s of leeway, 8 KB at most.
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tarvana::nube {

// A token that cannot be accepted; the text says why, for the log (never the token itself).
struct TokenInvalido : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Identidad {
  std::string cuit;   // the "custom:cuit" claim as written (its digits are checked by the caller)
  std::string email;  // empty when absent
  std::string sub;
};

class VerificadorDeIngreso {
 public:
  // `emisor` is NUBE_EMISOR (https, or http only on 127.0.0.1/localhost) and `cliente`
  // NUBE_CLIENTE; throws std::invalid_argument with a message for the person who starts the
  // service when either is unusable.
  VerificadorDeIngreso(std::string emisor, std::string cliente, std::function<std::time_t()> reloj = nullptr);
  ~VerificadorDeIngreso();

  // Throws TokenInvalido; network failures fetching the keys also end as TokenInvalido.
  Identidad verificar(std::string_view token);

  static constexpr std::size_t LARGO_MAXIMO = 8192;
  static constexpr long TOLERANCIA = 60;

 private:
  struct Claves;
  std::shared_ptr<const Claves> claves_para(const std::string& kid);

  std::string emisor_;
  std::string cliente_;
  std::function<std::time_t()> reloj_;
  std::mutex m_;
  std::shared_ptr<const Claves> claves_;
  std::chrono::steady_clock::time_point ultima_busqueda_{};
  bool buscada_ = false;
};

// The issuer address is acceptable: https with a host, or http on 127.0.0.1 / localhost.
bool emisor_aceptable(const std::string& emisor);

}  // namespace tarvana::nube
