// The database layer on both engines: creation, upgrades, defaults, unique indexes, schemas.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <regex>

#include "common/errores.h"
#include "records/database.h"
#include "records/models.h"
#include "soporte/soporte.h"

using namespace tarvana;
using namespace tarvana::pruebas;

namespace {

// Runs each test on SQLite and on the PostgreSQL test server.
class Motores : public ::testing::TestWithParam<db::TipoMotor> {
 protected:
  void SetUp() override {
    if (GetParam() == db::TipoMotor::postgres) {
      REQUIERE_POSTGRES();
      esquema_ = std::make_unique<EsquemaDePrueba>();
    }
    db::preparar_base();
  }
  void TearDown() override { esquema_.reset(); }
  CarpetaTemporal carpeta_;
  std::unique_ptr<EsquemaDePrueba> esquema_;
};

std::string nombre_motor(const ::testing::TestParamInfo<db::TipoMotor>& i) {
  return i.param == db::TipoMotor::sqlite ? "SQLite" : "PostgreSQL";
}

std::set<std::string> indices(db::Sesion& s) {
  std::set<std::string> r;
  auto filas = s.motor() == db::TipoMotor::sqlite
                   ? s.consultar("SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'ix_%'")
                   : s.consultar("SELECT indexname AS name FROM pg_indexes WHERE schemaname = current_schema()");
  for (auto& f : filas)
    if (f.texto("name").rfind("ix_", 0) == 0) r.insert(f.texto("name"));
  return r;
}

}  // namespace

TEST_P(Motores, TablesIndexesAndIdempotence) {
  auto s = db::sesion();
  auto antes = indices(*s);
  for (const char* ix : {"ix_productos_sku", "ix_productos_id", "ix_clientes_numero_documento", "ix_recibos_numero",
                         "ix_recibos_cliente_id", "ix_imputaciones_recibo_id", "ix_imputaciones_venta_id",
                         "ix_notas_credito_venta_id", "ix_bonificaciones_venta_id", "ix_consumo_arca_fecha",
                         "ix_consumo_arca_tipo", "ix_ventas_fecha_consulta", "ix_ventas_cliente_id_consulta",
                         "ix_recibos_fecha_consulta", "ix_notas_credito_fecha_consulta",
                         "ix_detalle_ventas_venta_id_consulta"})
    EXPECT_TRUE(antes.count(ix)) << ix;
  s.reset();
  db::preparar_base();
  s = db::sesion();
  EXPECT_EQ(indices(*s), antes);
  EXPECT_EQ(s->escalar("SELECT COUNT(*) FROM ventas"), 0);
}

TEST_P(Motores, DefaultsOnInsertAndTypes) {
  auto s = db::sesion();
  s->escribir();
  auto id = s->insertar("clientes", {{"nombre", db::v("Ana")}});
  auto id2 = s->insertar("clientes", {{"nombre", db::v("Beto")}, {"tipo_documento", db::v(80)}});
  EXPECT_GT(id2, id);
  auto r = s->insertar("recibos", {{"numero", db::v(1)}, {"importe", db::v(120.5)}, {"cliente_id", db::v(id)}});
  s->insertar("ajustes", {{"clave", db::v("configuracion")}, {"valor", db::v("{}")}});
  s->insertar("archivos", {{"ruta", db::v("a/b.pdf")}, {"contenido", db::Blob{std::string("%PDF\0\xff", 6)}}});
  s->confirmar();
  s = db::sesion();
  auto c = s->una("SELECT * FROM clientes WHERE id = ?", {db::v(id)});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->entero("tipo_documento"), 96);
  EXPECT_EQ(c->entero("condicion_iva_id"), 5);
  EXPECT_EQ(c->texto("condicion_iva_desc"), "Consumidor Final");
  auto rec = s->una("SELECT * FROM recibos WHERE id = ?", {db::v(r)});
  EXPECT_EQ(rec->texto("medio_pago"), "efectivo");
  EXPECT_FALSE(rec->booleano("anulado", true));
  EXPECT_DOUBLE_EQ(rec->real("importe"), 120.5);
  EXPECT_TRUE(std::regex_match(rec->texto("fecha"), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6})")))
      << rec->texto("fecha");
  EXPECT_EQ(s->escalar("SELECT COUNT(*) FROM recibos WHERE NOT anulado"), 1);
  EXPECT_EQ(s->escalar("SELECT COUNT(*) FROM recibos WHERE anulado = ?", {db::v(false)}), 1);
  EXPECT_EQ(s->una("SELECT contenido FROM archivos")->bytes("contenido"), std::string("%PDF\0\xff", 6));
}

TEST_P(Motores, UniqueIndexesRefuseDuplicatesAndNothingIsStored) {
  {
    auto s = db::sesion();
    s->escribir();
    s->insertar("productos", {{"sku", db::v("A1")}, {"nombre", db::v("Yerba")}});
    s->insertar("recibos", {{"numero", db::v(7)}});
    s->confirmar();
  }
  {
    auto s = db::sesion();
    s->escribir();
    s->insertar("clientes", {{"nombre", db::v("no queda")}});
    EXPECT_THROW(s->insertar("productos", {{"sku", db::v("A1")}}), ErrorDeDuplicado);
  }
  {
    auto s = db::sesion();
    s->escribir();
    EXPECT_THROW(s->insertar("recibos", {{"numero", db::v(7)}}), ErrorDeDuplicado);
  }
  auto s = db::sesion();
  EXPECT_EQ(s->escalar("SELECT COUNT(*) FROM clientes"), 0);
  EXPECT_EQ(s->escalar("SELECT COUNT(*) FROM recibos"), 1);
}

