#include <gtest/gtest.h>
#include <sqlite3.h>
#include <zip.h>

#include <atomic>
#include <thread>

#include "records/database.h"
#include "records/models.h"
#include "safekeeping/respaldos.h"
#include "soporte/soporte.h"

using namespace tarvana;
using namespace tarvana::pruebas;
namespace fs = std::filesystem;

namespace {

struct Entrada {
  std::string nombre, bytes;
  int metodo = -1;
};

std::vector<Entrada> leer_zip(const fs::path& p) {
  int error = 0;
  zip_t* z = zip_open(p.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (!z) throw std::runtime_error("zip ilegible: " + p.string() + " (" + std::to_string(error) + ")");
  std::vector<Entrada> r;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, i, 0, &st);
    Entrada e{st.name, std::string(st.size, '\0'), st.comp_method};
    zip_file_t* f = zip_fopen_index(z, i, 0);
    zip_fread(f, e.bytes.data(), st.size);
    zip_fclose(f);
    r.push_back(std::move(e));
  }
  zip_close(z);
  return r;
}

std::vector<std::string> nombres(const std::vector<Entrada>& es) {
  std::vector<std::string> r;
  for (auto& e : es) r.push_back(e.nombre);
  return r;
}

void sql(const fs::path& base, const std::string& sentencias) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(base.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  int rc = sqlite3_exec(db, sentencias.c_str(), nullptr, nullptr, &error);
  std::string m = error ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << m;
}

