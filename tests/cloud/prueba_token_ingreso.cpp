// The sign-in token check against the issuer stand-in over loopback: a good token, then a
// table of tokens that must be refused.
#include <gtest/gtest.h>

#include "cloud/token_ingreso.h"
#include "common/firma_aws.h"
#include "common/texto.h"
#include "peers/emisor_oidc.h"

using namespace tarvana;

namespace {

const char* CUIT = "20-12345678-6";

class TokenIngreso : public ::testing::Test {
 protected:
  TokenIngreso() : emisor_(pares::EmisorOidc::Opciones{"tarvana-web", {}, {}, "", 0, "127.0.0.1"}) {}
  pares::EmisorOidc emisor_;
};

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
  EXPECT_EQ(emisor_.pedidos_jwks(), 1);  // the keys are kept
}

TEST_F(TokenIngreso, TokensRechazados) {
  nube::VerificadorDeIngreso v(emisor_.url(), "tarvana-web");
  const auto ahora = std::time(nullptr);
  const auto bueno = emisor_.token("ana@almacen.com.ar", CUIT);
  const Json cab{{"kid", emisor_.kid()}, {"alg", "RS256"}};
  std::string carga_json;
  de_base64_url(bueno.substr(bueno.find('.') + 1, bueno.rfind('.') - bueno.find('.') - 1), carga_json);
  const Json carga = Json::parse(carga_json);

  auto tocado = bueno;
  tocado[bueno.find('.') + 5] = tocado[bueno.find('.') + 5] == 'A' ? 'B' : 'A';
  Json con_otro_cuit = carga;
  con_otro_cuit["custom:cuit"] = "27999999993";
  const auto firma_buena = bueno.substr(bueno.rfind('.') + 1);
  const auto cambiado = base64_url(cab.dump()) + "." + base64_url(con_otro_cuit.dump()) + "." + firma_buena;

  const std::string datos_hs = base64_url(Json{{"kid", emisor_.kid()}, {"alg", "HS256"}}.dump()) + "." +
                               base64_url(carga.dump());
  const std::string hs256 = datos_hs + "." + base64_url(aws::hmac_sha256(emisor_.clave_publica_pem(), datos_hs));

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
  EXPECT_THROW(nube::VerificadorDeIngreso("http://emisor.example.com", "x"), std::invalid_argument);
  EXPECT_THROW(nube::VerificadorDeIngreso("https://emisor.example.com", ""), std::invalid_argument);
}

TEST(TokenIngresoEmisor, EmisorCaidoRechazaSinColgarse) {
  nube::VerificadorDeIngreso v("http://127.0.0.1:9", "tarvana-web");
  pares::EmisorOidc emisor(pares::EmisorOidc::Opciones{"tarvana-web", {}, {}, "", 0, "127.0.0.1"});
  EXPECT_THROW(v.verificar(emisor.token("a@b.c", CUIT)), nube::TokenInvalido);
}
