#include "app/app.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <thread>

#include <curl/curl.h>

#include "app/todas_las_rutas.h"
#include "common/errores.h"
#include "common/texto.h"
#include "platform/instancia.h"
#include "provider/actualizacion.h"
#include "provider/rutas_provider.h"
#include "sales/autorizacion.h"
#include "shell/escritorio.h"
#include "shell/ganchos.h"
#include "platform/ventana.h"
#include "safekeeping/respaldos.h"
#include "shell/estado.h"
#include "shell/marca.h"
#include "shell/registros.h"
#include "shell/rutas.h"
#include "shell/servicio.h"

namespace tarvana::app {

const char* const HOST = "127.0.0.1";
const char* const SIN_PUERTO_LIBRE = "No hay ningún puerto libre entre 8000 y 8099.";
const char* const YA_ABIERTO = " ya está abierto.<br>Buscalo en la barra de tareas.";
const char* const NO_SE_PUDO_INICIAR =
    "No se pudo iniciar el sistema.<br>Cerrá la aplicación y volvé a abrirla. Si se repite, avisale a tu proveedor.";
const char* const SIN_PANTALLA =
    "No hay una pantalla disponible para abrir la ventana: el sistema sigue funcionando, abrí esta dirección en el "
    "navegador.";

namespace {

using namespace std::chrono;

// One TCP connection attempt with a time-out.
bool conecta(int puerto, milliseconds limite) {
  // The socket is non-blocking so connect returns at once with EINPROGRESS and poll can enforce
  // the time limit.
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(puerto));
  ::inet_pton(AF_INET, HOST, &a.sin_addr);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  // Completion is read through SO_ERROR once the socket is writable. A poll timeout or error
  // leaves ok false.
  if (!ok && errno == EINPROGRESS) {
    pollfd p{s, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(limite.count())) == 1) {
      int error = 0;
      socklen_t largo = sizeof error;
      ok = ::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &largo) == 0 && error == 0;
    }
  }
  ::close(s);
  return ok;
}

// Used on exception texts before they go into the HTML notice.
std::string escapar_html(const std::string& s) {
  std::string r;
  for (char c : s) {
    switch (c) {
      case '<': r += "&lt;"; break;
      case '>': r += "&gt;"; break;
      case '&': r += "&amp;"; break;
      case '"': r += "&quot;"; break;
      default: r += c;
    }
  }
  return r;
}

std::string direccion_local(int puerto) { return std::string("http://") + HOST + ":" + std::to_string(puerto) + "/"; }

// The update and published-rules check, every HORAS_ENTRE_CONSULTAS for the life of the process.
void bucle_de_novedades() {
  for (;;) {
    try {
      novedades()->consultar();
    } catch (...) {
      registros::log().excepcion("no se pudo consultar si hay una versión nueva");
    }
    std::this_thread::sleep_for(hours(HORAS_ENTRE_CONSULTAS));
  }
}

void recuperar_comprobantes() {
  try {
    autorizacion::recuperar_pendientes();
  } catch (...) {
    registros::log().excepcion("no se pudieron recuperar los comprobantes pendientes");
  }
}

// Runs in order: recover pending receipts, make the backup, start the update loop, then sync. The
// sync blocks this thread, which is why the loop is started before it.
void tareas_de_inicio() {
  recuperar_comprobantes();
  respaldo_diario();
  std::thread(bucle_de_novedades).detach();
  try {
    novedades()->sincronizar();
  } catch (...) {
    registros::log().excepcion("la sincronización con el proveedor se detuvo");
  }
}

Json llamar_al_puente(const std::string& metodo, const Json& argumentos) {
  return ganchos::nube()->puente(metodo, argumentos);
}

// Falls back to the local address when the cloud hook gives none or throws.
std::string direccion_de_inicio(int puerto) {
  try {
    if (auto d = ganchos::nube()->direccion_ventana()) return *d;
  } catch (...) {
    registros::log().excepcion("no se pudo elegir la dirección de la ventana; se abre la local");
  }
  return direccion_local(puerto);
}

// After the window: hand over to a verified installer, without the lock so that it does not
// find the program running.
void entregar_al_instalador(instancia::Bloqueo& bloqueo) {
  auto n = novedades();
  try {
    auto instalador = n->instalador_listo();
    if (!instalador) return;
    bloqueo.soltar();
    n->lanzar_instalador(*instalador);
    registros::log().info("actualización: se lanzó " + std::filesystem::path(*instalador).filename().string());
  } catch (...) {
    registros::log().excepcion("no se pudo lanzar la actualización");
  }
}

