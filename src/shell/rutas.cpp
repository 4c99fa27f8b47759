/*
 * Decides the data folder. DATOS picks it on first use, from APP_CARPETA_DATOS, then the older
 * variable, then a folder in the home directory. It creates that folder and caches the path under
 * a mutex, and later calls return the cached path. fijar_datos and elegir_de_nuevo replace the
 * cached path, creating the new folder first, so a failure to create it leaves the previous choice
 * in place.
 */
#include "shell/rutas.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "shell/marca.h"

namespace tarvana::rutas {

const char* const VARIABLE_DATOS = "APP_CARPETA_DATOS";
const char* const VARIABLE_ANTIGUA = "FERVAL_DATOS";

namespace {

// Guards datos and elegida. elegida tells whether datos holds a chosen folder yet.
std::mutex mutex_datos;
std::filesystem::path datos;
bool elegida = false;

// Uses HOME when it is set and non-empty, then the password entry of the current user, and finally
// the working directory.
std::filesystem::path carpeta_personal() {
  const char* h = std::getenv("HOME");
  if (h && *h) return h;
  if (auto pw = getpwuid(getuid())) return pw->pw_dir;
  return std::filesystem::current_path();
}

// An empty variable counts as unset. A relative value is made absolute against the working
// directory at the moment of the choice.
std::filesystem::path elegir() {
  for (const char* variable : {VARIABLE_DATOS, VARIABLE_ANTIGUA}) {
    const char* v = std::getenv(variable);
    if (v && *v) return std::filesystem::absolute(v);
  }
  return carpeta_por_defecto();
}

// An existing directory is no error. The check after the call also catches a path that exists but
// is a file.
void crear(const std::filesystem::path& carpeta) {
  std::error_code ec;
  std::filesystem::create_directories(carpeta, ec);
  if (ec || !std::filesystem::is_directory(carpeta))
    throw std::runtime_error("No se pudo crear la carpeta de datos " + carpeta.string() + ": " + ec.message());
}

}  // namespace

std::filesystem::path carpeta_por_defecto() {
  auto casa = carpeta_personal();
  // The test is on the configuration file: an empty folder under the new name must not hide
  // an installation under an older name.
  std::vector<std::string> nombres{marca::CARPETA_DATOS, marca::CARPETAS_ANTERIORES[0], marca::CARPETAS_ANTERIORES[1]};
  for (auto& n : nombres) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(casa / n / "configuracion.json", ec)) return casa / n;
  }
  return casa / marca::CARPETA_DATOS;
}

std::filesystem::path DATOS() {
  std::lock_guard<std::mutex> l(mutex_datos);
  if (!elegida) {
    datos = elegir();
    // If creation throws, elegida stays false, and the next call makes the whole choice again.
    crear(datos);
    elegida = true;
  }
  return datos;
}

// Derived on every call, so it follows any re-pointing of the data folder. It is not created here.
std::filesystem::path COMPROBANTES() { return DATOS() / "Comprobantes"; }

void fijar_datos(const std::filesystem::path& carpeta) {
  // A relative argument is resolved against the working directory before the folder is created.
  auto absoluta = std::filesystem::absolute(carpeta);
  crear(absoluta);
  std::lock_guard<std::mutex> l(mutex_datos);
  datos = absoluta;
  elegida = true;
}

void elegir_de_nuevo() {
  auto nueva = elegir();
  crear(nueva);
  std::lock_guard<std::mutex> l(mutex_datos);
  datos = nueva;
  elegida = true;
}

}  // namespace tarvana::rutas
