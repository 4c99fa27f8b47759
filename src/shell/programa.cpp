// Entry point: `tarvana [--sin-ventana] [--puerto N]`.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include <curl/curl.h>

#include "shell/marca.h"
#include "shell/registros.h"
#include "shell/rutas_shell.h"
#include "shell/servicio.h"

using namespace tarvana;

namespace {

// True when something accepts a TCP connection on loopback at that port; main uses it to wait
// until the server is listening.
bool responde(int puerto) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(puerto));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

int uso() {
  std::cerr << "Uso: tarvana [--sin-ventana] [--puerto N]\n";
  // Exit status 2 marks a usage error.
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int puerto = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // The flag is accepted and skipped; it changes nothing in this function.
    if (a == "--sin-ventana") continue;
    // A trailing "--puerto" with no value after it falls through to the usage error.
    if (a == "--puerto" && i + 1 < argc) {
      try {
        puerto = std::stoi(argv[++i]);
      } catch (...) {
        return uso();
      }
      // A value outside 1 to 65535 is a usage error; 0 is refused because puerto 0 means scanning
      // for a free port below.
      if (puerto < 1 || puerto > 65535) return uso();
      continue;
    }
    return uso();
  }
  // curl's global set-up runs once, before any thread starts.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  try {
    // Routes are registered before servicio::preparar runs; a failure in either exits with status
    // 1.
    registrar_todas_las_rutas();
    servicio::preparar();
  } catch (const std::exception& e) {
    std::cerr << marca::NOMBRE << " no pudo iniciar: " << e.what() << "\n";
    return 1;
  }
  servicio::Opciones o;
  o.frontend = servicio::carpeta_frontend_por_defecto();
  std::unique_ptr<servicio::Servidor> servidor;
  if (puerto) {
    o.puerto = puerto;
    servidor = std::make_unique<servicio::Servidor>(o);
    try {
      servidor->enlazar();
    } catch (const std::exception& e) {
      std::cerr << e.what() << "\n";
      return 1;
    }
  } else {
    // Tries 8000 through 8099 in order and keeps the first server that binds; a busy port just
    // moves the search to the next one.
    for (int p = 8000; p <= 8099 && !servidor; ++p) {
      o.puerto = p;
      auto candidato = std::make_unique<servicio::Servidor>(o);
      try {
        candidato->enlazar();
        servidor = std::move(candidato);
      } catch (...) {
      }
    }
    if (!servidor) {
      std::cerr << "No hay ningún puerto libre entre 8000 y 8099.\n";
      return 1;
    }
  }
  int elegido = servidor->puerto();
  std::thread hilo([&] { servidor->atender(); });
  // Waits up to 160 × 250 ms = 40 s for the port to answer, then prints the address either way.
  for (int i = 0; i < 160 && !responde(elegido); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  std::cout << "http://127.0.0.1:" << elegido << "/" << std::endl;
  // Blocks until atender returns; main then ends with status 0.
  hilo.join();
  return 0;
}
