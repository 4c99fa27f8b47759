#pragma once
// AWS Signature Version 4 (HMAC-SHA256), for the cloud's object storage and the database's
// authentication tokens: requests signed in the Authorization header, and links signed in
// their query string.
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvana::aws {

struct Credenciales {
  std::string clave_id;
  std::string secreto;
  std::string token_sesion;  // temporary credentials only
};

// AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and AWS_SESSION_TOKEN; nullopt unless the first two
// are set.
std::optional<Credenciales> credenciales_del_entorno();
// AWS_REGION, "sa-east-1" when unset.
std::string region_del_entorno();

using Pares = std::vector<std::pair<std::string, std::string>>;

struct Solicitud {
  std::string metodo = "GET";
  std::string anfitrion;  // the Host header: host, or host:port when the port is not the default
  std::string ruta = "/";  // already URI-encoded, as it goes on the wire
  Pares consulta;          // decoded names and values
  Pares cabeceras;         // headers to sign besides host
  std::string hash_cuerpo;  // hex SHA-256 of the body, or "UNSIGNED-PAYLOAD"
};

struct Ambito {
  std::string region;
  std::string servicio;
};

// Headers to add to the request: x-amz-date, x-amz-security-token (with temporary credentials)
// and authorization.
Pares firmar_cabeceras(const Solicitud& s, const Credenciales& c, const Ambito& a, std::time_t cuando);

// The query string of a link valid for `segundos` (the request's own parameters plus the
// signature's), encoded and ready to follow "?".
std::string prefirmar(const Solicitud& s, const Credenciales& c, const Ambito& a, long segundos,
                      std::time_t cuando);

// The database's authentication token: a link to the "connect" action for host:port and the
// user, service "rds-db", valid 900 s, without its scheme.
std::string token_rds(const std::string& host, int puerto, const std::string& usuario, const std::string& region,
                      const Credenciales& c, std::time_t cuando);

// Pieces, for the tests and for whoever checks a signature.
std::string solicitud_canonica(const Solicitud& s);
std::string texto_a_firmar(const std::string& canonica, const Ambito& a, const std::string& fecha_amz);
std::string firma(const std::string& texto, const std::string& secreto, const Ambito& a, const std::string& dia);
std::string codificar(std::string_view texto, bool barra_tal_cual);  // RFC 3986 unreserved kept
std::string fecha_amz(std::time_t cuando);  // YYYYMMDDTHHMMSSZ
std::string sha256_hex(std::string_view bytes);
std::string hmac_sha256(std::string_view clave, std::string_view datos);

constexpr const char* HASH_VACIO = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

}  // namespace tarvana::aws
