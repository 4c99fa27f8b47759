#pragma once
// Per-user protection of secrets on this computer.
//
// A random 256-bit key per operating-system user lives in the user's configuration folder
// (never in the data folder, so a copied data folder carries no key). The encryption key is
// derived from it together with the user id and the machine id, and each blob is AES-256-GCM
// with the caller's entropy as associated data: a blob made for another user, another
// computer or another entropy is refused.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tarvana::proteccion {

// Path of the user's key file; when unset, $XDG_CONFIG_HOME/tarvana/clave_secretos
// (or ~/.config/tarvana/clave_secretos).
extern const char* const VARIABLE_CLAVE;  // "APP_CLAVE_USUARIO"
// Path of the file holding this computer's id; when unset, /etc/machine-id, then
// /var/lib/dbus/machine-id.
extern const char* const VARIABLE_EQUIPO;  // "APP_ID_EQUIPO"

// Protection could not be applied; `codigo` is an errno value or an OpenSSL error code.
struct ErrorDeProteccion : std::runtime_error {
  unsigned long codigo;
  ErrorDeProteccion(const std::string& mensaje, unsigned long codigo_)
      : std::runtime_error(mensaje), codigo(codigo_) {}
};

// Where the user's key is (or will be) kept.
std::filesystem::path archivo_de_clave();

// Protects bytes for this user on this computer. Creates the user's key on first use
// (owner-only permissions). Throws ErrorDeProteccion.
std::string cifrar(std::string_view datos, std::string_view entropia = {});

// The plain bytes, or nullopt when the blob was not made here for this user with this
// entropy, was altered, or the user's key is missing or unreadable. Never creates a key.
std::optional<std::string> descifrar(std::string_view blob, std::string_view entropia = {});

}  // namespace tarvana::proteccion
