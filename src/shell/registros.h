#pragma once
// The log "app": one line per record, INFO and above, a rotating file in the data folder
// ("Registros/app.log" and five older copies) or standard error in the cloud. Writing never
// fails the caller: a record that cannot be written is dropped.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>

namespace tarvana::registros {

constexpr std::uintmax_t TAMANO_MAXIMO = 1000000;
constexpr int COPIAS = 5;

enum class Nivel { depuracion, info, aviso, error };

class Log {
 public:
  void info(const std::string& mensaje) { escribir(Nivel::info, mensaje, nullptr); }
  void aviso(const std::string& mensaje) { escribir(Nivel::aviso, mensaje, nullptr); }
  void error(const std::string& mensaje) { escribir(Nivel::error, mensaje, nullptr); }
  void depuracion(const std::string& mensaje) { escribir(Nivel::depuracion, mensaje, nullptr); }
  // An ERROR record with the failure's trace on the following lines.
  void excepcion(const std::string& mensaje, std::exception_ptr e = std::current_exception()) {
    escribir(Nivel::error, mensaje, &e);
  }
  void escribir(Nivel nivel, const std::string& mensaje, const std::exception_ptr* e);
};

// Sets the log up on the first call (folder, writer, first record); later calls return it.
Log& configurar();
// The same log, set up if needed.
inline Log& log() { return configurar(); }

// The trace text of a failure: its type and message, nested causes included.
std::string traza(std::exception_ptr e);

// Forgets the set-up so the next configurar() starts again in the current data folder (tests).
void reiniciar();
// The rotation step, public for tests: rotates `archivo` if `tamano_nuevo` more bytes would
// bring it to the limit.
void rotar_si_hace_falta(const std::filesystem::path& archivo, std::uintmax_t tamano_nuevo,
                         std::uintmax_t maximo = TAMANO_MAXIMO);

}  // namespace tarvana::registros
