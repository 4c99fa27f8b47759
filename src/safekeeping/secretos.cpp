/*
 * Stores secrets through the platform protection in proteccion, bound to ENTROPIA, and marks
 * protected content by a prefix so plain values left by earlier versions still read. File writes
 * go through a sibling temporary created owner-only, synced and renamed over the target;
 * cifrar_archivo also reads the protected copy back and compares before replacing a plain file.
 * proteger_secretos is the start-up pass, and instalacion keeps "instalacion.json" with an id and
 * a protected secret under a mutex. When disponible() is false everything passes values through
 * unchanged and refuses to open protected ones.
 */
#include "safekeeping/secretos.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <mutex>

#include "common/errores.h"
#include "common/json.h"
#include "common/texto.h"
#include "platform/proteccion.h"
#include "shell/configuracion.h"
#include "shell/marca.h"
#include "shell/rutas.h"

// Changing it makes every secret protected before unreadable.
#ifndef TARVANA_ENTROPIA
#define TARVANA_ENTROPIA "Tarvana|secretos del comercio|no cambiar|v0001"
#endif
// sizeof counts the terminating NUL, hence the -1; a redefined TARVANA_ENTROPIA of any other
// length fails the build.
static_assert(sizeof(TARVANA_ENTROPIA) - 1 == 46, "la entropía tiene que tener 46 bytes");

