/*
 * Checks AWS Signature Version 4 on a received request, for peers that emulate S3-style services.
 * verificar picks the presigned-link form or the Authorization-header form, validates the
 * credential scope, date, clock window and signed-header list, then rebuilds the canonical request
 * and string to sign. It derives the signing key with the chained HMACs and compares signatures in
 * constant time. Each failure returns a Veredicto with an HTTP status and S3-style error code;
 * success returns the key id and the parsed parameters. The helpers percent-encode, decode, trim
 * and split as the canonical form needs.
 */
#include "peers/firma_v4_par.h"

#include <openssl/evp.h>
#include <openssl/crypto.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace tarvana::pares::sigv4 {

namespace {

std::string a_hex(const unsigned char* d, std::size_t n) {
  std::string r;
  char b[3];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", d[i]);
    r += b;
  }
  return r;
}

// Lower-case hex of the digest, the form the canonical request hash takes.
std::string sha256(const std::string& s) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
  return a_hex(md, n);
}

// Raw 32-byte HMAC-SHA256, so results can chain as the next key.
std::string hmac(const std::string& k, const std::string& d) {
  unsigned char md[32];
  unsigned int n = 0;
  HMAC(EVP_sha256(), k.data(), static_cast<int>(k.size()), reinterpret_cast<const unsigned char*>(d.data()), d.size(),
       md, &n);
  return std::string(reinterpret_cast<char*>(md), n);
}

// Keeps ASCII letters, digits and -_.~ (and / when barra is set) and writes every other byte as
// upper-case %XX: with barra, "a b/c" gives "a%20b/c".
std::string codificar(const std::string& s, bool barra) {
  std::string r;
  char b[4];
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (barra && c == '/')) {
      r += static_cast<char>(c);
    } else {
      std::snprintf(b, sizeof b, "%%%02X", c);
      r += b;
    }
  }
  return r;
}

// Drops leading and trailing spaces and tabs and collapses inner runs to one space: "  a \t b  "
// gives "a b".
std::string recortar(const std::string& v) {
  std::string r;
  bool blanco = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      blanco = !r.empty();
      continue;
    }
    if (blanco) r += ' ';
    blanco = false;
    r += c;
  }
  return r;
}

// Splits on & keeping order and duplicates; empty parts are skipped, a part without = gets an
// empty value, and keys and values are decoded.
std::vector<std::pair<std::string, std::string>> pares_de(const std::string& consulta) {
  std::vector<std::pair<std::string, std::string>> r;
  std::stringstream ss(consulta);
  std::string parte;
  while (std::getline(ss, parte, '&')) {
    if (parte.empty()) continue;
    auto igual = parte.find('=');
    r.emplace_back(decodificar(parte.substr(0, igual)),
                   igual == std::string::npos ? "" : decodificar(parte.substr(igual + 1)));
  }
  return r;
}

// Accepts only the 16-character compact form, digits with T at index 8 and Z at index 15, and
// reads it as UTC through timegm.
bool leer_fecha(const std::string& f, std::time_t& t) {
  if (f.size() != 16 || f[8] != 'T' || f[15] != 'Z') return false;
  for (int i : {0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 14})
    if (!std::isdigit(static_cast<unsigned char>(f[static_cast<std::size_t>(i)]))) return false;
  std::tm tm{};
  tm.tm_year = std::stoi(f.substr(0, 4)) - 1900;
  tm.tm_mon = std::stoi(f.substr(4, 2)) - 1;
  tm.tm_mday = std::stoi(f.substr(6, 2));
  tm.tm_hour = std::stoi(f.substr(9, 2));
  tm.tm_min = std::stoi(f.substr(11, 2));
  tm.tm_sec = std::stoi(f.substr(13, 2));
  t = timegm(&tm);
  return true;
}

std::vector<std::string> partir(const std::string& s, char sep) {
  std::vector<std::string> r;
  std::stringstream ss(s);
  std::string p;
  while (std::getline(ss, p, sep)) r.push_back(p);
  return r;
}

Veredicto rechazo(int estado, std::string codigo, std::string mensaje) {
  Veredicto v;
  v.estado = estado;
  v.codigo = std::move(codigo);
  v.mensaje = std::move(mensaje);
  return v;
}

}  // namespace

// Only % followed by two hex digits is decoded; a lone % or bad escape stays literal, and + is
// kept as +.
std::string decodificar(const std::string& s) {
  std::string r;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      r += static_cast<char>(std::strtol(s.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      r += s[i];
    }
  }
  return r;
}

// On repeated keys the last value wins.
std::map<std::string, std::string> parametros(const std::string& consulta) {
  std::map<std::string, std::string> r;
  for (auto& [k, v] : pares_de(consulta)) r[k] = v;
  return r;
}

