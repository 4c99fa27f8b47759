#pragma once
// A sign-in issuer (OpenID Connect) on loopback, like the user pool the cloud uses: discovery
// document, JWKS, the authorization-code flow with PKCE (S256) for a public client with a small
// sign-in page, and RS256 ID tokens carrying "custom:cuit" and "email". Users are made here or
// through POST /admin/usuarios with the administration secret.
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/json.h"

namespace tarvana::pares {

class EmisorOidc {
 public:
  struct Opciones {
    std::string cliente = "tarvana-web";
    std::vector<std::string> redirecciones;  // accepted redirect_uri prefixes
    std::filesystem::path clave_pem;  // RSA key kept across runs; empty: a new one in memory
    std::string secreto_admin;        // empty: no administration route
    int puerto = 0;
    std::string direccion = "127.0.0.1";
  };
  explicit EmisorOidc(Opciones o);
  ~EmisorOidc();

  std::string url() const;  // the issuer ("iss"): "http://127.0.0.1:<port>"
  int puerto() const;
  const std::string& cliente() const;
  std::string kid() const;
  std::string clave_publica_pem() const;

  void crear_usuario(const std::string& email, const std::string& clave, const std::string& cuit);

  // A valid ID token for this user data; `ajustar` may change the claims before signing.
  std::string token(const std::string& email, const std::string& cuit,
                    const std::function<void(Json&)>& ajustar = nullptr) const;
  // Signs any header and payload with the issuer's key (RS256), for malformed-token tests.
  std::string firmar(const Json& cabecera, const Json& carga) const;

  // The clock of issued tokens (default: the real one).
  void fijar_reloj(std::function<std::time_t()> reloj);
  int pedidos_jwks() const;
  void esperar();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A fresh RSA key (2048 bits) in PEM, and an RS256 signature with it; for tokens of a key that
// the issuer never published.
std::string clave_rsa_pem();
std::string firmar_rs256(const std::string& clave_pem, const std::string& datos);

}  // namespace tarvana::pares
