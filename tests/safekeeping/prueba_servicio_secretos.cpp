// The real service: plain secrets left by an earlier version are protected when it starts,
// the configuration still loads them, and the installed certificate's CUIT guards the
// business data.
#include <gtest/gtest.h>

#include "arca/certificados.h"
#include "common/json.h"
#include "common/texto.h"
#include "peers/autoridad_arca.h"
#include "safekeeping/secretos.h"
#include "shell/estado.h"
#include "soporte/soporte.h"

namespace tarvana {
namespace {

using pruebas::leer_archivo;

const std::string PEM = "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEAq1w2\n-----END RSA PRIVATE KEY-----\n";

TEST(ServicioSecretos, AlIniciarProtegeTokensYClavesPlanas) {
  pruebas::ServicioDePrueba servicio([](const std::filesystem::path& datos) {
    pruebas::escribir_archivo(datos / "configuracion.json",
                              R"({"cuit": 20123456786, "access_token": "tok-plano-123", "otra": "queda"})");
    pruebas::escribir_archivo(datos / "clave_privada.key", PEM);
    pruebas::escribir_archivo(datos / "clave_privada_homologacion.key", "");
  });
  const auto& datos = servicio.datos();

  Json guardada = leer_json(datos / "configuracion.json");
  std::string token = guardada["access_token"];
  EXPECT_TRUE(empieza_con(token, "dpapi1:")) << token;
  EXPECT_EQ(guardada["otra"], "queda");
  EXPECT_EQ(secretos::descifrar_texto(token), "tok-plano-123");
  EXPECT_EQ((*estado::CONFIG())["access_token"], "tok-plano-123");

  EXPECT_TRUE(secretos::esta_cifrado(leer_archivo(datos / "clave_privada.key")));
  EXPECT_EQ(secretos::leer(datos / "clave_privada.key"), PEM);
  EXPECT_EQ(leer_archivo(datos / "clave_privada_homologacion.key"), "");

  auto r = servicio.cliente().get("/api/configuracion");
  ASSERT_EQ(r.estado, 200) << r.cuerpo;
  EXPECT_EQ(r.json()["datos"]["tiene_access_token"], true);
  EXPECT_EQ(r.cuerpo.find("tok-plano-123"), std::string::npos);
  EXPECT_EQ(r.cuerpo.find("dpapi1:"), std::string::npos);

  std::string log = leer_archivo(datos / "Registros/app.log");
  EXPECT_NE(log.find("secretos cifrados con Windows: clave_privada.key, tokens de configuracion.json"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("tok-plano-123"), std::string::npos);

  // A token saved from now on is written protected.
  auto config = configuracion::cargar();
  config["access_token"] = "tok-nuevo";
  configuracion::guardar(config);
  EXPECT_TRUE(empieza_con(leer_json(datos / "configuracion.json")["access_token"].get<std::string>(), "dpapi1:"));
  EXPECT_EQ(configuracion::cargar()["access_token"], "tok-nuevo");
}

TEST(ServicioSecretos, LaIdentidadYElCuitDelCertificadoLlegaALosGanchos) {
  auto par = certificados::generar_pedido("20123456786", "tarvana01");
  pares::Emision e;
  e.emisor = "Computadores";
  e.pedido_pem = par.pedido;
  e.desde = std::chrono::system_clock::now() - std::chrono::hours(24);
  e.hasta = std::chrono::system_clock::now() + std::chrono::hours(24 * 700);
  std::string cert = pares::emitir_certificado(e);

  pruebas::ServicioDePrueba servicio([&](const std::filesystem::path& datos) {
    pruebas::escribir_archivo(datos / "configuracion.json", R"({"cuit": 20123456786})");
    pruebas::escribir_archivo(datos / "certificado.crt", cert);
    pruebas::escribir_archivo(datos / "clave_privada.key", par.clave);
  });
  auto [id, clave] = ganchos::resguardo()->identidad_instalacion();
  EXPECT_EQ(id, secretos::instalacion_id());
  EXPECT_EQ(clave.size(), 43u);

  // The key was protected at start and the gateway options still get it.
  EXPECT_TRUE(secretos::esta_cifrado(leer_archivo(servicio.datos() / "clave_privada.key")));
  auto opciones = configuracion::opciones_afip(*estado::CONFIG());
  EXPECT_EQ(opciones["key"], par.clave);
  EXPECT_EQ(opciones["cert"], cert);

  EXPECT_EQ(ganchos::resguardo()->cuit_del_certificado(*estado::CONFIG()), std::optional<std::string>("20123456786"));
  auto r = servicio.cliente().put("/api/configuracion/comercio", Json{{"cuit", "20-22222222-3"}});
  EXPECT_EQ(r.estado, 400) << r.cuerpo;
  EXPECT_EQ(r.json()["detail"],
            "El comercio está conectado con ARCA con el CUIT 20123456786. Para usar otro CUIT, conectá ese CUIT en el "
            "paso 1.");
  r = servicio.cliente().put("/api/configuracion/comercio", Json{{"cuit", "20-12345678-6"}, {"razon_social", "X"}});
  EXPECT_EQ(r.estado, 200) << r.cuerpo;
}

}  // namespace
}  // namespace tarvana