Veredicto verificar(const Recibido& r, const Reglas& reglas, std::time_t ahora) {
  // Duplicate query keys are refused before anything else is checked.
  auto pares = pares_de(r.consulta);
  std::map<std::string, std::string> q;
  for (auto& [k, v] : pares) {
    if (q.count(k)) return rechazo(400, "InvalidArgument", "parámetro repetido: " + k);
    q[k] = v;
  }
  auto cab = [&](const std::string& n) {
    auto it = r.cabeceras.find(n);
    return it == r.cabeceras.end() ? std::string() : it->second;
  };
  // The presence of X-Amz-Algorithm alone selects the presigned form.
  const bool prefirmado = q.count("X-Amz-Algorithm") > 0;
  const std::string autorizacion = cab("authorization");
  if (prefirmado && !autorizacion.empty())
    return rechazo(400, "InvalidArgument", "firma en la cabecera y en el enlace a la vez");
  std::string credencial, firmadas_texto, firma_recibida, fecha, hash;
  long vigencia = 0;
  if (prefirmado) {
    for (const char* k : {"X-Amz-Credential", "X-Amz-Date", "X-Amz-Expires", "X-Amz-SignedHeaders", "X-Amz-Signature"})
      if (!q.count(k)) return rechazo(400, "AuthorizationQueryParametersError", std::string("falta ") + k);
    if (q["X-Amz-Algorithm"] != "AWS4-HMAC-SHA256")
      return rechazo(400, "AuthorizationQueryParametersError", "algoritmo no admitido");
    credencial = q["X-Amz-Credential"];
    fecha = q["X-Amz-Date"];
    firmadas_texto = q["X-Amz-SignedHeaders"];
    firma_recibida = q["X-Amz-Signature"];
    const auto& e = q["X-Amz-Expires"];
    // At most seven digits, so atol cannot overflow.
    if (e.empty() || e.size() > 7 || !std::all_of(e.begin(), e.end(), ::isdigit))
      return rechazo(400, "AuthorizationQueryParametersError", "X-Amz-Expires no es un número");
    vigencia = std::atol(e.c_str());
    if (vigencia < 1 || vigencia > reglas.vigencia_maxima)
      return rechazo(400, "AuthorizationQueryParametersError", "X-Amz-Expires fuera de rango");
    // Links sign a payload hash fixed by the rules rather than one sent by the client.
    hash = reglas.hash_de_links;
  } else {
    if (autorizacion.empty()) return rechazo(403, "AccessDenied", "pedido sin firma");
    const std::string prefijo = "AWS4-HMAC-SHA256 ";
    if (autorizacion.compare(0, prefijo.size(), prefijo) != 0)
      return rechazo(400, "InvalidArgument", "algoritmo de firma no admitido");
    // Elements are comma-separated and trimmed; only Credential, SignedHeaders and Signature are
    // allowed, and a later repeat overrides an earlier one.
    for (auto parte : partir(autorizacion.substr(prefijo.size()), ',')) {
      parte = recortar(parte);
      auto igual = parte.find('=');
      if (igual == std::string::npos) return rechazo(400, "AuthorizationHeaderMalformed", "cabecera mal formada");
      auto k = parte.substr(0, igual), v = parte.substr(igual + 1);
      if (k == "Credential") credencial = v;
      else if (k == "SignedHeaders") firmadas_texto = v;
      else if (k == "Signature") firma_recibida = v;
      else return rechazo(400, "AuthorizationHeaderMalformed", "elemento desconocido: " + k);
    }
    fecha = cab("x-amz-date");
    hash = cab("x-amz-content-sha256");
    // Only the s3 service requires the payload hash header.
    if (reglas.servicio == "s3" && hash.empty())
      return rechazo(400, "InvalidRequest", "falta x-amz-content-sha256");
  }
  // Scope layout: key id / day / region / service / aws4_request.
  auto alcance = partir(credencial, '/');
  if (alcance.size() != 5 || alcance[4] != "aws4_request")
    return rechazo(400, "AuthorizationHeaderMalformed", "credencial mal formada");
  auto secreto = reglas.secretos.find(alcance[0]);
  if (secreto == reglas.secretos.end()) return rechazo(403, "InvalidAccessKeyId", "clave de acceso desconocida");
  if (alcance[2] != reglas.region) return rechazo(400, "AuthorizationHeaderMalformed", "región equivocada");
  if (alcance[3] != reglas.servicio) return rechazo(400, "AuthorizationHeaderMalformed", "servicio equivocado");
  std::time_t t = 0;
  if (!leer_fecha(fecha, t)) return rechazo(403, "AccessDenied", "fecha de la firma ilegible");
  // The scope's day must equal the first 8 characters of the signing time.
  if (fecha.substr(0, 8) != alcance[1]) return rechazo(403, "SignatureDoesNotMatch", "el día no coincide con la fecha");
  if (prefirmado) {
    // A link signed at t = 1000 with X-Amz-Expires 60 is accepted through ahora 1060 and expired
    // from 1061; a t more than desfase_maximo ahead of ahora is refused.
    if (t - ahora > reglas.desfase_maximo) return rechazo(403, "AccessDenied", "enlace firmado en el futuro");
    if (ahora > t + vigencia) return rechazo(403, "AccessDenied", "Request has expired");
  } else if (std::labs(static_cast<long>(ahora - t)) > reglas.desfase_maximo) {
    return rechazo(403, "RequestTimeTooSkewed", "la hora del pedido difiere demasiado");
  }

  auto firmadas = partir(firmadas_texto, ';');
  // The list must be non-empty, sorted and free of repeats, which also makes the binary searches
  // below valid.
  if (firmadas.empty() || !std::is_sorted(firmadas.begin(), firmadas.end()) ||
      std::adjacent_find(firmadas.begin(), firmadas.end()) != firmadas.end())
    return rechazo(400, "AuthorizationHeaderMalformed", "lista de cabeceras firmadas inválida");
  if (!std::binary_search(firmadas.begin(), firmadas.end(), std::string("host")))
    return rechazo(403, "AccessDenied", "host sin firmar");
  // Every x-amz-* header sent must be signed (AWS refuses unsigned ones too).
  for (auto& [k, v] : r.cabeceras)
    if (k.rfind("x-amz-", 0) == 0 && !std::binary_search(firmadas.begin(), firmadas.end(), k))
      return rechazo(403, "AccessDenied", "cabecera sin firmar: " + k);

  std::string canonicas;
  for (auto& n : firmadas) {
    // Headers sharing a name are joined by commas in stored order, each value trimmed.
    auto rango = r.cabeceras.equal_range(n);
    if (rango.first == rango.second) return rechazo(403, "AccessDenied", "falta la cabecera firmada " + n);
    std::string valores;
    for (auto it = rango.first; it != rango.second; ++it) valores += (valores.empty() ? "" : ",") + recortar(it->second);
    canonicas += n + ":" + valores + "\n";
  }
  std::vector<std::pair<std::string, std::string>> cq;
  for (auto& [k, v] : pares)
    if (!(prefirmado && k == "X-Amz-Signature")) cq.emplace_back(codificar(k, false), codificar(v, false));
  std::sort(cq.begin(), cq.end());
  std::string consulta;
  for (auto& [k, v] : cq) consulta += (consulta.empty() ? "" : "&") + k + "=" + v;
  // The path is decoded then encoded once, keeping slashes; an empty path counts as /.
  std::string ruta = codificar(decodificar(r.ruta.empty() ? "/" : r.ruta), true);
  // Six canonical parts: method, path, query, the header block ending in its own newline, the
  // signed list and the payload hash.
  std::string canonica = r.metodo + "\n" + ruta + "\n" + consulta + "\n" + canonicas + "\n" + firmadas_texto + "\n" + hash;
  std::string a_firmar = "AWS4-HMAC-SHA256\n" + fecha + "\n" + alcance[1] + "/" + alcance[2] + "/" + alcance[3] +
                         "/aws4_request\n" + sha256(canonica);
  // Signing key: an HMAC chain over day, region, service and aws4_request, starting from "AWS4" +
  // secret.
  std::string k = hmac("AWS4" + secreto->second, alcance[1]);
  k = hmac(k, alcance[2]);
  k = hmac(k, alcance[3]);
  k = hmac(k, "aws4_request");
  auto f = hmac(k, a_firmar);
  auto esperada = a_hex(reinterpret_cast<const unsigned char*>(f.data()), f.size());
  // Lengths first, then CRYPTO_memcmp, so the comparison time does not depend on where the strings
  // differ.
  if (esperada.size() != firma_recibida.size() ||
      CRYPTO_memcmp(esperada.data(), firma_recibida.data(), esperada.size()) != 0)
    return rechazo(403, "SignatureDoesNotMatch", "la firma no coincide");

  Veredicto v;
  v.valido = true;
  v.estado = 200;
  v.clave_id = alcance[0];
  v.prefirmado = prefirmado;
  v.firmadas = firmadas;
  // The returned parameters are the decoded query, presigned fields included.
  v.parametros = q;
  v.hash_declarado = hash;
  return v;
}

}  // namespace tarvana::pares::sigv4
