// The catalogue and the lists of invoices with a shop's years of data: 20,000 products,
// 20,000 sales of 3 lines each (a discount on every fifth, a credit note on every tenth),
// 2,000 customers. Customer 1 holds 2,000 invoices: half by its card, half made to its document
// before the card existed; half of them on account, paid by 300 receipts; their PDFs are
// filed. Each figure includes writing the answer's JSON text, as the route does. SQLite always;
// PostgreSQL too when TARVANA_PG is set.
//
//   bench_catalogo --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "accounts/cuenta_corriente.h"
#include "documents/carpeta.h"
#include "common/json.h"
#include "common/texto.h"
#include "records/database.h"
#include "records/models.h"
#include "sales/catalogo.h"
#include "sales/clientes.h"
#include "soporte/soporte.h"
#include "lote.h"

using namespace tarvana;
namespace cc = tarvana::cuenta_corriente;

namespace {

constexpr int PRODUCTOS = 20000;
constexpr int CLIENTES = 2000;
constexpr int VENTAS = 20000;
constexpr int RENGLONES = 3;
constexpr int VENTAS_1 = 2000;  // customer 1's invoices, spread over the whole history
constexpr int RECIBOS_1 = 300;

using bench::Lote;

// Sale i happens i minutes after the start of 2022, so ids and dates grow together.
std::string fecha_de(int i) {
  int minutos = i * 60;
  int dias = minutos / (24 * 60);
  char b[64];
  std::snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d:00.000000", 2022 + dias / 336, 1 + (dias / 28) % 12,
                1 + dias % 28, (minutos / 60) % 24, minutos % 60);
  return b;
}

std::string sku(int i) {
  char b[32];
  std::snprintf(b, sizeof b, "P-%05d", i);
  return b;
}

void poblar() {
  db::preparar_base();
  auto s = db::sesion();
  s->escribir();
  std::mt19937 g(11);
  {
    Lote productos(*s, "productos", {"id", "sku", "nombre", "categoria", "cantidad_stock", "precio", "unidad"});
    for (int i = 1; i <= PRODUCTOS; ++i)
      productos.fila({int64_t{i}, sku(i), "Producto de prueba número " + std::to_string(i), "Almacén",
                      static_cast<double>(i % 500), 100.0 + i % 9000 + 0.5, i % 7 ? "un" : "g"});
  }
  {
    Lote clientes(*s, "clientes", {"id", "nombre", "tipo_documento", "numero_documento", "condicion_iva_desc"});
    for (int i = 1; i <= CLIENTES; ++i)
      clientes.fila({int64_t{i}, "Cliente " + std::to_string(i), int64_t{96},
                     (i == 1 ? "00" : "") + std::to_string(20000000 + i), "Consumidor Final"});
  }
  std::vector<int64_t> del_1;
  {
    Lote ventas(*s, "ventas", {"id", "fecha", "cliente", "total", "cae", "vencimiento_cae", "cliente_id",
                               "cliente_numero_documento", "punto_de_venta", "numero_comprobante", "tipo_comprobante",
                               "condicion_pago"});
    int paso = VENTAS / VENTAS_1;
    for (int i = 1; i <= VENTAS; ++i) {
      bool es_1 = i % paso == 0;
      int64_t cliente = es_1 ? 1 : std::uniform_int_distribution<int>(2, CLIENTES)(g);
      // Half of customer 1's invoices were made to its document before the card existed.
      bool sin_ficha = es_1 && (i / paso) % 2 == 0;
      bool a_cuenta = es_1 && (i / paso) % 4 < 2;
      if (es_1) del_1.push_back(i);
      ventas.fila({int64_t{i}, fecha_de(i), "Cliente " + std::to_string(cliente), 3000.0 + i % 100,
                   "7512345678" + std::to_string(1000 + i % 9000), "20260315",
                   sin_ficha ? db::nulo() : db::Valor(cliente), std::to_string(20000000 + cliente), int64_t{1},
                   int64_t{i}, int64_t{11}, a_cuenta ? "cuenta_corriente" : "contado"});
    }
  }
  {
    Lote renglones(*s, "detalle_ventas", {"venta_id", "sku_producto", "nombre_producto", "cantidad_vendida",
                                          "precio_unitario", "unidad"});
    for (int i = 1; i <= VENTAS; ++i)
      for (int r = 0; r < RENGLONES; ++r) {
        int p = std::uniform_int_distribution<int>(1, PRODUCTOS + 500)(g);  // some deleted since
        renglones.fila({int64_t{i}, sku(p), "Producto " + std::to_string(p), 1.0 + r, 1000.0, "un"});
      }
  }
  {
    Lote bonificaciones(*s, "bonificaciones", {"venta_id", "motivo", "tipo", "valor", "importe"});
    for (int i = 5; i <= VENTAS; i += 5) bonificaciones.fila({int64_t{i}, "Cliente frecuente", "monto", 50.0, 50.0});
  }
  {
    Lote notas(*s, "notas_credito", {"venta_id", "fecha", "importe", "punto_de_venta", "numero_comprobante",
                                     "tipo_comprobante", "alcance", "motivo"});
    for (int i = 10; i <= VENTAS; i += 10)
      notas.fila({int64_t{i}, fecha_de(i + 1), 500.0, int64_t{1}, int64_t{i}, int64_t{13}, "parcial", "Devolución"});
  }
  s->confirmar();
  // Receipts through the engine, so the applications are the real FIFO ones.
  for (int i = 0; i < RECIBOS_1; ++i) {
    auto r = db::sesion();
    cc::registrar_recibo(*r, 1, 4000.0);
    r->confirmar();
  }
  // Customer 1's archive as the sales and receipts left it: every PDF where its state puts it.
  // The files are small stand-ins; only their names and places matter here.
  auto r = db::sesion();
  for (auto& v : r->consultar("SELECT * FROM ventas WHERE cliente_id = 1 OR cliente_numero_documento = '20000001'"))
    pruebas::escribir_archivo(carpeta::ruta_pdf_venta(*r, v), "%PDF-1.4");
  for (auto& f : r->consultar("SELECT * FROM recibos WHERE cliente_id = 1"))
    pruebas::escribir_archivo(carpeta::ruta_recibo(Json{{"numero", cc::numero_recibo(f.entero_opt("punto_de_venta"), f.entero_opt("numero"))}},
                                                   f.texto("cliente_nombre"), f.texto("cliente_numero_documento")),
                              "%PDF-1.4");
}

