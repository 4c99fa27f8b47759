/*
 * Implements AWS Signature Version 4 in three steps. First comes a canonical request: method,
 * encoded path, sorted encoded query, lowercased sorted headers, the signed-header list and the
 * body hash. Then a string to sign is built with the date scope. Last, a key is derived by chained
 * HMACs over day, region and service. firmar_cabeceras returns the signature as headers, while
 * prefirmar first adds the signature's own parameters to the query, since they are signed too.
 * token_rds is a presigned GET built on prefirmar.
 */
#include "common/firma_aws.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "common/texto.h"

namespace tarvana::aws {

namespace {

std::string entorno(const char* nombre) {
  // An unset variable reads as "", and callers treat an empty value as unset.
  const char* v = std::getenv(nombre);
  return v ? std::string(v) : std::string();
}

std::string hex_minusculas(const unsigned char* d, std::size_t n) {
  static const char* digitos = "0123456789abcdef";
  std::string r;
  r.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    r += digitos[d[i] >> 4];
    r += digitos[d[i] & 15];
  }
  return r;
}

// Header values are signed trimmed, with inner runs of spaces as one.
std::string valor_canonico(std::string_view v) {
  std::string r;
  bool espacio = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      // A blank counts only after some text, and the single space is written just before the next
      // non-blank, so " a  b " becomes "a b".
      espacio = !r.empty();
      continue;
    }
    if (espacio) r += ' ';
    espacio = false;
    r += c;
  }
  return r;
}

struct Encabezados {
  std::string canonicos;  // "name:value\n" each
  std::string firmados;   // "a;b;c"
};

Encabezados encabezados(const Solicitud& s) {
  std::vector<std::pair<std::string, std::string>> todos;
  // Host always comes from s.anfitrion, and a host entry in cabeceras is skipped whatever its
  // case.
  todos.emplace_back("host", valor_canonico(s.anfitrion));
  for (const auto& [k, v] : s.cabeceras) {
    std::string nombre;
    for (char c : k) nombre += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (nombre == "host") continue;
    todos.emplace_back(nombre, valor_canonico(v));
  }
  // A stable sort keeps headers with the same name in their given order, so their values are
  // joined in that order.
  std::stable_sort(todos.begin(), todos.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Encabezados e;
  for (std::size_t i = 0; i < todos.size(); ++i) {
    if (i > 0 && todos[i].first == todos[i - 1].first) {
      // Replaces the previous line's "\n" with ",": x-a:1 and x-a:2 become "x-a:1,2\n", and the
      // name appears only once in firmados.
      e.canonicos.back() = ',';  // repeated names: one line, values joined by commas
      e.canonicos += todos[i].second + "\n";
      continue;
    }
    if (!e.firmados.empty()) e.firmados += ';';
    e.firmados += todos[i].first;
    e.canonicos += todos[i].first + ":" + todos[i].second + "\n";
  }
  return e;
}

std::string consulta_canonica(const Pares& consulta) {
  std::vector<std::pair<std::string, std::string>> cod;
  cod.reserve(consulta.size());
  for (const auto& [k, v] : consulta) cod.emplace_back(codificar(k, false), codificar(v, false));
  // Sorts the encoded name and value pairs by bytes, by name first and then by value.
  std::sort(cod.begin(), cod.end());
  std::string r;
  for (const auto& [k, v] : cod) {
    if (!r.empty()) r += '&';
    r += k + "=" + v;
  }
  return r;
}

std::string credencial(const Credenciales& c, const Ambito& a, const std::string& dia) {
  return c.clave_id + "/" + dia + "/" + a.region + "/" + a.servicio + "/aws4_request";
}

void exigir(const Credenciales& c) {
  if (c.clave_id.empty() || c.secreto.empty()) throw std::invalid_argument("faltan las credenciales de AWS");
}

}  // namespace

std::optional<Credenciales> credenciales_del_entorno() {
  Credenciales c{entorno("AWS_ACCESS_KEY_ID"), entorno("AWS_SECRET_ACCESS_KEY"), entorno("AWS_SESSION_TOKEN")};
  if (c.clave_id.empty() || c.secreto.empty()) return std::nullopt;
  return c;
}

std::string region_del_entorno() {
  auto r = entorno("AWS_REGION");
  return r.empty() ? "sa-east-1" : r;
}

// Uses uppercase hex. A slash is kept only when barra_tal_cual is true; otherwise "/" becomes
// "%2F", and a space always becomes "%20".
std::string codificar(std::string_view texto, bool barra_tal_cual) {
  static const char* digitos = "0123456789ABCDEF";
  std::string r;
  r.reserve(texto.size());
  for (unsigned char c : texto) {
    bool libre = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                 c == '.' || c == '~' || (barra_tal_cual && c == '/');
    if (libre) {
      r += static_cast<char>(c);
    } else {
      r += '%';
      r += digitos[c >> 4];
      r += digitos[c & 15];
    }
  }
  return r;
}

std::string fecha_amz(std::time_t cuando) {
  std::tm t{};
  // Dates are in UTC. The 16 characters plus the terminator fit in b.
  gmtime_r(&cuando, &t);
  char b[20];
  std::strftime(b, sizeof b, "%Y%m%dT%H%M%SZ", &t);
  return b;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  return hex_minusculas(md, n);
}

