// The object-storage client against the strict S3 stand-in over loopback: objects in both
// directions (in memory and streamed from and to files), encryption at rest, and signed links
// that the store accepts only untouched, in time and with the signed content type.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "common/deposito_s3.h"
#include "common/errores.h"
#include "common/http_cliente.h"
#include "peers/deposito_par.h"
#include "soporte/soporte.h"

using namespace tarvana;

namespace {

const char* ID = "AKIAPRUEBATARVANA001";
const char* SECRETO = "secreto/de+la+prueba/0123456789abcdefghij";
const char* CUBO = "tarvana-respaldos";

class DepositoS3 : public ::testing::Test {
 protected:
  DepositoS3()
      : par_(pares::DepositoPar::Opciones{carpeta_.ruta() / "objetos", "sa-east-1", {{ID, SECRETO}}, 0}) {
    par_.crear_deposito(CUBO);
  }

  s3::Config config(const std::string& secreto = SECRETO, const std::string& id = ID) const {
    s3::Config c;
    c.region = "sa-east-1";
    c.extremo = par_.url();
    c.credenciales = {id, secreto, ""};
    return c;
  }

  static http::Respuesta pedir(const std::string& metodo, const std::string& url, const std::string& cuerpo = "",
                               const std::string& tipo = "") {
    http::Pedido p;
    p.metodo = metodo;
    p.url = url;
    p.cuerpo = cuerpo;
    p.tipo_contenido = tipo;
    return http::enviar(p);
  }

  pruebas::CarpetaTemporal carpeta_{false};
  pares::DepositoPar par_;
};

}  // namespace

TEST_F(DepositoS3, ObjetosIdaYVuelta) {
  s3::Cliente c(config());
  const std::string datos = std::string("PK\x03\x04 paquete ñandú ", 21) + std::string(3000, '\0');
  const std::string clave = "exportaciones/20123456786/a b+ñ.zip";
  c.poner(CUBO, clave, datos, "application/zip");
  EXPECT_EQ(c.traer(CUBO, clave), datos);
  auto o = c.consultar(CUBO, clave);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->tamano, static_cast<int64_t>(datos.size()));
  EXPECT_EQ(o->tipo, "application/zip");
  EXPECT_EQ(par_.objeto(CUBO, clave)->cifrado, "");

  c.poner(CUBO, "informes/x.json", "{}", "application/json; charset=utf-8", true);
  EXPECT_EQ(par_.objeto(CUBO, "informes/x.json")->cifrado, "AES256");
  EXPECT_EQ(par_.objeto(CUBO, "informes/x.json")->tipo, "application/json; charset=utf-8");

  c.borrar(CUBO, clave);
  EXPECT_FALSE(c.traer(CUBO, clave));
  EXPECT_FALSE(c.consultar(CUBO, clave));
  EXPECT_NO_THROW(c.borrar(CUBO, clave));  // already gone
  EXPECT_THROW(c.poner("no-existe", "x", "y", "text/plain"), ErrorServidor);
  EXPECT_THROW(c.poner("Mal_Nombre", "x", "y", "text/plain"), ErrorDeValor);
}

TEST_F(DepositoS3, ArchivosGrandesPorPartes) {
  s3::Cliente c(config());
  std::string grande(6 << 20, '\0');
  for (std::size_t i = 0; i < grande.size(); ++i) grande[i] = static_cast<char>((i * 2654435761u) >> 13);
  auto origen = carpeta_ / "origen.zip";
  pruebas::escribir_archivo(origen, grande);
  c.poner_archivo(CUBO, "migraciones/20123456786/grande.zip", origen, "application/zip", true);
  auto destino = carpeta_ / "destino.zip";
  ASSERT_TRUE(c.traer_archivo(CUBO, "migraciones/20123456786/grande.zip", destino));
  EXPECT_EQ(pruebas::leer_archivo(destino), grande);
  EXPECT_FALSE(std::filesystem::exists(carpeta_ / "destino.zip.parcial"));
  EXPECT_FALSE(c.traer_archivo(CUBO, "migraciones/20123456786/no-esta.zip", carpeta_ / "nada.zip"));
  EXPECT_FALSE(std::filesystem::exists(carpeta_ / "nada.zip"));
  EXPECT_THROW(c.traer(CUBO, "migraciones/20123456786/grande.zip", 1 << 20), SinConexion);
}

