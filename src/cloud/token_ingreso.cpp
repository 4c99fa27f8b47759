/*
 * Verifies RS256 ID tokens against RSA keys fetched from the issuer's JWKS document. verificar
 * splits and decodes the token, asks claves_para for the key set holding its kid, and checks the
 * signature over header and payload. It then checks the issuer, audience, token_use and time
 * claims and returns the identity claims. The key set is an immutable shared map swapped under the
 * mutex, so a caller holding an older set keeps using it while a fetch, done outside the lock and
 * limited by ultima_busqueda_, replaces it.
 */
#include "cloud/token_ingreso.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <map>

#include "common/http_cliente.h"
#include "common/json.h"
#include "common/texto.h"

namespace tarvana::nube {

namespace {

using Reloj = std::chrono::steady_clock;
// An unknown kid causes at most one fetch per 60 s, and after a failed fetch the next one is
// allowed 5 s later.
constexpr auto ENTRE_BUSQUEDAS = std::chrono::seconds(60);
constexpr auto TRAS_UNA_FALLA = std::chrono::seconds(5);
constexpr std::size_t LARGO_JWKS = 64 * 1024;

struct LiberarClave {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Clave = std::unique_ptr<EVP_PKEY, LiberarClave>;

// Builds a public RSA key from big-endian modulus and exponent bytes, returning an empty Clave
// when any step fails; every intermediate is freed on every path.
Clave clave_rsa(const std::string& n, const std::string& e) {
  BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()), static_cast<int>(n.size()), nullptr);
  BIGNUM* be = BN_bin2bn(reinterpret_cast<const unsigned char*>(e.data()), static_cast<int>(e.size()), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* ctx = nullptr;
  EVP_PKEY* k = nullptr;
  if (bn && be && bld && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn) == 1 &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be) == 1 && (params = OSSL_PARAM_BLD_to_param(bld)) &&
      (ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)) && EVP_PKEY_fromdata_init(ctx) == 1) {
    // k is reset so that a failed import returns an empty Clave.
    if (EVP_PKEY_fromdata(ctx, &k, EVP_PKEY_PUBLIC_KEY, params) != 1) k = nullptr;
  }
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(bn);
  BN_free(be);
  return Clave(k);
}

bool firma_valida(EVP_PKEY* k, std::string_view datos, const std::string& firma) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, k) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(firma.data()), firma.size(),
                             reinterpret_cast<const unsigned char*>(datos.data()), datos.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

bool numero_entero(const Json& j, const char* clave, long long& valor) {
  auto it = j.find(clave);
  if (it == j.end()) return false;
  // A missing claim returns false, but a claim that is present and not a number throws.
  if (!it->is_number()) throw TokenInvalido(std::string("el reclamo ") + clave + " no es un número");
  // A float claim is truncated toward zero, so 120.7 counts as 120.
  valor = it->is_number_float() ? static_cast<long long>(it->get<double>()) : it->get<long long>();
  return true;
}

Json parte_json(std::string_view parte, const char* que) {
  std::string bytes;
  Json j;
  // The header and the payload must each be base64url of a JSON object, or the token is refused
  // naming that part.
  if (!de_base64_url(parte, bytes) || !analizar(bytes, j) || !j.is_object())
    throw TokenInvalido(std::string(que) + " ilegible");
  return j;
}

std::string anfitrion_de(const std::string& url) {
  auto p = url.find("://");
  auto resto = url.substr(p + 3);
  resto = resto.substr(0, resto.find_first_of("/?#"));
  if (resto.find('@') != std::string::npos) return "";
  if (!resto.empty() && resto[0] == '[') return resto.substr(0, resto.find(']') + 1);
  return resto.substr(0, resto.find(':'));
}

}  // namespace

struct VerificadorDeIngreso::Claves {
  std::map<std::string, Clave> por_kid;
};

bool emisor_aceptable(const std::string& emisor) {
  if (empieza_con(emisor, "https://")) {
    auto h = anfitrion_de(emisor);
    return !h.empty();
  }
  if (empieza_con(emisor, "http://")) {
    auto h = anfitrion_de(emisor);
    return h == "127.0.0.1" || h == "localhost";
  }
  return false;
}

VerificadorDeIngreso::VerificadorDeIngreso(std::string emisor, std::string cliente,
                                           std::function<std::time_t()> reloj)
    : emisor_(std::move(emisor)), cliente_(std::move(cliente)), reloj_(std::move(reloj)),
      claves_(std::make_shared<Claves>()) {
  if (!emisor_aceptable(emisor_))
    throw std::invalid_argument("NUBE_EMISOR tiene que ser una dirección https (http solo en 127.0.0.1 o "
                                "localhost). Corregí la configuración de la nube.");
  if (cliente_.empty())
    throw std::invalid_argument("Falta NUBE_CLIENTE, el cliente de la nube para el ingreso. Configuralo y "
                                "volvé a iniciar.");
}

VerificadorDeIngreso::~VerificadorDeIngreso() = default;

