/*
 * Sends HTTP requests and streaming downloads through libcurl, and refuses any URL that is not
 * https with a host or plain http to a loopback host. enviar and descargar run the same steps in
 * the same order. First iniciar does the process-wide curl setup, then the address is checked and
 * a Manija takes ownership of every curl resource. Next comunes sets the shared options, and the
 * transfer-specific callbacks and options follow before curl_easy_perform. Failed transfers go
 * through fallar, which turns curl codes into ErrorDeRed; any HTTP status, including 4xx, 5xx and
 * redirects, is returned to the caller.
 */
#include "common/http_cliente.h"

#include <curl/curl.h>

#include <cstdio>
#include <mutex>

#include "common/texto.h"

namespace tarvana::http {

namespace {

// Guards curl_global_init so that concurrent first calls from several threads run it only once.
std::once_flag inicio;

// User data for a_texto: the string the body goes into and the byte limit, where 0 means no limit.
struct Cuerpo {
  std::string* texto;
  std::size_t limite;
};

size_t a_texto(char* d, size_t t, size_t n, void* u) {
  auto* c = static_cast<Cuerpo*>(u);
  // Example: with limite 1000 and 900 bytes kept, a 200-byte chunk would make 1100, so it is
  // refused whole and the body stays at 900; enviar relies on the body never passing the limit to
  // tell this abort apart.
  if (c->limite && c->texto->size() + t * n > c->limite) return 0;  // curl ends with a write error
  c->texto->append(d, t * n);
  return t * n;
}

// A header with an empty value needs curl's "Name;" form, or curl leaves it out.
std::string linea_de_cabecera(const std::string& k, const std::string& v) {
  return v.empty() ? k + ";" : k + ": " + v;
}

// curl calls this once per header line, including the status line and the blank closing line;
// lines without a colon are skipped. Names are lower-cased and both sides are trimmed, which also
// strips the CRLF. A repeated name keeps only its last value, and returning the full length lets
// the transfer go on.
size_t a_cabeceras(char* d, size_t t, size_t n, void* u) {
  std::string linea(d, t * n);
  auto p = linea.find(':');
  if (p != std::string::npos) {
    auto nombre = minusculas(recortar(linea.substr(0, p)));
    (*static_cast<std::map<std::string, std::string>*>(u))[nombre] = recortar(linea.substr(p + 1));
  }
  return t * n;
}

std::string anfitrion(const std::string& url) {
  auto p = url.find("://");
  if (p == std::string::npos) return "";
  auto resto = url.substr(p + 3);
  auto fin = resto.find_first_of("/?#");
  resto = resto.substr(0, fin);
  auto arroba = resto.rfind('@');
  if (arroba != std::string::npos) resto = resto.substr(arroba + 1);
  if (!resto.empty() && resto[0] == '[') {
    auto c = resto.find(']');
    return resto.substr(0, c == std::string::npos ? resto.size() : c + 1);
  }
  auto dos = resto.find(':');
  return resto.substr(0, dos);
}

[[noreturn]] void fallar(CURLcode rc, const char* detalle, const std::string& url) {
  // curl's error buffer holds the more specific text when it was filled; otherwise the generic
  // description of the code is used.
  std::string m = *detalle ? detalle : curl_easy_strerror(rc);
  ErrorDeRed e("");
  // Time-outs set tiempo_agotado, so callers can test a flag instead of matching the message text.
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    ErrorDeRed t("Read timed out (" + m + ")");
    t.tiempo_agotado = true;
    throw t;
  }
  if (rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY)
    throw ErrorDeRed("getaddrinfo failed: " + m);
  if (rc == CURLE_COULDNT_CONNECT) throw ErrorDeRed("Connection refused: " + m);
  throw ErrorDeRed(m);
}

// Owns the easy handle and everything attached to it. Every exit from enviar or descargar, thrown
// exceptions included, frees the header list, the MIME form and the open file before the handle is
// cleaned up.
struct Manija {
  CURL* c;
  curl_slist* cabeceras = nullptr;
  curl_mime* mime = nullptr;
  FILE* archivo = nullptr;
  Manija() : c(curl_easy_init()) {}
  ~Manija() {
    if (mime) curl_mime_free(mime);
    if (cabeceras) curl_slist_free_all(cabeceras);
    if (archivo) std::fclose(archivo);
    curl_easy_cleanup(c);
  }
};

// Options shared by both transfers. Redirects are not followed, so a 3xx reaches the caller as its
// status and no request goes to an address direccion_permitida never saw. Only http and https are
// allowed as protocols. NOSIGNAL keeps curl from using signals for time-outs in threaded code, and
// the empty ACCEPT_ENCODING lets curl offer and decode every encoding it supports. The error
// buffer must stay alive until perform returns.
void comunes(CURL* c, const std::string& url, char* error) {
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
}

}  // namespace

