// The catalogue routes over real HTTP, on SQLite and on PostgreSQL.
#include <gtest/gtest.h>

#include "prueba_clientes_base.h"

using namespace tarvana;
using namespace tarvana::pruebas;

namespace {

// A full creation body. The unit is left out on purpose so the service's default applies, and the
// defaults give a stock of 10 at a price of 2500.5.
Json producto(const std::string& sku, const std::string& nombre = "Yerba 1 kg", double stock = 10, double precio = 2500.5) {
  return Json{{"sku", sku}, {"nombre", nombre}, {"categoria", "Almacén"}, {"cantidad_stock", stock}, {"precio", precio}};
}

// Parameter false runs on SQLite and true on PostgreSQL, as ConServicio reads it.
class Catalogo : public ConServicio {};

INSTANTIATE_TEST_SUITE_P(Motores, Catalogo, ::testing::Values(false, true), nombre_motor);

}  // namespace

TEST_P(Catalogo, AltaYRechazosDejanElCatalogoComoEstaba) {
  auto r = http().post("/api/stock", producto("YER-1"));
  ASSERT_EQ(r.estado, 200) << r.cuerpo;
  // The stored product, with the unit an omitted field takes and no row id.
  EXPECT_EQ(r.json(), (Json{{"sku", "YER-1"}, {"nombre", "Yerba 1 kg"}, {"categoria", "Almacén"},
                            {"cantidad_stock", 10.0}, {"precio", 2500.5}, {"unidad", "un"}}));

  struct Caso {
    Json cuerpo;
    int estado;
    const char* detalle;  // nullptr: only the status is checked
  };
  // Each refusal must leave the catalogue as it was: a repeated code (even with other fields), a
  // «/» anywhere (including a code that is only «/»), and an empty code. Bodies the request schema
  // rejects, with no price or with text as stock, answer 422 and have no message checked.
  const Caso casos[] = {
      {producto("YER-1", "Otra yerba", 99, 1), 400, "Este código SKU ya existe."},
      {producto("CAF/250"), 400, "El código SKU no puede tener «/». Elegí otro código, por ejemplo con un guion."},
      {producto("/"), 400, "El código SKU no puede tener «/». Elegí otro código, por ejemplo con un guion."},
      {producto(""), 400, "Escribí el código SKU del producto."},
      {Json{{"sku", "SIN-PRECIO"}, {"nombre", "x"}, {"categoria", "x"}, {"cantidad_stock", 1}}, 422, nullptr},
      {Json{{"sku", "MAL"}, {"nombre", "x"}, {"categoria", "x"}, {"cantidad_stock", "diez"}, {"precio", 1}}, 422,
       nullptr},
  };
  for (auto& c : casos) {
    auto x = http().post("/api/stock", c.cuerpo);
    EXPECT_EQ(x.estado, c.estado) << c.cuerpo.dump() << " " << x.cuerpo;
    if (c.detalle) {
      EXPECT_EQ(x.json()["detail"], c.detalle) << c.cuerpo.dump();
    }
  }

  // Only the first product remains, with its original name and stock, so the duplicate did not
  // overwrite it.
  auto lista = http().get("/api/stock").json();
  ASSERT_EQ(lista.size(), 1u) << lista.dump();
  EXPECT_EQ(lista[0]["nombre"], "Yerba 1 kg");
  EXPECT_EQ(lista[0]["cantidad_stock"], 10.0);
}

TEST_P(Catalogo, ModificarReemplazaTodoMenosElCodigo) {
  Json queso = producto("QSO", "Queso", 5000, 890);
  queso["unidad"] = "g";
  ASSERT_EQ(http().post("/api/stock", queso).estado, 200);
  ASSERT_EQ(http().post("/api/stock", producto("XYZ", "Otro")).estado, 200);

  // The body names XYZ: product QSO changes and keeps its code; the unit left out goes back to "un".
  auto r = http().put("/api/stock/QSO", producto("XYZ", "Queso cremoso", 4200, 910.25));
  ASSERT_EQ(r.estado, 200) << r.cuerpo;
  EXPECT_EQ(r.json(), (Json{{"sku", "QSO"}, {"nombre", "Queso cremoso"}, {"categoria", "Almacén"},
                            {"cantidad_stock", 4200.0}, {"precio", 910.25}, {"unidad", "un"}}));
  // XYZ, whose code the body carried, is left untouched.
  auto lista = http().get("/api/stock").json();
  ASSERT_EQ(lista.size(), 2u);
  EXPECT_EQ(lista[0]["sku"], "QSO");
  EXPECT_EQ(lista[1], (Json{{"sku", "XYZ"}, {"nombre", "Otro"}, {"categoria", "Almacén"}, {"cantidad_stock", 10.0},
                            {"precio", 2500.5}, {"unidad", "un"}}));

  // Changing a code that does not exist answers 404 and creates nothing.
  auto falta = http().put("/api/stock/NO-EXISTE", producto("NO-EXISTE"));
  EXPECT_EQ(falta.estado, 404);
  EXPECT_EQ(falta.json()["detail"], "Producto no encontrado. Verificá el SKU.");
  EXPECT_EQ(http().get("/api/stock").json().size(), 2u);
}

TEST_P(Catalogo, CodigosConEspaciosAcentosYPorcientoSeAlcanzanPorLaRuta) {
  // What the path allows is what creation allows: every accepted code can be changed and deleted.
  ASSERT_EQ(http().post("/api/stock", producto("Ñ 10% #2")).estado, 200);
  // The code percent-encoded: Ñ as its UTF-8 bytes, the space as %20, the % as %25 and the # as
  // %23. The route must decode every one of them to find the row.
  const std::string ruta = "/api/stock/%C3%91%2010%25%20%232";
  // An empty code in the body is accepted here, unlike on creation, because the code comes from
  // the path.
  auto r = http().put(ruta, producto("", "Renombrado"));
  ASSERT_EQ(r.estado, 200) << r.cuerpo;
  EXPECT_EQ(r.json()["sku"], "Ñ 10% #2");
  auto d = http().del(ruta);
  ASSERT_EQ(d.estado, 200) << d.cuerpo;
  EXPECT_EQ(d.json()["mensaje"], "El producto Ñ 10% #2 fue eliminado exitosamente.");
}

TEST_P(Catalogo, BorrarNoTocaLasVentasPasadas) {
  ASSERT_EQ(http().post("/api/stock", producto("YER-1")).estado, 200);
  int64_t v = venta();
  // A sale line whose name and price differ from the catalogue's, to show that the line keeps its
  // own copy.
  renglon(v, "YER-1", "Yerba 1 kg (precio viejo)", 2, 2100);

  auto r = http().del("/api/stock/YER-1");
  ASSERT_EQ(r.estado, 200) << r.cuerpo;
  EXPECT_EQ(r.json(), (Json{{"mensaje", "El producto YER-1 fue eliminado exitosamente."}}));
  EXPECT_TRUE(http().get("/api/stock").json().empty());
  auto linea = una("SELECT sku_producto, nombre_producto, precio_unitario FROM detalle_ventas WHERE venta_id = ?", {v});
  ASSERT_TRUE(linea);
  EXPECT_EQ(linea->texto("nombre_producto"), "Yerba 1 kg (precio viejo)");
  EXPECT_EQ(linea->real("precio_unitario"), 2100);

  // Deleting again answers 404, with a shorter message than the one the change route gives.
  auto otra = http().del("/api/stock/YER-1");
  EXPECT_EQ(otra.estado, 404);
  EXPECT_EQ(otra.json()["detail"], "Producto no encontrado.");
}
