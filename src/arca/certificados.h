#pragma once
// ARCA certificates, private keys and certificate requests, handled locally: key pair and
// request generation, reading a request back, and inspecting a certificate (CUIT, alias,
// environment, validity, whether a key is its pair). Nothing here writes files.
//
// Every unreadable input is refused with ErrorDeValor and one of the user's messages below.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

struct x509_st;
struct evp_pkey_st;

namespace tarvana::certificados {

extern const char* const EMISOR_PRODUCCION;    // "Computadores"
extern const char* const EMISOR_HOMOLOGACION;  // "Computadores Test"
constexpr int DIAS_AVISO_VENCIMIENTO = 30;

extern const char* const MENSAJE_CERTIFICADO_INVALIDO;
extern const char* const MENSAJE_CLAVE_INVALIDA;
extern const char* const MENSAJE_PEDIDO_INVALIDO;

// Parsed objects; freed when the last copy goes.
using Certificado = std::shared_ptr<x509_st>;
using ClavePrivada = std::shared_ptr<evp_pkey_st>;

// A new RSA 2048 key (PKCS#1 PEM, no password) and its SHA-256 signed request (PEM) with the
// subject C=AR, O=razon_social (or "CUIT <digits>"), CN=alias, serialNumber="CUIT <digits>";
// O and CN cut to 64 characters. The CUIT may carry separators. Refuses a CUIT without
// exactly 11 digits and an empty alias before generating anything.
struct ParGenerado {
  std::string clave;
  std::string pedido;
};
ParGenerado generar_pedido(std::string_view cuit, std::string_view alias, std::string_view razon_social = {});

// Common name and serialNumber digits of a PEM request.
struct DatosPedido {
  std::string alias;
  std::string cuit;
};
DatosPedido leer_pedido(std::string_view pem);

Certificado leer_certificado(std::string_view pem);
// PEM private key without a password (PKCS#1 or PKCS#8); an encrypted key is refused.
ClavePrivada leer_clave(std::string_view pem);

struct Inspeccion {
  std::string cuit;       // digits of the subject's serialNumber, "" when none
  std::string alias;      // subject common name
  std::string entorno;    // "produccion", "homologacion" or "desconocido"
  std::string emisor;     // issuer common name
  std::string valido_desde;  // YYYY-MM-DD (UTC)
  std::string vence;         // YYYY-MM-DD (UTC)
  long long dias_restantes = 0;  // whole days to expiry, rounded down
  bool vencido = false;
  std::optional<bool> coincide_clave;  // nullopt when no key was given
};

using Instante = std::chrono::system_clock::time_point;
Inspeccion inspeccionar(std::string_view cert_pem, std::optional<std::string_view> clave_pem = std::nullopt,
                        std::optional<Instante> ahora = std::nullopt);

// The inspection as the API shows it (coincide_clave null when no key was given).
Json a_json(const Inspeccion& i);

}  // namespace tarvana::certificados
