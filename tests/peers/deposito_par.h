#pragma once
// A strict S3-compatible object store on loopback, path-style ("/<bucket>/<key>"): PUT, GET,
// HEAD and DELETE of objects, each checked with Signature Version 4 in the Authorization header
// or in a signed link (exact signature, scope, clock, expiry; a signed upload link must sign its
// Content-Type), with server-side-encryption headers. Objects live on disk in a folder.
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace tarvana::pares {

class DepositoPar {
 public:
  struct Opciones {
    std::filesystem::path carpeta;  // objects; created when missing
    std::string region = "sa-east-1";
    std::map<std::string, std::string> claves;  // access key id → secret
    int puerto = 0;  // 0: a free one
  };
  explicit DepositoPar(Opciones o);
  ~DepositoPar();
  std::string url() const;  // "http://127.0.0.1:<port>"
  int puerto() const;

  void crear_deposito(const std::string& nombre);
  struct Objeto {
    std::string bytes, tipo, cifrado;
  };
  std::optional<Objeto> objeto(const std::string& deposito, const std::string& clave) const;
  // The last refusal's S3 error code ("" when none yet) and the answered requests.
  std::string ultimo_rechazo() const;
  int pedidos() const;
  // The store's clock, for expiry tests (default: the real one).
  void fijar_reloj(std::function<std::time_t()> reloj);
  // Blocks until the server stops (for the stand-in program).
  void esperar();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvana::pares
