// Spreadsheet import at its file limit: 5,000 rows against a catalogue of 5,000 products (half
// of the rows update, half create), on SQLite and, when TARVANA_PG is set, on PostgreSQL; the
// undo of such an import after 2,000 sales; and the workbook reader alone on 50,000 rows,
// against Python's openpyxl reading the same file in the same run.
//
//   bench_importador --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "common/json.h"
#include "portability/importador.h"
#include "portability/xlsx_lector.h"
#include "records/database.h"
#include "records/models.h"
#include "soporte/soporte.h"

// Passed to posix_spawn, so Python inherits this process's environment.
extern char** environ;

using namespace tarvana;
namespace fs = std::filesystem;
namespace imp = tarvana::importador;

namespace {

// Used as the number of rows in the file and of products in the stored catalogue.
constexpr int FILAS = 5000;

// Codes P0..P4999 are stored; the file brings P2500..P7499.
std::string libro(int filas, int primera, const fs::path& ruta) {
  // Row 0 holds the headers and data starts at row 1, with row i carrying code P(primera+i). Odd n
  // gets a numeric price. Even n gets a price as text, so n=50 gives "$ 1.150,50". The file's
  // bytes are returned after the workbook is closed.
  lxw_workbook* wb = workbook_new(ruta.c_str());
  lxw_worksheet* h = workbook_add_worksheet(wb, "Productos");
  const char* titulos[] = {"Código", "Descripción", "Rubro", "Stock", "Precio", "Unidad"};
  for (int c = 0; c < 6; ++c) worksheet_write_string(h, 0, static_cast<lxw_col_t>(c), titulos[c], nullptr);
  for (int i = 0; i < filas; ++i) {
    auto f = static_cast<lxw_row_t>(i + 1);
    int n = primera + i;
    worksheet_write_string(h, f, 0, ("P" + std::to_string(n)).c_str(), nullptr);
    worksheet_write_string(h, f, 1, ("Producto número " + std::to_string(n)).c_str(), nullptr);
    worksheet_write_string(h, f, 2, n % 3 ? "Almacén" : "Bebidas", nullptr);
    worksheet_write_number(h, f, 3, n % 50, nullptr);
    if (n % 2) worksheet_write_number(h, f, 4, 100 + n % 700, nullptr);
    else worksheet_write_string(h, f, 4, ("$ 1." + std::to_string(100 + n % 900) + ",50").c_str(), nullptr);
    worksheet_write_string(h, f, 5, n % 10 ? "un" : "kg", nullptr);
  }
  workbook_close(wb);
  return pruebas::leer_archivo(ruta);
}

void catalogo(db::Sesion& s) {
  s.escribir();
  // Ten INSERTs of 500 rows each, with six parameters per row, in one write transaction. Stored
  // rows have category "Viejo", stock 1 and price 10.
  for (int desde = 0; desde < FILAS; desde += 500) {
    std::string sql = "INSERT INTO productos (sku, nombre, categoria, cantidad_stock, precio, unidad) VALUES ";
    db::Parametros p;
    for (int n = desde; n < desde + 500; ++n) {
      // Only the first tuple of each statement goes without a leading comma.
      sql += n == desde ? "(?, ?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?, ?)";
      p.insert(p.end(), {"P" + std::to_string(n), "Producto número " + std::to_string(n), "Viejo", 1.0, 10.0, "un"});
    }
    s.ejecutar(sql, p);
  }
  s.confirmar();
}

struct Datos {
  pruebas::CarpetaTemporal carpeta;
  std::string archivo;      // 5,000 rows
  fs::path base, plantilla, importada;
  std::string grande;       // 50,000 rows
  fs::path ruta_grande;

