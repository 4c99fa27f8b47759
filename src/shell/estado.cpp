/*
 * Holds the configuration and the gateway that every request reads, each a shared pointer swapped
 * atomically so readers never take a lock. aplicar_configuracion loads the file, makes the gateway
 * factory forget its cache and builds a new gateway. It then records the five-file signature it
 * took before loading. configuracion_al_dia compares a fresh signature with that record to decide
 * whether to reload, and fijar_config replaces only the configuration.
 */
#include "shell/estado.h"

#include <sys/stat.h>

#include <atomic>
#include <mutex>

#include "shell/registros.h"
#include "shell/rutas.h"

namespace tarvana::estado {

namespace {

std::shared_ptr<const Config> config_actual = std::make_shared<Config>(configuracion::VALORES_POR_DEFECTO());
std::shared_ptr<Pasarela> pasarela_actual;
// -2 differs from the -1 of a missing file, so the first check reloads even when all five files
// are absent.
Firma firma_registrada{-2, -2, -2, -2, -2};
std::mutex mutex_recarga;  // one reload at a time; readers never wait on it

long long marca_de_archivo(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return -1;
  // Example: a modification time of 12 s and 345 ns gives 12000000345.
  return static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

}  // namespace

std::shared_ptr<const Config> CONFIG() { return std::atomic_load(&config_actual); }
std::shared_ptr<Pasarela> pasarela() { return std::atomic_load(&pasarela_actual); }

Firma firma_actual() {
  auto prod = configuracion::par_de_certificados(true);
  auto prueba = configuracion::par_de_certificados(false);
  return {marca_de_archivo(configuracion::archivo()), marca_de_archivo(prod.certificado),
          marca_de_archivo(prod.clave), marca_de_archivo(prueba.certificado), marca_de_archivo(prueba.clave)};
}

void aplicar_configuracion() {
  std::lock_guard<std::mutex> l(mutex_recarga);
  // The signature is taken before loading, so a file that changes during the load gives a
  // different signature on the next check and is loaded again.
  auto firma = firma_actual();
  auto nueva = std::make_shared<const Config>(configuracion::cargar());
  std::atomic_store(&config_actual, nueva);
  auto fabrica = ganchos::pasarelas();
  // olvidar runs before crear, as the factory interface requires.
  fabrica->olvidar();
  std::shared_ptr<Pasarela> p = fabrica->crear(*nueva);
  std::atomic_store(&pasarela_actual, p);
  firma_registrada = firma;
}

bool configuracion_al_dia() {
  auto firma = firma_actual();
  {
    std::lock_guard<std::mutex> l(mutex_recarga);
    if (firma == firma_registrada) return false;
  }
  static std::atomic<bool> avisado{false};
  try {
    aplicar_configuracion();
    avisado = false;
  } catch (...) {
    // Keep serving with the last good configuration; say it once, not on every request.
    if (!avisado.exchange(true))
      registros::log().excepcion("no se pudo recargar la configuración; se sigue con la anterior");
    std::lock_guard<std::mutex> l(mutex_recarga);
    // Recording the failed signature stops a retry on every request; the next reload waits until
    // one of the files changes again.
    firma_registrada = firma;
  }
  return true;
}

void fijar_config(const Config& c) {
  std::atomic_store(&config_actual, std::make_shared<const Config>(c));
}

}  // namespace tarvana::estado
