// The window's entry points in the program: they load the window module only when a window is
// about to open, so a service that never shows one never maps GTK or WebKit.
#include "platform/ventana.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/ventana_modulo.h"

#ifndef TARVANA_MODULO_VENTANA
#define TARVANA_MODULO_VENTANA ""
#endif

namespace tarvana::ventana {

namespace {

constexpr const char* NOMBRE_MODULO = "libtarvana_ventana.so";

std::atomic<const Modulo*> cargado{nullptr};
std::mutex mutex_carga;

// Beside the program first (an installed copy), then where this build put it.
std::vector<std::filesystem::path> lugares_del_modulo() {
  std::vector<std::filesystem::path> r;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) r.push_back(exe.parent_path() / NOMBRE_MODULO);
  if (*TARVANA_MODULO_VENTANA) r.emplace_back(TARVANA_MODULO_VENTANA);
  return r;
}

const Modulo* cargar() {
  if (auto m = cargado.load()) return m;
  std::lock_guard<std::mutex> l(mutex_carga);
  if (auto m = cargado.load()) return m;
  for (auto& ruta : lugares_del_modulo()) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(ruta, ec)) continue;
    void* h = ::dlopen(ruta.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) continue;
    auto f = reinterpret_cast<const Modulo* (*)()>(::dlsym(h, "tarvana_modulo_ventana"));
    const Modulo* m = f ? f() : nullptr;
    if (!m || m->version != VERSION_MODULO) {
      ::dlclose(h);
      continue;
    }
    cargado = m;  // stays loaded for the life of the process
    return m;
  }
  return nullptr;
}

bool hay_pantalla() {
  for (const char* n : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(n);
    if (v && *v) return true;
  }
  return false;
}

}  // namespace

bool compilada() {
  std::error_code ec;
  for (auto& ruta : lugares_del_modulo())
    if (std::filesystem::is_regular_file(ruta, ec)) return true;
  return false;
}

bool iniciar() {
  // Without a screen there is nothing to show: the toolkit is not even loaded.
  if (!hay_pantalla()) return false;
  auto m = cargar();
  return m && m->iniciar();
}

void ejecutar(const Opciones& opciones) {
  auto m = cargado.load();
  if (!m) throw SinVentana();
  m->ejecutar(opciones);
}

void mostrar_html(const std::string& titulo, const std::string& html, int ancho, int alto) {
  auto m = cargado.load();
  if (!m) throw SinVentana();
  m->mostrar_html(titulo, html, ancho, alto);
}

void mostrar_aviso(const std::string& titulo, const std::string& texto) {
  auto m = cargado.load();
  if (!m) throw SinVentana();
  m->mostrar_aviso(titulo, texto);
}

bool abierta() {
  auto m = cargado.load();
  return m && m->abierta();
}

void cerrar_todas() {
  if (auto m = cargado.load()) m->cerrar_todas();
}

bool navegar(const std::string& direccion) {
  auto m = cargado.load();
  return m && m->navegar(direccion);
}

std::optional<std::filesystem::path> elegir_destino(const std::filesystem::path& carpeta,
                                                    const std::string& nombre_sugerido, const Filtro& filtro) {
  auto m = cargado.load();
  std::optional<std::filesystem::path> elegido;
  if (!m || !m->elegir_destino(carpeta, nombre_sugerido, filtro, elegido)) throw SinVentana();
  return elegido;
}

}  // namespace tarvana::ventana
