// The customer document folder at scale: the listing of a customer with 20,000 documents (in a
// database that holds 40,000), a walk over a Comprobantes folder of 10,000 files, and the zip of
// a customer with 1,000 invoices drawn in memory.
//
//   bench_carpeta --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/json.h"
#include "documents/carpeta.h"
#include "records/database.h"
#include "records/models.h"
#include "shell/rutas.h"
#include "soporte/soporte.h"
#include "lote.h"

using namespace tarvana;
namespace fs = std::filesystem;

namespace {

using bench::Lote;

// Derives a timestamp from i: year 2021 + i%5, month 1 + i%12, day 1 + i%28, minute i%60. For
// example, i = 13 gives "2024-02-14 12:13:00.000000".
std::string fecha(int i) {
  char b[64];
  std::snprintf(b, sizeof b, "%04d-%02d-%02d 12:%02d:00.000000", 2021 + i % 5, 1 + i % 12, 1 + i % 28, i % 60);
  return b;
}

// Customer 1: 12,000 invoices (half on account), 3,000 credit notes, 4,000 receipts (the first
// 3,000 pay invoices, every tenth voided) and 1,000 stored statements: 20,000 documents.
// Customers 2..200 share another 20,000 invoices. Customer 201 has 1,000 invoices for the zip.
struct Datos {
  // Holds the data folder for the whole process, since the Datos object lives in a function-local
  // static.
  pruebas::CarpetaTemporal carpeta;
  // The only customer whose invoices get detail lines.
  int64_t cliente_zip = 201;