void iniciar() {
  std::call_once(inicio, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Loopback is judged on the lower-cased host alone: "localhost", the bracketed "[::1]", or any
// host starting with "127.".
bool es_loopback(const std::string& url) {
  auto h = minusculas(anfitrion(url));
  return h == "localhost" || h == "[::1]" || empieza_con(h, "127.");
}

// The scheme is matched case-insensitively. https needs a non-empty host, plain http needs a
// loopback host, and any other scheme, or a URL without one, is refused.
bool direccion_permitida(const std::string& url) {
  auto u = minusculas(url);
  if (empieza_con(u, "https://")) return !anfitrion(url).empty();
  if (empieza_con(u, "http://")) return es_loopback(url);
  return false;
}

// Builds the whole request on one handle. Body and headers are collected into the returned
// Respuesta through a_texto and a_cabeceras. The request body comes from exactly one source, in
// this priority: multipart parts, then a file on disk, then cuerpo. The method is mapped onto
// curl's options last.
Respuesta enviar(const Pedido& p) {
  iniciar();
  if (!direccion_permitida(p.url)) throw ErrorDeRed("dirección no permitida: " + p.url);
  Manija m;
  char error[CURL_ERROR_SIZE] = {0};
  comunes(m.c, p.url, error);
  Respuesta r;
  Cuerpo cuerpo{&r.cuerpo, p.limite_cuerpo};
  curl_easy_setopt(m.c, CURLOPT_WRITEFUNCTION, a_texto);
  curl_easy_setopt(m.c, CURLOPT_WRITEDATA, &cuerpo);
  curl_easy_setopt(m.c, CURLOPT_HEADERFUNCTION, a_cabeceras);
  curl_easy_setopt(m.c, CURLOPT_HEADERDATA, &r.cabeceras);
  curl_easy_setopt(m.c, CURLOPT_TIMEOUT_MS, p.tiempo_maximo_ms);
  curl_easy_setopt(m.c, CURLOPT_CONNECTTIMEOUT_MS, p.tiempo_conexion_ms);
  for (auto& [k, v] : p.cabeceras) m.cabeceras = curl_slist_append(m.cabeceras, linea_de_cabecera(k, v).c_str());
  // A header with no value removes that header in curl; here it is the Expect: 100-continue that
  // curl adds to larger uploads, so the body goes out without waiting for an interim answer.
  m.cabeceras = curl_slist_append(m.cabeceras, "Expect:");
  // With multipart parts curl writes its own Content-Type with the boundary, so tipo_contenido is
  // used only for the other kinds of body.
  if (!p.tipo_contenido.empty() && p.partes.empty())
    m.cabeceras = curl_slist_append(m.cabeceras, ("Content-Type: " + p.tipo_contenido).c_str());
  curl_easy_setopt(m.c, CURLOPT_HTTPHEADER, m.cabeceras);
  if (!p.partes.empty()) {
    m.mime = curl_mime_init(m.c);
    for (auto& parte : p.partes) {
      auto campo = curl_mime_addpart(m.mime);
      curl_mime_name(campo, parte.nombre.c_str());
      curl_mime_data(campo, parte.valor.data(), parte.valor.size());
      if (!parte.archivo.empty()) curl_mime_filename(campo, parte.archivo.c_str());
      if (!parte.tipo.empty()) curl_mime_type(campo, parte.tipo.c_str());
    }
    curl_easy_setopt(m.c, CURLOPT_MIMEPOST, m.mime);
  } else if (!p.subir_archivo.empty()) {
    m.archivo = std::fopen(p.subir_archivo.c_str(), "rb");
    if (!m.archivo) throw std::runtime_error("no se pudo abrir " + p.subir_archivo.string());
    std::error_code ec;
    auto tam = std::filesystem::file_size(p.subir_archivo, ec);
    // UPLOAD makes curl read the body from the FILE set as READDATA, with the size from file_size
    // announced up front.
    curl_easy_setopt(m.c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(m.c, CURLOPT_READDATA, m.archivo);
    curl_easy_setopt(m.c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(tam));
  } else if ((p.metodo != "GET" && p.metodo != "HEAD") || !p.cuerpo.empty()) {
    curl_easy_setopt(m.c, CURLOPT_POSTFIELDS, p.cuerpo.data());
    curl_easy_setopt(m.c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(p.cuerpo.size()));
  }
  if (p.metodo == "HEAD") curl_easy_setopt(m.c, CURLOPT_NOBODY, 1L);  // else curl waits for a body that never comes
  else if (p.metodo != "GET" && p.metodo != "POST") curl_easy_setopt(m.c, CURLOPT_CUSTOMREQUEST, p.metodo.c_str());
  CURLcode rc = curl_easy_perform(m.c);
  // a_texto is the only writer and refuses a chunk before the body would pass the limit. A write
  // error with the body still within the limit is therefore reported as an oversized answer rather
  // than a network failure.
  if (rc == CURLE_WRITE_ERROR && p.limite_cuerpo && r.cuerpo.size() <= p.limite_cuerpo)
    throw ErrorDeRed("respuesta demasiado grande (más de " + std::to_string(p.limite_cuerpo) + " bytes)");
  if (rc != CURLE_OK) fallar(rc, error, p.url);
  // Read only after a completed transfer, so estado holds whatever status the server sent.
  curl_easy_getinfo(m.c, CURLINFO_RESPONSE_CODE, &r.estado);
  return r;
}

namespace {
struct Progreso {
  const std::function<bool(int64_t, int64_t)>* f;
};
// Returning non-zero makes curl abort the transfer, which then fails through fallar; with no
// callback set, the transfer always continues. curl gives an unknown total as 0, and the caller
// receives it as -1.
int al_progresar(void* u, curl_off_t total, curl_off_t recibido, curl_off_t, curl_off_t) {
  auto* p = static_cast<Progreso*>(u);
  if (!p->f || !*p->f) return 0;
  return (*p->f)(recibido, total > 0 ? total : -1) ? 0 : 1;
}
// Returns the number of bytes written; a short write makes curl stop with a write error.
size_t a_archivo(char* d, size_t t, size_t n, void* u) { return std::fwrite(d, t, n, static_cast<FILE*>(u)) * t; }
}  // namespace

// Unlike enviar, headers here are always sent as "name: value". The connect time-out is fixed at
// 15 seconds, and a total limit is set only when tiempo_maximo_ms is positive.
long descargar(const std::string& url, const std::filesystem::path& destino,
               const std::function<bool(int64_t, int64_t)>& progreso,
               const std::vector<std::pair<std::string, std::string>>& cabeceras, long tiempo_maximo_ms) {
  iniciar();
  if (!direccion_permitida(url)) throw ErrorDeRed("dirección no permitida: " + url);
  Manija m;
  char error[CURL_ERROR_SIZE] = {0};
  comunes(m.c, url, error);
  m.archivo = std::fopen(destino.c_str(), "wb");
  if (!m.archivo) throw std::runtime_error("no se pudo escribir " + destino.string());
  for (auto& [k, v] : cabeceras) m.cabeceras = curl_slist_append(m.cabeceras, (k + ": " + v).c_str());
  if (m.cabeceras) curl_easy_setopt(m.c, CURLOPT_HTTPHEADER, m.cabeceras);
  curl_easy_setopt(m.c, CURLOPT_WRITEFUNCTION, a_archivo);
  curl_easy_setopt(m.c, CURLOPT_WRITEDATA, m.archivo);
  Progreso pr{&progreso};
  curl_easy_setopt(m.c, CURLOPT_XFERINFOFUNCTION, al_progresar);
  curl_easy_setopt(m.c, CURLOPT_XFERINFODATA, &pr);
  curl_easy_setopt(m.c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(m.c, CURLOPT_CONNECTTIMEOUT_MS, 15000L);
  if (tiempo_maximo_ms > 0) curl_easy_setopt(m.c, CURLOPT_TIMEOUT_MS, tiempo_maximo_ms);
  // A stalled transfer ends instead of hanging for ever.
  curl_easy_setopt(m.c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // A transfer counts as stalled when it stays under 1 byte per second for 60 seconds in a row.
  curl_easy_setopt(m.c, CURLOPT_LOW_SPEED_TIME, 60L);
  CURLcode rc = curl_easy_perform(m.c);
  // The file is closed before the result is checked so that buffered data reaches the disk.
  // Clearing the pointer keeps Manija's destructor from closing it a second time.
  std::fclose(m.archivo);
  m.archivo = nullptr;
  if (rc != CURLE_OK) fallar(rc, error, url);
  long estado = 0;
  curl_easy_getinfo(m.c, CURLINFO_RESPONSE_CODE, &estado);
  return estado;
}

}  // namespace tarvana::http