// First column of the first row, as text.
std::string valor(const fs::path& base, const std::string& consulta) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(base.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  std::string r = "(error)";
  if (sqlite3_prepare_v2(db, consulta.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
    r = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  sqlite3_close(db);
  return r;
}

std::vector<std::string> listado(const fs::path& carpeta) {
  std::vector<std::string> r;
  for (auto& e : fs::directory_iterator(carpeta)) r.push_back(e.path().filename().string());
  std::sort(r.begin(), r.end());
  return r;
}

FechaHora dia(int anio, int mes, int d) {
  FechaHora f;
  f.anio = anio;
  f.mes = mes;
  f.dia = d;
  return f;
}

}  // namespace

TEST(Respaldos, ArchivoConLaBaseYLosArchivosTalCual) {
  CarpetaTemporal datos;
  db::preparar_base();
  {
    auto s = db::sesion();
    s->escribir();
    s->insertar("ventas", {{"cliente", db::v("Ñandú SRL")}, {"total", db::v(1250.5)}});
    s->confirmar();
  }
  // Every file of the list, a protected key among them, in an order other than the archive's.
  std::map<std::string, std::string> contenidos{
      {"clave_privada_homologacion.key", "MV-DPAPI-1\n\x01\x02\xff\x00 binario"},
      {"certificado_homologacion.crt", "-----BEGIN CERTIFICATE-----\nhomo\n"},
      {"clave_privada.key", std::string("MV-DPAPI-1\n\0\x10\x80", 14)},
      {"certificado.crt", "-----BEGIN CERTIFICATE-----\nprod\n"},
      {"configuracion.json", "{\n  \"razon_social\": \"Almacén Ñandú\"\n}"},
  };
  for (auto& [n, c] : contenidos) escribir_archivo(datos / n, c);
  escribir_archivo(datos / "reglas.json", "{}");  // not part of the backup

  auto hecho = respaldos::hacer_respaldo(datos.ruta(), dia(2026, 3, 5));
  ASSERT_TRUE(hecho);
  EXPECT_EQ(*hecho, datos / "Respaldos" / "respaldo-automatico-2026-03-05.zip");
  auto entradas = leer_zip(*hecho);
  EXPECT_EQ(nombres(entradas),
            (std::vector<std::string>{"inventario.db", "configuracion.json", "certificado.crt", "clave_privada.key",
                                      "certificado_homologacion.crt", "clave_privada_homologacion.key"}));
  for (auto& e : entradas) {
    EXPECT_EQ(e.metodo, ZIP_CM_DEFLATE) << e.nombre;
    if (e.nombre != "inventario.db") {
      EXPECT_EQ(e.bytes, contenidos[e.nombre]) << e.nombre;
    }
  }
  // The database inside opens and holds the sale.
  CarpetaTemporal fuera(false);
  escribir_archivo(fuera / "copia.db", entradas[0].bytes);
  EXPECT_EQ(valor(fuera / "copia.db", "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(valor(fuera / "copia.db", "SELECT cliente FROM ventas"), "Ñandú SRL");
  EXPECT_EQ(listado(datos / "Respaldos"), std::vector<std::string>{"respaldo-automatico-2026-03-05.zip"});
}

TEST(Respaldos, CarpetaVaciaYSoloConfiguracion) {
  CarpetaTemporal vacia(false);
  auto hecho = respaldos::hacer_respaldo(vacia.ruta(), dia(2026, 1, 2));
  ASSERT_TRUE(hecho);
  EXPECT_TRUE(leer_zip(*hecho).empty());

  CarpetaTemporal con_config(false);
  escribir_archivo(con_config / "configuracion.json", "{}");
  hecho = respaldos::hacer_respaldo(con_config.ruta(), dia(2026, 1, 2));
  ASSERT_TRUE(hecho);
  EXPECT_EQ(nombres(leer_zip(*hecho)), std::vector<std::string>{"configuracion.json"});
}

TEST(Respaldos, SegundoInicioDelDiaNoEscribeNada) {
  CarpetaTemporal datos(false);
  escribir_archivo(datos / "configuracion.json", "{\"a\": 1}");
  auto primero = respaldos::hacer_respaldo(datos.ruta(), dia(2026, 3, 5));
  ASSERT_TRUE(primero);
  auto antes = leer_archivo(*primero);
  auto fecha = fs::last_write_time(*primero);
  escribir_archivo(datos / "configuracion.json", "{\"a\": 2}");

  EXPECT_FALSE(respaldos::hacer_respaldo(datos.ruta(), dia(2026, 3, 5)));
  EXPECT_EQ(leer_archivo(*primero), antes);
  EXPECT_EQ(fs::last_write_time(*primero), fecha);
  EXPECT_EQ(listado(datos / "Respaldos"), std::vector<std::string>{"respaldo-automatico-2026-03-05.zip"});
  // The next day does write.
  EXPECT_TRUE(respaldos::hacer_respaldo(datos.ruta(), dia(2026, 3, 6)));
}

TEST(Respaldos, BaseDaniadaNoDejaArchivoYConservaLosAnteriores) {
  CarpetaTemporal datos(false);
  escribir_archivo(datos / "configuracion.json", "{}");
  ASSERT_TRUE(respaldos::hacer_respaldo(datos.ruta(), dia(2026, 3, 4)));
  // Index pages that the schema no longer names: the copy succeeds, its check does not.
  sql(datos / "inventario.db",
      "CREATE TABLE t(a TEXT); CREATE INDEX i ON t(a);"
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<2000) "
      "INSERT INTO t SELECT printf('valor-%06d', x) FROM c;"
      "PRAGMA writable_schema=ON; DELETE FROM sqlite_master WHERE name='i';");
  try {
    respaldos::hacer_respaldo(datos.ruta(), dia(2026, 3, 5));
    FAIL() << "se esperaba BaseDaniada";
  } catch (const respaldos::BaseDaniada& e) {
    // The check's first row (SQLite gives the whole report in it) inside the fixed sentence.
    std::string m = e.what();
    EXPECT_TRUE(m.starts_with("La base de datos tiene errores (*** in database main ***\nPage 3 is never used")) << m;
    EXPECT_TRUE(m.ends_with("): no se respaldó para no reemplazar un respaldo sano.")) << m;
  }
  EXPECT_FALSE(fs::exists(datos / "Respaldos" / "respaldo-automatico-2026-03-05.zip"));
  EXPECT_TRUE(fs::exists(datos / "Respaldos" / "respaldo-automatico-2026-03-04.zip"));
}

TEST(Respaldos, RotacionSoloDeLosAutomaticos) {
  CarpetaTemporal datos(false);
  auto carpeta = datos / "Respaldos";
  fs::create_directories(carpeta);
  for (int d = 1; d <= 31; ++d) escribir_archivo(carpeta / respaldos::nombre_automatico(dia(2025, 1, d)), "x");
  // Names that look automatic but are not the whole pattern, and one-off copies.
  std::vector<std::string> ajenos{
      "respaldo-automatico-2025-1-1.zip",       "respaldo-automatico-2024-12-31.zip.tmp",
      "respaldo-automatico-2024-12-31.zip.bak", "copia-respaldo-automatico-2024-12-30.zip",
      "RESPALDO-AUTOMATICO-2024-12-29.zip",     "respaldo-automatico-2024-12-2a.zip",
      "respaldo-automatico-20241228.zip",       "respaldo-antes-de-restaurar-2024-12-01-101010.zip",
      "mi copia.zip",
  };
  for (auto& n : ajenos) escribir_archivo(carpeta / n, "mano");
  fs::create_directories(carpeta / "respaldo-automatico-2024-01-01.zip");  // a folder is never touched

  ASSERT_TRUE(respaldos::hacer_respaldo(datos.ruta(), dia(2025, 2, 1)));

  std::vector<std::string> esperado = ajenos;
  esperado.push_back("respaldo-automatico-2024-01-01.zip");
  for (int d = 3; d <= 31; ++d) esperado.push_back(respaldos::nombre_automatico(dia(2025, 1, d)));
  esperado.push_back("respaldo-automatico-2025-02-01.zip");
  std::sort(esperado.begin(), esperado.end());
  EXPECT_EQ(listado(carpeta), esperado);

  // A one-off copy keeps its name, never counts, and still rotates the folder.
  escribir_archivo(carpeta / respaldos::nombre_automatico(dia(2020, 1, 1)), "vieja");
  auto suelto = respaldos::hacer_respaldo(datos.ruta(), dia(2025, 2, 2), "respaldo-antes-de-restaurar-2025-02-02-093000.zip");
  ASSERT_TRUE(suelto);
  EXPECT_EQ(suelto->filename(), "respaldo-antes-de-restaurar-2025-02-02-093000.zip");
  EXPECT_FALSE(fs::exists(carpeta / respaldos::nombre_automatico(dia(2020, 1, 1))));
  EXPECT_TRUE(fs::exists(carpeta / respaldos::nombre_automatico(dia(2025, 1, 3))));
}

TEST(Respaldos, NombreSueltoNoSaleDeLaCarpeta) {
  CarpetaTemporal datos(false);
  for (std::string n : {"../fuera.zip", "sub/dentro.zip", ".zip", "sin-extension", ""})
    EXPECT_THROW(respaldos::hacer_respaldo(datos.ruta(), dia(2025, 1, 1), n), ErrorDeValor) << n;
  EXPECT_FALSE(fs::exists(datos.ruta().parent_path() / "fuera.zip"));
}

// The copy is one snapshot: every sale arrives with both of its lines, however the writer's
// transactions fall against the copy.
TEST(Respaldos, CopiaConsistenteMientrasOtraConexionEscribe) {
  CarpetaTemporal datos;
  db::preparar_base();
  std::atomic<bool> seguir{true};
  std::atomic<int> escritas{0};
  std::thread escritor([&] {
    while (seguir) {
      auto s = db::sesion();
      s->escribir();
      auto id = s->insertar("ventas", {{"cliente", db::v("Cliente")}, {"total", db::v(10.0)}});
      s->insertar("detalle_ventas", {{"venta_id", db::v(id)}, {"cantidad_vendida", db::v(1.0)}});
      s->insertar("detalle_ventas", {{"venta_id", db::v(id)}, {"cantidad_vendida", db::v(2.0)}});
      s->confirmar();
      ++escritas;
    }
  });
  while (escritas < 200) std::this_thread::yield();
  int antes = escritas;
  std::vector<fs::path> archivos;
  for (int i = 0; i < 5; ++i) {
    auto r = respaldos::hacer_respaldo(datos.ruta(), dia(2025, 1, 1), "prueba-" + std::to_string(i) + ".zip");
    ASSERT_TRUE(r);
    archivos.push_back(*r);
  }
  int durante = escritas;
  seguir = false;
  escritor.join();
  EXPECT_GT(durante, antes);  // the copies did not hold the writer back

  CarpetaTemporal fuera(false);
  for (auto& a : archivos) {
    auto entradas = leer_zip(a);
    ASSERT_EQ(entradas.size(), 1u);
    auto base = fuera / (a.stem().string() + ".db");
    escribir_archivo(base, entradas[0].bytes);
    EXPECT_EQ(valor(base, "PRAGMA integrity_check"), "ok");
    int ventas = std::stoi(valor(base, "SELECT count(*) FROM ventas"));
    EXPECT_GE(ventas, 200);
    EXPECT_EQ(valor(base, "SELECT count(*) FROM detalle_ventas"), std::to_string(2 * ventas)) << a;
    EXPECT_EQ(valor(base, "SELECT count(*) FROM ventas v WHERE (SELECT sum(cantidad_vendida) FROM detalle_ventas d "
                          "WHERE d.venta_id = v.id) <> 3"),
              "0");
  }
}

TEST(Respaldos, PatronDelNombreAutomatico) {
  struct Caso {
    const char* nombre;
    bool automatico;
  } casos[] = {
      {"respaldo-automatico-2025-01-31.zip", true},  {"respaldo-automatico-0000-00-00.zip", true},
      {"respaldo-automatico-2025-1-1.zip", false},   {"respaldo-automatico-2025-01-31.ZIP", false},
      {"respaldo-automatico-2025-01-31.zip ", false}, {"xrespaldo-automatico-2025-01-31.zip", false},
      {"respaldo-automatico-2025_01_31.zip", false}, {"respaldo-automatico-２025-01-31.zip", false},
  };
  for (auto& c : casos) EXPECT_EQ(respaldos::es_automatico(c.nombre), c.automatico) << c.nombre;
  EXPECT_EQ(respaldos::nombre_automatico(dia(2026, 3, 5)), "respaldo-automatico-2026-03-05.zip");
}
