#pragma once
// The desktop window: a web view on an address, with a script bridge, a persistent browser
// storage folder, a close confirmation and the native save dialog. The toolkit lives on the
// thread that called iniciar() (the window thread); the functions marked "any thread" post
// their work there.
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/json.h"

namespace tarvana::ventana {

// The window module is there to be loaded.
bool compilada();

// Starts the toolkit on the calling thread. False without a display (or without the window
// built in); then nothing else here may be called except the "any thread" functions.
bool iniciar();

// A page's call: the method's name and its arguments (a JSON array). The answer is any JSON
// value; an exception rejects the page's promise with its message.
using Puente = std::function<Json(const std::string& metodo, const Json& argumentos)>;

struct Opciones {
  std::string titulo;
  std::string direccion;
  int ancho = 1280, alto = 800;
  int ancho_minimo = 1024, alto_minimo = 680;
  std::filesystem::path almacenamiento;  // persistent browser storage; empty keeps nothing
  std::string pregunta_al_cerrar;        // empty closes without asking
  Puente puente;                         // offered to the page as window.puente.<metodo>(...)
  std::function<void(const std::string& direccion)> al_cargar;  // each finished page load
};

// Opens the main window and runs the loop until it closes. Window thread.
void ejecutar(const Opciones& opciones);

// A small window showing an HTML page; returns when it is closed. Window thread. Keeps nothing
// on disk.
void mostrar_html(const std::string& titulo, const std::string& html, int ancho, int alto);

// A notice sized to its text with an "Aceptar" button; returns when it is closed. Window
// thread, after iniciar().
void mostrar_aviso(const std::string& titulo, const std::string& texto);

// The main window is open. Any thread.
bool abierta();
// Closes every window without asking. Any thread.
void cerrar_todas();
// Loads an address into the main window; the bridge is then offered to that origin too.
// Any thread; false when there is no window.
bool navegar(const std::string& direccion);

struct Filtro {
  std::string etiqueta, patron;  // "Documento PDF (*.pdf)", "*.pdf"
};

struct SinVentana : std::runtime_error {
  SinVentana() : std::runtime_error("no hay ventana") {}
};

// The main window's save dialog: waits for the person's choice; nothing when cancelled or when
// the window closes meanwhile. Any thread; throws SinVentana when no window is open.
std::optional<std::filesystem::path> elegir_destino(const std::filesystem::path& carpeta,
                                                    const std::string& nombre_sugerido, const Filtro& filtro);

// "http://127.0.0.1:8000" from "http://127.0.0.1:8000/x?y"; empty when it has no host.
inline std::string origen_de(const std::string& direccion) {
  auto esquema = direccion.find("://");
  if (esquema == std::string::npos || esquema == 0) return "";
  auto fin = direccion.find_first_of("/?#", esquema + 3);
  std::string r = direccion.substr(0, fin);
  if (r.size() == esquema + 3) return "";
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

}  // namespace tarvana::ventana