std::string hmac_sha256(std::string_view clave, std::string_view datos) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), clave.data(), static_cast<int>(clave.size()), reinterpret_cast<const unsigned char*>(datos.data()),
       datos.size(), md, &n);
  // Returns raw bytes, not hex, because each step of the key chain uses the previous result as its
  // key.
  return std::string(reinterpret_cast<char*>(md), n);
}

std::string solicitud_canonica(const Solicitud& s) {
  auto e = encabezados(s);
  // An empty path is signed as "/". canonicos already ends in "\n", so the extra "\n" leaves the
  // blank line between the header lines and the signed list.
  return s.metodo + "\n" + (s.ruta.empty() ? "/" : s.ruta) + "\n" + consulta_canonica(s.consulta) + "\n" + e.canonicos +
         "\n" + e.firmados + "\n" + s.hash_cuerpo;
}

std::string texto_a_firmar(const std::string& canonica, const Ambito& a, const std::string& fecha) {
  return "AWS4-HMAC-SHA256\n" + fecha + "\n" + fecha.substr(0, 8) + "/" + a.region + "/" + a.servicio +
         "/aws4_request\n" + sha256_hex(canonica);
}

std::string firma(const std::string& texto, const std::string& secreto, const Ambito& a, const std::string& dia) {
  // Each HMAC takes the previous result as its key, narrowing the secret to day, region, service
  // and "aws4_request".
  auto k = hmac_sha256("AWS4" + secreto, dia);
  k = hmac_sha256(k, a.region);
  k = hmac_sha256(k, a.servicio);
  k = hmac_sha256(k, "aws4_request");
  auto f = hmac_sha256(k, texto);
  return hex_minusculas(reinterpret_cast<const unsigned char*>(f.data()), f.size());
}

Pares firmar_cabeceras(const Solicitud& s, const Credenciales& c, const Ambito& a, std::time_t cuando) {
  exigir(c);
  const auto fecha = fecha_amz(cuando);
  const auto dia = fecha.substr(0, 8);
  Solicitud firmada = s;
  // The date, and the token when present, are added to the copy before it is made canonical, so
  // they are signed. The request must then send the same values.
  firmada.cabeceras.emplace_back("x-amz-date", fecha);
  if (!c.token_sesion.empty()) firmada.cabeceras.emplace_back("x-amz-security-token", c.token_sesion);
  const auto canonica = solicitud_canonica(firmada);
  const auto f = firma(texto_a_firmar(canonica, a, fecha), c.secreto, a, dia);
  Pares r{{"x-amz-date", fecha}};
  if (!c.token_sesion.empty()) r.emplace_back("x-amz-security-token", c.token_sesion);
  r.emplace_back("authorization", "AWS4-HMAC-SHA256 Credential=" + credencial(c, a, dia) +
                                      ", SignedHeaders=" + encabezados(firmada).firmados + ", Signature=" + f);
  return r;
}

std::string prefirmar(const Solicitud& s, const Credenciales& c, const Ambito& a, long segundos, std::time_t cuando) {
  exigir(c);
  // Validity must be between 1 second and 604800 seconds (7 days).
  if (segundos < 1 || segundos > 604800) throw std::invalid_argument("vigencia de enlace fuera de rango");
  const auto fecha = fecha_amz(cuando);
  const auto dia = fecha.substr(0, 8);
  Solicitud firmada = s;
  firmada.consulta.emplace_back("X-Amz-Algorithm", "AWS4-HMAC-SHA256");
  firmada.consulta.emplace_back("X-Amz-Credential", credencial(c, a, dia));
  firmada.consulta.emplace_back("X-Amz-Date", fecha);
  firmada.consulta.emplace_back("X-Amz-Expires", std::to_string(segundos));
  if (!c.token_sesion.empty()) firmada.consulta.emplace_back("X-Amz-Security-Token", c.token_sesion);
  // SignedHeaders is computed from the headers and goes into the query before signing, so it is
  // covered by the signature. The signature itself is appended only afterwards.
  firmada.consulta.emplace_back("X-Amz-SignedHeaders", encabezados(firmada).firmados);
  const auto f = firma(texto_a_firmar(solicitud_canonica(firmada), a, fecha), c.secreto, a, dia);
  // The link's query is written in the same encoded, sorted form that was signed.
  return consulta_canonica(firmada.consulta) + "&X-Amz-Signature=" + f;
}

std::string token_rds(const std::string& host, int puerto, const std::string& usuario, const std::string& region,
                      const Credenciales& c, std::time_t cuando) {
  Solicitud s;
  s.metodo = "GET";
  // The port is always part of the signed host, even a default port.
  s.anfitrion = host + ":" + std::to_string(puerto);
  s.ruta = "/";
  s.consulta = {{"Action", "connect"}, {"DBUser", usuario}};
  s.hash_cuerpo = HASH_VACIO;
  return s.anfitrion + "/?" + prefirmar(s, c, Ambito{region, "rds-db"}, 900, cuando);
}

}  // namespace tarvana::aws
