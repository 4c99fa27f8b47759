/*
 * Runs an OpenID Connect issuer on loopback for tests, signing RS256 tokens with an RSA key loaded
 * from a file, generated and saved there, or kept in memory. The constructor prepares the key and
 * its kid, registers every route, binds and starts the listener thread. Impl keeps the users, the
 * pending authorization codes, the JWKS counter and an optional clock behind one mutex. Sign-in
 * runs GET /autorizar (form), then POST /autorizar (password check, one-time code, redirect), then
 * POST /token (PKCE check, ID token). Tests can also mint tokens directly or sign arbitrary header
 * and payload pairs.
 */
#include "peers/emisor_oidc.h"

#include <httplib.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/texto.h"

namespace tarvana::pares {

namespace {

using Clave = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Parses a private-key PEM from pem's buffer; a parse failure throws instead of returning null.
Clave leer_clave(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  if (!k) throw std::runtime_error("clave RSA ilegible");
  return Clave(k, EVP_PKEY_free);
}

std::string pem_privada(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  // Written unencrypted: no cipher and no passphrase.
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* d = nullptr;
  long n = BIO_get_mem_data(b, &d);
  std::string r(d, static_cast<std::size_t>(n));
  BIO_free(b);
  return r;
}

std::string pem_publica(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(b, k);
  char* d = nullptr;
  long n = BIO_get_mem_data(b, &d);
  std::string r(d, static_cast<std::size_t>(n));
  BIO_free(b);
  return r;
}

// Reads an RSA component as unsigned big-endian bytes of minimal length, the form JWKS n and e
// take before base64url.
std::string parametro_bn(EVP_PKEY* k, const char* nombre) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(k, nombre, &bn);
  std::string r(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(r.data()));
  BN_free(bn);
  return r;
}

// Two passes: the first EVP_DigestSign with a null buffer asks for the size, the second signs, and
// the string is resized again to the length actually written.
std::string firmar_con(EVP_PKEY* k, const std::string& datos) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::size_t n = 0;
  std::string firma;
  bool ok = EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, k) == 1 &&
            EVP_DigestSign(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(datos.data()), datos.size()) == 1;
  if (ok) {
    firma.resize(n);
    ok = EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(firma.data()), &n,
                        reinterpret_cast<const unsigned char*>(datos.data()), datos.size()) == 1;
    firma.resize(n);
  }
  EVP_MD_CTX_free(ctx);
  if (!ok) throw std::runtime_error("no se pudo firmar el token");
  return firma;
}

// Hex text of `bytes` random bytes.
std::string aleatorio_hex(std::size_t bytes) {
  std::string b(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), static_cast<int>(bytes));
  return hex(b);
}

// Raw 32-byte digest, not hex; callers base64url it or compare it as bytes.
std::string sha256(const std::string& s) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), n);
}

// Escapes the five HTML-special characters so values holding quotes or angle brackets stay inside
// their attribute or text.
std::string html(const std::string& s) {
  std::string r;
  for (char c : s) {
    switch (c) {
      case '&': r += "&amp;"; break;
      case '<': r += "&lt;"; break;
      case '>': r += "&gt;"; break;
      case '"': r += "&quot;"; break;
      case '\'': r += "&#39;"; break;
      default: r += c;
    }
  }
  return r;
}

