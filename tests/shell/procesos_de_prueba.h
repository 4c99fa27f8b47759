#pragma once
// Child processes for the launcher's tests and benchmarks: the real program with its own
// environment and captured output, and a virtual X display.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tarvana::pruebas {

inline std::string contenido_de(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class Proceso {
 public:
  // Starts `argv` with the current environment plus `entorno` (an empty value removes the
  // variable); standard output and error go to files in `carpeta`.
  Proceso(const std::vector<std::string>& argv, const std::map<std::string, std::string>& entorno,
          const std::filesystem::path& carpeta, const std::string& nombre = "proceso")
      : salida_(carpeta / (nombre + ".out")), errores_(carpeta / (nombre + ".err")) {
    std::vector<std::string> variables;
    for (char** e = environ; *e; ++e) {
      std::string v = *e;
      if (!entorno.count(v.substr(0, v.find('=')))) variables.push_back(v);
    }
    for (auto& [k, v] : entorno)
      if (!v.empty()) variables.push_back(k + "=" + v);
    std::vector<char*> a, e;
    for (auto& x : argv) a.push_back(const_cast<char*>(x.c_str()));
    a.push_back(nullptr);
    for (auto& x : variables) e.push_back(const_cast<char*>(x.c_str()));
    e.push_back(nullptr);
    posix_spawn_file_actions_t acciones;
    posix_spawn_file_actions_init(&acciones);
    posix_spawn_file_actions_addopen(&acciones, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&acciones, 1, salida_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&acciones, 2, errores_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int rc = posix_spawn(&pid_, a[0], &acciones, nullptr, a.data(), e.data());
    posix_spawn_file_actions_destroy(&acciones);
    if (rc != 0) throw std::runtime_error("no se pudo lanzar " + argv[0]);
  }
  ~Proceso() { terminar(); }
  Proceso(const Proceso&) = delete;
  Proceso& operator=(const Proceso&) = delete;

  // The exit code, or nothing if it is still running after `limite` (-signal when killed).
  std::optional<int> esperar(std::chrono::milliseconds limite) {
    if (codigo_) return codigo_;
    auto fin = std::chrono::steady_clock::now() + limite;
    do {
      int estado = 0;
      if (waitpid(pid_, &estado, WNOHANG) == pid_) {
        codigo_ = WIFEXITED(estado) ? WEXITSTATUS(estado) : -WTERMSIG(estado);
        return codigo_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < fin);
    return std::nullopt;
  }

  // Waits until standard output holds a whole line; answers it.
  std::optional<std::string> primera_linea(std::chrono::milliseconds limite) {
    auto fin = std::chrono::steady_clock::now() + limite;
    do {
      auto s = salida();
      auto n = s.find('\n');
      if (n != std::string::npos) return s.substr(0, n);
      if (esperar(std::chrono::milliseconds(0))) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < fin);
    return std::nullopt;
  }

  void terminar() {
    if (codigo_ || pid_ <= 0) return;
    kill(pid_, SIGTERM);
    if (!esperar(std::chrono::seconds(5))) {
      kill(pid_, SIGKILL);
      esperar(std::chrono::seconds(5));
    }
  }

  std::string salida() const { return contenido_de(salida_); }
  std::string errores() const { return contenido_de(errores_); }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::optional<int> codigo_;
  std::filesystem::path salida_, errores_;
};

// An X server of its own (Xvfb picks a free display number and tells it). It dies with the
// process that started it, even when that one crashes.
class PantallaVirtual {
 public:
  PantallaVirtual() {
    int tubo[2];
    if (pipe(tubo) != 0) throw std::runtime_error("pipe");
    std::string fd = std::to_string(tubo[1]);
    std::vector<std::string> argv{"/usr/bin/Xvfb", "-displayfd", fd, "-screen", "0", "1280x800x24", "-nolisten", "tcp"};
    std::vector<char*> a;
    for (auto& x : argv) a.push_back(x.data());
    a.push_back(nullptr);
    pid_t padre = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != padre) _exit(1);
      int nulo = open("/dev/null", O_RDWR);
      dup2(nulo, 0);
      dup2(nulo, 1);
      dup2(nulo, 2);
      close(tubo[0]);
      execv(a[0], a.data());
      _exit(127);
    }
    close(tubo[1]);
    if (pid_ < 0) {
      close(tubo[0]);
      throw std::runtime_error("no se pudo lanzar Xvfb");
    }
    std::string numero;
    pollfd p{tubo[0], POLLIN, 0};
    auto fin = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (numero.find('\n') == std::string::npos && std::chrono::steady_clock::now() < fin) {
      if (poll(&p, 1, 200) != 1) continue;
      char b[32];
      auto n = read(tubo[0], b, sizeof b);
      if (n <= 0) break;
      numero.append(b, static_cast<std::size_t>(n));
    }
    close(tubo[0]);
    if (numero.find('\n') == std::string::npos) throw std::runtime_error("Xvfb no dijo su pantalla");
    display_ = ":" + numero.substr(0, numero.find('\n'));
  }
  ~PantallaVirtual() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  PantallaVirtual(const PantallaVirtual&) = delete;
  PantallaVirtual& operator=(const PantallaVirtual&) = delete;
  const std::string& display() const { return display_; }
  static bool disponible() { return access("/usr/bin/Xvfb", X_OK) == 0; }

  // One for the whole test program: the toolkit connects once per process and cannot move to
  // another display after this one goes away.
  static PantallaVirtual& compartida() {
    static PantallaVirtual p;
    return p;
  }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// Tests that use the program's own ports (8000 to 8099) take turns, so that one of them never
// sees a port that another one is holding or has just released.
class TurnoDePuertos {
 public:
  TurnoDePuertos() {
    fd_ = open("/tmp/tarvana-pruebas-puertos.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ >= 0) flock(fd_, LOCK_EX);
  }
  ~TurnoDePuertos() {
    if (fd_ >= 0) close(fd_);
  }
  TurnoDePuertos(const TurnoDePuertos&) = delete;
  TurnoDePuertos& operator=(const TurnoDePuertos&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace tarvana::pruebas
