#pragma once
// The business's secrets on disk (private keys, the billing token, the installation secret),
// protected for this user on this computer, and the installation identity built on them.
//
// Formats:
//   protected file: PREFIJO_ARCHIVO ("MV-DPAPI-1" and a line feed) followed by the protected bytes;
//   protected text: PREFIJO_TEXTO ("dpapi1:") followed by the standard Base64 of the protected bytes.
// Anything without its prefix is a plain value of an earlier version and is read as it is.
// In the cloud mode nothing is protected: values are written as they are, and a protected one
// cannot be opened there.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarvana::secretos {

extern const char* const PREFIJO_ARCHIVO;  // "MV-DPAPI-1\n"
extern const char* const PREFIJO_TEXTO;    // "dpapi1:"
// The fixed 46-byte entropy bound to every protected value; a build constant that must never
// change, or everything protected before becomes unreadable.
const std::string& ENTROPIA();

// A secret file could not be written, protected or verified.
struct ErrorDeArchivo : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// True on the desktop, false in the cloud mode.
bool disponible();

// Raw protection of bytes with ENTROPIA. cifrar throws ErrorDeArchivo; descifrar throws
// SecretoIlegible.
std::string cifrar(std::string_view datos);
std::string descifrar(std::string_view datos);

// True when the bytes begin with the file prefix.
bool esta_cifrado(std::string_view contenido);

// The bytes to store: unchanged when protection is unavailable or already applied,
// otherwise the prefix and the protected content. Throws ErrorDeArchivo.
std::string a_guardar(std::string_view contenido);

// Writes a_guardar(contenido) whole (temporary file and rename), readable by the owner only.
void escribir(const std::filesystem::path& ruta, std::string_view contenido);

// The plain content, whether stored plain or protected. Throws SecretoIlegible when the
// content cannot be opened here, ErrorDeArchivo when the file cannot be read.
std::string leer(const std::filesystem::path& ruta);

// Protects a plain file in place; the plain file stays untouched until the protected copy
// has been read back and matched. True when it did; false when there was nothing to do
// (unavailable, missing, already protected, empty or blank). Throws ErrorDeArchivo.
bool cifrar_archivo(const std::filesystem::path& ruta);

// Texts: cifrar_texto leaves empty, already protected or (when unavailable) any text alone;
// descifrar_texto returns a text without the prefix unchanged and "" when it cannot be opened.
std::string cifrar_texto(std::string_view texto);
std::string descifrar_texto(std::string_view texto);

// Protects every plain "*.key" file directly in the folder, in name order, skipping the ones
// that fail; returns the names of those protected.
std::vector<std::string> cifrar_existentes(const std::filesystem::path& carpeta);

// Start-up pass over what earlier versions left plain: the data folder's key files and the
// configuration's tokens ("tokens de configuracion.json"). Returns what it protected.
std::vector<std::string> proteger_secretos();

// Installation identity in "instalacion.json" of the data folder: a random UUID v4 and a
// 43-character URL-safe secret stored protected. Created on first use, once even when several
// threads ask at the same time; a copy whose secret cannot be opened here gets a new identity.
struct Instalacion {
  std::string id;
  std::string clave;
};
Instalacion instalacion();
inline Instalacion credenciales() { return instalacion(); }
std::string instalacion_id();
// SHA-256 of the secret as 64 lower-case hexadecimal digits.
std::string huella();

}  // namespace tarvana::secretos
