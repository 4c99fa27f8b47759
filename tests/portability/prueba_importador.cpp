// The import module over a real SQLite database (and PostgreSQL when it is there): reading
// numbers and titles, classifying rows, apply and undo with sales in between, refusals that
// change nothing, and two applies at once.
#include <gtest/gtest.h>

#include <thread>

#include "common/fechas.h"
#include "portability/importador.h"
#include "prueba_importador_comun.h"
#include "records/models.h"

using namespace tarvana;
using namespace tarvana::pruebas;

namespace imp = tarvana::importador;

namespace {

const Json& fila(const Json& vista, int n) {
  for (auto& f : vista["filas"])
    if (f["fila"] == n) return f;
  static const Json nada;
  ADD_FAILURE() << "no está la fila " << n;
  return nada;
}

std::vector<std::string> estados(const Json& vista) {
  std::vector<std::string> r;
  for (auto& f : vista["filas"]) r.push_back(f["estado"].get<std::string>());
  return r;
}

class Importador : public ::testing::Test {
 protected:
  void SetUp() override { db::preparar_base(); }

  Json previa(const std::string& tipo, const std::string& nombre, const std::string& bytes) {
    auto s = db::sesion();
    return imp::vista_previa(*s, tipo, nombre, bytes);
  }
  Json aplicar(const std::string& tipo, const std::string& nombre, const std::string& bytes) {
    auto s = db::sesion();
    return imp::importar(*s, tipo, nombre, bytes);
  }
  Json deshacer(int64_t id) {
    auto s = db::sesion();
    return imp::deshacer(*s, id);
  }
  Json ultima() {
    auto s = db::sesion();
    return imp::ultima(*s);
  }
  void ejecutar(const std::string& sql, const db::Parametros& p = {}) {
    auto s = db::sesion();
    s->escribir();
    s->ejecutar(sql, p);
    s->confirmar();
  }
  int64_t insertar(const std::string& tabla, std::vector<std::pair<std::string, db::Valor>> columnas) {
    auto s = db::sesion();
    s->escribir();
    auto id = s->insertar(tabla, std::move(columnas));
    s->confirmar();
    return id;
  }
  std::optional<db::Fila> una(const std::string& sql, const db::Parametros& p = {}) {
    auto s = db::sesion();
    return s->una(sql, p);
  }
  Json conteo() {
    auto s = db::sesion();
    return conteos(*s);
  }
  void producto(const std::string& sku, const std::string& nombre, double precio, double stock,
                const std::string& unidad = "un") {
    insertar("productos", {{"sku", sku}, {"nombre", nombre}, {"categoria", ""}, {"cantidad_stock", stock},
                           {"precio", precio}, {"unidad", unidad}});
  }
  // A sale line that uses `sku`, with the stock lowered as a sale does.
  void vender(const std::string& sku, double cantidad, std::optional<int64_t> cliente = std::nullopt) {
    auto venta = insertar("ventas", {{"cliente", "Consumidor Final"}, {"total", 10.0}, {"cliente_id", db::v(cliente)}});
    if (sku.empty()) return;
    insertar("detalle_ventas", {{"venta_id", venta}, {"sku_producto", sku}, {"nombre_producto", sku},
                                {"cantidad_vendida", cantidad}, {"precio_unitario", 1.0}});
    ejecutar("UPDATE productos SET cantidad_stock = cantidad_stock - ? WHERE sku = ?", {cantidad, sku});
  }

