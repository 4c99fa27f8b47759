// The sign-in token check against the issuer stand-in over loopback: a good token, then a
// table of tokens that must be refused.
#include <gtest/gtest.h>

#include "cloud/token_ingreso.h"
#include "common/firma_aws.h"
#include "common/http_cliente.h"
#include "common/texto.h"
#include "peers/emisor_oidc.h"

using namespace tarvana;

namespace {

// The CUIT in dashed form, which verificar is expected to return exactly as issued.
const char* CUIT = "20-12345678-6";

class TokenIngreso : public ::testing::Test {
 protected:
  TokenIngreso() : emisor_(pares::EmisorOidc::Opciones{"tarvana-web", {}, {}, "", 0, "127.0.0.1"}) {}
  pares::EmisorOidc emisor_;
};

// Turns hex text into raw bytes, two digits per byte; a trailing odd digit is ignored.
std::string bytes_de_hex(const std::string& h) {
  std::string r;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) r += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return r;
}

// Assembles the three dot-separated parts from any header, payload and raw signature, so malformed
// or unsigned tokens can be built.
std::string partes(const Json& cab, const Json& carga, const std::string& firma) {
  return base64_url(cab.dump()) + "." + base64_url(carga.dump()) + "." + base64_url(firma);
}

}  // namespace

TEST_F(TokenIngreso, TokenBuenoDaCuitYCorreo) {
  nube::VerificadorDeIngreso v(emisor_.url(), "tarvana-web");
  auto id = v.verificar(emisor_.token("ana@almacen.com.ar", CUIT));
  EXPECT_EQ(id.cuit, CUIT);
  EXPECT_EQ(id.email, "ana@almacen.com.ar");
  // Inside the leeway on both ends, and with the audience in a list.
  const auto ahora = std::time(nullptr);
  EXPECT_NO_THROW(v.verificar(emisor_.token("a@b.c", CUIT, [&](Json& c) { c["exp"] = ahora - 50; })));
  EXPECT_NO_THROW(v.verificar(emisor_.token("a@b.c", CUIT, [&](Json& c) { c["nbf"] = ahora + 50; })));
  EXPECT_NO_THROW(v.verificar(emisor_.token("a@b.c", CUIT, [](Json& c) { c["aud"] = {"otro", "tarvana-web"}; })));
  // Four verifications caused one key fetch, so the verifier reuses the keys it fetched.
  EXPECT_EQ(emisor_.pedidos_jwks(), 1);  // the keys are kept
}