  // plantilla is saved before the import. importada is saved after the import and the 2,000 sales.
  // The benchmarks restore one copy or the other before each timed step.
  Datos() {
    archivo = libro(FILAS, FILAS / 2, carpeta / "lista.xlsx");
    ruta_grande = carpeta / "grande.xlsx";
    grande = libro(50000, 0, ruta_grande);
    base = db::ruta_sqlite();
    db::preparar_base();
    {
      auto s = db::sesion();
      catalogo(*s);
    }
    plantilla = carpeta / "plantilla.db";
    copiar(base, plantilla);
    {
      auto s = db::sesion();
      imp::importar(*s, "productos", "lista.xlsx", archivo);
    }
    // Sales since the import, on created and updated products.
    {
      auto s = db::sesion();
      s->escribir();
      // Sale i sells P(2500+2i), which covers even codes P2500 to P6498. Of these, P2500 to P4998
      // (1,250 codes) were updated and P5000 to P6498 (750 codes) were created.
      for (int i = 0; i < 2000; ++i) {
        auto venta = s->insertar("ventas", {{"cliente", "x"}, {"total", 1.0}});
        s->insertar("detalle_ventas", {{"venta_id", venta},
                                       {"sku_producto", "P" + std::to_string(2500 + i * 2)},
                                       {"cantidad_vendida", 1.0}});
      }
      s->confirmar();
    }
    importada = carpeta / "importada.db";
    copiar(base, importada);
  }

  // Closing the kept handles checkpoints the WAL into the file, so the copy holds every commit.
  static void copiar(const fs::path& de, const fs::path& a) {
    db::soltar_conexiones_sqlite();
    fs::copy_file(de, a, fs::copy_options::overwrite_existing);
    std::error_code ec;
    // Leftover log files beside the copy are removed, so they never pair with a copy that already
    // holds every commit.
    fs::remove(fs::path(a.string() + "-wal"), ec);
    fs::remove(fs::path(a.string() + "-shm"), ec);
  }
  // Puts a saved database back in place (no session is open meanwhile).
  void volver_a(const fs::path& copia) {
    // The live database's log files are removed before the copy, so the restored file is not
    // combined with a log from the discarded state.
    db::soltar_conexiones_sqlite();
    std::error_code ec;
    fs::remove(fs::path(base.string() + "-wal"), ec);
    fs::remove(fs::path(base.string() + "-shm"), ec);
    fs::copy_file(copia, base, fs::copy_options::overwrite_existing);
  }