TEST_P(Motores, RecorrerDaLasMismasFilasQueConsultar) {
  auto s = db::sesion();
  s->escribir();
  for (int i = 1; i <= 300; ++i)
    s->insertar("clientes", {{"nombre", db::v("Cliente " + std::to_string(i))}, {"numero_documento", i % 3 ? db::v("") : db::nulo()}});
  const std::string sql = "SELECT id, nombre, numero_documento FROM clientes WHERE id > ? ORDER BY id";
  std::vector<std::string> leidas;
  s->recorrer(sql, {db::v(100)}, [&](const db::Fila& f) {
    leidas.push_back(std::to_string(f.entero("id")) + "|" + f.texto("nombre") + "|" +
                     (f.nulo("numero_documento") ? "nulo" : f.texto("numero_documento")));
  });
  std::vector<std::string> esperadas;
  for (const auto& f : s->consultar(sql, {db::v(100)}))
    esperadas.push_back(std::to_string(f.entero("id")) + "|" + f.texto("nombre") + "|" +
                        (f.nulo("numero_documento") ? "nulo" : f.texto("numero_documento")));
  EXPECT_EQ(leidas.size(), 200u);
  EXPECT_EQ(leidas, esperadas);
  // An error in the statement reaches the caller.
  EXPECT_ANY_THROW(s->recorrer("SELECT nada FROM clientes", {}, [](const db::Fila&) {}));
}

INSTANTIATE_TEST_SUITE_P(Base, Motores, ::testing::Values(db::TipoMotor::sqlite, db::TipoMotor::postgres),
                         nombre_motor);

TEST(BaseSqlite, OldDatabaseGetsTheThirteenColumns) {
  CarpetaTemporal carpeta;
  {
    sqlite3* d = nullptr;
    ASSERT_EQ(sqlite3_open((carpeta / "inventario.db").c_str(), &d), SQLITE_OK);
    const char* viejo =
        "CREATE TABLE productos (id INTEGER PRIMARY KEY, sku VARCHAR, nombre VARCHAR, categoria VARCHAR, "
        "cantidad_stock FLOAT, precio FLOAT);"
        "CREATE TABLE ventas (id INTEGER PRIMARY KEY, fecha DATETIME, cliente VARCHAR, total FLOAT, cae VARCHAR, "
        "vencimiento_cae VARCHAR);"
        "CREATE TABLE detalle_ventas (id INTEGER PRIMARY KEY, venta_id INTEGER, sku_producto VARCHAR, "
        "cantidad_vendida FLOAT, precio_unitario FLOAT);"
        "INSERT INTO ventas (fecha, cliente, total, cae) VALUES ('2020-01-02 10:00:00.000000', 'Ana', 10, '123');"
        "INSERT INTO productos (sku, nombre) VALUES ('X', 'Viejo');";
    ASSERT_EQ(sqlite3_exec(d, viejo, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(d);
  }
  db::preparar_base();
  auto s = db::sesion();
  auto venta = s->una("SELECT * FROM ventas");
  ASSERT_TRUE(venta);
  EXPECT_EQ(venta->texto("condicion_pago"), "contado");
  EXPECT_TRUE(venta->nulo("tipo_comprobante"));
  EXPECT_TRUE(venta->tiene("cliente_condicion_iva_desc"));
  EXPECT_EQ(s->una("SELECT unidad FROM productos")->texto("unidad"), "un");
  // Columns were appended in the order of the upgrade list.
  std::vector<std::string> columnas;
  for (auto& f : s->consultar("PRAGMA table_info(ventas)")) columnas.push_back(f.texto("name"));
  std::vector<std::string> esperadas{"id",
                                     "fecha",
                                     "cliente",
                                     "total",
                                     "cae",
                                     "vencimiento_cae",
                                     "punto_de_venta",
                                     "numero_comprobante",
                                     "tipo_comprobante",
                                     "condicion_pago",
                                     "cliente_id",
                                     "cliente_tipo_documento",
                                     "cliente_numero_documento",
                                     "cliente_domicilio",
                                     "cliente_condicion_iva_id",
                                     "cliente_condicion_iva_desc"};
  EXPECT_EQ(columnas, esperadas);
  // The other tables were created.
  EXPECT_EQ(s->escalar("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'"), 14);
}

TEST(BasePostgres, SchemasAreIsolated) {
  REQUIERE_POSTGRES();
  CarpetaTemporal carpeta;
  EsquemaDePrueba a;
  db::preparar_base();
  {
    auto s = db::sesion();
    s->escribir();
    s->insertar("productos", {{"sku", db::v("A")}});
    s->confirmar();
  }
  EsquemaDePrueba b;  // now the current business
  db::preparar_base();
  auto s = db::sesion();
  EXPECT_EQ(s->escalar("SELECT COUNT(*) FROM productos"), 0);
  s.reset();
  db::usar_esquema(a.nombre());
  s = db::sesion();
  EXPECT_EQ(s->escalar("SELECT COUNT(*) FROM productos"), 1);
  EXPECT_EQ(s->una("SELECT current_schema() AS e")->texto("e"), a.nombre());
}