TEST_F(TokenIngreso, TokensRechazados) {
  nube::VerificadorDeIngreso v(emisor_.url(), "tarvana-web");
  const auto ahora = std::time(nullptr);
  const auto bueno = emisor_.token("ana@almacen.com.ar", CUIT);
  const Json cab{{"kid", emisor_.kid()}, {"alg", "RS256"}};
  std::string carga_json;
  // Decodes the segment between the first and last dots, so the cases below reuse the issuer's
  // real claims.
  de_base64_url(bueno.substr(bueno.find('.') + 1, bueno.rfind('.') - bueno.find('.') - 1), carga_json);
  const Json carga = Json::parse(carga_json);

  auto tocado = bueno;
  // Changes one character five places into the payload, which breaks the signature.
  tocado[bueno.find('.') + 5] = tocado[bueno.find('.') + 5] == 'A' ? 'B' : 'A';
  Json con_otro_cuit = carga;
  con_otro_cuit["custom:cuit"] = "27999999993";
  const auto firma_buena = bueno.substr(bueno.rfind('.') + 1);
  // The original header and signature over a payload with another CUIT; the signature must cover
  // the claims.
  const auto cambiado = base64_url(cab.dump()) + "." + base64_url(con_otro_cuit.dump()) + "." + firma_buena;

  const std::string datos_hs = base64_url(Json{{"kid", emisor_.kid()}, {"alg", "HS256"}}.dump()) + "." +
                               base64_url(carga.dump());
  // HMAC keyed with the issuer's public key PEM, so an RS256 key must never be used as an HS256
  // secret.
  const std::string hs256 = datos_hs + "." + base64_url(aws::hmac_sha256(emisor_.clave_publica_pem(), datos_hs));

  // A second RSA key: "ajeno" uses an unknown kid, while misma_kid_otra_clave claims the issuer's
  // kid but is signed with the other key.
  const auto otra_clave = pares::clave_rsa_pem();
  const std::string datos_ajenos =
      base64_url(Json{{"kid", "clave-ajena"}, {"alg", "RS256"}}.dump()) + "." + base64_url(carga.dump());
  const std::string ajeno = datos_ajenos + "." + base64_url(pares::firmar_rs256(otra_clave, datos_ajenos));
  const std::string datos_misma_kid = base64_url(cab.dump()) + "." + base64_url(carga.dump());
  const std::string misma_kid_otra_clave =
      datos_misma_kid + "." + base64_url(pares::firmar_rs256(otra_clave, datos_misma_kid));

  struct Caso {
    const char* nombre;
    std::string token;
  };
  const Caso casos[] = {
      {"vencido", emisor_.token("a@b.c", CUIT, [&](Json& c) { c["exp"] = ahora - 61; })},
      {"todavía no vale", emisor_.token("a@b.c", CUIT, [&](Json& c) { c["nbf"] = ahora + 120; })},
      {"sin vencimiento", emisor_.token("a@b.c", CUIT, [](Json& c) { c.erase("exp"); })},
      {"contenido tocado", tocado},
      {"otro CUIT con la firma del original", cambiado},
      {"alg none", partes({{"kid", emisor_.kid()}, {"alg", "none"}}, carga, "")},
      {"alg none con firma", partes({{"kid", emisor_.kid()}, {"alg", "none"}}, carga, "x")},
      {"HS256 firmado con la clave pública", hs256},
      {"otro emisor", emisor_.token("a@b.c", CUIT, [](Json& c) { c["iss"] = "https://otro.example.com"; })},
      {"emisor con barra final", emisor_.token("a@b.c", CUIT, [&](Json& c) { c["iss"] = emisor_.url() + "/"; })},
      {"otra audiencia", emisor_.token("a@b.c", CUIT, [](Json& c) { c["aud"] = "otro-cliente"; })},
      {"token de acceso", emisor_.token("a@b.c", CUIT, [](Json& c) { c["token_use"] = "access"; })},
      {"sin token_use", emisor_.token("a@b.c", CUIT, [](Json& c) { c.erase("token_use"); })},
      {"kid desconocido", ajeno},
      {"misma kid, otra clave", misma_kid_otra_clave},
      {"demasiado grande", emisor_.token("a@b.c", CUIT, [](Json& c) { c["relleno"] = std::string(9000, 'x'); })},
      {"dos partes", bueno.substr(0, bueno.rfind('.'))},
      {"cuatro partes", bueno + ".x"},
      {"basura", "esto no es un token"},
      {"vacío", ""},
      {"exp de texto", emisor_.token("a@b.c", CUIT, [](Json& c) { c["exp"] = "9999999999"; })},
  };
  // Every case must throw TokenInvalido specifically, not some other exception.
  for (const auto& c : casos) EXPECT_THROW(v.verificar(c.token), nube::TokenInvalido) << c.nombre;
  // An unknown kid fetched the keys again at most once in the minute.
  EXPECT_LE(emisor_.pedidos_jwks(), 2);
}

TEST(TokenIngresoEmisor, SoloHttpsSalvoEnEstaMaquina) {
  struct Caso {
    const char* emisor;
    bool vale;
  };
  const Caso casos[] = {{"https://cognito-idp.sa-east-1.amazonaws.com/sa-east-1_abc", true},
                        {"http://127.0.0.1:9400", true},
                        {"http://localhost:9400", true},
                        {"http://127.0.0.2:9400", false},
                        {"http://emisor.example.com", false},
                        {"http://localhost.example.com", false},
                        {"https://user@emisor.example.com", false},
                        {"", false}};
  for (const auto& c : casos) EXPECT_EQ(nube::emisor_aceptable(c.emisor), c.vale) << c.emisor;
  // The constructor refuses an unacceptable issuer and an empty client id up front.
  EXPECT_THROW(nube::VerificadorDeIngreso("http://emisor.example.com", "x"), std::invalid_argument);
  EXPECT_THROW(nube::VerificadorDeIngreso("https://emisor.example.com", ""), std::invalid_argument);
}

TEST(TokenIngresoEmisor, EmisorCaidoRechazaSinColgarse) {
  // The verifier points at loopback port 9 while the real issuer runs elsewhere, so fetching keys
  // fails. That failure must surface as TokenInvalido without blocking the test.
  nube::VerificadorDeIngreso v("http://127.0.0.1:9", "tarvana-web");
  pares::EmisorOidc emisor(pares::EmisorOidc::Opciones{"tarvana-web", {}, {}, "", 0, "127.0.0.1"});
  EXPECT_THROW(v.verificar(emisor.token("a@b.c", CUIT)), nube::TokenInvalido);
}

