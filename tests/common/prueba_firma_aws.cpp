// The request signer against AWS's published examples: the Signature Version 4 test suite
// (credentials AKIDEXAMPLE, 2015-08-30 12:36:00 UTC, us-east-1, service "service"), the S3 API
// reference's header-signing and presigned-link examples (AKIAIOSFODNN7EXAMPLE, 2013-05-24), and
// the database token example of AWS's own Python SDK tests.
#include <gtest/gtest.h>

#include <ctime>

#include "common/firma_aws.h"

using namespace tarvana::aws;

namespace {

std::time_t utc(int a, int m, int d, int h, int mi, int s) {
  std::tm t{};
  t.tm_year = a - 1900;
  t.tm_mon = m - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  return timegm(&t);
}

const Credenciales SUITE{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};
const Credenciales S3_EJEMPLO{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""};

std::string firma_de(const Pares& cabeceras) {
  for (const auto& [k, v] : cabeceras)
    if (k == "authorization") return v.substr(v.find("Signature=") + 10);
  return "";
}

std::string cabecera(const Pares& cabeceras, const std::string& nombre) {
  for (const auto& [k, v] : cabeceras)
    if (k == nombre) return v;
  return "";
}

struct Caso {
  const char* nombre;
  Solicitud solicitud;
  Credenciales credenciales;
  Ambito ambito;
  std::time_t cuando;
  const char* firma;
};

}  // namespace