namespace tarvana::secretos {

const char* const PREFIJO_ARCHIVO = "MV-DPAPI-1\n";
const char* const PREFIJO_TEXTO = "dpapi1:";

const std::string& ENTROPIA() {
  // A function-local static is built once on first use, with thread-safe initialisation.
  static const std::string e = TARVANA_ENTROPIA;
  return e;
}

namespace {

// File reads stop above 16 MiB; protected texts above 1 MiB are refused before decoding.
constexpr std::size_t MAXIMO_ARCHIVO = 16 * 1024 * 1024;
constexpr std::size_t MAXIMO_TEXTO = 1024 * 1024;
const char* const MENSAJE_SIN_PROTECCION = "El secreto está cifrado con Windows y no se puede abrir en este equipo.";
const char* const MENSAJE_OTRO_USUARIO = "El secreto fue cifrado por otro usuario de Windows o en otra computadora.";
const char* const ARCHIVO_INSTALACION = "instalacion.json";

std::string nombre(const std::filesystem::path& ruta) { return ruta.filename().string(); }

bool solo_blancos(std::string_view s) {
  // Space and '\t' to '\r' count as blank; an empty string is blank too, so empty files are never
  // protected.
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

std::string leer_bytes(const std::filesystem::path& ruta) {
  int fd = ::open(ruta.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw ErrorDeArchivo("No se pudo leer " + nombre(ruta) + ".");
  std::string s;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      throw ErrorDeArchivo("No se pudo leer " + nombre(ruta) + ".");
    }
    if (n == 0) break;
    s.append(buf, static_cast<std::size_t>(n));
    // The limit is checked after each append, so up to one buffer beyond 16 MiB is read before the
    // error.
    if (s.size() > MAXIMO_ARCHIVO) {
      ::close(fd);
      throw ErrorDeArchivo("El archivo " + nombre(ruta) + " es demasiado grande.");
    }
  }
  ::close(fd);
  return s;
}

// Writes the bytes to `temporal` (owner-only, flushed to disk). Throws ErrorDeArchivo.
void escribir_privado(const std::filesystem::path& temporal, std::string_view bytes) {
  // The mode 0600 applies only when the file is created, hence the fchmod below.
  int fd = ::open(temporal.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw ErrorDeArchivo("No se pudo escribir " + nombre(temporal) + ".");
  ::fchmod(fd, 0600);  // an older temporary file may have kept wider permissions
  bool ok = true;
  std::string_view resto = bytes;
  while (ok && !resto.empty()) {
    ssize_t n = ::write(fd, resto.data(), resto.size());
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write counts as failure, so the loop cannot spin without progress.
    ok = n > 0;
    if (ok) resto.remove_prefix(static_cast<std::size_t>(n));
  }
  // Syncing before close puts the bytes on disk before a later rename exposes them.
  ok = ok && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    ::unlink(temporal.c_str());
    throw ErrorDeArchivo("No se pudo escribir " + nombre(temporal) + ".");
  }
}

void reemplazar(const std::filesystem::path& temporal, const std::filesystem::path& ruta) {
  std::error_code ec;
  // rename replaces the target in one step; on failure the temporary is removed and the original
  // stays as it was.
  std::filesystem::rename(temporal, ruta, ec);
  if (!ec) return;
  std::filesystem::remove(temporal, ec);
  throw ErrorDeArchivo("No se pudo reemplazar " + nombre(ruta) + ".");
}

void escribir_entero(const std::filesystem::path& ruta, std::string_view bytes) {
  // The temporary sits next to the target, so the rename stays within one folder.
  std::filesystem::path temporal = ruta;
  temporal += ".tmp";
  escribir_privado(temporal, bytes);
  reemplazar(temporal, ruta);
}

}  // namespace

bool disponible() { return !marca::en_la_nube(); }

std::string cifrar(std::string_view datos) {
  try {
    return proteccion::cifrar(datos, ENTROPIA());
  } catch (const proteccion::ErrorDeProteccion& e) {
    // The error code from proteccion is kept in the message.
    throw ErrorDeArchivo("Windows no pudo cifrar el secreto (error " + std::to_string(e.codigo) + ").");
  }
}

std::string descifrar(std::string_view datos) {
  // Cloud mode cannot open anything; an empty result from proteccion means the data was protected
  // by another user or computer.
  if (!disponible()) throw SecretoIlegible(MENSAJE_SIN_PROTECCION);
  auto plano = proteccion::descifrar(datos, ENTROPIA());
  if (!plano) throw SecretoIlegible(MENSAJE_OTRO_USUARIO);
  return std::move(*plano);
}

bool esta_cifrado(std::string_view contenido) { return empieza_con(contenido, PREFIJO_ARCHIVO); }

std::string a_guardar(std::string_view contenido) {
  // Content that already has the prefix is stored as is, so rewriting a protected file never
  // protects it twice.
  if (!disponible() || esta_cifrado(contenido)) return std::string(contenido);
  return PREFIJO_ARCHIVO + cifrar(contenido);
}

void escribir(const std::filesystem::path& ruta, std::string_view contenido) {
  escribir_entero(ruta, a_guardar(contenido));
}

std::string leer(const std::filesystem::path& ruta) {
  std::string bytes = leer_bytes(ruta);
  if (!esta_cifrado(bytes)) return bytes;
  // The prefix is removed before unprotecting; only the remaining bytes are protected data.
  return descifrar(std::string_view(bytes).substr(std::string_view(PREFIJO_ARCHIVO).size()));
}

bool cifrar_archivo(const std::filesystem::path& ruta) {
  std::error_code ec;
  // An error while checking existence counts as missing.
  if (!disponible() || !std::filesystem::exists(ruta, ec)) return false;
  std::string plano = leer_bytes(ruta);
  if (esta_cifrado(plano) || solo_blancos(plano)) return false;
  std::filesystem::path temporal = ruta;
  // ".cifrando" keeps this temporary apart from the ".tmp" used by escribir.
  temporal += ".cifrando";
  escribir_privado(temporal, a_guardar(plano));
  std::string releido;
  bool igual = false;
  try {
    // The copy is read back through leer, which unprotects it, and must equal the plain bytes
    // exactly.
    releido = leer(temporal);
    igual = releido == plano;
  } catch (const std::exception&) {
    igual = false;
  }
  // A mismatch or any failure while reading back removes the copy and leaves the plain file
  // untouched.
  if (!igual) {
    std::filesystem::remove(temporal, ec);
    throw ErrorDeArchivo("No se pudo verificar el cifrado de " + nombre(ruta) + ".");
  }
  reemplazar(temporal, ruta);
  return true;
}

std::string cifrar_texto(std::string_view texto) {
  // Empty texts stay empty, which is why a prefixed text never stands for an empty secret.
  if (texto.empty() || empieza_con(texto, PREFIJO_TEXTO) || !disponible()) return std::string(texto);
  return PREFIJO_TEXTO + base64(cifrar(texto));
}

std::string descifrar_texto(std::string_view texto) {
  if (!empieza_con(texto, PREFIJO_TEXTO)) return std::string(texto);
  // Every failure answers "": cloud mode, an oversized text, bad Base64, data that does not
  // unprotect, or a result that is not valid UTF-8.
  if (!disponible() || texto.size() > MAXIMO_TEXTO) return "";
  std::string blob;
  if (!de_base64(texto.substr(std::string_view(PREFIJO_TEXTO).size()), blob)) return "";
  auto plano = proteccion::descifrar(blob, ENTROPIA());
  if (!plano || !es_utf8_valido(*plano)) return "";
  return std::move(*plano);
}

std::vector<std::string> cifrar_existentes(const std::filesystem::path& carpeta) {
  std::vector<std::string> hechos;
  std::error_code ec;
  if (!disponible() || !std::filesystem::is_directory(carpeta, ec)) return hechos;
  std::vector<std::filesystem::path> claves;
  // Only direct children are listed, and the first iteration error ends the scan with what was
  // found.
  for (auto it = std::filesystem::directory_iterator(carpeta, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    if (it->path().extension() == ".key" && it->is_regular_file(ec)) claves.push_back(it->path());
  }
  // Sorting by file name makes the order and the returned names the same on every run.
  std::sort(claves.begin(), claves.end(),
            [](const auto& a, const auto& b) { return a.filename().string() < b.filename().string(); });
  for (auto& ruta : claves) {
    try {
      if (cifrar_archivo(ruta)) hechos.push_back(nombre(ruta));
    } catch (const std::exception&) {
      // Left plain and untouched; the next start tries again.
    }
  }
  return hechos;
}

std::vector<std::string> proteger_secretos() {
  if (!disponible()) return {};
  auto hechos = cifrar_existentes(rutas::DATOS());
  // When the configuration reports plain tokens, it is loaded and saved again, and a fixed label
  // is reported.
  if (configuracion::tokens_en_claro()) {
    configuracion::guardar(configuracion::cargar());
    hechos.push_back("tokens de configuracion.json");
  }
  return hechos;
}

// ---- installation identity ----

namespace {

// Serialises instalacion so concurrent first calls cannot each create and write a different
// identity.
std::mutex mutex_instalacion;

std::string bytes_al_azar(std::size_t n) {
  std::string b(n, '\0');
  // RAND_bytes returns 1 only on success; anything else is an error here.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), static_cast<int>(n)) != 1)
    throw std::runtime_error("no hay azar disponible");
  return b;
}

std::string uuid4() {
  std::string b = bytes_al_azar(16);
  // Sets the version nibble to 4 and the two variant bits to 10, as RFC 4122 requires for a random
  // UUID.
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
  std::string h = hex(b);
  // 32 hexadecimal digits grouped 8-4-4-4-12 with dashes, 36 characters in all.
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

// The id travels in a request header: only the canonical UUID form is taken from the file.
bool es_uuid(const std::string& s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool guion = i == 8 || i == 13 || i == 18 || i == 23;
    // isxdigit also accepts upper-case digits, so an id written in upper case is kept.
    if (guion ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

// Same reason for the secret: visible ASCII only, of a sane length.
bool es_clave_valida(const std::string& s) {
  if (s.empty() || s.size() > 512) return false;
  // Only 0x21 to 0x7E are allowed: no spaces, control bytes or non-ASCII.
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c > 0x20 && c < 0x7F; });
}

Json leer_instalacion(const std::filesystem::path& ruta) {
  try {
    std::error_code ec;
    // Any problem, whether missing, unreadable, unparsable or not an object, gives an empty
    // object, so a broken file leads to a fresh identity.
    if (!std::filesystem::is_regular_file(ruta, ec)) return Json::object();
    Json j;
    if (!analizar(leer_bytes(ruta), j) || !j.is_object()) return Json::object();
    return j;
  } catch (const std::exception&) {
    return Json::object();
  }
}

}  // namespace

Instalacion instalacion() {
  std::lock_guard<std::mutex> l(mutex_instalacion);
  auto carpeta = rutas::DATOS();
  auto ruta = carpeta / ARCHIVO_INSTALACION;
  const Json leido = leer_instalacion(ruta);
  Json nuevo = leido;

  std::string guardada = texto_de(leido, "clave");
  // A stored prefixed secret that does not open here becomes "", which fails es_clave_valida.
  std::string clave = descifrar_texto(guardada);
  bool clave_ok = es_clave_valida(clave);
  // A secret protected elsewhere means this is a copy: it gets an identity of its own.
  if (!guardada.empty() && !clave_ok) nuevo = Json::object();

  // After a reset nuevo is empty, so the id is regenerated as well; an empty stored secret keeps a
  // valid id and only gets a new secret.
  std::string id = texto_de(nuevo, "id");
  if (!es_uuid(id)) id = uuid4();
  // 32 random bytes in URL-safe Base64 give the 43 characters the header documents.
  if (!clave_ok) clave = base64_url(bytes_al_azar(32));

  nuevo["id"] = id;
  // Re-protecting would give new bytes every time: a stored protected secret is kept as it is.
  bool conservar = clave_ok && (empieza_con(guardada, PREFIJO_TEXTO) || !disponible());
  nuevo["clave"] = conservar ? guardada : cifrar_texto(clave);
  // Writing only on change keeps later calls from touching the file: a second call reads back the
  // same id and the same protected text.
  if (nuevo != leido) {
    std::filesystem::create_directories(carpeta);
    escribir_entero(ruta, volcar(nuevo, 2));
  }
  return {id, clave};
}

std::string instalacion_id() { return instalacion().id; }

std::string huella() {
  // The plain secret is hashed, not its stored protected form, so the fingerprint stays the same
  // when the secret is protected again.
  std::string clave = instalacion().clave;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int largo = 0;
  if (EVP_Digest(clave.data(), clave.size(), digest, &largo, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("no se pudo calcular la huella");
  return hex(std::string_view(reinterpret_cast<const char*>(digest), largo));
}

}  // namespace tarvana::secretos
