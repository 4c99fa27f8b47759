#pragma once
// The desktop launcher: one copy per user, the service on the first free local port, the
// start-up tasks on their own thread, the window on the local service once it answers, and the
// installer hand-over after the window closes.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace tarvana::servicio {
class Servidor;
struct Opciones;
}  // namespace tarvana::servicio

namespace tarvana::app {

extern const char* const HOST;  // "127.0.0.1"
constexpr int PRIMER_PUERTO = 8000;
constexpr int ULTIMO_PUERTO = 8099;
constexpr std::chrono::milliseconds ESPERA_TOTAL{40000};
constexpr std::chrono::milliseconds ESPERA_POR_INTENTO{500};
constexpr std::chrono::milliseconds PAUSA_ENTRE_INTENTOS{250};
constexpr int HORAS_ENTRE_CONSULTAS = 6;

extern const char* const SIN_PUERTO_LIBRE;    // "No hay ningún puerto libre entre 8000 y 8099."
extern const char* const YA_ABIERTO;          // after NOMBRE: " ya está abierto.<br>..."
extern const char* const NO_SE_PUDO_INICIAR;  // the service did not answer
extern const char* const SIN_PANTALLA;        // no display: the service goes on alone

struct Opciones {
  bool ventana = true;  // false: the service alone, as "--sin-ventana"
  int puerto = 0;       // 0: the first free port from PRIMER_PUERTO to ULTIMO_PUERTO
  std::filesystem::path frontend;  // empty: the folder next to the program
  std::chrono::milliseconds espera = ESPERA_TOTAL;
};

// The service bound to the first port from `primero` to `ultimo` that nobody else holds; the
// socket stays bound, so no other program can take the port in between. ErrorDeEstado with
// SIN_PUERTO_LIBRE when none is free.
std::unique_ptr<servicio::Servidor> enlazar_en_puerto_libre(const servicio::Opciones& opciones,
                                                            int primero = PRIMER_PUERTO, int ultimo = ULTIMO_PUERTO);

// True as soon as a TCP connection to HOST:puerto succeeds; false after `total`.
bool esperar_servicio(int puerto, std::chrono::milliseconds total = ESPERA_TOTAL);

// The notice window's page around `mensaje` (HTML).
std::string pagina_de_aviso(const std::string& mensaje_html);
// Shows it and waits until it is closed; without a display the text goes to standard error.
void ventana_de_aviso(const std::string& mensaje_html, bool con_pantalla);

// The day's backup of the data folder, logged; never throws.
void respaldo_diario();

// The provider's part of the desktop start: the periodic check for an update and published
// rules, the provider sync loop, and the installer hand-over after the window. The program
// uses the provider's own; a test may put a stand-in.
class Novedades {
 public:
  virtual ~Novedades() = default;
  virtual void consultar();
  virtual void sincronizar() {}
  // Path of a downloaded and verified installer.
  virtual std::optional<std::string> instalador_listo();
  virtual void lanzar_instalador(const std::string& ruta);
};
std::shared_ptr<Novedades> novedades();
// Null puts the provider's own back.
void usar_novedades(std::shared_ptr<Novedades> n);

// The whole start; answers the exit code. The window, when wanted, runs on the calling thread.
int ejecutar(const Opciones& opciones);
// Command line: [--sin-ventana] [--puerto N].
int principal(int argc, char** argv);

}  // namespace tarvana::app
