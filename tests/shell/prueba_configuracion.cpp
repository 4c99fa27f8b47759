// The configuration file and the business-data routes.
#include <gtest/gtest.h>

#include "records/database.h"
#include "shell/configuracion.h"
#include "shell/estado.h"
#include "soporte/soporte.h"

using namespace tarvana;
using namespace tarvana::pruebas;

TEST(Configuracion, FirstLoadWritesTheDefaultsAndKeepsUnknownKeys) {
  CarpetaTemporal carpeta;
  // The first load writes the defaults to disk, with the token empty.
  auto c = configuracion::cargar();
  auto archivo = leer_json(carpeta / "configuracion.json");
  std::vector<std::string> claves;
  for (auto it = archivo.begin(); it != archivo.end(); ++it) claves.push_back(it.key());
  // The comparison is ordered, so the file must list the defaults in exactly this sequence.
  EXPECT_EQ(claves, (std::vector<std::string>{"cuit", "access_token", "production", "punto_de_venta",
                                              "punto_de_venta_homologacion", "tipo_de_comprobante",
                                              "condicion_iva_receptor", "razon_social", "nombre_fantasia",
                                              "domicilio_comercial", "condicion_iva_emisor", "ingresos_brutos",
                                              "inicio_actividades", "legal_aceptaciones"}));
  EXPECT_EQ(archivo["access_token"], "");
  // 2-space indent, non-ASCII written as is.
  archivo["razon_social"] = "Ñandú S.R.L.";
  // access_token_alta is dropped on load and not written back, while an unknown key such as
  // color_favorito survives both load and save.
  archivo["access_token_alta"] = "viejo";
  archivo["color_favorito"] = "verde";
  escribir_archivo(carpeta / "configuracion.json", volcar(archivo, 2));
  c = configuracion::cargar();
  EXPECT_FALSE(c.contains("access_token_alta"));
  EXPECT_EQ(c["color_favorito"], "verde");
  configuracion::guardar(c);
  auto texto = leer_archivo(carpeta / "configuracion.json");
  // Matches a two-space indent at the top level and the name written with its own letters, not
  // escapes.
  EXPECT_NE(texto.find("\n  \"razon_social\": \"Ñandú S.R.L.\""), std::string::npos);
  EXPECT_EQ(texto.find("access_token_alta"), std::string::npos);
  EXPECT_NE(texto.find("color_favorito"), std::string::npos);
  // No configuracion.json.tmp is left beside the file after guardar.
  EXPECT_FALSE(std::filesystem::exists(carpeta / "configuracion.json.tmp"));
}

TEST(Configuracion, PublicViewAndMissingRequirements) {
  CarpetaTemporal carpeta;
  // APP_URL_SERVICIO is empty for the whole test and removed at its end.
  setenv("APP_URL_SERVICIO", "", 1);
  auto c = configuracion::cargar();
  auto p = configuracion::publica(c);
  EXPECT_FALSE(p.contains("access_token"));
  // The public view hides the token and tells only whether there is one.
  EXPECT_EQ(p["tiene_access_token"], false);
  EXPECT_EQ(configuracion::falta_configurar(c),
            (std::vector<std::string>{"el CUIT", "el servicio de facturación",
                                      "el certificado de producción (certificado.crt)",
                                      "la clave privada de producción (clave_privada.key)"}));
  c["access_token"] = "tok";
  c["cuit"] = 20123456786LL;
  c["production"] = false;
  escribir_archivo(carpeta / "certificado_homologacion.crt", "x");
  // With production off, only testing file names are required; the certificate now exists, so only
  // the testing key is listed.
  EXPECT_EQ(configuracion::falta_configurar(c),
            (std::vector<std::string>{"la clave privada de pruebas (clave_privada_homologacion.key)"}));
  EXPECT_EQ(configuracion::publica(c)["tiene_access_token"], true);
  // Both files needed for the gateway options; an empty one counts as missing.
  escribir_archivo(carpeta / "clave_privada_homologacion.key", "");
  // An empty key file counts as missing, so no cert is offered; once both files have content, cert
  // and key carry that content.
  auto o = configuracion::opciones_afip(c);
  EXPECT_FALSE(o.contains("cert"));
  escribir_archivo(carpeta / "clave_privada_homologacion.key", "k");
  o = configuracion::opciones_afip(c);
  EXPECT_EQ(o["cert"], "x");
  EXPECT_EQ(o["key"], "k");
  EXPECT_EQ(o["access_token"], "tok");
  unsetenv("APP_URL_SERVICIO");
}