std::shared_ptr<const VerificadorDeIngreso::Claves> VerificadorDeIngreso::claves_para(const std::string& kid) {
  {
    std::lock_guard<std::mutex> l(m_);
    // A known kid returns the current set with no network call.
    if (claves_->por_kid.count(kid)) return claves_;
    auto ahora = Reloj::now();
    // An unknown kid within the window returns the current set unchanged, so verificar reports the
    // key as unknown instead of fetching again.
    if (buscada_ && ahora - ultima_busqueda_ < ENTRE_BUSQUEDAS) return claves_;
    // The fetch time is claimed before unlocking, so concurrent callers with the same unknown kid
    // do not all fetch.
    buscada_ = true;
    ultima_busqueda_ = ahora;
  }
  auto nuevas = std::make_shared<Claves>();
  bool bien = false;
  try {
    http::Pedido p;
    p.url = emisor_ + "/.well-known/jwks.json";
    p.tiempo_maximo_ms = 5000;
    p.tiempo_conexion_ms = 3000;
    p.limite_cuerpo = LARGO_JWKS;
    auto r = http::enviar(p);
    Json jwks;
    if (r.estado == 200 && analizar(r.cuerpo, jwks) && jwks.is_object() && jwks.contains("keys") &&
        jwks["keys"].is_array()) {
      for (const auto& k : jwks["keys"]) {
        // A key is kept only when it is RSA with a kid, has use "sig" and alg "RS256" when those
        // are present, decodes, and is at least 2048 bits; anything else is skipped without error.
        if (!k.is_object() || texto_de(k, "kty") != "RSA" || texto_de(k, "kid").empty()) continue;
        if (k.contains("use") && texto_de(k, "use") != "sig") continue;
        if (k.contains("alg") && texto_de(k, "alg") != "RS256") continue;
        std::string n, e;
        if (!de_base64_url(texto_de(k, "n"), n) || !de_base64_url(texto_de(k, "e"), e)) continue;
        auto clave = clave_rsa(n, e);
        if (clave && EVP_PKEY_get_bits(clave.get()) >= 2048) nuevas->por_kid[texto_de(k, "kid")] = std::move(clave);
      }
      // A readable document with no usable keys still counts as success and replaces the set,
      // dropping the keys known before.
      bien = true;
    }
  } catch (const std::exception&) {
  }
  std::lock_guard<std::mutex> l(m_);
  if (bien) {
    claves_ = nuevas;
  } else {
    // An unreachable issuer is asked again sooner than a key that is not there.
    ultima_busqueda_ = Reloj::now() - ENTRE_BUSQUEDAS + TRAS_UNA_FALLA;
  }
  return claves_;
}

Identidad VerificadorDeIngreso::verificar(std::string_view token) {
  if (token.empty()) throw TokenInvalido("sin token");
  if (token.size() > LARGO_MAXIMO) throw TokenInvalido("token demasiado largo");
  auto p1 = token.find('.');
  // Exactly two dots are required: "a.b.c" passes, while "a.b" and "a.b.c.d" are refused.
  auto p2 = p1 == std::string_view::npos ? p1 : token.find('.', p1 + 1);
  if (p2 == std::string_view::npos || token.find('.', p2 + 1) != std::string_view::npos)
    throw TokenInvalido("el token no tiene tres partes");
  auto cab = parte_json(token.substr(0, p1), "cabecera");
  auto carga = parte_json(token.substr(p1 + 1, p2 - p1 - 1), "contenido");
  std::string firma;
  if (!de_base64_url(token.substr(p2 + 1), firma) || firma.empty()) throw TokenInvalido("firma ilegible");
  // Only RS256 is accepted, so any other alg is refused before a key is looked up.
  if (!cab["alg"].is_string() || cab["alg"].get<std::string>() != "RS256") throw TokenInvalido("algoritmo no admitido");
  if (cab.contains("crit")) throw TokenInvalido("extensiones críticas no admitidas");
  const auto kid = texto_de(cab, "kid");
  if (kid.empty()) throw TokenInvalido("el token no nombra su clave");

  auto claves = claves_para(kid);
  auto it = claves->por_kid.find(kid);
  if (it == claves->por_kid.end()) throw TokenInvalido("clave desconocida");
  // The signed data is the raw text up to the second dot, not the decoded JSON.
  if (!firma_valida(it->second.get(), token.substr(0, p2), firma)) throw TokenInvalido("firma inválida");

  if (!carga["iss"].is_string() || carga["iss"].get<std::string>() != emisor_) throw TokenInvalido("emisor equivocado");
  bool para_nosotros = false;
  const auto& aud = carga["aud"];
  if (aud.is_string()) para_nosotros = aud.get<std::string>() == cliente_;
  if (aud.is_array())
    for (const auto& a : aud) para_nosotros = para_nosotros || (a.is_string() && a.get<std::string>() == cliente_);
  if (!para_nosotros) throw TokenInvalido("audiencia equivocada");
  if (!carga["token_use"].is_string() || carga["token_use"].get<std::string>() != "id")
    throw TokenInvalido("no es un token de identidad");

  const long long ahora = reloj_ ? reloj_() : std::time(nullptr);
  long long exp = 0, nbf = 0, iat = 0;
  if (!numero_entero(carga, "exp", exp)) throw TokenInvalido("el token no vence");
  // Each bound allows 60 s of leeway: with exp 1000 the token passes at 1060 and fails at 1061.
  if (ahora > exp + TOLERANCIA) throw TokenInvalido("token vencido");
  if (numero_entero(carga, "nbf", nbf) && ahora < nbf - TOLERANCIA) throw TokenInvalido("token todavía no válido");
  if (numero_entero(carga, "iat", iat) && ahora < iat - TOLERANCIA) throw TokenInvalido("token emitido en el futuro");

  Identidad id;
  const auto& cuit = carga["custom:cuit"];
  // cuit may come as text or as an integer; any other type leaves it empty.
  if (cuit.is_string()) id.cuit = cuit.get<std::string>();
  else if (cuit.is_number_integer()) id.cuit = std::to_string(cuit.get<long long>());
  id.email = texto_de(carga, "email");
  id.sub = texto_de(carga, "sub");
  return id;
}

}  // namespace tarvana::nube
