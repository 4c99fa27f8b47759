#pragma once
// Our one HTTP client (libcurl) for every outgoing request. TLS verification is always on;
// plain HTTP is accepted only for loopback addresses (test stand-ins).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tarvana::http {

struct Pedido {
  std::string metodo = "GET";  // GET, HEAD, POST, PUT, DELETE
  std::string url;
  std::vector<std::pair<std::string, std::string>> cabeceras;
  std::string cuerpo;
  std::string tipo_contenido;  // Content-Type when there is a body
  long tiempo_maximo_ms = 30000;
  long tiempo_conexion_ms = 10000;
  // Multipart parts (name, value, file name, type); used instead of `cuerpo` when not empty.
  struct Parte {
    std::string nombre, valor, archivo, tipo;
  };
  std::vector<Parte> partes;
  // PUT/POST of a file from disk instead of `cuerpo`.
  std::filesystem::path subir_archivo;
  // Largest answer body accepted, in bytes (0: no limit); a longer one fails as ErrorDeRed.
  std::size_t limite_cuerpo = 0;
};

struct Respuesta {
  long estado = 0;
  std::string cuerpo;
  std::map<std::string, std::string> cabeceras;  // lower-case names
};

// Network failure (no answer): the message keeps curl's text; for time-outs it contains
// "timed out", for name resolution failures "getaddrinfo".
struct ErrorDeRed : std::runtime_error {
  using std::runtime_error::runtime_error;
  bool tiempo_agotado = false;
};

// Throws ErrorDeRed when no HTTP answer arrived; any HTTP status is returned.
Respuesta enviar(const Pedido& p);

// Streams a GET to `destino`. `progreso(recibidos, total)` with total −1 when unknown; returning
// false aborts. Returns the HTTP status; throws ErrorDeRed.
long descargar(const std::string& url, const std::filesystem::path& destino,
               const std::function<bool(int64_t, int64_t)>& progreso,
               const std::vector<std::pair<std::string, std::string>>& cabeceras = {},
               long tiempo_maximo_ms = 0);

// Plain http:// only to 127.0.0.0/8, localhost or [::1].
bool direccion_permitida(const std::string& url);
bool es_loopback(const std::string& url);

void iniciar();  // curl_global_init, once per process

}  // namespace tarvana::http
