/*
 * Writes log records. Each Log::escribir call builds one timestamped line and adds an exception
 * trace when it is given one. Under a single mutex it then either writes the line to standard
 * error or appends it to the log file, rotating that file by size first. configurar fixes the
 * destination once per process and writes a start-up record: standard error in the cloud,
 * otherwise Registros/app.log under the data folder, or /dev/null if that folder cannot be made.
 * reiniciar clears that choice, so the next configurar decides again; until configurar runs, the
 * file path is empty.
 */
#include "shell/registros.h"

#include <cxxabi.h>
#include <sys/time.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <typeinfo>

#include "shell/marca.h"
#include "shell/rutas.h"

namespace tarvana::registros {

namespace {

// Guards the destination state below and serialises every write, so lines from different threads
// never interleave.
std::mutex mutex_log;
bool configurado = false;
bool a_stderr = false;
std::filesystem::path archivo;
// The single Log returned by configurar and log(); it has no state of its own.
Log unico;

const char* nombre_nivel(Nivel n) {
  switch (n) {
    case Nivel::depuracion:
      return "DEBUG";
    case Nivel::info:
      return "INFO";
    case Nivel::aviso:
      return "WARNING";
    case Nivel::error:
      return "ERROR";
  }
  // Reached only for a value outside the four enumerators.
  return "INFO";
}

// Local time with milliseconds: a tv_usec of 123456 gives the suffix ",123".
std::string marca_de_tiempo() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  std::tm tm{};
  time_t s = tv.tv_sec;
  localtime_r(&s, &tm);
  char b[64];
  // strftime returns how many characters it wrote (19 for this format), and snprintf appends the
  // milliseconds at that offset.
  std::size_t n = std::strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S", &tm);
  std::snprintf(b + n, sizeof b - n, ",%03d", static_cast<int>(tv.tv_usec / 1000));
  return b;
}

std::string nombre_de_tipo(const std::type_info& t) {
  int estado = 0;
  // The demangled buffer is malloc'd by the runtime, so the unique_ptr hands it to free.
  std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(t.name(), nullptr, nullptr, &estado), std::free);
  // If demangling fails, the raw implementation name is used instead.
  return estado == 0 && d ? d.get() : t.name();
}

// Follows std::nested_exception causes recursively. Depth stops after level 8, so at most nine
// entries are written. A non-std exception gets a generic line, and any cause inside it is not
// followed.
void traza_de(const std::exception_ptr& e, std::string& salida, int nivel) {
  if (!e || nivel > 8) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    salida += "Traceback: " + nombre_de_tipo(typeid(ex)) + ": " + ex.what() + "\n";
    try {
      std::rethrow_if_nested(ex);
    } catch (...) {
      salida += "Causado por:\n";
      traza_de(std::current_exception(), salida, nivel + 1);
    }
  } catch (...) {
    salida += "Traceback: excepción sin tipo conocido\n";
  }
}

// Callers must hold mutex_log. The file is opened and closed for every line, so after a rotation
// renames it, the next open creates a fresh app.log.
void escribir_linea(const std::string& linea) {
  if (a_stderr) {
    std::fwrite(linea.data(), 1, linea.size(), stderr);
    std::fflush(stderr);
    return;
  }
  try {
    // A failed rotation must not lose the record, so the line is still appended to the current
    // file.
    rotar_si_hace_falta(archivo, linea.size());
  } catch (...) {
  }
  FILE* f = std::fopen(archivo.c_str(), "ab");
  if (!f) return;
  std::fwrite(linea.data(), 1, linea.size(), f);
  std::fclose(f);
}

}  // namespace

// Skips rotation when the size cannot be read (for example, no file yet) or the file is empty.
// With maximo 1000000, a file of 999990 bytes and a 20-byte line gives 1000010, which is not below
// the limit, so the file rotates. Errors land in ec and are ignored, so a partly failed shift
// still lets writing continue.
void rotar_si_hace_falta(const std::filesystem::path& arch, std::uintmax_t tamano_nuevo, std::uintmax_t maximo) {
  std::error_code ec;
  auto actual = std::filesystem::file_size(arch, ec);
  if (ec || actual == 0 || actual + tamano_nuevo < maximo) return;
  // Appends ".N" to the whole path, e.g. app.log.1.
  auto copia = [&](int i) {
    auto p = arch;
    p += "." + std::to_string(i);
    return p;
  };
  // The oldest copy is dropped first, so the shift below never renames onto an existing file. The
  // loop moves .4 to .5 down to .1 to .2, and then the live file becomes .1.
  std::filesystem::remove(copia(COPIAS), ec);
  for (int i = COPIAS - 1; i >= 1; --i) {
    if (std::filesystem::exists(copia(i), ec)) std::filesystem::rename(copia(i), copia(i + 1), ec);
  }
  std::filesystem::rename(arch, copia(1), ec);
}

std::string traza(std::exception_ptr e) {
  std::string s;
  traza_de(e, s, 0);
  return s;
}

// Debug records are discarded before any formatting. The line is built before taking the lock, so
// only the write itself is serialised.
void Log::escribir(Nivel nivel, const std::string& mensaje, const std::exception_ptr* e) {
  if (nivel == Nivel::depuracion) return;
  try {
    std::string linea = marca_de_tiempo() + " " + nombre_nivel(nivel) + " " + mensaje + "\n";
    if (e && *e) linea += traza(*e);
    std::lock_guard<std::mutex> l(mutex_log);
    escribir_linea(linea);
  } catch (...) {
    // A record that cannot be written is dropped.
  }
}

// The start-up record is written after the lock is released, because info goes back through
// escribir, which locks the same non-recursive mutex. Only the call that performs the set-up
// writes that record.
Log& configurar() {
  {
    std::lock_guard<std::mutex> l(mutex_log);
    if (configurado) return unico;
    // In the cloud the file path is never set, and every line goes to standard error.
    a_stderr = marca::en_la_nube();
    if (!a_stderr) {
      try {
        auto carpeta = rutas::DATOS() / "Registros";
        std::filesystem::create_directories(carpeta);
        archivo = carpeta / "app.log";
      } catch (...) {
        archivo = "/dev/null";
      }
    }
    configurado = true;
  }
  unico.info(std::string(marca::NOMBRE) + " " + marca::VERSION + " iniciado");
  return unico;
}

void reiniciar() {
  std::lock_guard<std::mutex> l(mutex_log);
  configurado = false;
}

}  // namespace tarvana::registros