  // Every table is filled in one write session and committed once at the end.
  Datos() {
    db::preparar_base();
    auto s = db::sesion();
    s->escribir();
    {
      // Each batch lives in its own block and ends before the next table's batch starts and before
      // the commit.
      Lote clientes(*s, "clientes", {"id", "nombre", "numero_documento"});
      for (int c = 1; c <= 201; ++c)
        clientes.fila({db::v(c), db::v("Cliente Número " + std::to_string(c)), db::v(std::to_string(20000000 + c))});
    }
    {
      Lote ventas(*s, "ventas",
                  {"id", "fecha", "cliente", "cliente_id", "cliente_numero_documento", "total", "cae", "punto_de_venta",
                   "numero_comprobante", "tipo_comprobante", "condicion_pago"});
      Lote detalles(*s, "detalle_ventas", {"venta_id", "sku_producto", "nombre_producto", "cantidad_vendida",
                                           "precio_unitario"});
      // One counter across the three loops. Customer 1 gets ids 1..12000, customers 2..200 get
      // 12001..32000 and customer 201 gets 32001..33000. The same id is used as the invoice
      // number.
      int64_t id = 0;
      auto venta = [&](int cliente, int i) {
        ++id;
        ventas.fila({db::v(id), db::v(fecha(i)), db::v("Cliente Número " + std::to_string(cliente)), db::v(cliente),
                     db::v(std::to_string(20000000 + cliente)), db::v(1000.0 + i % 50), db::v("74123456789012"),
                     db::v(1), db::v(id), db::v(11), db::v(i % 2 ? "cuenta_corriente" : "contado")});
        // Five lines per invoice, only for customer 201, so its zip has content to draw.
        if (cliente == 201)
          for (int l = 0; l < 5; ++l)
            detalles.fila({db::v(id), db::v("SKU" + std::to_string(l)), db::v("Producto de prueba " + std::to_string(l)),
                           db::v(1.0 + l), db::v(200.0)});
      };
      for (int i = 0; i < 12000; ++i) venta(1, i);
      // 2 + i % 199 spreads the 20,000 invoices over customers 2..200, about 100 each.
      for (int i = 0; i < 20000; ++i) venta(2 + i % 199, i);
      for (int i = 0; i < 1000; ++i) venta(201, i);
    }
    {
      Lote notas(*s, "notas_credito", {"venta_id", "fecha", "punto_de_venta", "numero_comprobante",
                                       "tipo_comprobante", "importe", "cae", "alcance", "motivo"});
      // Note i points to invoice 1 + 4i, so notes 0..2999 hit invoices 1..11997, all customer 1's.
      for (int i = 0; i < 3000; ++i)
        notas.fila({db::v(1 + 4 * i), db::v(fecha(i)), db::v(1), db::v(i + 1), db::v(13), db::v(100.0),
                    db::v("74000000000001"), db::v("parcial"), db::v("Ajuste")});
    }
    {
      Lote recibos(*s, "recibos", {"id", "numero", "fecha", "cliente_id", "cliente_nombre", "cliente_numero_documento",
                                   "importe", "punto_de_venta", "anulado"});
      Lote imputaciones(*s, "imputaciones", {"recibo_id", "venta_id", "importe", "origen"});
      // Receipts with i % 10 == 0 (ids 1, 11, 21, …) are voided. Receipts 1..3000 each pay one of
      // invoices 2..6000.
      for (int i = 0; i < 4000; ++i) {
        recibos.fila({db::v(i + 1), db::v(i + 1), db::v(fecha(i)), db::v(1), db::v("Cliente Número 1"),
                      db::v("20000001"), db::v(2000.0), db::v(1), db::v(i % 10 == 0)});
        // Invoice 2i+2 is on account (odd i in the loop above, ids from 1).
        if (i < 3000) imputaciones.fila({db::v(i + 1), db::v(2 * i + 2), db::v(2000.0), db::v("emision")});
      }
    }
    {
      // Customer 1's statements exist only as database rows with a 100-byte blob, not as files.
      Lote archivos(*s, "archivos", {"ruta", "contenido", "actualizado"});
      for (int i = 0; i < 1000; ++i)
        archivos.fila({db::v("Cliente Numero 1 (20000001)/Resumenes de Cuenta/Resumen de cuenta " +
                             std::to_string(i) + ".pdf"),
                       db::Blob{std::string(100, 'x')}, db::v(fecha(i))});
    }
    s->confirmar();
  }
};

// The data is built on the first call and shared by every benchmark, so no timed loop pays for it.
Datos& datos() {
  static Datos d;
  return d;
}

void BM_ListaDeUnCliente(benchmark::State& state) {
  datos();
  std::size_t n = 0;
  for (auto _ : state) {
    // Each iteration opens its own session, so opening one is part of the figure.
    auto s = db::sesion();
    auto lista = carpeta::archivos_de_la_carpeta(*s, 1);
    n = lista.size();
    benchmark::DoNotOptimize(lista);
  }
  // The count comes from the last iteration; every iteration reads the same unchanged data.
  state.counters["documentos"] = static_cast<double>(n);
}
BENCHMARK(BM_ListaDeUnCliente)->Unit(benchmark::kMillisecond);

// The same listing as the route answers it, JSON text included.
void BM_ListaDeUnClienteComoTexto(benchmark::State& state) {
  datos();
  for (auto _ : state) {
    auto s = db::sesion();
    auto texto = volcar(Json{{"carpeta", ""}, {"archivos", carpeta::archivos_de_la_carpeta(*s, 1)}});
    benchmark::DoNotOptimize(texto);
  }
}
BENCHMARK(BM_ListaDeUnClienteComoTexto)->Unit(benchmark::kMillisecond);

// With no customer argument, the listing covers every customer in the database.
void BM_ListaDeTodos(benchmark::State& state) {
  datos();
  std::size_t n = 0;
  for (auto _ : state) {
    auto s = db::sesion();
    auto lista = carpeta::archivos_de_la_carpeta(*s);
    n = lista.size();
    benchmark::DoNotOptimize(lista);
  }
  state.counters["documentos"] = static_cast<double>(n);
}
BENCHMARK(BM_ListaDeTodos)->Unit(benchmark::kMillisecond);

// 100 customer folders, each with 25 files in each of its four subfolders.
void BM_PdfSueltos(benchmark::State& state) {
  datos();  // its data folder holds the files
  // 100 folders × 4 subfolders × 25 files gives 10,000 empty PDFs. They are created on each call
  // before the timed loop.
  auto raiz = rutas::COMPROBANTES();
  const char* subcarpetas[] = {"Contado", "Cuenta Corriente/Pendientes", "Recibos", "Resumenes de Cuenta"};
  for (int c = 0; c < 100; ++c)
    for (const char* sub : subcarpetas) {
      auto dir = raiz / ("Cliente " + std::to_string(c)) / sub;
      fs::create_directories(dir);
      for (int i = 0; i < 25; ++i) std::fclose(std::fopen((dir / ("Doc " + std::to_string(i) + ".pdf")).c_str(), "w"));
    }
  std::size_t n = 0;
  for (auto _ : state) {
    auto sueltos = carpeta::pdf_sueltos();
    n = sueltos.size();
    benchmark::DoNotOptimize(sueltos);
  }
  state.counters["archivos"] = static_cast<double>(n);
}
BENCHMARK(BM_PdfSueltos)->Unit(benchmark::kMillisecond);

void BM_ZipDe1000Facturas(benchmark::State& state) {
  auto& d = datos();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto s = db::sesion();
    // Customer 201's listing: its 1,000 invoices.
    auto lista = carpeta::archivos_de_la_carpeta(*s, d.cliente_zip);
    auto destino = d.carpeta.ruta() / "carpeta.zip";
    auto r = carpeta::armar_zip(*s, lista, destino);
    // One entry is expected per invoice. A shortfall marks the benchmark as failed.
    if (r.agregados != 1000) state.SkipWithError("faltaron comprobantes en el zip");
    // Read after each zip, so the counter reports the last one's size.
    bytes = fs::file_size(destino);
  }
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}
// One iteration, since each zip is heavy. CPU time is summed over all of the process's threads,
// while real time is the reported figure.
BENCHMARK(BM_ZipDe1000Facturas)->Unit(benchmark::kMillisecond)->Iterations(1)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
