// Daily backup of a database with 100,000 sales (two lines each): online copy, integrity
// check and deflate archive.
#include <benchmark/benchmark.h>

#include "records/database.h"
#include "records/models.h"
#include "safekeeping/respaldos.h"
#include "soporte/soporte.h"

using namespace tarvana;
namespace fs = std::filesystem;

namespace {

// Inserts `ventas` sales, each with two detail lines, all inside one write transaction committed
// at the end. Customer names cycle over 500 values, totals over 997 values and SKUs over 2000
// values. Each sale gets its own cae and voucher number.
void llenar(int ventas) {
  db::preparar_base();
  auto s = db::sesion();
  s->escribir();
  for (int i = 1; i <= ventas; ++i) {
    auto id = s->insertar("ventas", {{"cliente", db::v("Cliente " + std::to_string(i % 500))},
                                     {"total", db::v(1000.0 + i % 997)},
                                     {"cae", db::v("7" + std::to_string(4000000000000LL + i))},
                                     {"punto_de_venta", db::v(1)},
                                     {"numero_comprobante", db::v(i)},
                                     {"tipo_comprobante", db::v(11)}});
    for (int l = 0; l < 2; ++l)
      s->insertar("detalle_ventas", {{"venta_id", db::v(id)},
                                     {"sku_producto", db::v("SKU-" + std::to_string((i + l) % 2000))},
                                     {"nombre_producto", db::v("Producto de prueba " + std::to_string((i + l) % 2000))},
                                     {"cantidad_vendida", db::v(1.0 + l)},
                                     {"precio_unitario", db::v(500.0)}});
  }
  s->confirmar();
}

// The database is filled once, outside the timed loop. Each iteration makes a backup under a
// distinct name, "bench-0.zip", "bench-1.zip" and so on, taken from the counter n.
void BM_Respaldo100000Ventas(benchmark::State& estado) {
  pruebas::CarpetaTemporal datos;
  llenar(100000);
  pruebas::escribir_archivo(datos / "configuracion.json", "{}");
  int n = 0;
  std::uintmax_t archivo = 0;
  for (auto _ : estado) {
    auto r = respaldos::hacer_respaldo(datos.ruta(), FechaHora::ahora(), "bench-" + std::to_string(n++) + ".zip");
    // Reading the zip's size and deleting the zip happen with timing paused, so only
    // hacer_respaldo itself is measured. Deleting also stops the archives from piling up across
    // iterations.
    estado.PauseTiming();
    archivo = fs::file_size(*r);
    fs::remove(*r);
    estado.ResumeTiming();
  }
  // The counters divide by 1e6, so they report decimal megabytes. zip_MB is the size of the last
  // archive made.
  estado.counters["base_MB"] = static_cast<double>(fs::file_size(datos / "inventario.db")) / 1e6;
  estado.counters["zip_MB"] = static_cast<double>(archivo) / 1e6;
}
// Each run does five iterations and is repeated three times. Only the aggregates of the three
// repetitions are reported.
BENCHMARK(BM_Respaldo100000Ventas)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3)->ReportAggregatesOnly();

}  // namespace

BENCHMARK_MAIN();
