#pragma once
// Client of S3 object storage over our HTTP client, requests signed with Signature Version 4.
// With an endpoint (AWS_ENDPOINT_URL_S3: any S3-compatible store) objects are addressed
// path-style, "<endpoint>/<bucket>/<key>"; without one, at the region's own endpoint.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/firma_aws.h"

namespace tarvana::s3 {

struct Config {
  std::string region = "sa-east-1";
  std::string extremo;  // "http(s)://host[:port]" or empty for the region's endpoint
  aws::Credenciales credenciales;
};

// AWS_REGION, AWS_ENDPOINT_URL_S3 and the AWS_* credentials; throws ErrorDeValor without
// credentials or with an endpoint that is not a bare https address (plain http only on
// loopback).
Config config_del_entorno();

struct Objeto {
  int64_t tamano = 0;
  std::string tipo;
  std::string etag;
};

class Cliente {
 public:
  // `reloj` gives the signing time (tests make links that are already old).
  explicit Cliente(Config config, std::function<std::time_t()> reloj = nullptr);

  // `cifrar` asks the store to encrypt the object at rest (AES256).
  void poner(const std::string& deposito, const std::string& clave, const std::string& bytes,
             const std::string& tipo, bool cifrar = false) const;
  void poner_archivo(const std::string& deposito, const std::string& clave, const std::filesystem::path& archivo,
                     const std::string& tipo, bool cifrar = false) const;
  // nullopt when the object does not exist; a larger object than `limite` fails.
  std::optional<std::string> traer(const std::string& deposito, const std::string& clave,
                                   std::size_t limite = 64 << 20) const;
  // Streams the object to `destino` (written beside it and renamed); false when it does not exist.
  bool traer_archivo(const std::string& deposito, const std::string& clave, const std::filesystem::path& destino) const;
  std::optional<Objeto> consultar(const std::string& deposito, const std::string& clave) const;
  // Deleting a missing object is not an error.
  void borrar(const std::string& deposito, const std::string& clave) const;

  // Links valid for `segundos`: an upload whose Content-Type must be `tipo`, and a download that
  // makes the browser save the object as `nombre`.
  std::string enlace_subida(const std::string& deposito, const std::string& clave, const std::string& tipo,
                            long segundos = 600) const;
  std::string enlace_descarga(const std::string& deposito, const std::string& clave, const std::string& nombre,
                              long segundos = 600) const;

 private:
  struct Destino {
    std::string url_base;   // scheme://authority
    std::string anfitrion;  // Host header
    std::string ruta;       // encoded path
  };
  Destino destino(const std::string& deposito, const std::string& clave) const;
  aws::Pares firmar(const std::string& metodo, const Destino& d, aws::Pares cabeceras, const std::string& hash) const;
  std::time_t ahora() const;

  Config config_;
  std::function<std::time_t()> reloj_;
};

// "attachment; filename*=UTF-8''<name percent-encoded>"
std::string disposicion_adjunto(const std::string& nombre);

}  // namespace tarvana::s3