TEST(FirmaAws, EjemplosPublicadosDeFirmaEnCabecera) {
  const auto t_suite = utc(2015, 8, 30, 12, 36, 0);
  const auto t_s3 = utc(2013, 5, 24, 0, 0, 0);
  const Ambito suite{"us-east-1", "service"};
  const Ambito s3{"us-east-1", "s3"};
  const std::string host = "example.amazonaws.com";
  const std::string cubo = "examplebucket.s3.amazonaws.com";
  const std::string sin_clave = "-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  const std::string cuerpo_s3 = sha256_hex("Welcome to Amazon S3.");
  Credenciales con_token = SUITE;
  con_token.token_sesion = "6e86291e8372ff2a2260956d9b8aae1d763fbf315fa00fa31553b73ebf194267";

  const Caso casos[] = {
      {"get-vanilla", {"GET", host, "/", {}, {}, HASH_VACIO}, SUITE, suite, t_suite,
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"get-vanilla-query-order-key-case",
       {"GET", host, "/", {{"Param2", "value2"}, {"Param1", "value1"}}, {}, HASH_VACIO}, SUITE, suite, t_suite,
       "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
      {"get-vanilla-query-unreserved", {"GET", host, "/", {{sin_clave, sin_clave}}, {}, HASH_VACIO}, SUITE, suite,
       t_suite, "9c3e54bfcdf0b19771a7f523ee5669cdf59bc7cc0884027167c21bb143a40197"},
      {"get-utf8", {"GET", host, "/%E1%88%B4", {}, {}, HASH_VACIO}, SUITE, suite, t_suite,
       "8318018e0b0f223aa2bbf98705b62bb787dc9c0e678f255a891fd03141be5d85"},
      {"get-header-value-trim",
       {"GET", host, "/", {}, {{"My-Header1", "value1"}, {"My-Header2", "\"a   b   c\""}}, HASH_VACIO}, SUITE,
       suite, t_suite, "acc3ed3afb60bb290fc8d2dd0098b9911fcaa05412b367055dee359757a9c736"},
      {"post-vanilla", {"POST", host, "/", {}, {}, HASH_VACIO}, SUITE, suite, t_suite,
       "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
      {"post-x-www-form-urlencoded",
       {"POST", host, "/", {}, {{"Content-Type", "application/x-www-form-urlencoded"}}, sha256_hex("Param1=value1")},
       SUITE, suite, t_suite, "ff11897932ad3f4e8b18135d722051e5ac45fc38421b1da7b9d196a0fe09473a"},
      {"get-vanilla-with-session-token", {"GET", host, "/", {}, {}, HASH_VACIO}, con_token, suite, t_suite,
       "07ec1639c89043aa0e3e2de82b96708f198cceab042d4a97044c66dd9f74e7f8"},
      {"S3 GET Object",
       {"GET", cubo, "/test.txt", {}, {{"Range", "bytes=0-9"}, {"x-amz-content-sha256", HASH_VACIO}}, HASH_VACIO},
       S3_EJEMPLO, s3, t_s3, "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"S3 PUT Object",
       {"PUT", cubo, "/" + codificar("test$file.text", true), {},
        {{"Date", "Fri, 24 May 2013 00:00:00 GMT"}, {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
         {"x-amz-content-sha256", cuerpo_s3}},
        cuerpo_s3},
       S3_EJEMPLO, s3, t_s3, "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"S3 GET Bucket lifecycle",
       {"GET", cubo, "/", {{"lifecycle", ""}}, {{"x-amz-content-sha256", HASH_VACIO}}, HASH_VACIO}, S3_EJEMPLO, s3,
       t_s3, "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"S3 GET Bucket (lista)",
       {"GET", cubo, "/", {{"prefix", "J"}, {"max-keys", "2"}}, {{"x-amz-content-sha256", HASH_VACIO}}, HASH_VACIO},
       S3_EJEMPLO, s3, t_s3, "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const auto& c : casos) {
    auto h = firmar_cabeceras(c.solicitud, c.credenciales, c.ambito, c.cuando);
    EXPECT_EQ(firma_de(h), c.firma) << c.nombre;
  }
}

TEST(FirmaAws, CabecerasQueAgregaLaFirma) {
  Credenciales c = SUITE;
  c.token_sesion = "6e86291e8372ff2a2260956d9b8aae1d763fbf315fa00fa31553b73ebf194267";
  Solicitud s{"GET", "example.amazonaws.com", "/", {}, {}, HASH_VACIO};
  auto h = firmar_cabeceras(s, c, {"us-east-1", "service"}, utc(2015, 8, 30, 12, 36, 0));
  EXPECT_EQ(cabecera(h, "x-amz-date"), "20150830T123600Z");
  EXPECT_EQ(cabecera(h, "x-amz-security-token"), c.token_sesion);
  EXPECT_EQ(cabecera(h, "authorization"),
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
            "SignedHeaders=host;x-amz-date;x-amz-security-token, "
            "Signature=07ec1639c89043aa0e3e2de82b96708f198cceab042d4a97044c66dd9f74e7f8");
  EXPECT_EQ(texto_a_firmar(solicitud_canonica(Solicitud{"GET", "example.amazonaws.com", "/",
                                                        {}, {{"X-Amz-Date", "20150830T123600Z"}}, HASH_VACIO}),
                           {"us-east-1", "service"}, "20150830T123600Z"),
            "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/service/aws4_request\n"
            "bb579772317eb040ac9ed261061d46c1f17a8133879d6129b6e1c25292927e63");
}

TEST(FirmaAws, EnlacePrefirmadoDelEjemploDeS3) {
  Solicitud s{"GET", "examplebucket.s3.amazonaws.com", "/test.txt", {}, {}, "UNSIGNED-PAYLOAD"};
  auto q = prefirmar(s, S3_EJEMPLO, {"us-east-1", "s3"}, 86400, utc(2013, 5, 24, 0, 0, 0));
  EXPECT_EQ(q,
            "X-Amz-Algorithm=AWS4-HMAC-SHA256"
            "&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request"
            "&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host"
            "&X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
  EXPECT_THROW(prefirmar(s, S3_EJEMPLO, {"us-east-1", "s3"}, 0, 0), std::invalid_argument);
  EXPECT_THROW(prefirmar(s, Credenciales{}, {"us-east-1", "s3"}, 600, 0), std::invalid_argument);
}

TEST(FirmaAws, TokenDeLaBaseComoElDelSdkDeAws) {
  auto t = token_rds("prod-instance.us-east-1.rds.amazonaws.com", 3306, "someusername", "us-east-1",
                     Credenciales{"akid", "skid", ""}, utc(2016, 11, 7, 17, 39, 33));
  EXPECT_EQ(t,
            "prod-instance.us-east-1.rds.amazonaws.com:3306/?Action=connect&DBUser=someusername"
            "&X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=akid%2F20161107%2Fus-east-1%2Frds-db%2Faws4_request"
            "&X-Amz-Date=20161107T173933Z&X-Amz-Expires=900&X-Amz-SignedHeaders=host"
            "&X-Amz-Signature=d1138cdbc0ca63eec012ec0fc6c2267e03642168f5884a7795320d4c18374c61");
  // Temporary credentials: the session token travels in the signed query.
  auto con = token_rds("db", 5432, "app", "sa-east-1", Credenciales{"akid", "skid", "a/b+c="}, 0);
  EXPECT_NE(con.find("&X-Amz-Security-Token=a%2Fb%2Bc%3D&X-Amz-SignedHeaders=host&"), std::string::npos) << con;
}

TEST(FirmaAws, Codificacion) {
  EXPECT_EQ(codificar("a b+c/ñ~", false), "a%20b%2Bc%2F%C3%B1~");
  EXPECT_EQ(codificar("carpetas/1/x y.zip", true), "carpetas/1/x%20y.zip");
  EXPECT_EQ(fecha_amz(utc(2026, 1, 2, 3, 4, 5)), "20260102T030405Z");
}