TEST(EmisorDePrueba, CodigoDeAutorizacionConPkce) {
  pares::EmisorOidc emisor(pares::EmisorOidc::Opciones{"tarvana-web", {"http://127.0.0.1:8080/"}, {}, "", 0,
                                                       "127.0.0.1"});
  emisor.crear_usuario("Ana@Almacen.com.ar", "clave buena", "20-12345678-6");
  const std::string verificador = "verificador-de-prueba-con-mas-de-cuarenta-y-tres-caracteres";
  // The S256 challenge is the base64url of the raw SHA-256 of the verifier, hence the hex-to-bytes
  // step.
  const std::string desafio = base64_url(bytes_de_hex(aws::sha256_hex(verificador)));
  auto pedir = [&](const std::string& metodo, const std::string& ruta, const std::string& cuerpo = "") {
    http::Pedido p;
    p.metodo = metodo;
    p.url = emisor.url() + ruta;
    p.cuerpo = cuerpo;
    if (!cuerpo.empty()) p.tipo_contenido = "application/x-www-form-urlencoded";
    return http::enviar(p);
  };
  // state is "e%26s", which decodes to e&s and checks escaping on the way back.
  const std::string consulta = "client_id=tarvana-web&redirect_uri=" + aws::codificar("http://127.0.0.1:8080/", false) +
                               "&response_type=code&state=e%26s&nonce=n1&code_challenge_method=S256&code_challenge=" +
                               desafio;
  auto pagina = pedir("GET", "/autorizar?" + consulta);
  EXPECT_EQ(pagina.estado, 200);
  EXPECT_NE(pagina.cuerpo.find("<form method=\"post\""), std::string::npos);
  EXPECT_NE(pagina.cuerpo.find("value=\"e&amp;s\""), std::string::npos);  // escaped, never raw
  // A redirect URI outside the registered list, or the plain challenge method, is refused with
  // 400.
  EXPECT_EQ(pedir("GET", "/autorizar?" + reemplazar_todo(consulta, "8080%2F", "9999%2F")).estado, 400);
  EXPECT_EQ(pedir("GET", "/autorizar?" + reemplazar_todo(consulta, "S256", "plain")).estado, 400);

  // A wrong password returns 401 with the message in the page, not a redirect.
  auto mala = pedir("POST", "/autorizar", consulta + "&email=ana%40almacen.com.ar&clave=otra");
  EXPECT_EQ(mala.estado, 401);
  EXPECT_NE(mala.cuerpo.find("El correo o la contraseña no son correctos."), std::string::npos);
  auto buena = pedir("POST", "/autorizar", consulta + "&email=ana%40almacen.com.ar&clave=clave%20buena");
  ASSERT_EQ(buena.estado, 302);
  const auto destino = buena.cabeceras["location"];
  ASSERT_EQ(destino.rfind("http://127.0.0.1:8080/?code=", 0), 0u) << destino;
  EXPECT_NE(destino.find("&state=e%26s"), std::string::npos);
  const auto codigo = destino.substr(28, destino.find('&') - 28);

  const std::string canje = "grant_type=authorization_code&client_id=tarvana-web&redirect_uri=" +
                            aws::codificar("http://127.0.0.1:8080/", false) + "&code=" + codigo + "&code_verifier=";
  // A wrong verifier is refused, and per the existing note the code is then spent, so a second
  // code is obtained below.
  EXPECT_EQ(pedir("POST", "/token", canje + "otro-verificador").estado, 400);  // and the code is spent
  auto otra = pedir("POST", "/autorizar", consulta + "&email=ana%40almacen.com.ar&clave=clave%20buena");
  const auto codigo2 = otra.cabeceras["location"].substr(28, otra.cabeceras["location"].find('&') - 28);
  auto tokens = pedir("POST", "/token", reemplazar_todo(canje, codigo, codigo2) + verificador);
  ASSERT_EQ(tokens.estado, 200) << tokens.cuerpo;
  auto id = nube::VerificadorDeIngreso(emisor.url(), "tarvana-web").verificar(Json::parse(tokens.cuerpo)["id_token"].get<std::string>());
  EXPECT_EQ(id.cuit, "20-12345678-6");
  EXPECT_EQ(id.email, "ana@almacen.com.ar");
  EXPECT_EQ(pedir("POST", "/token", reemplazar_todo(canje, codigo, codigo2) + verificador).estado, 400);  // single use
}
