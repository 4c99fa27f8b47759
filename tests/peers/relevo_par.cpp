#include "peers/relevo_par.h"

#include <httplib.h>
#include <sys/socket.h>

#include <mutex>
#include <thread>

#include "common/json.h"

namespace tarvana::pares {

namespace {

std::string minusculas(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Only the length and the digits are checked; the check digit is not.
bool cuit_valido(const std::string& s) {
  if (s.size() != 11) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

struct RelevoPar::Impl {
  httplib::Server servidor;
  std::thread hilo;
  int puerto = 0;
  std::string destino, token;
  mutable std::mutex m;
  std::vector<Recibido> recibidos;
  std::string id_aceptado, clave_aceptada;
  int rechazos = 0;
  int estado_rechazo = 0;
  std::string error_rechazo;

  // An empty string means the request may pass. Checks run in order, so a stray Authorization
  // header is reported before a missing CUIT. Until aceptar_instalacion is called, any non-empty
  // id and key pair is accepted.
  std::string motivo_de_rechazo(const Recibido& r) {
    if (r.cuantas("Authorization") > 0) return "El pedido trajo un token de AfipSDK: esta copia no debe enviarlo.";
    if (r.cuantas("X-Cuit") != 1 || !cuit_valido(r.cabecera("X-Cuit"))) return "Falta el CUIT del comercio.";
    if (r.cuantas("X-Instalacion") > 1 || r.cuantas("X-Clave") > 1) return "Cabeceras de identidad repetidas.";
    std::string id = r.cabecera("X-Instalacion"), clave = r.cabecera("X-Clave");
    if (id.empty() || clave.empty()) return "Esta instalación no está identificada.";
    std::lock_guard<std::mutex> l(m);
    if (!id_aceptado.empty() && (id != id_aceptado || clave != clave_aceptada))
      return "Esta instalación no tiene el servicio de facturación activo.";
    return "";
  }

  void manejar(const httplib::Request& req, httplib::Response& res) {
    Recibido r;
    r.metodo_http = req.method;
    r.ruta = req.path;
    r.cuerpo = req.body;
    for (auto& [k, v] : req.headers) r.cabeceras.emplace_back(k, v);
    auto negar = [&](int estado, const std::string& error) {
      r.motivo = error;
      res.status = estado;
      res.set_content(Json{{"origen", "servicio"}, {"error", error}}.dump(), "application/json");
    };
    const std::string prefijo = "/v1/afipsdk";
    // rfind at position 0 is a prefix test. A bare "/v1/afipsdk" without the trailing slash counts
    // as an unknown route.
    std::string motivo = req.path.rfind(prefijo + "/", 0) == 0 ? motivo_de_rechazo(r) : "Ruta desconocida.";
    bool guion = false;
    {
      std::lock_guard<std::mutex> l(m);
      // Scripted refusals are used up only by requests that already passed the identity checks.
      // The counter is taken under the lock, so two concurrent requests never consume the same
      // refusal.
      if (motivo.empty() && rechazos > 0) {
        --rechazos;
        guion = true;
      }
    }
    if (!motivo.empty()) {
      negar(motivo == "Ruta desconocida." ? 404 : 401, motivo);
    } else if (guion) {
      negar(estado_rechazo, error_rechazo);
    } else {
      httplib::Client c(destino);
      c.set_connection_timeout(5, 0);
      c.set_read_timeout(60, 0);
      httplib::Headers h{{"Authorization", "Bearer " + token}};
      auto ct = req.get_header_value("Content-Type");
      // The prefix is cut before forwarding, so "/v1/afipsdk/api/x" reaches AfipSDK as "/api/x".
      // Every method other than GET is forwarded as POST.
      auto respuesta = req.method == "GET" ? c.Get(req.path.substr(prefijo.size()), h)
                                           : c.Post(req.path.substr(prefijo.size()), h, req.body,
                                                    ct.empty() ? "application/json" : ct);
      // A null result means no HTTP answer arrived, for example a refused connection or the
      // 60-second read timeout.
      if (!respuesta) {
        negar(502, "AfipSDK no respondió al servicio.");
      } else {
        r.aceptado = true;
        res.status = respuesta->status;
        res.set_content(respuesta->body, respuesta->get_header_value("Content-Type"));
      }
    }
    // Recording happens after the response is set, so a request is recorded whether it was refused
    // or forwarded.
    std::lock_guard<std::mutex> l(m);
    recibidos.push_back(std::move(r));
  }
};

RelevoPar::RelevoPar(std::string url_afipsdk, std::string token) : impl_(std::make_unique<Impl>()) {
  impl_->destino = std::move(url_afipsdk);
  impl_->token = std::move(token);
  auto& s = impl_->servidor;
  s.set_tcp_nodelay(true);
  s.set_socket_options([](socket_t sock) {
    int si = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &si, sizeof si);
  });
  s.set_keep_alive_timeout(1);
  s.new_task_queue = [] { return new httplib::ThreadPool(16); };
  auto manejador = [this](const httplib::Request& req, httplib::Response& res) { impl_->manejar(req, res); };
  s.Post(".*", manejador);
  s.Get(".*", manejador);
  impl_->puerto = s.bind_to_any_port("127.0.0.1");
  if (impl_->puerto <= 0) throw std::runtime_error("el doble del servicio no pudo abrir un puerto");
  impl_->hilo = std::thread([this] { impl_->servidor.listen_after_bind(); });
  while (!s.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

RelevoPar::~RelevoPar() {
  impl_->servidor.stop();
  if (impl_->hilo.joinable()) impl_->hilo.join();
}

int RelevoPar::puerto() const { return impl_->puerto; }
std::string RelevoPar::url() const { return "http://127.0.0.1:" + std::to_string(impl_->puerto) + "/v1/afipsdk"; }

void RelevoPar::aceptar_instalacion(std::string id, std::string clave) {
  std::lock_guard<std::mutex> l(impl_->m);
  impl_->id_aceptado = std::move(id);
  impl_->clave_aceptada = std::move(clave);
}

// Replaces any refusals still pending rather than adding to them. With veces = 2, the next two
// requests that pass the checks get estado and error.
void RelevoPar::rechazar(int estado, std::string error, int veces) {
  std::lock_guard<std::mutex> l(impl_->m);
  impl_->rechazos = veces;
  impl_->estado_rechazo = estado;
  impl_->error_rechazo = std::move(error);
}

// Name matching ignores case and returns the first match. An absent header and an empty value both
// give "", which is why cuantas is used to tell them apart.
std::string RelevoPar::Recibido::cabecera(const std::string& nombre) const {
  for (auto& [k, v] : cabeceras)
    if (minusculas(k) == minusculas(nombre)) return v;
  return "";
}

int RelevoPar::Recibido::cuantas(const std::string& nombre) const {
  int n = 0;
  for (auto& [k, v] : cabeceras)
    if (minusculas(k) == minusculas(nombre)) ++n;
  return n;
}

// Returns a copy taken under the lock, so the caller can read it while requests keep arriving.
std::vector<RelevoPar::Recibido> RelevoPar::recibidos() const {
  std::lock_guard<std::mutex> l(impl_->m);
  return impl_->recibidos;
}

int RelevoPar::cantidad() const {
  std::lock_guard<std::mutex> l(impl_->m);
  return static_cast<int>(impl_->recibidos.size());
}

}  // namespace tarvana::pares
