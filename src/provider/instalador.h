#pragma once
// Installer access: a password checked against a digest built into the program, a lock after
// repeated failures that also holds across restarts, and short sessions for the installer's
// panel (AfipSDK token, ARCA environment, consumption).
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace tarvana::clave_instalador {

// The salt and digest come from the build (never the password); without them the access is off.
inline constexpr int ITERACIONES = 600000;
std::string SAL();   // 32 hex digits, or empty
std::string HASH();  // 64 hex digits, or empty

struct Constantes {
  std::string sal, hash;
};
// Defined only by test programs that need a known password; the program itself never defines
// it, so its constants are only those of the build.
std::optional<Constantes> constantes_de_prueba();

}  // namespace tarvana::clave_instalador

namespace tarvana::instalador {

using Reloj = std::chrono::system_clock;
using Instante = Reloj::time_point;

inline constexpr std::chrono::minutes DURACION_SESION{30};
inline constexpr int INTENTOS_ANTES_DE_BLOQUEAR = 5;
inline constexpr std::chrono::minutes BLOQUEO{5};
inline constexpr std::chrono::milliseconds PAUSA_TRAS_FALLO{500};
inline constexpr std::size_t LARGO_MINIMO_TOKEN = 20;

extern const char* const NO_HABILITADO;
extern const char* const CLAVE_INCORRECTA;
extern const char* const FALTA_SESION;
extern const char* const TOKEN_CORTO;
extern const char* const TOKEN_INVALIDO;
extern const char* const FALTA_CONFIRMACION;

// PBKDF2-HMAC-SHA256 of the password's UTF-8 bytes with the salt given in hex, as lower-case hex.
// Throws ErrorDeValor when the salt is not hex.
std::string derivar(std::string_view clave, std::string_view sal_hex, int iteraciones);

// True when the build carries a well-formed salt and digest.
bool configurado();

struct Sesion {
  std::string sesion;  // 43 URL-safe characters
  std::string vence;   // local time, "YYYY-MM-DDTHH:MM:SS"
};

// A new session, or ErrorDePermiso with the refusal. Attempts are derived one at a time; the
// failures and the lock are kept in the data folder.
Sesion ingresar(const std::string& clave, Instante ahora = Reloj::now());
bool sesion_valida(const std::string& sesion, Instante ahora = Reloj::now());
void salir(const std::string& sesion);

// Eight "•" and the last four characters; the bullets alone when that would show it all.
std::string enmascarar(std::string_view secreto);

// The trimmed token to store ("" removes the own token), or ErrorDeValor.
std::string token_aceptable(std::string_view token);
// Saves the token, re-applies the configuration and answers it masked.
Json cambiar_token(std::string_view token);
// Checks the confirmation word, saves the environment, re-applies the configuration and answers
// it with the local readiness check.
Json cambiar_entorno(bool produccion, std::string_view confirmacion);

// "instalador.json" in the data folder: failures and the end of the lock.
std::filesystem::path archivo_bloqueo();

// Forgets sessions and the in-memory failure state, as a restart does (tests).
void _reiniciar();

}  // namespace tarvana::instalador
