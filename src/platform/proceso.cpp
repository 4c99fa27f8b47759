/*
 * Starts a program as a detached child through posix_spawn. The three standard descriptors are
 * reopened on /dev/null and every higher one is closed. The child gets a new session, an empty
 * signal mask and default handling for every signal, and its argv begins with the program path. A
 * detached thread waits for the child so its exit status is collected. A setup or spawn failure
 * surfaces as std::system_error.
 */
#include "platform/proceso.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <system_error>
#include <thread>

extern char** environ;

namespace tarvana::proceso {

namespace {

// RAII wrapper so the file actions are destroyed on every path, including when exigir throws
// halfway through the setup.
struct Acciones {
  posix_spawn_file_actions_t a;
  Acciones() { posix_spawn_file_actions_init(&a); }
  ~Acciones() { posix_spawn_file_actions_destroy(&a); }
};

struct Atributos {
  posix_spawnattr_t a;
  Atributos() { posix_spawnattr_init(&a); }
  ~Atributos() { posix_spawnattr_destroy(&a); }
};

// posix_spawn functions return an error number instead of setting errno; any nonzero value becomes
// a std::system_error carrying that code and the label `que`.
void exigir(int rc, const char* que) {
  if (rc != 0) throw std::system_error(rc, std::generic_category(), que);
}

}  // namespace

int lanzar_desacoplado(const std::filesystem::path& programa, const std::vector<std::string>& argumentos) {
  Acciones acciones;
  exigir(posix_spawn_file_actions_addopen(&acciones.a, 0, "/dev/null", O_RDONLY, 0), "posix_spawn");
  exigir(posix_spawn_file_actions_addopen(&acciones.a, 1, "/dev/null", O_WRONLY, 0), "posix_spawn");
  exigir(posix_spawn_file_actions_addopen(&acciones.a, 2, "/dev/null", O_WRONLY, 0), "posix_spawn");
  // The service's listening socket and the data files must not stay open in the child.
  exigir(posix_spawn_file_actions_addclosefrom_np(&acciones.a, 3), "posix_spawn");

  Atributos atributos;
  exigir(posix_spawnattr_setflags(&atributos.a, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                                    POSIX_SPAWN_SETSIGDEF),
         "posix_spawn");
  // An empty mask plus every signal reset to its default keeps our blocked signals and handler
  // dispositions out of the child.
  sigset_t vacio, todas;
  sigemptyset(&vacio);
  sigfillset(&todas);
  posix_spawnattr_setsigmask(&atributos.a, &vacio);
  posix_spawnattr_setsigdefault(&atributos.a, &todas);

  std::string ruta = programa.string();
  std::vector<std::string> copia;
  copia.reserve(argumentos.size() + 1);
  // argv[0] is the program path, so the arguments start at argv[1]; for example {"--x"} becomes
  // {ruta, "--x", nullptr}.
  copia.push_back(ruta);
  copia.insert(copia.end(), argumentos.begin(), argumentos.end());
  std::vector<char*> argv;
  // These pointers point into copia, which lives until after posix_spawn returns.
  for (auto& a : copia) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  exigir(posix_spawn(&pid, ruta.c_str(), &acciones.a, &atributos.a, argv.data(), environ), ruta.c_str());
  // Nobody waits for the child; a small reaper keeps it from lingering as a zombie while we run.
  std::thread([pid] {
    int estado = 0;
    // Retries only on EINTR; any other failure ends the thread.
    while (waitpid(pid, &estado, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return static_cast<int>(pid);
}

}  // namespace tarvana::proceso
