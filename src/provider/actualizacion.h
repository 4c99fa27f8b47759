#pragma once
// Automatic update: the signed release note on the provider's download site, the installer
// download with its fingerprint check, and the hand-over to the installer after the window
// closes. Also owns the signed envelope and the version comparison that the published rules use.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace tarvana::actualizacion {

constexpr int HORAS_ENTRE_CONSULTAS = 6;
constexpr long TIEMPO_ESPERA_MS = 10000;   // reading "version.json" and "reglas.json"
constexpr long TIEMPO_DESCARGA_S = 60;     // per network operation of the installer download

// The provider's Ed25519 public keys (PEM) accepted for signed documents. They come from the
// build; nothing at run time can add one. Empty: no signed document is ever accepted.
std::vector<std::string> CLAVES();
// PEM keys from the build setting's text: Base64 SubjectPublicKeyInfo bodies separated by commas.
std::vector<std::string> claves_de_ajuste(std::string_view cuerpos);
// Host suffix the download site must have, with its leading dot (a build setting).
std::string DOMINIOS();
// "Tarvana/1.8.2": the brand's file name without blanks, "/", the version.
std::string AGENTE();
// "Actualizaciones" in the data folder.
std::filesystem::path carpeta_descargas();

// The download site's base address, or "" when it is missing or fails the host check
// (and always "" in the cloud).
std::string url_base();

// The payload of a signed envelope {"firmado": P.S} when a key of CLAVES signed it and its
// "tipo" is `tipo`; nothing otherwise.
std::optional<Json> verificar_firma(const Json& publicado, const std::string& tipo = "actualizacion");

// The first three runs of digits as numbers; (0) when there are none.
std::vector<long long> numero(std::string_view version);
// a newer than b, by numero().
bool mas_nueva(std::string_view a, std::string_view b);

// A payload that passes the release-note rules (version, archivo, sha256).
bool nota_aceptable(const Json& datos);

// The newer release note, or nothing. Without `forzar` the site is asked at most once every
// HORAS_ENTRE_CONSULTAS.
std::optional<Json> consultar(bool forzar = false);

// {actual, disponible: {version, fecha, novedades} | null, descarga}
Json estado();

// Starts the download in the background (one at a time) and returns the download state.
Json descargar();

// The downloaded installer's path while it still has the signed fingerprint.
std::optional<std::string> instalador_listo();

// Starts the installer detached, with the switches for a silent install that reopens the program.
void lanzar_instalador(const std::string& ruta);
extern const std::vector<std::string> ARGUMENTOS_INSTALADOR;

// Closes the window so the installer runs after it: {"ok": true} or {"ok": false, "mensaje"}.
Json aplicar();

// GET of a JSON document from the site (User-Agent, no cache, 10 s); throws on any failure.
Json _leer_json(const std::string& direccion);

// SHA-256 of a file in lower-case hex, read in blocks of 1 MiB; throws when unreadable.
std::string sha256_de_archivo(const std::filesystem::path& ruta);

// Waits until no download runs and forgets all state (tests, and a clean slate).
void _reiniciar();
// Waits up to `segundos` for a running download to end; true when none runs.
bool esperar_descarga(double segundos);

// Defined only by test programs (the download-site stand-in links it) to supply their own
// keys; the program itself never defines it, so its keys are only those of the build.
std::vector<std::string> claves_de_prueba();

}  // namespace tarvana::actualizacion