TEST_F(DepositoS3, CredencialesAjenasRechazadas) {
  s3::Cliente otra_clave(config("otro secreto"));
  s3::Cliente otra_identidad(config(SECRETO, "AKIADESCONOCIDA00001"));
  EXPECT_THROW(otra_clave.poner(CUBO, "x", "y", "text/plain"), ErrorServidor);
  EXPECT_EQ(par_.ultimo_rechazo(), "SignatureDoesNotMatch");
  EXPECT_THROW(otra_identidad.traer(CUBO, "x"), ErrorServidor);
  EXPECT_EQ(par_.ultimo_rechazo(), "InvalidAccessKeyId");
  s3::Cliente atrasado(config(), [] { return std::time(nullptr) - 3600; });
  EXPECT_THROW(atrasado.traer(CUBO, "x"), ErrorServidor);
  EXPECT_EQ(par_.ultimo_rechazo(), "RequestTimeTooSkewed");
  EXPECT_FALSE(par_.objeto(CUBO, "x"));
}

TEST_F(DepositoS3, EnlaceDeSubida) {
  s3::Cliente c(config());
  auto url = c.enlace_subida(CUBO, "migraciones/20123456786/abc.zip", "application/zip");
  EXPECT_EQ(url.rfind(par_.url() + "/" + CUBO + "/migraciones/20123456786/abc.zip?", 0), 0u) << url;
  EXPECT_NE(url.find("X-Amz-Expires=600&"), std::string::npos);
  EXPECT_NE(url.find("X-Amz-SignedHeaders=content-type%3Bhost"), std::string::npos);

  EXPECT_EQ(pedir("PUT", url, "otro contenido", "application/octet-stream").estado, 403);
  EXPECT_EQ(par_.ultimo_rechazo(), "SignatureDoesNotMatch");
  EXPECT_FALSE(par_.objeto(CUBO, "migraciones/20123456786/abc.zip"));
  EXPECT_EQ(pedir("PUT", url, "paquete", "application/zip").estado, 200);
  EXPECT_EQ(par_.objeto(CUBO, "migraciones/20123456786/abc.zip")->bytes, "paquete");

  // The link is good for that key only.
  auto otra = url;
  otra.replace(otra.find("20123456786/abc"), 15, "20999999999/abc");
  EXPECT_EQ(pedir("PUT", otra, "ajeno", "application/zip").estado, 403);
  EXPECT_FALSE(par_.objeto(CUBO, "migraciones/20999999999/abc.zip"));
}