  CarpetaTemporal carpeta_;
};

std::string csv(std::initializer_list<const char*> lineas) {
  std::string r;
  for (auto* l : lineas) r += std::string(l) + "\r\n";
  return r;
}

TEST(ImportadorNumeros, FormasDeEscribirNumerosYTitulos) {
  struct Caso {
    const char* texto;
    std::optional<double> valor;
  };
  const Caso numeros[] = {
      {"$ 1.250,50", 1250.5}, {"1,250.50", 1250.5}, {"1250.5", 1250.5},   {"1.250", 1250},
      {"0.250", 0.25},        {"0.500", 0.5},       {"12,5", 12.5},       {"1,250", 1.25},
      {"1.250.000", 1250000}, {"1,250,000", 1250000}, {"-1.250", -1250},  {"$ 1.250.-", 1250},
      {"1250.-", 1250},       {"$1.234,56", 1234.56}, {"15 %", 15},        {"", std::nullopt},
      {"consultar", std::nullopt}, {"-", std::nullopt}, {"1-2", std::nullopt},
      {"1e5", 15},  // letters vanish, as in every other number
      {"99999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999"
       "99999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999"
       "99999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999"
       "99999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999",
       std::nullopt},  // beyond any double: no number, never an infinity
  };
  for (auto& c : numeros) {
    SCOPED_TRACE(c.texto);
    EXPECT_EQ(imp::numero(std::string_view(c.texto)), c.valor);
  }
  const std::pair<const char*, const char*> titulos[] = {
      {"Código de barras", "codigo de barras"}, {"E-mail", "e mail"}, {"CUIT/CUIL", "cuit cuil"},
      {"  Nº CUIT ", "no cuit"}, {"P. Venta", "p venta"}, {"Año — Ñandú", "ano nandu"}, {"***", ""}};
  for (auto& [t, n] : titulos) EXPECT_EQ(imp::normalizar(t), n) << t;
}

TEST(ImportadorNumeros, Base64) {
  EXPECT_EQ(imp::decodificar_contenido("SG9sYQ=="), "Hola");
  EXPECT_EQ(imp::decodificar_contenido("data:text/csv;base64,SG9s\r\nYQ=="), "Hola");
  EXPECT_EQ(imp::decodificar_contenido("SG9s YQ==\n"), "Hola");  // outside the alphabet: skipped
  EXPECT_EQ(imp::decodificar_contenido(""), "");
  for (const char* malo : {"SG9sYQ", "SG9sY", "SG9sYQ==SG9s", "data:;base64,QQ"}) {
    SCOPED_TRACE(malo);
    try {
      imp::decodificar_contenido(malo);
      ADD_FAILURE() << "se decodificó";
    } catch (const imp::ArchivoInvalido& e) {
      EXPECT_STREQ(e.what(), imp::MENSAJE_BASE64);
    }
  }
}

// The messy workbook a shop really sends: a merged title above, notes, blank rows, prices as
// text with "$", a barcode typed as a number, a product by weight, a repeat and bad rows.
TEST_F(Importador, LibroDesordenadoVistaPreviaSinEscribir) {
  producto("A1", "Yerba Mañanita 1 kg", 1000, 10);
  producto("QUESO", "Queso cremoso", 800, 12500, "g");
  LibroDePrueba l;
  auto* h = l.hoja("Precios");
  lxw_format* negrita = nullptr;
  worksheet_merge_range(h, 0, 0, 0, 5, "Lista de precios — Almacén Doña Rosa", negrita);
  l.texto(h, 2, 0, "Actualizada en marzo");
  l.fila(h, 3, {"Código", "Descripción", "Precio", "Stock", "Unidad", "Precio Costo"});
  l.fila(h, 4, {"A1", "Yerba Mañanita 1 kg", "$ 1.234,56", "10", "", "900"});
  l.numero(h, 6, 0, 7790001234567);
  l.texto(h, 6, 1, "Galletitas de agua");
  l.numero(h, 6, 2, 850);
  l.numero(h, 6, 3, 24);
  l.texto(h, 6, 4, "un");
  l.fila(h, 7, {"QUESO", "Queso cremoso", "8.000", "12,5", "Kgs."});
  l.fila(h, 8, {"A1", "Yerba otra vez", "1.300"});
  l.fila(h, 9, {"B2", "Sin precio", "consultar"});
  l.fila(h, 11, {"", "Pan casero", "1.250.-"});
  l.fila(h, 12, {"C3", "", "100", "muchos"});
  std::string bytes = l.bytes();

  Json antes = conteo();
  Json v = previa("productos", "lista.xlsx", bytes);
  EXPECT_EQ(conteo(), antes);
  EXPECT_EQ(una("SELECT precio FROM productos WHERE sku = 'A1'")->real("precio"), 1000);

  EXPECT_EQ(v["tipo"], "productos");
  EXPECT_EQ(v["columnas"], (Json{{"Código", "Código"}, {"Nombre", "Descripción"}, {"Stock", "Stock"},
                                 {"Precio", "Precio"}, {"Unidad", "Unidad"}}));
  EXPECT_EQ(v["columnas_no_usadas"], Json::array({"Precio Costo"}));
  EXPECT_EQ(estados(v), (std::vector<std::string>{"actualiza", "nuevo", "igual", "error", "error", "nuevo", "error"}));
  EXPECT_EQ(v["resumen"], (Json{{"nuevo", 2}, {"actualiza", 1}, {"igual", 1}, {"error", 3}}));

  EXPECT_EQ(fila(v, 4)["cambios"], (Json{{"precio", {1000.0, 1234.56}}}));
  EXPECT_EQ(fila(v, 4)["id_existente"], "A1");
  EXPECT_EQ(fila(v, 6)["datos"]["sku"], "7790001234567");
  EXPECT_EQ(fila(v, 6)["datos"]["precio"], 850.0);
  // 12,5 kg at $ 8.000 the kilo: 12 500 g at $ 800 each 100 g, as stored.
  const Json& queso = fila(v, 7);
  EXPECT_EQ(queso["estado"], "igual");
  EXPECT_EQ(queso["datos"]["unidad"], "g");
  EXPECT_EQ(queso["datos"]["precio"], 800.0);
  EXPECT_EQ(queso["datos"]["cantidad_stock"], 12500.0);
  EXPECT_EQ(queso["notas"], Json::array({"precio por kg pasado a cada 100 g", "stock en kg pasado a gramos"}));
  EXPECT_EQ(fila(v, 8)["errores"], Json::array({"repetido en la planilla (igual que la fila 4)"}));
  EXPECT_EQ(fila(v, 9)["errores"], Json::array({"el precio no es un número"}));
  EXPECT_EQ(fila(v, 11)["datos"]["sku"], "");
  EXPECT_EQ(fila(v, 11)["datos"]["precio"], 1250.0);
  EXPECT_EQ(fila(v, 11)["datos"]["categoria"], nullptr);
  EXPECT_EQ(fila(v, 12)["errores"], Json::array({"falta el nombre", "el stock no es un número"}));
  EXPECT_EQ(fila(v, 12)["datos"]["nombre"], nullptr);
}

TEST_F(Importador, CsvCodificacionesYSeparadores) {
  struct Caso {
    const char* nombre;
    std::string bytes;
    int fila;
    const char* sku;
    double precio;
    std::optional<double> stock;
  };
  std::string utf16 = "\xFF\xFE";
  for (char c : std::string("Codigo\tNombre\tPrecio\nX9\tT\xE9\t7,5\n"))
    utf16 += std::string{c, '\0'};
  const Caso casos[] = {
      {"Windows-1252 con punto y coma",
       "C\xF3" "digo;Descripci\xF3n;Precio;Stock\r\nA1;Az\xFA" "car;$ 1.250,50;10\r\n", 2, "A1", 1250.5, 10},
      {"UTF-8 con marca y comas", "\xEF\xBB\xBF" "Código,Nombre,Precio\n\"B 2\",\"Té, en saquitos\",\"1,5\"\n", 2,
       "B2", 1.5, std::nullopt},
      {"títulos en la tercera fila", "Lista de marzo\n\nCódigo;Nombre;Precio\nC3;Pan;10\n", 4, "C3", 10,
       std::nullopt},
      // The commas inside names outnumber the separators: the title line decides.
      {"separador elegido en la línea de títulos",
       "Nombre;Precio;Código\nPan, lactal, grande;1,5;D4\nQueso, cremoso, en barra;2,5;D5\n", 2, "D4", 1.5,
       std::nullopt},
      {"UTF-16 con tabuladores", utf16, 2, "X9", 7.5, std::nullopt},
  };
  for (auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    Json v = previa("productos", "lista.csv", c.bytes);
    const Json& f = fila(v, c.fila);
    EXPECT_EQ(f["estado"], "nuevo");
    EXPECT_EQ(f["datos"]["sku"], c.sku);
    EXPECT_EQ(f["datos"]["precio"], c.precio);
    EXPECT_EQ(f["datos"]["cantidad_stock"], c.stock ? Json(*c.stock) : Json(nullptr));
  }
  EXPECT_EQ(fila(previa("productos", "x.csv", casos[0].bytes), 2)["datos"]["nombre"], "Azúcar");
}

TEST_F(Importador, Titulos) {
  struct Caso {
    const char* nombre;
    const char* tipo;
    std::string texto;
    Json columnas;  // or the refusal, as a string
  };
  const std::string falta = "No encontré la columna ";
  const std::string resto =
      ". La primera fila de la planilla tiene que tener los títulos (por ejemplo: Nombre, Precio, Stock). Bajá la "
      "planilla de ejemplo para ver cómo.";
  const Caso casos[] = {
      {"ID es el código", "productos", "ID;Nombre;Precio\n1;Pan;2\n", Json{{"Código", "ID"}, {"Nombre", "Nombre"}, {"Precio", "Precio"}}},
      {"un precio que empieza con la palabra", "productos", "Nombre;Precio de venta mayorista\nPan;2\n",
       Json{{"Nombre", "Nombre"}, {"Precio", "Precio de venta mayorista"}}},
      {"el costo nunca es el precio", "productos", "Nombre;Precio Costo;P. Venta\nPan;1;2\n",
       Json{{"Nombre", "Nombre"}, {"Precio", "P. Venta"}}},
      {"sólo el costo", "productos", "Nombre;Precio Costo\nPan;1\n", Json(falta + "Precio" + resto)},
      {"nada de lo que hace falta", "productos", "Cantidad;Rubro\n1;x\n", Json(falta + "Precio ni Nombre o Código" + resto)},
      {"código y precio sin nombre", "productos", "Cod.;Pcio. Venta\nA;1\n", Json{{"Código", "Cod."}, {"Precio", "Pcio. Venta"}}},
      {"apellido y nombre separados", "clientes", "Apellido;Nombre;Nº CUIT;Cond. IVA\nPérez;Juan;20123456786;RI\n",
       Json{{"Nombre", "Apellido + Nombre"}, {"Documento", "Nº CUIT"}, {"Condición IVA", "Cond. IVA"}}},
      {"clientes sin nombre ni documento", "clientes", "Mail;Teléfono\na@b.c;1\n", Json(falta + "Nombre o Documento" + resto)},
  };
  for (auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    try {
      Json v = previa(c.tipo, "t.csv", c.texto);
      EXPECT_EQ(v["columnas"], c.columnas);
    } catch (const imp::ArchivoInvalido& e) {
      EXPECT_EQ(Json(e.what()), c.columnas);
    }
  }
  Json v = previa("clientes", "t.csv", casos[6].texto);
  EXPECT_EQ(fila(v, 2)["datos"]["nombre"], "Pérez Juan");
}

TEST_F(Importador, FilasDeClientes) {
  std::string texto = csv({
      "Nombre;CUIT;Condición IVA;Mail;Domicilio",
      "Ana;20-12345678-6;Responsable Inscripto;ana@ejemplo.com;Mitre 1",
      "Beto;20123456787;Monotributista;beto@ejemplo;",
      "Caro;123;No Inscripto;;",
      "Dani;12.345.678;Exento;;",
      "Eli;;;;",
      ";27111111117;;;",
      "Fer;1234567;IVA no inscripto - consumidor final;f @x.com;",
      "Gus;30-71234567-1;Monotributista Social;;",
  });
  Json v = previa("clientes", "c.csv", texto);
  struct Esperado {
    int fila;
    const char* estado;
    int tipo_doc;
    const char* doc;
    int condicion;
    Json errores, notas;
  };
  const Esperado esperados[] = {
      {2, "nuevo", 80, "20123456786", 1, Json::array(), Json::array()},
      {3, "error", 80, "20123456787", 6,
       Json::array({"el CUIT 20123456787 no es válido (revisá los números)", "el mail «beto@ejemplo» no es válido"}),
       Json::array({})},
      {4, "error", 96, "123", 5, Json::array({"el documento «123» no parece ni DNI ni CUIT"}), Json::array()},
      {5, "nuevo", 96, "12345678", 4, Json::array(), Json::array({"es IVA Sujeto Exento pero no tiene CUIT"})},
      {6, "nuevo", 96, "", 5, Json::array(), Json::array()},
      {7, "error", 80, "27111111117", 5, Json::array({"falta el nombre"}), Json::array()},
      {8, "error", 96, "1234567", 5, Json::array({"el mail «f @x.com» no es válido"}), Json::array()},
      {9, "nuevo", 80, "30712345671", 13, Json::array(), Json::array()},
  };
  for (auto& e : esperados) {
    SCOPED_TRACE(e.fila);
    const Json& f = fila(v, e.fila);
    EXPECT_EQ(f["estado"], e.estado);
    EXPECT_EQ(f["datos"]["tipo_documento"], e.tipo_doc);
    EXPECT_EQ(f["datos"]["numero_documento"], e.doc);
    EXPECT_EQ(f["datos"]["condicion_iva_id"], e.condicion);
    EXPECT_EQ(f["errores"], e.errores);
    EXPECT_EQ(f["notas"], e.notas);
  }
  EXPECT_EQ(fila(v, 2)["datos"]["condicion_iva_desc"], "IVA Responsable Inscripto");
  EXPECT_EQ(fila(v, 6)["datos"]["domicilio"], "");
}

TEST_F(Importador, CoincidenciasConLoGuardado) {
  insertar("clientes", {{"nombre", "María López"}, {"tipo_documento", 80}, {"numero_documento", "27-28123456-6"},
                        {"domicilio", "Belgrano 10"}, {"condicion_iva_id", 6},
                        {"condicion_iva_desc", "Responsable Monotributo"}, {"email", "m@x.com"}, {"telefono", "1"}});
  insertar("clientes", {{"nombre", "Juan Pérez"}, {"tipo_documento", 96}, {"numero_documento", "30111222"},
                        {"domicilio", "Sarmiento 5"}, {"email", ""}, {"telefono", ""}});
  // No document column: matched by name, the stored document never changes; an empty
  // address keeps the stored one; an empty condition cell is Consumidor Final.
  Json v = previa("clientes", "c.csv", csv({"Nombre;Domicilio;Condición", "MARIA LOPEZ;;", "Juan Pérez;Mitre 2;Monotributo"}));
  EXPECT_EQ(fila(v, 2)["estado"], "actualiza");
  EXPECT_EQ(fila(v, 2)["cambios"],
            (Json{{"nombre", {"María López", "MARIA LOPEZ"}},
                  {"condicion_iva_id", {6, 5}},
                  {"condicion_iva_desc", {"Responsable Monotributo", "Consumidor Final"}}}));
  EXPECT_EQ(fila(v, 3)["cambios"],
            (Json{{"domicilio", {"Sarmiento 5", "Mitre 2"}}, {"condicion_iva_id", {5, 6}},
                  {"condicion_iva_desc", {"Consumidor Final", "Responsable Monotributo"}}}));
  // The stored number carries dashes; the digits match it. A document that matches nothing
  // makes a new customer even when the name exists.
  v = previa("clientes", "c.csv", csv({"Nombre;DNI", "María López;27281234566", "Juan Pérez;30111223"}));
  EXPECT_EQ(fila(v, 2)["id_existente"], 1);
  EXPECT_EQ(fila(v, 3)["estado"], "nuevo");

  producto("P1", "Pan", 100.004, 5);
  v = previa("productos", "p.csv", csv({"Código;Nombre;Precio;Stock", "P1;Pan;100;5"}));
  EXPECT_EQ(fila(v, 2)["estado"], "igual");
  // Codes and prices only: known codes update, unknown ones lack a name.
  v = previa("productos", "p.csv", csv({"Código;Precio", "P1;150", "P9;10"}));
  EXPECT_EQ(fila(v, 2)["estado"], "actualiza");
  EXPECT_EQ(fila(v, 3)["errores"], Json::array({"falta el nombre"}));
}

TEST_F(Importador, ProductoPorPesoSinColumnaDeUnidad) {
  producto("QUESO", "Queso", 800, 1000, "g");
  producto("PAN", "Pan", 100, 10);
  Json v = previa("productos", "p.csv", csv({"Código;Nombre;Precio", "QUESO;Queso;8000", "PAN;Pan;120"}));
  EXPECT_EQ(fila(v, 2)["notas"],
            Json::array({"se vende por peso: el precio se guarda por cada 100 g (revisá que no sea el precio por kg)"}));
  EXPECT_EQ(fila(v, 2)["datos"]["unidad"], nullptr);
  EXPECT_EQ(fila(v, 3)["notas"], Json::array());
}

TEST_F(Importador, CodigosQueExcelEstropeo) {
  producto("00123", "Fideos", 10, 1);
  LibroDePrueba l;
  auto* h = l.hoja();
  l.fila(h, 1, {"Código", "Nombre", "Precio"});
  l.numero(h, 2, 0, 45366, l.formato("d-mmm"));
  l.numero(h, 3, 0, 1234567890123456.0);
  l.numero(h, 4, 0, 123);
  l.numero(h, 5, 0, 1e20);  // never cast to an integer
  for (int f = 2; f <= 5; ++f) l.fila(h, f, {"", "Producto " + std::to_string(f), f == 5 ? "" : "10"});
  l.numero(h, 5, 2, 1e14);
  Json v = previa("productos", "p.xlsx", l.bytes());
  EXPECT_EQ(fila(v, 2)["errores"],
            Json::array({"el código 45366 es una fecha para Excel (lo convirtió al cargarlo): poné la columna de "
                         "códigos como texto"}));
  EXPECT_EQ(fila(v, 3)["errores"],
            Json::array({"el código 1234567890123456 tiene más de 15 cifras y Excel perdió las últimas: poné la "
                         "columna de códigos como texto"}));
  EXPECT_EQ(fila(v, 4)["errores"],
            Json::array({"el código 123 perdió los ceros de adelante: en el sistema está como 00123"}));
  EXPECT_EQ(fila(v, 5)["errores"],
            Json::array({"el código 1e+20 tiene más de 15 cifras y Excel perdió las últimas: poné la columna de "
                         "códigos como texto",
                         "el precio es demasiado grande"}));

  v = previa("productos", "p.csv",
             csv({"EAN;Nombre;Precio", "7,79E+12;Leche;1", "12/03/2024;Yogur;1", "7790001234567;Manteca;1",
                  "7790001234568;Crema;1", "790001234569;Queso;1", "A/B;Flan;1"}));
  EXPECT_EQ(fila(v, 2)["errores"],
            Json::array({"el código «7,79E+12» quedó en notación científica y perdió cifras: poné la columna de "
                         "códigos como texto"}));
  EXPECT_EQ(fila(v, 3)["estado"], "error");
  EXPECT_EQ(fila(v, 4)["notas"], Json::array());
  EXPECT_EQ(fila(v, 6)["estado"], "nuevo");
  EXPECT_EQ(fila(v, 6)["notas"],
            Json::array({"el código 790001234569 tiene menos cifras que los demás (13): revisá si Excel le sacó ceros "
                         "adelante"}));
  EXPECT_EQ(fila(v, 7)["errores"], Json::array({"el código «A/B» tiene «/»: cambialo por otro, por ejemplo con un guion"}));
}

TEST_F(Importador, UnaHojaPorCategoria) {
  LibroDePrueba l;
  auto* notas = l.hoja("Notas");
  l.texto(notas, 1, 0, "Precios de marzo, sin IVA");
  auto* bebidas = l.hoja("Bebidas");
  l.fila(bebidas, 1, {"Código", "Nombre", "Precio"});
  l.fila(bebidas, 2, {"B1", "Agua", "500"});
  auto* almacen = l.hoja("Almacén");
  l.fila(almacen, 1, {"Código", "Nombre", "Precio"});
  l.fila(almacen, 2, {"A1", "Arroz", "900"});
  l.fila(almacen, 3, {"B1", "Agua otra vez", "510"});
  Json v = previa("productos", "p.xlsx", l.bytes());
  EXPECT_EQ(v["hojas"], (Json::array({Json{{"nombre", "Bebidas"}, {"filas", 1}, {"fila_titulos", 1}, {"categoria", "Bebidas"}},
                                      Json{{"nombre", "Almacén"}, {"filas", 2}, {"fila_titulos", 1}, {"categoria", "Almacén"}}})));
  EXPECT_EQ(v["hojas_omitidas"],
            Json::array({Json{{"nombre", "Notas"}, {"motivo", "no tiene la columna Precio ni Nombre o Código"}}}));
  ASSERT_EQ(v["filas"].size(), 3u);
  EXPECT_EQ(v["filas"][0]["datos"]["categoria"], "Bebidas");
  EXPECT_EQ(v["filas"][1]["datos"]["categoria"], "Almacén");
  EXPECT_EQ(v["filas"][2]["errores"], Json::array({"repetido en la planilla (igual que la fila 2 de la hoja Bebidas)"}));
}

// Apply, a sale, then undo: the sold product stays, the others go, and the stock keeps the
// sales made since the import.
TEST_F(Importador, AplicarVenderYDeshacerProductos) {
  producto("P1", "Pan", 100, 50);
  producto("P2", "Leche", 200, 5);
  std::string texto = csv({"Código;Nombre;Precio;Stock;Categoría", "P1;Pan;120;80;", "N1;Nuevo uno;10;10;Almacén",
                           "N2;Nuevo dos;20;;", "IMP-00001;Traído con código generado;5;1;", ";Sin código;7;2;",
                           "P2;Leche;200;5;", "X;;no;;"});
  Json r = aplicar("productos", "catálogo.csv", texto);
  EXPECT_EQ(r, (Json{{"importacion", 1}, {"creados", 4}, {"actualizados", 1}, {"con_error", 1}, {"sin_cambios", 1}}));
  // The generated code skips the one the file brings.
  EXPECT_EQ(una("SELECT nombre FROM productos WHERE sku = 'IMP-00002'")->texto("nombre"), "Sin código");
  auto n2 = una("SELECT categoria, cantidad_stock, unidad FROM productos WHERE sku = 'N2'");
  EXPECT_EQ(n2->texto("categoria"), "");
  EXPECT_EQ(n2->real("cantidad_stock"), 0);
  EXPECT_EQ(n2->texto("unidad"), "un");
  Json detalle = Json::parse(una("SELECT detalle FROM importaciones WHERE id = 1")->texto("detalle"));
  EXPECT_EQ(detalle["creados"], Json::array({"N1", "N2", "IMP-00001", "IMP-00002"}));
  EXPECT_EQ(detalle["actualizados"],
            Json::array({Json{{"id", "P1"},
                              {"antes", {{"cantidad_stock", 50.0}, {"precio", 100.0}}},
                              {"despues", {{"cantidad_stock", 80.0}, {"precio", 120.0}}}}}));
  Json u = ultima();
  EXPECT_EQ(u["id"], 1);
  EXPECT_EQ(u["archivo"], "catálogo.csv");
  EXPECT_EQ(u["creados"], 4);
  EXPECT_EQ(u["actualizados"], 1);
  EXPECT_EQ(u["fecha"].get<std::string>().size(), 16u);

  vender("N1", 3);
  vender("P1", 5);
  ejecutar("UPDATE productos SET nombre = 'Pan francés' WHERE sku = 'P1'");
  Json d = deshacer(1);
  EXPECT_EQ(d, (Json{{"borrados", 3}, {"restaurados", 1}, {"conservados", {"Nuevo uno"}}}));
  auto p1 = una("SELECT nombre, precio, cantidad_stock FROM productos WHERE sku = 'P1'");
  EXPECT_EQ(p1->real("precio"), 100);
  EXPECT_EQ(p1->real("cantidad_stock"), 45);  // 75 now, minus the 30 the import added
  EXPECT_EQ(p1->texto("nombre"), "Pan francés");  // a field the import did not change
  EXPECT_EQ(una("SELECT cantidad_stock FROM productos WHERE sku = 'N1'")->real("cantidad_stock"), 7);
  EXPECT_EQ(conteo()["productos"], 3);
  EXPECT_EQ(ultima(), nullptr);
}

TEST_F(Importador, AplicarYDeshacerClientes) {
  auto viejo = insertar("clientes", {{"nombre", "Viejo"}, {"numero_documento", "20123456786"}, {"tipo_documento", 80},
                                     {"domicilio", "Antes 1"}, {"email", ""}, {"telefono", ""}});
  std::string texto = csv({"Nombre;CUIT;Domicilio", "Viejo;20123456786;Después 2", "Con venta;20111111112;",
                           "Con recibo;;", "Sin nada;;", "Otro;123;"});
  Json r = aplicar("clientes", "c.csv", texto);
  EXPECT_EQ(r["creados"], 3);
  EXPECT_EQ(r["actualizados"], 1);
  EXPECT_EQ(r["con_error"], 1);
  auto id = [&](const char* nombre) { return una("SELECT id FROM clientes WHERE nombre = ?", {nombre})->entero("id"); };
  auto con_venta = id("Con venta"), con_recibo = id("Con recibo");
  auto nuevo = una("SELECT * FROM clientes WHERE id = ?", {con_venta});
  EXPECT_EQ(nuevo->entero("tipo_documento"), 80);
  EXPECT_EQ(nuevo->entero("condicion_iva_id"), 5);
  EXPECT_EQ(nuevo->texto("condicion_iva_desc"), "Consumidor Final");
  EXPECT_EQ(nuevo->texto("email"), "");

  vender("", 0, con_venta);
  insertar("recibos", {{"numero", 1}, {"cliente_id", con_recibo}, {"importe", 100.0}, {"anulado", true}});
  Json d = deshacer(r["importacion"].get<int64_t>());
  EXPECT_EQ(d, (Json{{"borrados", 1}, {"restaurados", 1}, {"conservados", {"Con venta", "Con recibo"}}}));
  EXPECT_EQ(una("SELECT domicilio FROM clientes WHERE id = ?", {viejo})->texto("domicilio"), "Antes 1");
  EXPECT_FALSE(una("SELECT id FROM clientes WHERE nombre = 'Sin nada'"));
}

TEST_F(Importador, DeshacerEnOrdenYDentroDelPlazo) {
  Json a = aplicar("productos", "a.csv", csv({"Código;Nombre;Precio", "A;Uno;1"}));
  Json b = aplicar("productos", "b.csv", csv({"Código;Nombre;Precio", "B;Dos;2"}));
  const std::string rechazo = "Sólo se puede deshacer la última importación, y dentro de los 7 días.";
  auto refusa = [&](int64_t id) {
    Json antes = conteo();
    try {
      deshacer(id);
      ADD_FAILURE() << "se deshizo " << id;
    } catch (const imp::ArchivoInvalido& e) {
      EXPECT_EQ(e.what(), rechazo);
    }
    EXPECT_EQ(conteo(), antes);
  };
  refusa(a["importacion"].get<int64_t>());
  EXPECT_EQ(deshacer(b["importacion"].get<int64_t>())["borrados"], 1);
  EXPECT_EQ(ultima()["id"], a["importacion"]);
  EXPECT_EQ(deshacer(a["importacion"].get<int64_t>())["borrados"], 1);
  EXPECT_EQ(ultima(), nullptr);

  // A file with only bad rows is still recorded.
  Json c = aplicar("productos", "c.csv", csv({"Código;Nombre;Precio", "C;;x"}));
  EXPECT_EQ(c["creados"], 0);
  EXPECT_EQ(c["actualizados"], 0);
  EXPECT_EQ(c["con_error"], 1);
  ejecutar("UPDATE importaciones SET fecha = ? WHERE id = ?",
           {FechaHora::leer("2020-01-01 10:00:00")->texto_db(), c["importacion"].get<int64_t>()});
  EXPECT_EQ(ultima(), nullptr);
  refusa(c["importacion"].get<int64_t>());
  // The next apply forgets the old detail.
  aplicar("productos", "d.csv", csv({"Código;Nombre;Precio", "D;Cuatro;4"}));
  auto vieja = una("SELECT detalle, deshecha FROM importaciones WHERE id = ?", {c["importacion"].get<int64_t>()});
  EXPECT_EQ(vieja->texto("detalle"), "{}");
  EXPECT_TRUE(vieja->booleano("deshecha"));
}

TEST_F(Importador, RechazosQueNoCambianNada) {
  LibroDePrueba vacio;
  vacio.hoja();
  std::string muchas = "Nombre;Precio\n";
  for (int i = 0; i < 5001; ++i) muchas += "P" + std::to_string(i) + ";1\n";
  std::string bomba = libro_a_mano({"<worksheet><sheetData>" + std::string(50u << 20, ' ') + "</sheetData></worksheet>"});
  falsear_tamano(bomba, "xl/worksheets/sheet1.xml", 1000);
  struct Caso {
    const char* nombre;
    const char* tipo;
    const char* archivo;
    std::string bytes;
    std::string mensaje;
  };
  const Caso casos[] = {
      {"tipo desconocido", "proveedores", "a.csv", "Nombre;Precio\nPan;1\n",
       "Elegí qué querés importar: productos o clientes."},
      {"archivo vacío", "productos", "a.csv", "", "El archivo está vacío."},
      {"más de 4 MB", "productos", "a.csv", std::string(imp::MAXIMO_BYTES + 1, 'a'),
       "El archivo es muy grande (más de 4 MB). Partilo en dos."},
      {"Excel viejo por el nombre", "productos", "a.XLS", "x",
       "Es un Excel viejo (.xls). Abrilo en Excel y guardalo como «Libro de Excel (.xlsx)» o como CSV."},
      {"Excel viejo por el contenido", "productos", "a", "\xD0\xCF\x11\xE0 resto",
       "Es un Excel viejo (.xls). Abrilo en Excel y guardalo como «Libro de Excel (.xlsx)» o como CSV."},
      {"ZIP que no es un libro", "productos", "a.csv", "PK\x03\x04 basura",
       "No se pudo abrir el Excel. Probá guardarlo de nuevo como .xlsx o como CSV."},
      {"libro sin datos", "productos", "a.xlsx", vacio.bytes(), "El Excel no tiene datos."},
      {"bomba ZIP", "productos", "a.xlsx", bomba,
       "La planilla tiene demasiados datos para leerla de una vez. Partila en varios archivos."},
      {"basura como CSV", "productos", "a.csv", std::string("\x01\x02\xFF\xFE\x00\x7F garbage", 14),
       "No encontré la columna Precio ni Nombre o Código. La primera fila de la planilla tiene que tener los títulos "
       "(por ejemplo: Nombre, Precio, Stock). Bajá la planilla de ejemplo para ver cómo."},
      {"sólo títulos", "productos", "a.csv", "Nombre;Precio\n\n;\n",
       "La planilla tiene los títulos pero ninguna fila con datos."},
      {"demasiadas filas", "productos", "a.csv", muchas, "Tiene 5001 filas: el máximo es 5000. Partilo en varios archivos."},
  };
  producto("P", "Pan", 1, 1);
  Json antes = conteo();
  for (auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    for (bool aplica : {false, true}) {
      try {
        aplica ? aplicar(c.tipo, c.archivo, c.bytes) : previa(c.tipo, c.archivo, c.bytes);
        ADD_FAILURE() << "se aceptó";
      } catch (const imp::ArchivoInvalido& e) {
        EXPECT_EQ(e.what(), c.mensaje);
      }
    }
    EXPECT_EQ(conteo(), antes);
  }
}

// A double click sends the same file twice at once: one import waits for the other and then
// finds its customers, so none is created twice.
void dos_a_la_vez(const std::function<Json()>& aplicar_uno, const std::function<int64_t()>& clientes) {
  Json r1, r2;
  std::thread a([&] { r1 = aplicar_uno(); });
  std::thread b([&] { r2 = aplicar_uno(); });
  a.join();
  b.join();
  EXPECT_EQ(clientes(), 40);
  EXPECT_EQ(r1["creados"].get<int>() + r2["creados"].get<int>(), 40);
  EXPECT_EQ(r1["sin_cambios"].get<int>() + r2["sin_cambios"].get<int>(), 40);
}

std::string cuarenta_clientes() {
  std::string t = "Nombre;Teléfono\n";
  for (int i = 0; i < 40; ++i) t += "Cliente " + std::to_string(i) + ";" + std::to_string(i) + "\n";
  return t;
}

TEST_F(Importador, DosAplicacionesALaVez) {
  std::string t = cuarenta_clientes();
  dos_a_la_vez([&] { return aplicar("clientes", "c.csv", t); },
               [&] { return conteo()["clientes"].get<int64_t>(); });
}

// The same flows on PostgreSQL, where the writes go in batches and the lock is an advisory one.
TEST(ImportadorPostgres, AplicarDeshacerYDobleClic) {
  REQUIERE_POSTGRES();
  CarpetaTemporal carpeta;
  EsquemaDePrueba esquema;
  db::preparar_base();
  auto con = [](auto f) {
    auto s = db::sesion();
    return f(*s);
  };
  con([](db::Sesion& s) {
    s.escribir();
    s.insertar("productos", {{"sku", "P1"}, {"nombre", "Pan"}, {"categoria", ""}, {"cantidad_stock", 50.0},
                             {"precio", 100.0}, {"unidad", "un"}});
    s.confirmar();
    return 0;
  });
  std::string productos = "Código;Nombre;Precio;Stock\nP1;Pan;120;80\n";
  for (int i = 0; i < 1200; ++i) productos += "N" + std::to_string(i) + ";Nuevo " + std::to_string(i) + ";10;5\n";
  productos += ";Sin código;1;1\n";
  Json v = con([&](db::Sesion& s) { return imp::vista_previa(s, "productos", "p.csv", productos); });
  EXPECT_EQ(v["resumen"], (Json{{"nuevo", 1201}, {"actualiza", 1}, {"igual", 0}, {"error", 0}}));
  Json r = con([&](db::Sesion& s) { return imp::importar(s, "productos", "p.csv", productos); });
  EXPECT_EQ(r["creados"], 1201);
  EXPECT_EQ(r["actualizados"], 1);
  con([](db::Sesion& s) {
    s.escribir();
    auto venta = s.insertar("ventas", {{"cliente", "x"}, {"total", 1.0}});
    s.insertar("detalle_ventas", {{"venta_id", venta}, {"sku_producto", "N7"}, {"cantidad_vendida", 2.0}});
    s.ejecutar("UPDATE productos SET cantidad_stock = cantidad_stock - 2 WHERE sku IN ('N7', 'P1')");
    s.confirmar();
    return 0;
  });
  Json d = con([&](db::Sesion& s) { return imp::deshacer(s, r["importacion"].get<int64_t>()); });
  EXPECT_EQ(d, (Json{{"borrados", 1200}, {"restaurados", 1}, {"conservados", {"Nuevo 7"}}}));
  auto p1 = con([](db::Sesion& s) { return *s.una("SELECT precio, cantidad_stock FROM productos WHERE sku = 'P1'"); });
  EXPECT_EQ(p1.real("precio"), 100);
  EXPECT_EQ(p1.real("cantidad_stock"), 48);

  std::string t = cuarenta_clientes();
  dos_a_la_vez([&] { return con([&](db::Sesion& s) { return imp::importar(s, "clientes", "c.csv", t); }); },
               [&] { return con([](db::Sesion& s) { return s.escalar("SELECT COUNT(*) FROM clientes"); }); });
  Json u = con([](db::Sesion& s) { return imp::ultima(s); });
  Json dc = con([&](db::Sesion& s) { return imp::deshacer(s, u["id"].get<int64_t>()); });
  // The second apply created nothing; undoing it leaves the first one's customers.
  EXPECT_EQ(dc["borrados"], 0);
  EXPECT_EQ(con([](db::Sesion& s) { return s.escalar("SELECT COUNT(*) FROM clientes"); }), 40);
}

}  // namespace