  static Datos& una() {
    static Datos d;
    return d;
  }
};

void BM_VistaPrevia5000(benchmark::State& st) {
  auto& d = Datos::una();
  // Restored once before the loop, so the preview is measured against the catalogue as it was
  // before the import.
  d.volver_a(d.plantilla);
  std::size_t bytes = 0;
  for (auto _ : st) {
    auto s = db::sesion();
    Json v = imp::vista_previa(*s, "productos", "lista.xlsx", d.archivo);
    bytes = volcar(v).size();  // the route sends it as text
    benchmark::DoNotOptimize(bytes);
  }
  // Size of the last iteration's response.
  st.counters["respuesta_kb"] = static_cast<double>(bytes) / 1024;
}
BENCHMARK(BM_VistaPrevia5000)->Unit(benchmark::kMillisecond);

void BM_Aplicar5000(benchmark::State& st) {
  auto& d = Datos::una();
  for (auto _ : st) {
    // The restore is excluded from timing. Each import starts from the catalogue as it was before
    // the import, so it creates 2,500 products and updates 2,500.
    st.PauseTiming();
    d.volver_a(d.plantilla);
    st.ResumeTiming();
    auto s = db::sesion();
    Json r = imp::importar(*s, "productos", "lista.xlsx", d.archivo);
    if (r["creados"] != 2500 || r["actualizados"] != 2500) st.SkipWithError("resultado inesperado");
  }
}
BENCHMARK(BM_Aplicar5000)->Unit(benchmark::kMillisecond);

void BM_Deshacer5000(benchmark::State& st) {
  auto& d = Datos::una();
  for (auto _ : st) {
    st.PauseTiming();
    // Each run starts from the state after the import and the 2,000 sales.
    d.volver_a(d.importada);
    st.ResumeTiming();
    auto s = db::sesion();
    Json r = imp::deshacer(*s, 1);
    // 750 of the 2,500 created products were sold and stay.
    if (r["borrados"] != 1750) st.SkipWithError("resultado inesperado");
  }
}
BENCHMARK(BM_Deshacer5000)->Unit(benchmark::kMillisecond);

void BM_LeerXlsx50000(benchmark::State& st) {
  auto& d = Datos::una();
  std::size_t filas = 0;
  for (auto _ : st) {
    auto hojas = planilla::leer_xlsx(d.grande);
    filas = hojas[0].filas.size();
    benchmark::DoNotOptimize(hojas);
  }
  st.counters["filas"] = static_cast<double>(filas);
}
BENCHMARK(BM_LeerXlsx50000)->Unit(benchmark::kMillisecond);

// openpyxl in read-only mode, timed inside Python (its start-up and imports are not counted).
void BM_Openpyxl50000(benchmark::State& st) {
  auto& d = Datos::una();
  // Only loading and iterating the rows are timed, with perf_counter. The program prints the
  // seconds and the row count.
  const char* programa =
      "import sys, time, openpyxl\n"
      "t = time.perf_counter()\n"
      "wb = openpyxl.load_workbook(sys.argv[1], read_only=True, data_only=True)\n"
      "n = sum(1 for ws in wb.worksheets for fila in ws.iter_rows(values_only=True))\n"
      "print(time.perf_counter() - t, n)\n";
  for (auto _ : st) {
    int tubo[2];
    if (pipe(tubo) != 0) return st.SkipWithError("pipe");
    posix_spawn_file_actions_t acciones;
    posix_spawn_file_actions_init(&acciones);
    // The child's stdout goes to the pipe's write end, and the child closes the read end. The
    // parent closes its write end before reading, so read returns 0 once Python exits.
    posix_spawn_file_actions_adddup2(&acciones, tubo[1], 1);
    posix_spawn_file_actions_addclose(&acciones, tubo[0]);
    std::string ruta = d.ruta_grande.string();
    char* argv[] = {const_cast<char*>("/usr/bin/python3"), const_cast<char*>("-c"), const_cast<char*>(programa),
                    ruta.data(), nullptr};
    pid_t pid = 0;
    int e = posix_spawn(&pid, "/usr/bin/python3", &acciones, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&acciones);
    close(tubo[1]);
    std::string salida;
    char buf[256];
    ssize_t n;
    while ((n = read(tubo[0], buf, sizeof buf)) > 0) salida.append(buf, static_cast<std::size_t>(n));
    close(tubo[0]);
    int estado = 0;
    // waitpid runs only after a successful spawn. A failed spawn, a non-zero status or unparseable
    // output skips the benchmark.
    if (e == 0) waitpid(pid, &estado, 0);
    double segundos = 0;
    long filas = 0;
    if (e != 0 || estado != 0 || std::sscanf(salida.c_str(), "%lf %ld", &segundos, &filas) != 2)
      return st.SkipWithError("sin python3-openpyxl (scripts/preparar --pruebas)");
    // With UseManualTime, the time reported is Python's own measurement.
    st.SetIterationTime(segundos);
    st.counters["filas"] = static_cast<double>(filas);
  }
}
BENCHMARK(BM_Openpyxl50000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// PostgreSQL: the writes go in batches; the catalogue is put back between runs.
void BM_Aplicar5000Postgres(benchmark::State& st) {
  // Without a PostgreSQL connection the benchmark is skipped.
  if (!pruebas::conexion_postgres()) return st.SkipWithError("sin TARVANA_PG");
  auto& d = Datos::una();
  pruebas::EsquemaDePrueba esquema;
  db::preparar_base();
  for (auto _ : st) {
    // Untimed: both tables are emptied and the catalogue refilled, so every import again creates
    // 2,500 products and updates 2,500.
    st.PauseTiming();
    {
      auto s = db::sesion();
      s->escribir();
      s->ejecutar("DELETE FROM productos");
      s->ejecutar("DELETE FROM importaciones");
      s->confirmar();
      catalogo(*s);
    }
    st.ResumeTiming();
    auto s = db::sesion();
    Json r = imp::importar(*s, "productos", "lista.xlsx", d.archivo);
    if (r["creados"] != 2500 || r["actualizados"] != 2500) st.SkipWithError("resultado inesperado");
  }
}
BENCHMARK(BM_Aplicar5000Postgres)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