struct Base {
  std::unique_ptr<pruebas::CarpetaTemporal> carpeta;
  std::unique_ptr<pruebas::EsquemaDePrueba> esquema;
};
std::unique_ptr<Base> base;
int motor_poblado = -1;

void usar_base(int postgres) {
  if (motor_poblado == postgres) return;
  base.reset();
  base = std::make_unique<Base>();
  base->carpeta = std::make_unique<pruebas::CarpetaTemporal>();
  if (postgres) base->esquema = std::make_unique<pruebas::EsquemaDePrueba>();
  motor_poblado = postgres;
  poblar();
  auto s = db::sesion();
  if (postgres) {
    // Rows went in with their ids: move the sequences past them, as a restore would.
    for (const char* t : {"productos", "clientes", "ventas"})
      s->ejecutar(std::string("SELECT setval(pg_get_serial_sequence('") + t + "', 'id'), (SELECT MAX(id) FROM " + t +
                  "))");
    for (const char* t : {"productos", "clientes", "ventas", "detalle_ventas", "bonificaciones", "notas_credito",
                          "recibos", "imputaciones"})
      s->ejecutar(std::string("ANALYZE ") + t);
  } else {
    s->ejecutar("ANALYZE");
  }
  s->confirmar();
}

// The answer's size in entries and bytes, counted once after the timed loop.
void contar(benchmark::State& st, const std::string& texto, const char* lista = nullptr) {
  Json j = Json::parse(texto);
  st.counters["entradas"] = static_cast<double>(lista ? j.at(lista).size() : j.size());
  st.counters["bytes"] = static_cast<double>(texto.size());
}

void catalogo_20000(benchmark::State& st, int postgres) {
  usar_base(postgres);
  std::string texto;
  for (auto _ : st) {
    auto s = db::sesion();
    texto = catalogo::listar(*s);
    benchmark::DoNotOptimize(texto);
  }
  contar(st, texto);
}

void ultimas_300_ventas(benchmark::State& st, int postgres) {
  usar_base(postgres);
  std::string texto;
  for (auto _ : st) {
    auto s = db::sesion();
    texto = clientes::ultimas_ventas(*s);
    benchmark::DoNotOptimize(texto);
  }
  contar(st, texto);
}

void historial_2000(benchmark::State& st, int postgres) {
  usar_base(postgres);
  std::string texto;
  for (auto _ : st) {
    auto s = db::sesion();
    texto = clientes::historial(*s, 1);
    benchmark::DoNotOptimize(texto);
  }
  contar(st, texto, "facturas");
}

void cartera_2000(benchmark::State& st, int postgres) {
  usar_base(postgres);
  for (auto _ : st) {
    auto s = db::sesion();
    std::string texto = volcar(clientes::listar(*s));
    benchmark::DoNotOptimize(texto);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::pair<std::string, int>> motores{{"sqlite", 0}};
  if (pruebas::conexion_postgres()) motores.push_back({"postgres", 1});
  for (auto& [nombre, pg] : motores) {
    benchmark::RegisterBenchmark(("catalogo_20000/" + nombre).c_str(), catalogo_20000, pg)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("ultimas_300_ventas/" + nombre).c_str(), ultimas_300_ventas, pg)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("historial_2000/" + nombre).c_str(), historial_2000, pg)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("cartera_2000/" + nombre).c_str(), cartera_2000, pg)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  base.reset();
  benchmark::Shutdown();
  return 0;
}
