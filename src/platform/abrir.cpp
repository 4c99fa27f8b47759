/*
 * Opens a path or a web address with the desktop's default program by running xdg-open, found on
 * PATH, as a direct child process. It first requires a display variable and an executable opener,
 * and it makes any path absolute. It then starts the opener in its own session, with its standard
 * streams on /dev/null, other descriptors closed and signals reset. It polls the child for up to
 * four seconds: exit codes become Spanish error messages, and a child still running then is reaped
 * by a detached thread.
 */
#include "platform/abrir.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <thread>

// Passed to posix_spawn, so the opener inherits this process's environment, including the display
// variables checked below.
extern char** environ;

namespace tarvana::abrir {

namespace {

// Either the X11 or the Wayland variable counts as a screen, but only when set to a non-empty
// value.
bool hay_pantalla() {
  for (const char* n : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(n);
    if (v && *v) return true;
  }
  return false;
}

// Returns the first regular, executable file of that name, walking the PATH entries from left to
// right; an unset or empty PATH falls back to a fixed list of three folders.
std::optional<std::string> buscar_en_path(const std::string& programa) {
  const char* path = std::getenv("PATH");
  std::string todo = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t i = 0;
  // The `<=` lets the entry after the last colon be examined: for "/a:/b", i=0 gives "/a", i=3
  // gives "/b", then i=6 ends the loop.
  while (i <= todo.size()) {
    std::size_t j = todo.find(':', i);
    if (j == std::string::npos) j = todo.size();
    std::string dir = todo.substr(i, j - i);
    i = j + 1;
    if (dir.empty()) continue;  // an empty entry would mean the working folder: never
    std::string candidato = dir + "/" + programa;
    struct stat st;
    if (::stat(candidato.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidato.c_str(), X_OK) == 0)
      return candidato;
  }
  return std::nullopt;
}

}  // namespace

void con_programa_predeterminado(const std::string& que) {
  // An embedded NUL would silently cut the argument short once it reaches the C-level argv.
  if (que.empty() || que.find('\0') != std::string::npos) throw std::runtime_error("no se indicó qué abrir");
  if (!hay_pantalla()) throw std::runtime_error("no hay una pantalla donde mostrarlo en esta computadora");
  auto abridor = buscar_en_path("xdg-open");
  if (!abridor)
    throw std::runtime_error("no está instalado xdg-open, el programa que abre archivos con su aplicación");

  // A leading "-" would be read as an option by the opener: paths go absolute.
  std::string argumento = que;
  if (argumento.rfind("http://", 0) != 0 && argumento.rfind("https://", 0) != 0)
    argumento = std::filesystem::absolute(argumento).string();

  posix_spawn_file_actions_t acciones;
  posix_spawn_file_actions_init(&acciones);
  posix_spawn_file_actions_addopen(&acciones, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&acciones, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&acciones, 2, "/dev/null", O_WRONLY, 0);
  // Descriptors from 3 up are closed so none of this process's open files or sockets leak into the
  // opener.
  posix_spawn_file_actions_addclosefrom_np(&acciones, 3);
  posix_spawnattr_t atributos;
  posix_spawnattr_init(&atributos);
  // A new session keeps the opener out of this process's terminal group. The empty mask and
  // all-default dispositions stop signals blocked or ignored here from carrying over.
  posix_spawnattr_setflags(&atributos, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  sigset_t vacio, todas;
  sigemptyset(&vacio);
  sigfillset(&todas);
  posix_spawnattr_setsigmask(&atributos, &vacio);
  posix_spawnattr_setsigdefault(&atributos, &todas);

  std::string programa = *abridor;
  std::vector<char*> argv{programa.data(), argumento.data(), nullptr};
  pid_t pid = 0;
  // posix_spawn returns the error number itself rather than setting errno, so rc is what strerror
  // receives.
  int rc = posix_spawn(&pid, programa.c_str(), &acciones, &atributos, argv.data(), environ);
  posix_spawn_file_actions_destroy(&acciones);
  posix_spawnattr_destroy(&atributos);
  if (rc != 0) throw std::runtime_error("no se pudo iniciar xdg-open: " + std::string(std::strerror(rc)));

  // The child is polled every 15 ms for at most four seconds.
  auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  int estado = 0;
  while (true) {
    pid_t r = ::waitpid(pid, &estado, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return;  // someone else reaped it: nothing more to learn
    if (std::chrono::steady_clock::now() >= limite) {
      // Some openers stay with the program they started; it is running, so it opened.
      std::thread([pid] {
        int e = 0;
        while (::waitpid(pid, &e, 0) < 0 && errno == EINTR) {
        }
      }).detach();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
  // Only a normal exit with code 0 counts as success; a child ended by a signal falls through to
  // the last throw.
  if (WIFEXITED(estado) && WEXITSTATUS(estado) == 0) return;
  if (WIFEXITED(estado)) {
    int codigo = WEXITSTATUS(estado);
    // xdg-open's own exit codes.
    if (codigo == 2) throw std::runtime_error("el archivo o la carpeta no existe");
    if (codigo == 3) throw std::runtime_error("no hay ningún programa instalado para abrirlo");
    throw std::runtime_error("el programa para abrirlo terminó con error (código " + std::to_string(codigo) + ")");
  }
  throw std::runtime_error("el programa para abrirlo se interrumpió");
}

}  // namespace tarvana::abrir