namespace {
// Writes a sale row straight through a session (escribir before the insert, confirmar after);
// these rows are what lock the CUIT.
void agregar_venta() {
  auto s = db::sesion();
  s->escribir();
  s->insertar("ventas", {{"cliente", db::v("Ana")}, {"total", db::v(10.0)}});
  s->confirmar();
}
}  // namespace

TEST(Configuracion, BusinessDataRouteRules) {
  ServicioDePrueba s;
  auto& c = s.cliente();
  struct Caso {
    Json cuerpo;
    int estado;
    std::string detalle;
  } casos[] = {
      {{{"cuit", "20-12345678-5"}}, 400, "El CUIT 20123456785 no es válido. Revisá los dígitos."},
      {{{"punto_de_venta", 0}}, 400, "El punto de venta tiene que ser un número entre 1 y 99998."},
      {{{"punto_de_venta", 99999}}, 400, "El punto de venta tiene que ser un número entre 1 y 99998."},
      {{{"punto_de_venta", "3"}}, 422, ""},
      {{{"cuit", "20-12345678-6"}, {"razon_social", "  Ana Pérez  "}, {"punto_de_venta", 99998}}, 200, ""},
  };
  // The cases run in order against the same service: dashes in a CUIT are accepted, 0 and 99999
  // fall outside 1 to 99998, and the string "3" gets 422 rather than being converted. Only the
  // last case passes.
  for (auto& caso : casos) {
    auto r = c.put("/api/configuracion/comercio", caso.cuerpo);
    EXPECT_EQ(r.estado, caso.estado) << caso.cuerpo.dump() << r.cuerpo;
    if (!caso.detalle.empty()) {
      EXPECT_EQ(r.json()["detail"], caso.detalle);
    }
  }
  auto r = c.get("/api/configuracion").json();
  // The CUIT is stored as an integer without dashes, and the business name is trimmed.
  EXPECT_EQ(r["datos"]["cuit"], 20123456786LL);
  EXPECT_EQ(r["datos"]["razon_social"], "Ana Pérez");
  EXPECT_EQ(r["datos"]["punto_de_venta"], 99998);
  // With no sale rows, the CUIT is not locked and there is no reason given.
  EXPECT_EQ(r["cuit_bloqueado"], false);
  EXPECT_TRUE(r["motivo_bloqueo"].is_null());

  // With invoices the same CUIT is accepted and another one refused with the count.
  agregar_venta();
  agregar_venta();
  // With two sales, sending the same CUIT again still succeeds, but another one is refused with
  // the count. The file keeps the old value.
  EXPECT_EQ(c.put("/api/configuracion/comercio", {{"cuit", "20123456786"}}).estado, 200);
  auto otro = c.put("/api/configuracion/comercio", {{"cuit", "20-12345676-9"}});
  EXPECT_EQ(otro.estado, 400);
  EXPECT_EQ(otro.json()["detail"],
            "Ya hay 2 factura(s) emitida(s) con este CUIT. Para facturar con otro CUIT hace falta una instalación "
            "nueva del sistema.");
  EXPECT_EQ(c.get("/api/configuracion").json()["cuit_bloqueado"], true);
  EXPECT_EQ(leer_json(s.datos() / "configuracion.json")["cuit"], 20123456786LL);
}

// With production off, the point of sale goes to punto_de_venta_homologacion and punto_de_venta
// stays at 3. The in-memory configuration also returns 5 for the testing point of sale.
TEST(Configuracion, TestingModePointOfSaleGoesToItsOwnKey) {
  ServicioDePrueba s;
  auto ruta = s.datos() / "configuracion.json";
  auto config = leer_json(ruta);
  config["production"] = false;
  config["punto_de_venta"] = 3;
  escribir_archivo(ruta, volcar(config, 2));
  auto r = s.cliente().put("/api/configuracion/comercio", {{"punto_de_venta", 5}});
  ASSERT_EQ(r.estado, 200) << r.cuerpo;
  auto guardada = leer_json(ruta);
  EXPECT_EQ(guardada["punto_de_venta_homologacion"], 5);
  EXPECT_EQ(guardada["punto_de_venta"], 3);
  EXPECT_EQ(configuracion::punto_de_venta(*estado::CONFIG()), 5);
}
