#pragma once
// The table of functions the window module hands to the program that loads it. Both sides are
// built together, so the table carries C++ types; the version guards against a stale module.
#include <filesystem>
#include <optional>
#include <string>

#include "platform/ventana.h"

namespace tarvana::ventana {

inline constexpr int VERSION_MODULO = 2;

struct Modulo {
  int version;
  bool (*iniciar)();
  void (*ejecutar)(const Opciones&);
  void (*mostrar_html)(const std::string& titulo, const std::string& html, int ancho, int alto);
  void (*mostrar_aviso)(const std::string& titulo, const std::string& texto);
  bool (*abierta)();
  void (*cerrar_todas)();
  bool (*navegar)(const std::string&);
  // False when no window is open.
  bool (*elegir_destino)(const std::filesystem::path& carpeta, const std::string& nombre, const Filtro& filtro,
                         std::optional<std::filesystem::path>& elegido);
};

}  // namespace tarvana::ventana

extern "C" const tarvana::ventana::Modulo* tarvana_modulo_ventana();
