/*
 * Encrypts and decrypts secrets with a per-user key file. cifrar reads the key file, creating it
 * once under a mutex when it is missing. It derives an AES-256 key with HKDF-SHA256 from that
 * file's key, the user id and the machine id. It returns a blob of version byte, 12-byte nonce,
 * ciphertext and 16-byte tag, with the version plus the caller's entropy as associated data.
 * descifrar checks size and version, reads the key without ever creating it, and returns nullopt
 * on any failure, a wrong tag included; key bytes are wiped after use.
 */
#include "platform/proteccion.h"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "common/texto.h"

namespace tarvana::proteccion {

const char* const VARIABLE_CLAVE = "APP_CLAVE_USUARIO";
const char* const VARIABLE_EQUIPO = "APP_ID_EQUIPO";

namespace {

// Key file format: this header line, then the base64 of exactly LARGO_CLAVE bytes, then a newline.
constexpr std::string_view CABECERA_CLAVE = "TV-CLAVE-1\n";
constexpr unsigned char VERSION_BLOB = 1;
constexpr std::size_t LARGO_CLAVE = 32;
constexpr std::size_t LARGO_NONCE = 12;
constexpr std::size_t LARGO_ETIQUETA = 16;
// The smallest blob is 1 version byte + 12 nonce + 16 tag = 29 bytes, which is exactly the blob of
// empty data.
constexpr std::size_t MINIMO_BLOB = 1 + LARGO_NONCE + LARGO_ETIQUETA;
// A 1 GiB cap on plaintext, which also keeps the lengths passed as int to the EVP calls within
// range.
constexpr std::size_t MAXIMO_DATOS = std::size_t{1} << 30;
// A fixed HKDF salt; changing it changes every derived key, so blobs already made would no longer
// decrypt.
constexpr std::string_view SAL_DERIVACION = "tarvana-proteccion-1";

using Clave = std::array<unsigned char, LARGO_CLAVE>;

// Key material is wiped when it goes out of scope.
struct ClaveSegura {
  Clave bytes{};
  ~ClaveSegura() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Serializes the read, create and reread sequence in cifrar between threads of this process; other
// processes are kept apart by the link step in crear_clave.
std::mutex mutex_creacion;

// HOME first, then the password database. An empty result makes the key path relative:
// .config/tarvana/clave_secretos.
std::filesystem::path carpeta_personal() {
  const char* h = std::getenv("HOME");
  if (h && *h) return h;
  if (auto pw = getpwuid(getuid())) return pw->pw_dir;
  return {};
}

// Reads at most `maximo` bytes; nullopt with errno set when it cannot.
std::optional<std::string> leer_corto(const std::filesystem::path& ruta, std::size_t maximo) {
  int fd = ::open(ruta.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string s;
  char buf[1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved across close so the caller sees the read's error, not the close's.
      int e = errno;
      ::close(fd);
      errno = e;
      return std::nullopt;
    }
    if (n == 0) break;
    s.append(buf, static_cast<std::size_t>(n));
    // Checked after each chunk, so a file even one byte over maximo fails with EFBIG, while a file
    // of exactly maximo bytes is accepted.
    if (s.size() > maximo) {
      ::close(fd);
      errno = EFBIG;
      return std::nullopt;
    }
  }
  ::close(fd);
  return s;
}

// When APP_ID_EQUIPO is set its file replaces both standard paths rather than being tried first.
// The text is trimmed and limited to 256 bytes; when nothing can be read the id is empty and the
// derivation uses an empty equipo field.
std::string id_de_equipo() {
  std::vector<std::filesystem::path> fuentes;
  const char* v = std::getenv(VARIABLE_EQUIPO);
  if (v && *v) {
    fuentes.emplace_back(v);
  } else {
    fuentes.emplace_back("/etc/machine-id");
    fuentes.emplace_back("/var/lib/dbus/machine-id");
  }
  for (auto& f : fuentes) {
    if (auto t = leer_corto(f, 256)) return recortar(*t);
  }
  return "";
}

enum class EstadoClave { lista, falta, danada };

// The user's key from its file. `codigo` gets errno when the file cannot be read.
EstadoClave leer_clave(const std::filesystem::path& ruta, Clave& clave, unsigned long& codigo) {
  // Only a missing file (ENOENT) counts as falta; any other read error, a file over 256 bytes
  // included, is danada.
  auto contenido = leer_corto(ruta, 256);
  if (!contenido) {
    codigo = static_cast<unsigned long>(errno);
    return errno == ENOENT ? EstadoClave::falta : EstadoClave::danada;
  }
  std::string bytes;
  // Header, then the trimmed remainder must decode to exactly 32 bytes; clave is written only on
  // success, and anything else is danada with EINVAL.
  bool ok = empieza_con(*contenido, CABECERA_CLAVE) &&
            de_base64(recortar(std::string_view(*contenido).substr(CABECERA_CLAVE.size())), bytes) &&
            bytes.size() == LARGO_CLAVE;
  if (ok) std::copy(bytes.begin(), bytes.end(), clave.begin());
  OPENSSL_cleanse(bytes.data(), bytes.size());
  OPENSSL_cleanse(contenido->data(), contenido->size());
  if (!ok) {
    codigo = EINVAL;
    return EstadoClave::danada;
  }
  return EstadoClave::lista;
}

// An existing folder is left as it is, whatever its mode; only the last folder is made 0700.
// Errors while making the parents are ignored here and show up as the mkdir failure.
void crear_carpeta_privada(const std::filesystem::path& carpeta) {
  std::error_code ec;
  if (std::filesystem::is_directory(carpeta, ec)) return;
  if (carpeta.has_parent_path()) std::filesystem::create_directories(carpeta.parent_path(), ec);
  if (::mkdir(carpeta.c_str(), 0700) != 0 && errno != EEXIST)
    throw ErrorDeProteccion("no se pudo crear la carpeta de la clave", static_cast<unsigned long>(errno));
}

// Loops over short writes; a write returning 0 counts as failure, so the loop cannot spin.
bool escribir_todo(int fd, std::string_view datos) {
  while (!datos.empty()) {
    ssize_t n = ::write(fd, datos.data(), datos.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    datos.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Creates the key file once: written whole under a private temporary name, then linked to
// its final name, so that a concurrent creator (another process) never sees a half-written
// key and only one key ever wins.
void crear_clave(const std::filesystem::path& ruta) {
  crear_carpeta_privada(ruta.parent_path());
  ClaveSegura nueva;
  if (RAND_bytes(nueva.bytes.data(), static_cast<int>(nueva.bytes.size())) != 1)
    throw ErrorDeProteccion("no hay azar disponible", ERR_get_error());
  std::string contenido(CABECERA_CLAVE);
  contenido += base64(std::string_view(reinterpret_cast<const char*>(nueva.bytes.data()), nueva.bytes.size()));
  contenido += "\n";
  // The random suffix makes the temporary name unique, so O_EXCL does not collide with another
  // creator's temporary.
  unsigned char sufijo[8];
  RAND_bytes(sufijo, sizeof sufijo);
  std::filesystem::path temporal = ruta;
  temporal += ".nueva-" + hex(std::string_view(reinterpret_cast<const char*>(sufijo), sizeof sufijo));
  int fd = ::open(temporal.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    OPENSSL_cleanse(contenido.data(), contenido.size());
    throw ErrorDeProteccion("no se pudo crear la clave", static_cast<unsigned long>(errno));
  }
  // fsync runs before the link so the final name never refers to data not yet on disk.
  bool ok = escribir_todo(fd, contenido) && ::fsync(fd) == 0;
  // errno is captured before close, which could overwrite it.
  int e = errno;
  ::close(fd);
  OPENSSL_cleanse(contenido.data(), contenido.size());
  if (!ok) {
    ::unlink(temporal.c_str());
    throw ErrorDeProteccion("no se pudo escribir la clave", static_cast<unsigned long>(e));
  }
  // When another creator already linked its key, link fails with EEXIST; our temporary is then
  // dropped and the caller rereads the winner's key.
  int r = ::link(temporal.c_str(), ruta.c_str());
  e = errno;
  if (r != 0 && e != EEXIST) {
    // File systems without hard links: a plain exclusive rename is not available, but the
    // process-wide lock already keeps this process from racing with itself.
    std::error_code ec;
    // Renames only while the final name is still free, so an existing key is not overwritten here.
    if (!std::filesystem::exists(ruta, ec)) {
      std::filesystem::rename(temporal, ruta, ec);
      if (ec) {
        ::unlink(temporal.c_str());
        throw ErrorDeProteccion("no se pudo guardar la clave", static_cast<unsigned long>(ec.value()));
      }
      return;
    }
  }
  ::unlink(temporal.c_str());
}

// Encryption key for this user, this computer and the given key file content.
bool derivar(const Clave& base, Clave& salida) {
  // The info string binds the result to this uid and machine, e.g. "usuario:1000\nequipo:"
  // followed by the id, so the same key file on another account or computer derives a different
  // key.
  std::string info = "usuario:" + std::to_string(static_cast<unsigned long>(getuid())) + "\nequipo:" + id_de_equipo();
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) return false;
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The context keeps its own reference to the algorithm, so the fetched one can be freed at once.
  EVP_KDF_free(kdf);
  if (!ctx) return false;
  // A mutable buffer because the utf8 parameter takes char*; the length 0 passed below lets
  // OpenSSL measure the string.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(base.data()), base.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(SAL_DERIVACION.data()),
                                        SAL_DERIVACION.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end()};
  bool ok = EVP_KDF_derive(ctx, salida.data(), salida.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);
  return ok;
}

// The associated data is the version byte followed by the entropy, so a change to either makes the
// tag check fail in descifrar.
std::string aad(std::string_view entropia) {
  std::string a(1, static_cast<char>(VERSION_BLOB));
  a.append(entropia);
  return a;
}

using Contexto = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Takes the oldest queued OpenSSL error code and clears the queue so later calls start with an
// empty one.
[[noreturn]] void fallo_openssl(const char* que) {
  unsigned long codigo = ERR_get_error();
  ERR_clear_error();
  throw ErrorDeProteccion(que, codigo);
}

}  // namespace

// APP_CLAVE_USUARIO wins and is made absolute against the current directory; XDG_CONFIG_HOME
// counts only when it is absolute.
std::filesystem::path archivo_de_clave() {
  const char* v = std::getenv(VARIABLE_CLAVE);
  if (v && *v) return std::filesystem::absolute(v);
  std::filesystem::path base;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg && std::filesystem::path(xdg).is_absolute()) {
    base = xdg;
  } else {
    base = carpeta_personal() / ".config";
  }
  return base / "tarvana" / "clave_secretos";
}

std::string cifrar(std::string_view datos, std::string_view entropia) {
  if (datos.size() > MAXIMO_DATOS) throw ErrorDeProteccion("secreto demasiado grande", EFBIG);
  auto ruta = archivo_de_clave();
  ClaveSegura base, clave;
  unsigned long codigo = 0;
  {
    // The lock covers read, create and reread, so two threads that both find the key missing do
    // not both create one.
    std::lock_guard<std::mutex> l(mutex_creacion);
    auto estado = leer_clave(ruta, base.bytes, codigo);
    if (estado == EstadoClave::falta) {
      crear_clave(ruta);
      // Rereads instead of trusting the bytes just generated: if another process linked its key
      // first, this process reads and uses that one.
      estado = leer_clave(ruta, base.bytes, codigo);
    }
    // A damaged key is never replaced: whatever it protected would be lost for good.
    if (estado != EstadoClave::lista) throw ErrorDeProteccion("la clave del usuario no se puede leer", codigo);
  }
  if (!derivar(base.bytes, clave.bytes)) fallo_openssl("no se pudo derivar la clave");

  // Layout is [version][nonce 12][ciphertext, same length as datos][tag 16]; for example 5 bytes
  // of data give 1+12+5+16 = 34 bytes.
  std::string blob(MINIMO_BLOB + datos.size(), '\0');
  auto* salida = reinterpret_cast<unsigned char*>(blob.data());
  salida[0] = VERSION_BLOB;
  unsigned char* nonce = salida + 1;
  unsigned char* cifrado = nonce + LARGO_NONCE;
  unsigned char* etiqueta = cifrado + datos.size();
  if (RAND_bytes(nonce, LARGO_NONCE) != 1) fallo_openssl("no hay azar disponible");

  // The smart pointer frees the context on every path, including the throw from fallo_openssl.
  Contexto ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string a = aad(entropia);
  int n_aad = 0, n = 0, n_final = 0;
  // Empty data skip the update, so n stays 0 for the final step.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, clave.bytes.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &n_aad, reinterpret_cast<const unsigned char*>(a.data()),
                        static_cast<int>(a.size())) != 1 ||
      (!datos.empty() && EVP_EncryptUpdate(ctx.get(), cifrado, &n, reinterpret_cast<const unsigned char*>(datos.data()),
                                           static_cast<int>(datos.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx.get(), cifrado + n, &n_final) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, LARGO_ETIQUETA, etiqueta) != 1)
    fallo_openssl("no se pudo cifrar");
  return blob;
}

std::optional<std::string> descifrar(std::string_view blob, std::string_view entropia) {
  // The upper bound mirrors MAXIMO_DATOS in cifrar; a blob outside the range is refused before the
  // key is read.
  if (blob.size() < MINIMO_BLOB || blob.size() > MAXIMO_DATOS + MINIMO_BLOB) return std::nullopt;
  const auto* entrada = reinterpret_cast<const unsigned char*>(blob.data());
  if (entrada[0] != VERSION_BLOB) return std::nullopt;
  ClaveSegura base, clave;
  unsigned long codigo = 0;
  // Only reads the key: a missing key yields nullopt instead of creating one.
  if (leer_clave(archivo_de_clave(), base.bytes, codigo) != EstadoClave::lista) return std::nullopt;
  if (!derivar(base.bytes, clave.bytes)) {
    ERR_clear_error();
    return std::nullopt;
  }
  const unsigned char* nonce = entrada + 1;
  const unsigned char* cifrado = nonce + LARGO_NONCE;
  // largo is the ciphertext length; a 34-byte blob holds 5 bytes of ciphertext followed by the
  // tag.
  std::size_t largo = blob.size() - MINIMO_BLOB;
  unsigned char etiqueta[LARGO_ETIQUETA];
  // The tag is copied into a local buffer because the ctrl call takes a non-const pointer.
  std::copy(cifrado + largo, cifrado + largo + LARGO_ETIQUETA, etiqueta);

  std::string plano(largo, '\0');
  auto* salida = reinterpret_cast<unsigned char*>(plano.data());
  Contexto ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string a = aad(entropia);
  int n_aad = 0, n = 0, m = 0;
  // The tag is set before DecryptFinal, where GCM verification happens; a mismatch fails there.
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, clave.bytes.data(), nonce) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &n_aad, reinterpret_cast<const unsigned char*>(a.data()),
                              static_cast<int>(a.size())) == 1 &&
            (largo == 0 || EVP_DecryptUpdate(ctx.get(), salida, &n, cifrado, static_cast<int>(largo)) == 1) &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, LARGO_ETIQUETA, etiqueta) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), salida + n, &m) == 1;
  // Plaintext written before a failed tag check is wiped before returning nothing.
  if (!ok) {
    ERR_clear_error();
    OPENSSL_cleanse(plano.data(), plano.size());
    return std::nullopt;
  }
  return plano;
}

}  // namespace tarvana::proteccion
