// The four import routes over real HTTP: the file in Base64 inside JSON, the log line, and
// the refusals with their statuses.
#include <gtest/gtest.h>

#include "common/texto.h"
#include "soporte/soporte.h"

using namespace tarvana;
using namespace tarvana::pruebas;

namespace {

TEST(RutasImportador, VistaPreviaAplicarUltimaYDeshacer) {
  ServicioDePrueba servicio;
  auto& c = servicio.cliente();
  std::string csv = "Código;Nombre;Precio;Stock\r\nA1;Azúcar;$ 1.250,50;10\r\n;Pan;100;\r\n";
  Json cuerpo{{"tipo", "productos"}, {"nombre", "lista.csv"}, {"contenido", base64(csv)}};

  auto v = c.post("/api/importar/vista-previa", cuerpo);
  ASSERT_EQ(v.estado, 200) << v.cuerpo;
  EXPECT_EQ(v.json()["resumen"], (Json{{"nuevo", 2}, {"actualiza", 0}, {"igual", 0}, {"error", 0}}));
  EXPECT_EQ(c.get("/api/importar/ultima").json(), (Json{{"ultima", nullptr}}));

  // What a browser's FileReader gives: a data URL.
  cuerpo["contenido"] = "data:text/csv;base64," + base64(csv);
  auto a = c.post("/api/importar", cuerpo);
  ASSERT_EQ(a.estado, 200) << a.cuerpo;
  EXPECT_EQ(a.json(), (Json{{"importacion", 1}, {"creados", 2}, {"actualizados", 0}, {"con_error", 0}, {"sin_cambios", 0}}));
  EXPECT_NE(leer_archivo(servicio.datos() / "Registros" / "app.log").find("importación de productos: {\"importacion\":1,\"creados\":2"),
            std::string::npos);
  Json u = c.get("/api/importar/ultima").json()["ultima"];
  EXPECT_EQ(u["id"], 1);
  EXPECT_EQ(u["tipo"], "productos");

  auto d = c.post_crudo("/api/importar/deshacer/1", "", "application/json");
  ASSERT_EQ(d.estado, 200) << d.cuerpo;
  EXPECT_EQ(d.json(), (Json{{"borrados", 2}, {"restaurados", 0}, {"conservados", Json::array()}}));
}

TEST(RutasImportador, Rechazos) {
  ServicioDePrueba servicio;
  auto& c = servicio.cliente();
  struct Caso {
    const char* nombre;
    std::string ruta;
    std::string cuerpo;
    int estado;
    Json detalle;  // null: only the status is checked
  };
  auto cuerpo = [](const std::string& tipo, const std::string& contenido) {
    return volcar(Json{{"tipo", tipo}, {"contenido", contenido}});
  };
  const Caso casos[] = {
      {"Base64 sin relleno", "/api/importar/vista-previa", cuerpo("productos", "SG9sY"), 400,
       "No se pudo leer el archivo. Probá elegirlo de nuevo."},
      {"tipo desconocido", "/api/importar", cuerpo("ventas", base64("a;b\n1;2\n")), 400,
       "Elegí qué querés importar: productos o clientes."},
      {"archivo vacío", "/api/importar", cuerpo("productos", ""), 400, "El archivo está vacío."},
      {"falta el contenido", "/api/importar", volcar(Json{{"tipo", "productos"}}), 422, nullptr},
      // Refused on its size before the JSON or the Base64 is read.
      {"cuerpo de más de 6 MB", "/api/importar", cuerpo("productos", std::string(7u << 20, 'A')), 413, nullptr},
      // A file at its 4 MB limit still fits the body cap once in Base64: it reaches the reader.
      {"archivo de 4 MB justos", "/api/importar/vista-previa", cuerpo("productos", base64(std::string(4u << 20, 'a'))),
       400,
       "No encontré la columna Precio ni Nombre o Código. La primera fila de la planilla tiene que tener los títulos "
       "(por ejemplo: Nombre, Precio, Stock). Bajá la planilla de ejemplo para ver cómo."},
      {"deshacer lo que no se puede", "/api/importar/deshacer/9", "", 400,
       "Sólo se puede deshacer la última importación, y dentro de los 7 días."},
      {"deshacer con un id que no es un número", "/api/importar/deshacer/x", "", 422, nullptr},
  };
  for (auto& k : casos) {
    SCOPED_TRACE(k.nombre);
    auto r = c.post_crudo(k.ruta, k.cuerpo, "application/json");
    EXPECT_EQ(r.estado, k.estado) << r.cuerpo;
    if (!k.detalle.is_null()) {
      EXPECT_EQ(r.json()["detail"], k.detalle);
    }
  }
}

}  // namespace