std::string pagina_de_ingreso(const httplib::Params& p, const std::string& aviso) {
  // Each authorization parameter rides along as a hidden field, so the POST /autorizar that
  // follows receives the same values and validates them again.
  auto oculto = [&](const char* n) {
    auto it = p.find(n);
    return std::string("<input type=\"hidden\" name=\"") + n + "\" value=\"" +
           html(it == p.end() ? "" : it->second) + "\">";
  };
  return "<!doctype html><html lang=\"es\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
         "<title>Ingresá a Tarvana</title><style>body{font-family:sans-serif;max-width:22rem;margin:3rem auto;"
         "padding:0 1rem}label,input,button{display:block;width:100%;margin:.4rem 0;font-size:1rem}"
         "input{padding:.5rem}button{padding:.6rem}.aviso{color:#a40000}</style></head><body>"
         "<h1>Ingresá a Tarvana</h1>" +
         (aviso.empty() ? "" : "<p class=\"aviso\" role=\"alert\">" + html(aviso) + "</p>") +
         "<form method=\"post\" action=\"/autorizar\">" + oculto("client_id") + oculto("redirect_uri") +
         oculto("state") + oculto("nonce") + oculto("code_challenge") + oculto("code_challenge_method") +
         "<label for=\"email\">Correo</label><input id=\"email\" name=\"email\" type=\"email\" autocomplete=\"username\" required>"
         "<label for=\"clave\">Contraseña</label><input id=\"clave\" name=\"clave\" type=\"password\" "
         "autocomplete=\"current-password\" required><button type=\"submit\">Ingresar</button></form></body></html>";
}

}  // namespace

std::string clave_rsa_pem() {
  // Each call makes a new 2048-bit key.
  EVP_PKEY* k = EVP_RSA_gen(2048);
  if (!k) throw std::runtime_error("no se pudo crear la clave RSA");
  auto r = pem_privada(k);
  EVP_PKEY_free(k);
  return r;
}

std::string firmar_rs256(const std::string& clave_pem, const std::string& datos) {
  auto k = leer_clave(clave_pem);
  return firmar_con(k.get(), datos);
}

struct EmisorOidc::Impl {
  Opciones o;
  Clave clave{nullptr, EVP_PKEY_free};
  std::string kid;
  httplib::Server servidor;
  std::thread hilo;
  int puerto = 0;
  mutable std::mutex m;
  // Empty means the real clock; every read goes through ahora().
  std::function<std::time_t()> reloj;
  // Number of JWKS requests served, read by pedidos_jwks().
  int pedidos_jwks = 0;

  // resumen holds SHA-256(sal + password); sub is random for each created user.
  struct Usuario {
    std::string sal, resumen, cuit, sub;
  };
  std::map<std::string, Usuario> usuarios;
  // A pending code with what POST /token must match (redirect, PKCE challenge) and the nonce for
  // the token; vence is ahora() + 300 when issued.
  struct Codigo {
    std::string email, redireccion, desafio, nonce;
    std::time_t vence;
  };
  std::map<std::string, Codigo> codigos;

  std::string url() const { return "http://" + o.direccion + ":" + std::to_string(puerto); }
  std::time_t ahora() const { return reloj ? reloj() : std::time(nullptr); }

  std::string firmar(const Json& cab, const Json& carga) const {
    // JWS compact form: base64url header, dot, base64url payload, then a dot and the signature
    // over exactly those first two parts.
    std::string datos = base64_url(cab.dump()) + "." + base64_url(carga.dump());
    return datos + "." + base64_url(firmar_con(clave.get(), datos));
  }

  std::string token(const std::string& email, const std::string& cuit, const std::string& sub,
                    const std::string& nonce, const std::function<void(Json&)>& ajustar) const {
    auto t = ahora();
    // Claims last an hour: for t = 1000, iat and auth_time are 1000 and exp is 4600.
    Json c{{"sub", sub}, {"email_verified", true}, {"iss", url()}, {"custom:cuit", cuit}, {"aud", o.cliente},
           {"token_use", "id"}, {"auth_time", t}, {"exp", t + 3600}, {"iat", t}, {"email", email}};
    // nonce is added only when the authorization request carried one.
    if (!nonce.empty()) c["nonce"] = nonce;
    // ajustar runs after the defaults, so a test can overwrite or erase any claim before signing.
    if (ajustar) ajustar(c);
    return firmar(Json{{"kid", kid}, {"alg", "RS256"}}, c);
  }

  bool redireccion_valida(const std::string& r) const {
    for (auto& p : o.redirecciones)
      if (!p.empty() && r.rfind(p, 0) == 0) return true;
    return false;
  }

