#pragma once
// One copy of the program per user: an exclusive lock on a file named after the lock in the
// user's runtime folder. The kernel drops the lock when the process ends, however it ends.
#include <filesystem>
#include <string>

namespace tarvana::instancia {

// $XDG_RUNTIME_DIR when it is a folder of this user; else a private folder of ours under /tmp.
std::filesystem::path carpeta_de_ejecucion(const std::string& nombre);

class Bloqueo {
 public:
  // Tries to take the lock `nombre` without waiting.
  explicit Bloqueo(const std::string& nombre);
  ~Bloqueo();
  Bloqueo(const Bloqueo&) = delete;
  Bloqueo& operator=(const Bloqueo&) = delete;

  // Another process of this user holds it.
  bool ocupado() const { return ocupado_; }
  // The lock could not be checked (no usable runtime folder): the program goes on without it.
  bool sin_verificar() const { return !error_.empty(); }
  const std::string& error() const { return error_; }
  // Releases it before the process ends (the installer must not find us running).
  void soltar();

 private:
  int fd_ = -1;
  bool ocupado_ = false;
  std::string error_;
};

}  // namespace tarvana::instancia
