#pragma once
// A private scratch folder: a new name made by mkdtemp (created exclusively, mode 0700, so no
// other user can read or plant files in it), removed with everything in it when the object goes,
// whichever way the caller leaves.
#include <filesystem>
#include <string>

namespace tarvana {

class CarpetaPrivada {
 public:
  // "<dentro_de>/<prefijo>XXXXXX"; by default under the system's temporary folder. Throws
  // std::system_error with the system's code when it cannot be created.
  explicit CarpetaPrivada(const std::string& prefijo, const std::filesystem::path& dentro_de = {});
  ~CarpetaPrivada();
  CarpetaPrivada(CarpetaPrivada&& otra) noexcept;
  CarpetaPrivada& operator=(CarpetaPrivada&&) = delete;
  CarpetaPrivada(const CarpetaPrivada&) = delete;
  CarpetaPrivada& operator=(const CarpetaPrivada&) = delete;

  const std::filesystem::path& ruta() const { return ruta_; }
  std::filesystem::path operator/(const std::string& nombre) const { return ruta_ / nombre; }

 private:
  std::filesystem::path ruta_;
};

}  // namespace tarvana