  void crear(const std::string& email, const std::string& clave_texto, const std::string& cuit) {
    Usuario u;
    // Fresh salt and sub on each call; creating the same email again replaces the user, password
    // and sub included.
    u.sal = aleatorio_hex(16);
    u.resumen = sha256(u.sal + clave_texto);
    u.cuit = cuit;
    u.sub = aleatorio_hex(16);
    std::lock_guard<std::mutex> l(m);
    // Keyed by lower-cased email, matching the lookup in POST /autorizar.
    usuarios[minusculas(email)] = u;
  }

  void rutas() {
    auto& s = servidor;
    s.Get("/.well-known/openid-configuration", [this](const httplib::Request&, httplib::Response& res) {
      Json d{{"issuer", url()},
             {"authorization_endpoint", url() + "/autorizar"},
             {"token_endpoint", url() + "/token"},
             {"jwks_uri", url() + "/.well-known/jwks.json"},
             {"response_types_supported", {"code"}},
             {"subject_types_supported", {"public"}},
             {"id_token_signing_alg_values_supported", {"RS256"}},
             {"code_challenge_methods_supported", {"S256"}},
             {"scopes_supported", {"openid", "email"}},
             {"token_endpoint_auth_methods_supported", {"none"}}};
      // CORS is open to any origin so a browser client can fetch discovery and keys.
      res.set_header("Access-Control-Allow-Origin", "*");
      res.set_content(d.dump(), "application/json");
    });
    s.Get("/.well-known/jwks.json", [this](const httplib::Request&, httplib::Response& res) {
      {
        std::lock_guard<std::mutex> l(m);
        ++pedidos_jwks;
      }
      // The single published key, carrying the same kid that every token header names.
      Json k{{"kty", "RSA"}, {"kid", kid}, {"use", "sig"}, {"alg", "RS256"},
             {"n", base64_url(parametro_bn(clave.get(), OSSL_PKEY_PARAM_RSA_N))},
             {"e", base64_url(parametro_bn(clave.get(), OSSL_PKEY_PARAM_RSA_E))}};
      res.set_header("Access-Control-Allow-Origin", "*");
      res.set_content(Json{{"keys", Json::array({k})}}.dump(), "application/json");
    });
    s.Get("/autorizar", [this](const httplib::Request& req, httplib::Response& res) {
      // The GET only validates and shows the form; no user is checked yet.
      auto falla = validar_autorizacion(req.params);
      if (!falla.empty()) {
        res.status = 400;
        res.set_content(falla, "text/plain; charset=utf-8");
        return;
      }
      res.set_header("Cache-Control", "no-store");
      res.set_content(pagina_de_ingreso(req.params, ""), "text/html; charset=utf-8");
    });
    s.Post("/autorizar", [this](const httplib::Request& req, httplib::Response& res) {
      // Validated again because the hidden fields come back from the client and may differ from
      // what the GET saw.
      auto falla = validar_autorizacion(req.params);
      if (!falla.empty()) {
        res.status = 400;
        res.set_content(falla, "text/plain; charset=utf-8");
        return;
      }
      auto email = minusculas(req.get_param_value("email"));
      bool bien = false;
      {
        std::lock_guard<std::mutex> l(m);
        auto it = usuarios.find(email);
        // Compares SHA-256(salt + submitted password) with the stored digest; an unknown email
        // fails the same way as a wrong password.
        bien = it != usuarios.end() && sha256(it->second.sal + req.get_param_value("clave")) == it->second.resumen;
      }
      if (!bien) {
        res.status = 401;
        res.set_content(pagina_de_ingreso(req.params, "El correo o la contraseña no son correctos. Probá de nuevo."),
                        "text/html; charset=utf-8");
        return;
      }
      auto codigo = aleatorio_hex(24);
      auto redireccion = req.get_param_value("redirect_uri");
      {
        std::lock_guard<std::mutex> l(m);
        codigos[codigo] = Codigo{email, redireccion, req.get_param_value("code_challenge"),
                                 req.get_param_value("nonce"), ahora() + 300};
      }
      // Joins with ? or & depending on whether the redirect already has a query: cb?x=1 becomes
      // cb?x=1&code=....
      auto destino = redireccion + (redireccion.find('?') == std::string::npos ? "?" : "&") + "code=" + codigo;
      // state is echoed back, percent-encoded, only when the request sent one.
      if (req.has_param("state")) destino += "&state=" + aws_codificar(req.get_param_value("state"));
      res.set_redirect(destino, 302);
    });
    // Preflight answer for browsers posting to /token.
    s.Options("/token", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Access-Control-Allow-Origin", "*");
      res.set_header("Access-Control-Allow-Methods", "POST");
      res.set_header("Access-Control-Allow-Headers", "Content-Type");
      res.status = 204;
    });
    s.Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
      res.set_header("Access-Control-Allow-Origin", "*");
      res.set_header("Cache-Control", "no-store");
      // Every refusal is a 400 with an OAuth-style error name in JSON.
      auto error = [&](const char* e) {
        res.status = 400;
        res.set_content(Json{{"error", e}}.dump(), "application/json");
      };
      if (req.get_param_value("grant_type") != "authorization_code") return error("unsupported_grant_type");
      if (req.get_param_value("client_id") != o.cliente) return error("invalid_client");
      Codigo c;
      {
        std::lock_guard<std::mutex> l(m);
        auto it = codigos.find(req.get_param_value("code"));
        if (it == codigos.end()) return error("invalid_grant");
        c = it->second;
        codigos.erase(it);  // single use
      }
      // Checked after the erase, so a code that fails here is still spent.
      if (c.vence < ahora() || c.redireccion != req.get_param_value("redirect_uri")) return error("invalid_grant");
      // PKCE S256: base64url of SHA-256(code_verifier) must equal the stored code_challenge text.
      if (base64_url(sha256(req.get_param_value("code_verifier"))) != c.desafio) return error("invalid_grant");
      Usuario u;
      {
        std::lock_guard<std::mutex> l(m);
        u = usuarios.at(c.email);
      }
      // Uses the user's stored sub and the nonce from the authorization request.
      auto id = token(c.email, u.cuit, u.sub, c.nonce, nullptr);
      res.set_content(Json{{"id_token", id}, {"access_token", aleatorio_hex(24)}, {"token_type", "Bearer"},
                           {"expires_in", 3600}}
                          .dump(),
                      "application/json");
    });
    // The admin route is registered only when a secret is configured.
    if (!o.secreto_admin.empty()) {
      s.Post("/admin/usuarios", [this](const httplib::Request& req, httplib::Response& res) {
        // Exact match on the whole header value; anything else gets 401 with no body.
        if (req.get_header_value("Authorization") != "Bearer " + o.secreto_admin) {
          res.status = 401;
          return;
        }
        Json d;
        // The body must be a JSON object with non-empty email and clave; cuit is passed on as
        // found.
        if (!analizar(req.body, d) || !d.is_object() || texto_de(d, "email").empty() || texto_de(d, "clave").empty()) {
          res.status = 400;
          res.set_content(Json{{"error", "se esperan email, clave y cuit"}}.dump(), "application/json");
          return;
        }
        crear(texto_de(d, "email"), texto_de(d, "clave"), texto_de(d, "cuit"));
        res.status = 201;
        res.set_content(Json{{"email", texto_de(d, "email")}}.dump(), "application/json");
      });
    }
  }

  // Percent-encodes every byte except ASCII letters, digits and -_.~, in upper-case hex: a space
  // becomes %20.
  static std::string aws_codificar(const std::string& s) {
    std::string r;
    char b[4];
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') r += static_cast<char>(c);
      else {
        std::snprintf(b, sizeof b, "%%%02X", c);
        r += b;
      }
    }
    return r;
  }

  std::string validar_autorizacion(const httplib::Params& p) const {
    auto valor = [&](const char* n) {
      auto it = p.find(n);
      return it == p.end() ? std::string() : it->second;
    };
    // Checks run in order and the first failure is returned as plain text; an empty string means
    // accepted.
    if (valor("client_id") != o.cliente) return "cliente desconocido";
    if (!redireccion_valida(valor("redirect_uri"))) return "redirect_uri no registrada";
    // A challenge shorter than 43 characters is refused, the length of an unpadded base64url
    // SHA-256 digest.
    if (valor("code_challenge_method") != "S256" || valor("code_challenge").size() < 43)
      return "se exige PKCE con S256";
    auto tipo = valor("response_type");
    // A missing response_type is tolerated; any value other than code is not.
    if (!tipo.empty() && tipo != "code") return "solo response_type=code";
    return "";
  }
};

