/*
 * Seals named parameters with AES-256-GCM and keeps them in a PostgreSQL table. A key is read once
 * from a file (raw, hex or Base64) into a Clave that wipes itself. sellar lays out nonce,
 * ciphertext and tag with the name as associated data, and abrir reverses that, refusing any
 * mismatch of key, name or bytes. preparar sets up the table; escribir seals and then upserts
 * while bumping the version, and leer and leer_varios fetch rows and open each one, throwing when
 * one does not open.
 */
#include "cloud/parametros.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/texto.h"
#include "records/database.h"

namespace tarvana::nube::parametros {

namespace {

// These lengths fix the sealed layout: a 10-byte value seals to 12 + 10 + 16 = 38 bytes.
constexpr std::size_t NONCE = 12;
constexpr std::size_t ETIQUETA = 16;
// A certificate or a token fits many times over; more is not a parameter.
constexpr std::size_t VALOR_MAXIMO = 256 * 1024;

// Owns one cipher context per call and frees it on every exit, including the throw in sellar; c is
// null if allocation failed, which both callers test first.
struct Contexto {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  ~Contexto() { EVP_CIPHER_CTX_free(c); }
};

// The name is the associated data, so an empty name, one over 512 bytes or one that is not UTF-8
// is refused before any sealing.
void validar_nombre(const std::string& nombre) {
  if (nombre.empty() || nombre.size() > 512 || !es_utf8_valido(nombre))
    throw std::invalid_argument("nombre de parámetro inválido");
}

}  // namespace

Clave::Clave(const std::array<unsigned char, 32>& bytes) : bytes_(bytes) {}
// Copies made by the defaulted copy constructor each wipe their own bytes when they are destroyed.
Clave::~Clave() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

Clave leer_clave(const std::filesystem::path& archivo) {
  std::ifstream f(archivo, std::ios::binary);
  if (!f)
    throw std::invalid_argument("No se pudo leer la clave de los parámetros (" + archivo.string() +
                                "): revisá NUBE_CLAVE_PARAMETROS.");
  std::string contenido((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::string bytes;
  // Exactly 32 bytes are taken as raw key bytes before any trimming, so a raw key whose last byte
  // happens to be a line break still reads whole.
  if (contenido.size() == 32) {
    bytes = contenido;
  } else {
    while (!contenido.empty() && (contenido.back() == '\n' || contenido.back() == '\r')) contenido.pop_back();
    bool es_hex = contenido.size() == 64 && contenido.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
    if (es_hex) {
      // Each pair of digits becomes one byte, so 64 digits give 32 bytes.
      for (std::size_t i = 0; i < 64; i += 2)
        bytes += static_cast<char>(std::strtol(contenido.substr(i, 2).c_str(), nullptr, 16));
    } else if (!de_base64(contenido, bytes)) {
      // A failed Base64 decode leaves bytes empty, so the length check below reports it with the
      // same message as a wrong length.
      bytes.clear();
    }
  }
  // The file contents are wiped whether or not the key turns out valid, before the throw below.
  OPENSSL_cleanse(contenido.data(), contenido.size());
  if (bytes.size() != 32)
    throw std::invalid_argument("La clave de los parámetros (" + archivo.string() +
                                ") tiene que tener 32 bytes (o 64 dígitos hexadecimales). Generala con "
                                "«openssl rand -out ARCHIVO 32».");
  std::array<unsigned char, 32> a{};
  std::copy(bytes.begin(), bytes.end(), a.begin());
  OPENSSL_cleanse(bytes.data(), bytes.size());
  // The intermediate string and array are wiped after the copy, leaving the bytes only inside the
  // returned Clave.
  Clave k(a);
  OPENSSL_cleanse(a.data(), a.size());
  return k;
}

Clave clave_del_entorno() {
  const char* v = std::getenv("NUBE_CLAVE_PARAMETROS");
  if (!v || !*v)
    throw std::invalid_argument("Falta NUBE_CLAVE_PARAMETROS, el archivo con la clave de los parámetros de la "
                                "nube. Configuralo y volvé a iniciar.");
  return leer_clave(v);
}

std::string sellar(const Clave& k, const std::string& nombre, const std::string& valor) {
  validar_nombre(nombre);
  if (valor.size() > VALOR_MAXIMO) throw std::invalid_argument("valor de parámetro demasiado grande");
  // Sized for the whole layout up front: the nonce at 0, the ciphertext at 12, and the tag at 12 +
  // valor.size(), since GCM ciphertext is as long as the plaintext.
  std::string r(NONCE + valor.size() + ETIQUETA, '\0');
  auto* out = reinterpret_cast<unsigned char*>(r.data());
  // A fresh random nonce goes straight into the first 12 bytes, so sealing the same value twice
  // gives different bytes.
  if (RAND_bytes(out, NONCE) != 1) throw std::runtime_error("sin azar para sellar el parámetro");
  Contexto c;
  int n = 0, fin = 0;
  // The chain stops at the first failing call. The update with a null output feeds the name as
  // associated data, so opening under another name fails the tag check.
  bool ok = c.c && EVP_EncryptInit_ex(c.c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.c, EVP_CTRL_GCM_SET_IVLEN, NONCE, nullptr) == 1 &&
            EVP_EncryptInit_ex(c.c, nullptr, nullptr, k.datos(), out) == 1 &&
            EVP_EncryptUpdate(c.c, nullptr, &n, reinterpret_cast<const unsigned char*>(nombre.data()),
                              static_cast<int>(nombre.size())) == 1 &&
            EVP_EncryptUpdate(c.c, out + NONCE, &n, reinterpret_cast<const unsigned char*>(valor.data()),
                              static_cast<int>(valor.size())) == 1 &&
            EVP_EncryptFinal_ex(c.c, out + NONCE + n, &fin) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.c, EVP_CTRL_GCM_GET_TAG, ETIQUETA, out + NONCE + valor.size()) == 1;
  if (!ok) throw std::runtime_error("no se pudo sellar el parámetro");
  return r;
}

std::optional<std::string> abrir(const Clave& k, const std::string& nombre, const std::string& sellado) {
  // Sizes below 28 bytes or above 28 bytes plus 256 KiB cannot be a sealed value and are refused
  // before any OpenSSL call.
  if (sellado.size() < NONCE + ETIQUETA || sellado.size() > NONCE + VALOR_MAXIMO + ETIQUETA) return std::nullopt;
  const auto* in = reinterpret_cast<const unsigned char*>(sellado.data());
  const std::size_t largo = sellado.size() - NONCE - ETIQUETA;
  std::string valor(largo, '\0');
  Contexto c;
  int n = 0, fin = 0;
  std::array<unsigned char, ETIQUETA> etiqueta{};
  // The tag is the last 16 bytes; it is set before DecryptFinal, which is where it is compared.
  std::copy(in + NONCE + largo, in + sellado.size(), etiqueta.begin());
  bool ok = c.c && EVP_DecryptInit_ex(c.c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.c, EVP_CTRL_GCM_SET_IVLEN, NONCE, nullptr) == 1 &&
            EVP_DecryptInit_ex(c.c, nullptr, nullptr, k.datos(), in) == 1 &&
            EVP_DecryptUpdate(c.c, nullptr, &n, reinterpret_cast<const unsigned char*>(nombre.data()),
                              static_cast<int>(nombre.size())) == 1 &&
            EVP_DecryptUpdate(c.c, reinterpret_cast<unsigned char*>(valor.data()), &n, in + NONCE,
                              static_cast<int>(largo)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.c, EVP_CTRL_GCM_SET_TAG, ETIQUETA, etiqueta.data()) == 1 &&
            EVP_DecryptFinal_ex(c.c, reinterpret_cast<unsigned char*>(valor.data()) + n, &fin) == 1;
  if (!ok) {
    // On a tag mismatch, whatever was already decrypted into valor is wiped before returning.
    OPENSSL_cleanse(valor.data(), valor.size());
    return std::nullopt;
  }
  return valor;
}

void preparar(db::Sesion& s) {
  // Two instances starting together must not race on the catalogue.
  s.consultar("SELECT pg_advisory_xact_lock(hashtext('plataforma.parametros'))");
  s.ejecutar("CREATE SCHEMA IF NOT EXISTS plataforma");
  s.ejecutar(
      "CREATE TABLE IF NOT EXISTS plataforma.parametros ("
      " nombre text PRIMARY KEY,"
      " valor bytea NOT NULL,"
      " version bigint NOT NULL DEFAULT 1,"
      " cambiado timestamptz NOT NULL DEFAULT now())");
}

int64_t escribir(db::Sesion& s, const Clave& k, const std::string& nombre, const std::string& valor) {
  auto sellado = sellar(k, nombre, valor);
  // A rewrite of an existing name becomes an update that adds one to version, while a new name
  // starts at 1; a second write of a name returns 2.
  return s.escalar(
      "INSERT INTO plataforma.parametros (nombre, valor, version, cambiado) VALUES (?, ?, 1, now()) "
      "ON CONFLICT (nombre) DO UPDATE SET valor = excluded.valor, "
      "version = plataforma.parametros.version + 1, cambiado = now() RETURNING version",
      {nombre, db::Blob{sellado}});
}

std::optional<Parametro> leer(db::Sesion& s, const Clave& k, const std::string& nombre) {
  // A single read goes through leer_varios, so it shares its rule of throwing when the stored
  // value does not open.
  auto r = leer_varios(s, k, {nombre});
  auto it = r.find(nombre);
  if (it == r.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, Parametro> leer_varios(db::Sesion& s, const Clave& k, const std::vector<std::string>& nombres) {
  std::map<std::string, Parametro> r;
  if (nombres.empty()) return r;
  std::string marcas;
  db::Parametros valores;
  for (const auto& n : nombres) {
    // One placeholder per name, so three names give "?, ?, ?"; a repeated name still matches at
    // most one row, since nombre is the primary key.
    marcas += marcas.empty() ? "?" : ", ?";
    valores.emplace_back(n);
  }
  for (const auto& f : s.consultar("SELECT nombre, valor, version FROM plataforma.parametros WHERE nombre IN (" +
                                       marcas + ")",
                                   valores)) {
    auto nombre = f.texto("nombre");
    // Each row is opened under its own name, so a valor copied from another row fails here and the
    // whole read throws.
    auto valor = abrir(k, nombre, f.bytes("valor"));
    if (!valor)
      throw std::runtime_error("el parámetro " + nombre + " no se puede abrir con esta clave");
    r[nombre] = Parametro{std::move(*valor), f.entero("version")};
  }
  return r;
}

bool borrar(db::Sesion& s, const std::string& nombre) {
  return s.ejecutar("DELETE FROM plataforma.parametros WHERE nombre = ?", {nombre}) > 0;
}

}  // namespace tarvana::nube::parametros
