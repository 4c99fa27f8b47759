/*
 * Makes a uniquely named private folder with mkdtemp and removes it, with its contents, when the
 * owner is destroyed. Moving the object hands over the path and clears the source, so only one
 * owner removes it.
 */
#include "common/carpeta_privada.h"

#include <stdlib.h>

#include <cerrno>
#include <system_error>

namespace tarvana {

namespace fs = std::filesystem;

CarpetaPrivada::CarpetaPrivada(const std::string& prefijo, const fs::path& dentro_de) {
  fs::path base = dentro_de.empty() ? fs::temp_directory_path() : dentro_de;
  std::string patron = (base / (prefijo + "XXXXXX")).string();
  // mkdtemp fills in the XXXXXX in patron itself, which is why the string's buffer is passed and
  // then kept as the path.
  if (!::mkdtemp(patron.data()))
    throw std::system_error(errno, std::generic_category(), "no se pudo crear la carpeta temporal");
  ruta_ = patron;
}

CarpetaPrivada::CarpetaPrivada(CarpetaPrivada&& otra) noexcept : ruta_(std::move(otra.ruta_)) { otra.ruta_.clear(); }

CarpetaPrivada::~CarpetaPrivada() {
  if (ruta_.empty()) return;
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing, and a failure to remove is
  // ignored.
  fs::remove_all(ruta_, ec);
}

}  // namespace tarvana