TEST_F(DepositoS3, EnlaceDeDescarga) {
  s3::Cliente c(config());
  c.poner(CUBO, "exportaciones/20123456786/p.zip", "zip", "application/zip");
  auto url = c.enlace_descarga(CUBO, "exportaciones/20123456786/p.zip", "Datos de Ñandú 2026.zip");
  EXPECT_NE(url.find("response-content-disposition=attachment%3B%20filename%2A%3DUTF-8%27%27Datos%2520de%2520%25C3%2591and%25C3%25BA%25202026.zip"),
            std::string::npos)
      << url;
  auto r = pedir("GET", url);
  ASSERT_EQ(r.estado, 200);
  EXPECT_EQ(r.cuerpo, "zip");
  EXPECT_EQ(r.cabeceras["content-disposition"], "attachment; filename*=UTF-8''Datos%20de%20%C3%91and%C3%BA%202026.zip");
  EXPECT_NE(url, c.enlace_descarga(CUBO, "exportaciones/20123456786/p.zip", "otro.zip"));

  struct Caso {
    const char* nombre;
    std::string url;
    const char* codigo;
  };
  auto sig = url.find("X-Amz-Signature=") + 16;
  auto tocada = url;
  tocada[sig] = tocada[sig] == 'a' ? 'b' : 'a';
  auto otro_nombre = url;
  otro_nombre.replace(otro_nombre.find("Datos%2520de"), 12, "Otros%2520de");
  s3::Cliente viejo(config(), [] { return std::time(nullptr) - 601; });
  s3::Cliente otra_clave(config("otro secreto"));
  const Caso casos[] = {
      {"firma tocada", tocada, "SignatureDoesNotMatch"},
      {"nombre cambiado", otro_nombre, "SignatureDoesNotMatch"},
      {"vencido", viejo.enlace_descarga(CUBO, "exportaciones/20123456786/p.zip", "p.zip"), "AccessDenied"},
      {"otra clave", otra_clave.enlace_descarga(CUBO, "exportaciones/20123456786/p.zip", "p.zip"),
       "SignatureDoesNotMatch"},
  };
  for (const auto& caso : casos) {
    auto rr = pedir("GET", caso.url);
    EXPECT_EQ(rr.estado, 403) << caso.nombre;
    EXPECT_NE(rr.cuerpo, "zip") << caso.nombre;
    EXPECT_EQ(par_.ultimo_rechazo(), caso.codigo) << caso.nombre;
  }
  // Valid for 600 s: still good at 599, refused past 600.
  auto ahora = std::time(nullptr);
  auto enlace = s3::Cliente(config(), [ahora] { return ahora; }).enlace_descarga(CUBO, "exportaciones/20123456786/p.zip", "p.zip");
  par_.fijar_reloj([ahora] { return ahora + 599; });
  EXPECT_EQ(pedir("GET", enlace).estado, 200);
  par_.fijar_reloj([ahora] { return ahora + 601; });
  EXPECT_EQ(pedir("GET", enlace).estado, 403);
}

TEST(DepositoS3Config, ExtremoDelEntorno) {
  struct Caso {
    const char* extremo;
    bool vale;
  };
  const Caso casos[] = {{"", true},
                        {"https://s3.ejemplo.com.ar", true},
                        {"http://127.0.0.1:9000/", true},
                        {"http://s3.ejemplo.com.ar", false},
                        {"https://s3.ejemplo.com.ar/prefijo", false},
                        {"https://usuario@s3.ejemplo.com.ar", false},
                        {"ftp://127.0.0.1", false}};
  setenv("AWS_ACCESS_KEY_ID", ID, 1);
  setenv("AWS_SECRET_ACCESS_KEY", SECRETO, 1);
  for (const auto& c : casos) {
    setenv("AWS_ENDPOINT_URL_S3", c.extremo, 1);
    if (c.vale) EXPECT_NO_THROW(s3::config_del_entorno()) << c.extremo;
    else EXPECT_THROW(s3::config_del_entorno(), ErrorDeValor) << c.extremo;
  }
  unsetenv("AWS_ENDPOINT_URL_S3");
  setenv("AWS_REGION", "us-east-2", 1);
  auto cfg = s3::config_del_entorno();
  s3::Cliente c(cfg, [] { return 0; });
  EXPECT_EQ(c.enlace_descarga("cubo", "a/b.zip", "b.zip").rfind("https://cubo.s3.us-east-2.amazonaws.com/a/b.zip?", 0), 0u);
  EXPECT_EQ(c.enlace_descarga("con.puntos", "a.zip", "a.zip").rfind("https://s3.us-east-2.amazonaws.com/con.puntos/a.zip?", 0), 0u);
  unsetenv("AWS_REGION");
  unsetenv("AWS_ACCESS_KEY_ID");
  EXPECT_THROW(s3::config_del_entorno(), ErrorDeValor);
  unsetenv("AWS_SECRET_ACCESS_KEY");
}