// Runs the service on its own thread and stops it when it goes out of scope.
class ServicioEnHilo {
 public:
  // The serving thread starts in the constructor. termino_ is set after atender returns or throws,
  // and the destructor relies on that flag.
  explicit ServicioEnHilo(std::unique_ptr<servicio::Servidor> s) : servidor_(std::move(s)) {
    hilo_ = std::thread([this] {
      try {
        servidor_->atender();
      } catch (...) {
        registros::log().excepcion("el servidor interno se detuvo");
      }
      termino_ = true;
    });
  }
  // A stop that arrives before the server started listening is lost, so it is repeated until
  // the serving thread is done.
  ~ServicioEnHilo() {
    while (!termino_) {
      servidor_->detener();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (hilo_.joinable()) hilo_.join();
  }
  void esperar_fin() { hilo_.join(); }
  int puerto() const { return servidor_->puerto(); }

 private:
  std::unique_ptr<servicio::Servidor> servidor_;
  std::atomic<bool> termino_{false};
  std::thread hilo_;
};

// A port of 0 scans for a free port; a given port is bound directly and a failure throws.
std::unique_ptr<servicio::Servidor> enlazar(const Opciones& o) {
  servicio::Opciones so;
  so.host = HOST;
  so.frontend = o.frontend.empty() ? servicio::carpeta_frontend_por_defecto() : o.frontend;
  if (!o.puerto) return enlazar_en_puerto_libre(so);
  so.puerto = o.puerto;
  auto s = std::make_unique<servicio::Servidor>(so);
  s->enlazar();
  return s;
}

// The service alone: prints its address once it answers and serves until the process ends.
int solo_servicio(const Opciones& o) {
  std::unique_ptr<servicio::Servidor> s;
  try {
    registrar_todas_las_rutas();
    servicio::preparar();
    s = enlazar(o);
  } catch (const std::exception& e) {
    std::cerr << marca::NOMBRE << " no pudo iniciar: " << e.what() << "\n";
    return 1;
  }
  ServicioEnHilo servicio(std::move(s));
  // The address is printed only once the service accepts connections, so a reader of stdout can
  // connect right away.
  if (!esperar_servicio(servicio.puerto(), o.espera)) {
    registros::log().error("el servidor interno no respondió en el puerto " + std::to_string(servicio.puerto()));
    std::cerr << reemplazar_todo(NO_SE_PUDO_INICIAR, "<br>", "\n") << "\n";
    return 1;
  }
  std::cout << direccion_local(servicio.puerto()) << std::endl;
  std::thread(recuperar_comprobantes).detach();
  servicio.esperar_fin();
  return 0;
}

}  // namespace

// Each port gets a new server. Any bind exception is taken to mean the port is busy and the next
// one is tried, and ErrorDeEstado is thrown when none binds.
std::unique_ptr<servicio::Servidor> enlazar_en_puerto_libre(const servicio::Opciones& opciones, int primero,
                                                            int ultimo) {
  for (int p = primero; p <= ultimo; ++p) {
    auto o = opciones;
    o.puerto = p;
    auto candidato = std::make_unique<servicio::Servidor>(o);
    try {
      candidato->enlazar();
      return candidato;
    } catch (const std::exception&) {
      // taken: the next one
    }
  }
  throw ErrorDeEstado(SIN_PUERTO_LIBRE);
}

// Each attempt waits at most ESPERA_POR_INTENTO or the time left, but never less than 1 ms: with
// 0.4 ms left, duration_cast truncates to 0 and max raises it to 1. The function stops when the
// next pause would reach the deadline.
bool esperar_servicio(int puerto, milliseconds total) {
  auto fin = steady_clock::now() + total;
  while (steady_clock::now() < fin) {
    auto queda = duration_cast<milliseconds>(fin - steady_clock::now());
    if (conecta(puerto, std::min(ESPERA_POR_INTENTO, std::max(queda, milliseconds(1))))) return true;
    if (steady_clock::now() + PAUSA_ENTRE_INTENTOS >= fin) break;
    std::this_thread::sleep_for(PAUSA_ENTRE_INTENTOS);
  }
  return false;
}

std::string pagina_de_aviso(const std::string& mensaje_html) {
  return std::string("<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body style=\"margin:0\">") +
         "<div style=\"font-family:'Segoe UI',sans-serif;padding:36px;font-size:18px;line-height:1.5\">" +
         "<h2 style=\"margin-top:0\">" + marca::ICONO + " " + marca::NOMBRE + "</h2>" + mensaje_html +
         "</div></body></html>";
}

// The notice's text without markup: line breaks kept, entities read back.
std::string texto_de_aviso(const std::string& mensaje_html) {
  std::string t = reemplazar_todo(mensaje_html, "<br>", "\n");
  std::string r;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '<') {
      auto fin = t.find('>', i);
      if (fin == std::string::npos) break;
      i = fin;
      continue;
    }
    r += t[i];
  }
  for (auto [de, por] : {std::pair{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}})
    r = reemplazar_todo(r, de, por);
  return r;
}