EmisorOidc::EmisorOidc(Opciones o) : impl_(std::make_unique<Impl>()) {
  impl_->o = std::move(o);
  std::string pem;
  // An existing key file is reused so kid and public key stay the same across runs; otherwise a
  // new key is made and, when a path is given, written with owner-only permissions.
  if (!impl_->o.clave_pem.empty() && std::filesystem::exists(impl_->o.clave_pem)) {
    std::ifstream f(impl_->o.clave_pem, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    pem = s.str();
  } else {
    pem = clave_rsa_pem();
    if (!impl_->o.clave_pem.empty()) {
      std::ofstream f(impl_->o.clave_pem, std::ios::binary | std::ios::trunc);
      f << pem;
      std::filesystem::permissions(impl_->o.clave_pem, std::filesystem::perms::owner_read |
                                                           std::filesystem::perms::owner_write);
    }
  }
  impl_->clave = leer_clave(pem);
  // kid is the first 16 characters of base64url(SHA-256(modulus)), so it depends only on the key.
  impl_->kid = base64_url(sha256(parametro_bn(impl_->clave.get(), OSSL_PKEY_PARAM_RSA_N))).substr(0, 16);
  impl_->rutas();
  auto& s = impl_->servidor;
  s.set_tcp_nodelay(true);
  // A fixed port that cannot be bound gives -1; port 0 asks for any free port.
  impl_->puerto = impl_->o.puerto ? (s.bind_to_port(impl_->o.direccion, impl_->o.puerto) ? impl_->o.puerto : -1)
                                  : s.bind_to_any_port(impl_->o.direccion);
  if (impl_->puerto <= 0) throw std::runtime_error("el emisor de prueba no pudo escuchar");
  // Routes were registered by rutas() before listening starts.
  impl_->hilo = std::thread([this] { impl_->servidor.listen_after_bind(); });
  // Waits up to about two seconds for the listener thread.
  for (int i = 0; i < 2000 && !impl_->servidor.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

EmisorOidc::~EmisorOidc() {
  impl_->servidor.stop();
  if (impl_->hilo.joinable()) impl_->hilo.join();
}

std::string EmisorOidc::url() const { return impl_->url(); }
int EmisorOidc::puerto() const { return impl_->puerto; }
const std::string& EmisorOidc::cliente() const { return impl_->o.cliente; }
std::string EmisorOidc::kid() const { return impl_->kid; }
std::string EmisorOidc::clave_publica_pem() const { return pem_publica(impl_->clave.get()); }

void EmisorOidc::crear_usuario(const std::string& email, const std::string& clave, const std::string& cuit) {
  impl_->crear(email, clave, cuit);
}

std::string EmisorOidc::token(const std::string& email, const std::string& cuit,
                              const std::function<void(Json&)>& ajustar) const {
  // Direct tokens use sub "sub-" + email and no nonce, unlike code-flow tokens, which carry the
  // user's random sub.
  return impl_->token(email, cuit, "sub-" + email, "", ajustar);
}

std::string EmisorOidc::firmar(const Json& cabecera, const Json& carga) const { return impl_->firmar(cabecera, carga); }

void EmisorOidc::fijar_reloj(std::function<std::time_t()> reloj) {
  std::lock_guard<std::mutex> l(impl_->m);
  impl_->reloj = std::move(reloj);
}

int EmisorOidc::pedidos_jwks() const {
  std::lock_guard<std::mutex> l(impl_->m);
  return impl_->pedidos_jwks;
}

void EmisorOidc::esperar() {
  // Blocks the caller until the listener thread ends.
  if (impl_->hilo.joinable()) impl_->hilo.join();
}

}  // namespace tarvana::pares
