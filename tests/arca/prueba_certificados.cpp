// Key pairs, certificate requests and the inspection of certificates issued by a local
// stand-in of ARCA's certificate authority.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <ctime>

#include "arca/certificados.h"
#include "common/errores.h"
#include "common/texto.h"
#include "peers/autoridad_arca.h"

namespace tarvana {
namespace {

using namespace std::chrono_literals;
using certificados::Instante;

// 2025-03-14 12:00:00 UTC.
const Instante AHORA = std::chrono::system_clock::from_time_t(1741953600);
constexpr auto DIA = std::chrono::hours(24);

// RSA generation is slow: each pair is made once, when first needed.
const certificados::ParGenerado& uno() {
  static const auto p = certificados::generar_pedido("20-12345678-6", "tarvana01", "Almacén Ñandú");
  return p;
}
const certificados::ParGenerado& otro() {
  static const auto p = certificados::generar_pedido("20123456786", "tarvana02");
  return p;
}

std::vector<std::pair<std::string, std::string>> sujeto_de_pedido(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509_REQ* req = PEM_read_bio_X509_REQ(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  std::vector<std::pair<std::string, std::string>> r;
  if (!req) return r;
  const X509_NAME* n = X509_REQ_get_subject_name(req);
  for (int i = 0; i < X509_NAME_entry_count(n); ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(n, i);
    unsigned char* u = nullptr;
    int largo = ASN1_STRING_to_UTF8(&u, X509_NAME_ENTRY_get_data(e));
    r.emplace_back(OBJ_nid2sn(OBJ_obj2nid(X509_NAME_ENTRY_get_object(e))), std::string(reinterpret_cast<char*>(u), largo));
    OPENSSL_free(u);
  }
  X509_REQ_free(req);
  return r;
}

// Issued from the request, as ARCA does; without one, for a quick EC key.
std::string emitir(const std::string& emisor, Instante desde, Instante hasta, const std::string& pedido = "") {
  pares::Emision e;
  e.emisor = emisor;
  e.pedido_pem = pedido;
  if (pedido.empty()) {
    e.clave_pem = pares::clave_ec_pem();
    e.sujeto = {{"C", "AR"}, {"CN", "tarvana01"}, {"serialNumber", "CUIT 20123456786"}};
  }
  e.desde = desde;
  e.hasta = hasta;
  return pares::emitir_certificado(e);
}

std::string mensaje_de(const std::function<void()>& f) {
  try {
    f();
  } catch (const ErrorDeValor& e) {
    return e.what();
  }
  return "(sin error)";
}

TEST(GenerarPedido, SujetoEnOrdenYClaveRsaPkcs1) {
  auto par = certificados::generar_pedido("20-12345678-6", "A");
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(sujeto_de_pedido(par.pedido),
            (std::vector<P>{{"C", "AR"}, {"O", "CUIT 20123456786"}, {"CN", "A"}, {"serialNumber", "CUIT 20123456786"}}));
  EXPECT_TRUE(empieza_con(par.clave, "-----BEGIN RSA PRIVATE KEY-----\n")) << par.clave.substr(0, 40);
  EXPECT_TRUE(empieza_con(par.pedido, "-----BEGIN CERTIFICATE REQUEST-----\n"));

  auto clave = certificados::leer_clave(par.clave);
  EXPECT_EQ(EVP_PKEY_get_base_id(clave.get()), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(clave.get()), 2048);
  BIGNUM* e = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(clave.get(), OSSL_PKEY_PARAM_RSA_E, &e), 1);
  EXPECT_EQ(BN_get_word(e), 65537u);
  BN_free(e);

  BIO* b = BIO_new_mem_buf(par.pedido.data(), static_cast<int>(par.pedido.size()));
  X509_REQ* req = PEM_read_bio_X509_REQ(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(X509_REQ_get_signature_nid(req), NID_sha256WithRSAEncryption);
  EXPECT_EQ(X509_REQ_verify(req, X509_REQ_get0_pubkey(req)), 1);
  EXPECT_EQ(EVP_PKEY_eq(X509_REQ_get0_pubkey(req), clave.get()), 1);
  X509_REQ_free(req);

  auto leido = certificados::leer_pedido(par.pedido);
  EXPECT_EQ(leido.alias, "A");
  EXPECT_EQ(leido.cuit, "20123456786");
}

TEST(GenerarPedido, NombresLargosSeCortanA64Caracteres) {
  std::string razon, alias(80, 'a');
  for (int i = 0; i < 80; ++i) razon += "ñ";
  auto par = certificados::generar_pedido("20123456786", alias, razon);
  auto sujeto = sujeto_de_pedido(par.pedido);
  ASSERT_EQ(sujeto.size(), 4u);
  EXPECT_EQ(sujeto[1].second, cortar_utf8(razon, 64));
  EXPECT_EQ(largo_utf8(sujeto[1].second), 64u);
  EXPECT_EQ(sujeto[2].second, std::string(64, 'a'));
  EXPECT_EQ(certificados::leer_pedido(par.pedido).alias, std::string(64, 'a'));
}

TEST(GenerarPedido, RechazaCuitYAliasAntesDeGenerar) {
  struct Caso {
    std::string cuit, alias, mensaje;
  } casos[] = {
      {"2012345678", "A", "El CUIT 2012345678 tiene que tener 11 dígitos."},
      {"20-1234-5678-61", "A", "El CUIT 20-1234-5678-61 tiene que tener 11 dígitos."},
      {"20-12345678-6", "", "Falta el alias del certificado."},
  };
  for (auto& c : casos) {
    auto inicio = std::chrono::steady_clock::now();
    EXPECT_EQ(mensaje_de([&] { certificados::generar_pedido(c.cuit, c.alias); }), c.mensaje) << c.cuit;
    // No RSA key was made: that takes a tenth of a second or more.
    EXPECT_LT(std::chrono::steady_clock::now() - inicio, 50ms) << c.cuit;
  }
}

TEST(Inspeccionar, CamposDeUnCertificadoEmitidoDesdeElPedido) {
  ::setenv("TZ", "<-03>3", 1);  // dates are UTC whatever the local zone
  ::tzset();
  auto desde = AHORA - DIA;
  auto hasta = AHORA + 730 * DIA - 11h;  // 2027-03-14 01:00 UTC, still the 13th in Argentina
  auto cert = emitir("Computadores Test", desde, hasta, uno().pedido);

  auto sin_clave = certificados::inspeccionar(cert, std::nullopt, AHORA);
  EXPECT_EQ(sin_clave.cuit, "20123456786");
  EXPECT_EQ(sin_clave.alias, "tarvana01");
  EXPECT_EQ(sin_clave.emisor, "Computadores Test");
  EXPECT_EQ(sin_clave.entorno, "homologacion");
  EXPECT_EQ(sin_clave.valido_desde, "2025-03-13");
  EXPECT_EQ(sin_clave.vence, "2027-03-14");
  EXPECT_EQ(sin_clave.dias_restantes, 729);
  EXPECT_FALSE(sin_clave.vencido);
  EXPECT_FALSE(sin_clave.coincide_clave.has_value());
  EXPECT_TRUE(certificados::a_json(sin_clave)["coincide_clave"].is_null());

  auto con_su_clave = certificados::inspeccionar(cert, std::string_view(uno().clave), AHORA);
  EXPECT_EQ(con_su_clave.coincide_clave, std::optional<bool>(true));
  auto con_otra = certificados::inspeccionar(cert, std::string_view(otro().clave), AHORA);
  EXPECT_EQ(con_otra.coincide_clave, std::optional<bool>(false));
  auto con_ec = certificados::inspeccionar(cert, std::string_view(pares::clave_ec_pem()), AHORA);
  EXPECT_EQ(con_ec.coincide_clave, std::optional<bool>(false));

  auto j = certificados::a_json(con_su_clave);
  std::vector<std::string> claves;
  for (auto it = j.begin(); it != j.end(); ++it) claves.push_back(it.key());
  EXPECT_EQ(claves, (std::vector<std::string>{"cuit", "alias", "entorno", "emisor", "valido_desde", "vence",
                                              "dias_restantes", "vencido", "coincide_clave"}));
  EXPECT_EQ(j["coincide_clave"], true);
  ::unsetenv("TZ");
  ::tzset();
}

TEST(Inspeccionar, EntornoPorComparacionExactaDelEmisor) {
  struct Caso {
    std::string emisor, entorno;
  } casos[] = {
      {"Computadores", "produccion"},          {"Computadores Test", "homologacion"},
      {"Computadores ", "desconocido"},        {"Computadores Test ", "desconocido"},
      {"computadores", "desconocido"},         {"Otra Autoridad", "desconocido"},
  };
  for (auto& c : casos) {
    auto cert = emitir(c.emisor, AHORA - DIA, AHORA + 365 * DIA);
    auto r = certificados::inspeccionar(cert, std::nullopt, AHORA);
    EXPECT_EQ(r.entorno, c.entorno) << "[" << c.emisor << "]";
    EXPECT_EQ(r.emisor, c.emisor);
  }
}

TEST(Inspeccionar, BordesDelVencimiento) {
  struct Caso {
    std::chrono::seconds hasta;
    long long dias;
    bool vencido;
  } casos[] = {
      {-1h, -1, true},
      {-25h, -2, true},
      {0s, 0, true},
      {1s, 0, false},
      {30 * DIA + 1h, 30, false},
      {30 * DIA - 1s, 29, false},
  };
  for (auto& c : casos) {
    auto cert = emitir("Computadores", AHORA - 400 * DIA, AHORA + c.hasta);
    auto r = certificados::inspeccionar(cert, std::nullopt, AHORA);
    EXPECT_EQ(r.dias_restantes, c.dias) << c.hasta.count();
    EXPECT_EQ(r.vencido, c.vencido) << c.hasta.count();
  }
}

TEST(Inspeccionar, AtributosRepetidosOAusentesDelSujeto) {
  struct Caso {
    std::vector<std::pair<std::string, std::string>> sujeto;
    std::string cuit, alias;
  } casos[] = {
      {{{"CN", "primero"}, {"serialNumber", "CUIT 20123456786"}, {"CN", "segundo"}, {"serialNumber", "CUIT 27000000006"}},
       "20123456786",
       "primero"},
      {{{"O", "Sin serie"}, {"CN", "solo alias"}}, "", "solo alias"},
      {{{"serialNumber", "CUIT 20-12345678-6"}}, "20123456786", ""},
  };
  for (auto& c : casos) {
    pares::Emision e;
    e.sujeto = c.sujeto;
    e.clave_pem = pares::clave_ec_pem();
    e.desde = AHORA - DIA;
    e.hasta = AHORA + DIA;
    auto r = certificados::inspeccionar(pares::emitir_certificado(e), std::nullopt, AHORA);
    EXPECT_EQ(r.cuit, c.cuit);
    EXPECT_EQ(r.alias, c.alias);
  }
}

TEST(Inspeccionar, EntradasIlegiblesSeRechazanConSuMensaje) {
  auto cert = emitir("Computadores", AHORA - DIA, AHORA + DIA);
  std::string cortado = cert.substr(0, cert.size() / 2) + cert.substr(cert.size() / 2 + 10);

  // A key protected by a password must be refused without ever asking for it.
  std::string cifrada;
  {
    auto k = certificados::leer_clave(pares::clave_ec_pem());
    BIO* b = BIO_new(BIO_s_mem());
    std::string pass = "secreta";
    PEM_write_bio_PrivateKey(b, k.get(), EVP_aes_256_cbc(), reinterpret_cast<unsigned char*>(pass.data()),
                             static_cast<int>(pass.size()), nullptr, nullptr);
    char* d = nullptr;
    long n = BIO_get_mem_data(b, &d);
    cifrada.assign(d, n);
    BIO_free(b);
  }

  const std::string CERT = certificados::MENSAJE_CERTIFICADO_INVALIDO;
  const std::string CLAVE = certificados::MENSAJE_CLAVE_INVALIDA;
  EXPECT_EQ(CERT, "El archivo no es un certificado válido (se espera un .crt en formato PEM).");
  EXPECT_EQ(CLAVE, "El archivo no es una clave privada válida (se espera un .key en formato PEM).");
  struct Caso {
    std::string nombre, cert;
    std::optional<std::string> clave;
    std::string mensaje;
  } casos[] = {
      {"vacío", "", std::nullopt, CERT},
      {"texto", "esto no es un certificado", std::nullopt, CERT},
      {"clave como certificado", uno().clave, std::nullopt, CERT},
      {"pedido como certificado", uno().pedido, std::nullopt, CERT},
      {"PEM cortado", cortado, std::nullopt, CERT},
      {"enorme", std::string(2 * 1024 * 1024, 'A'), std::nullopt, CERT},
      {"binario", std::string("\x30\x82\x01\x00\xff\x00", 6), std::nullopt, CERT},
      {"clave basura", cert, std::string("basura"), CLAVE},
      {"certificado como clave", cert, cert, CLAVE},
      {"clave con contraseña", cert, cifrada, CLAVE},
  };
  for (auto& c : casos) {
    EXPECT_EQ(mensaje_de([&] {
                if (c.clave) {
                  certificados::inspeccionar(c.cert, std::string_view(*c.clave), AHORA);
                } else {
                  certificados::inspeccionar(c.cert, std::nullopt, AHORA);
                }
              }),
              c.mensaje)
        << c.nombre;
  }
  for (std::string basura : {std::string(""), std::string("hola"), cert, uno().clave}) {
    EXPECT_EQ(mensaje_de([&] { certificados::leer_pedido(basura); }),
              "El archivo no es un pedido de certificado válido.");
  }
}

}  // namespace
}  // namespace tarvana