// Without a display, or when the window fails, the notice goes to stderr with its <br> turned into
// newlines.
void ventana_de_aviso(const std::string& mensaje_html, bool con_pantalla) {
  if (con_pantalla) {
    try {
      ventana::mostrar_aviso(marca::NOMBRE, texto_de_aviso(mensaje_html));
      return;
    } catch (...) {
      // shown below as text
    }
  }
  std::cerr << reemplazar_todo(mensaje_html, "<br>", "\n") << std::endl;
}

// Logs only when hacer_respaldo returns a file; an empty result passes silently.
void respaldo_diario() {
  try {
    auto hecho = respaldos::hacer_respaldo(rutas::DATOS());
    if (hecho) registros::log().info("respaldo automático: " + hecho->filename().string());
  } catch (...) {
    registros::log().excepcion("no se pudo hacer el respaldo automático");
  }
}

// The lock is checked before logging is set up, so a second copy shows its notice and exits with 0
// without touching the log. A lock that could not be verified is logged and startup continues.
int ejecutar(const Opciones& o) {
  if (!o.ventana) return solo_servicio(o);
  bool pantalla = ventana::iniciar();

  instancia::Bloqueo bloqueo(marca::MUTEX);
  if (bloqueo.ocupado()) {
    ventana_de_aviso(std::string(marca::NOMBRE) + YA_ABIERTO, pantalla);
    return 0;
  }
  auto& log = registros::configurar();
  if (bloqueo.sin_verificar()) log.aviso("no se pudo verificar que haya una sola copia abierta: " + bloqueo.error());

  std::unique_ptr<servicio::Servidor> s;
  try {
    registrar_todas_las_rutas();
    escritorio::instalar(true);
    servicio::preparar();
    s = enlazar(o);
  } catch (const std::exception& e) {
    log.excepcion("no se pudo iniciar el servicio");
    ventana_de_aviso(escapar_html(e.what()), pantalla);
    return 1;
  }
  ServicioEnHilo servicio(std::move(s));
  int puerto = servicio.puerto();
  std::thread(tareas_de_inicio).detach();

  if (!esperar_servicio(puerto, o.espera)) {
    log.error("el servidor interno no respondió en el puerto " + std::to_string(puerto));
    ventana_de_aviso(NO_SE_PUDO_INICIAR, pantalla);
    return 1;
  }
  if (!pantalla) {
    std::cerr << SIN_PANTALLA << std::endl;
    std::cout << direccion_local(puerto) << std::endl;
    servicio.esperar_fin();
    return 0;
  }

  ventana::Opciones v;
  v.titulo = marca::NOMBRE;
  v.direccion = direccion_de_inicio(puerto);
  v.almacenamiento = rutas::DATOS() / "Navegador";
  v.pregunta_al_cerrar = std::string("¿Querés cerrar ") + marca::NOMBRE + "?";
  v.puente = llamar_al_puente;
  // The flag is shared with the callback, so only the first page load is logged.
  auto cargada = std::make_shared<std::atomic<bool>>(false);
  v.al_cargar = [cargada](const std::string& direccion) {
    if (!cargada->exchange(true)) registros::log().info("ventana abierta en " + direccion);
  };
  ventana::ejecutar(v);
  entregar_al_instalador(bloqueo);
  return 0;
}

void Novedades::consultar() { provider::consultar_novedades(); }
std::optional<std::string> Novedades::instalador_listo() { return actualizacion::instalador_listo(); }
void Novedades::lanzar_instalador(const std::string& ruta) { actualizacion::lanzar_instalador(ruta); }

namespace {
// Read and replaced with atomic_load and atomic_store, since the update thread calls novedades()
// while usar_novedades may swap it. A null pointer falls back to the default instance.
std::shared_ptr<Novedades> novedades_en_uso;
}  // namespace

std::shared_ptr<Novedades> novedades() {
  auto n = std::atomic_load(&novedades_en_uso);
  if (n) return n;
  static const auto propias = std::make_shared<Novedades>();
  return propias;
}

void usar_novedades(std::shared_ptr<Novedades> n) { std::atomic_store(&novedades_en_uso, std::move(n)); }

// --puerto needs a following value between 1 and 65535. Any other argument prints the usage and
// returns 2.
int principal(int argc, char** argv) {
  Opciones o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--sin-ventana") {
      o.ventana = false;
      continue;
    }
    if (a == "--puerto" && i + 1 < argc) {
      try {
        o.puerto = std::stoi(argv[++i]);
      } catch (...) {
        o.puerto = -1;
      }
      if (o.puerto >= 1 && o.puerto <= 65535) continue;
    }
    std::cerr << "Uso: tarvana [--sin-ventana] [--puerto N]\n";
    return 2;
  }
  // With SIGPIPE ignored, writing to a closed socket returns an error instead of ending the
  // process. curl is initialised before any thread starts.
  std::signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  return ejecutar(o);
}

}  // namespace tarvana::app
