// Current accounts with years of history: 10,000 customers, 100,000 invoices on account,
// 60,000 receipts, 20,000 credit notes and the applications that pay them. Customer 1 alone
// carries 5,000 movements. SQLite always; PostgreSQL too when TARVANA_PG is set.
//
//   bench_cuenta_corriente --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "accounts/cuenta_corriente.h"
#include "accounts/recibos.h"
#include "documents/pdf_cuenta.h"
#include "sales/comprobante.h"
#include "common/json.h"
#include "records/database.h"
#include "records/models.h"
#include "soporte/soporte.h"
#include "lote.h"

using namespace tarvana;
namespace cc = tarvana::cuenta_corriente;

namespace {

constexpr int CLIENTES = 10000;
constexpr int FACTURAS = 100000;
constexpr int RECIBOS = 60000;
constexpr int NOTAS = 20000;
// Customer 1: 2,500 invoices, 2,000 receipts and 500 credit notes.
constexpr int FACTURAS_1 = 2500, RECIBOS_1 = 2000, NOTAS_1 = 500;

// Larger batches: this fixture loads the most rows.
struct Lote : bench::Lote {
  Lote(db::Sesion& s, std::string tabla, std::vector<std::string> columnas)
      : bench::Lote(s, std::move(tabla), std::move(columnas), 200) {}
};

std::string fecha(std::mt19937& g) {
  char b[64];
  std::snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d:%02d.000000",
                std::uniform_int_distribution<int>(2021, 2026)(g), std::uniform_int_distribution<int>(1, 12)(g),
                std::uniform_int_distribution<int>(1, 28)(g), std::uniform_int_distribution<int>(8, 20)(g),
                std::uniform_int_distribution<int>(0, 59)(g), std::uniform_int_distribution<int>(0, 59)(g));
  return b;
}

struct Mov {
  int64_t id;
  std::string fecha;
  int64_t centavos;
};

// Builds the history with the same FIFO the engine uses, so that balances are consistent.
void poblar() {
  db::preparar_base();
  auto s = db::sesion();
  s->escribir();
  std::mt19937 g(7);
  {
    Lote clientes(*s, "clientes", {"id", "nombre", "tipo_documento", "numero_documento", "condicion_iva_desc"});
    for (int i = 1; i <= CLIENTES; ++i) {
      char nombre[32];
      std::snprintf(nombre, sizeof nombre, "Cliente %05d", (i * 7919) % CLIENTES);
      clientes.fila({int64_t{i}, std::string(nombre), int64_t{96}, std::to_string(20000000 + i), "Consumidor Final"});
    }
  }
  // Customer of each invoice, receipt and note: customer 1 gets its share, the rest at random.
  auto repartir = [&](int total, int del_1) {
    std::vector<int64_t> r(static_cast<std::size_t>(total));
    for (int i = 0; i < total; ++i) r[i] = i < del_1 ? 1 : std::uniform_int_distribution<int>(2, CLIENTES)(g);
    return r;
  };
  auto de_factura = repartir(FACTURAS, FACTURAS_1);
  auto de_recibo = repartir(RECIBOS, RECIBOS_1);

  std::vector<std::vector<Mov>> facturas(CLIENTES + 1), recibos(CLIENTES + 1);
  {
    Lote ventas(*s, "ventas", {"id", "fecha", "cliente", "total", "cliente_id", "punto_de_venta", "numero_comprobante",
                               "tipo_comprobante", "condicion_pago"});
    for (int i = 1; i <= FACTURAS; ++i) {
      int64_t c = de_factura[i - 1];
      int64_t centavos = std::uniform_int_distribution<int>(500, 500000)(g);
      std::string f = fecha(g);
      facturas[c].push_back({i, f, centavos});
      ventas.fila({int64_t{i}, f, "Cliente", cc::a_pesos(centavos), c, int64_t{1}, int64_t{i}, int64_t{11},
                   "cuenta_corriente"});
    }
  }
  {
    // Credit notes: customer 1's first invoices, then invoices at random; each takes up to half.
    Lote notas(*s, "notas_credito", {"id", "venta_id", "fecha", "importe", "punto_de_venta", "numero_comprobante",
                                     "tipo_comprobante", "alcance"});
    for (int i = 1; i <= NOTAS; ++i) {
      int64_t v = i <= NOTAS_1 ? facturas[1][static_cast<std::size_t>(i - 1)].id
                               : std::uniform_int_distribution<int>(FACTURAS_1 + 1, FACTURAS)(g);
      int64_t c = de_factura[v - 1];
      auto it = std::find_if(facturas[c].begin(), facturas[c].end(), [&](const Mov& m) { return m.id == v; });
      int64_t importe = std::max<int64_t>(1, it->centavos / 2);
      it->centavos -= importe;
      notas.fila({int64_t{i}, v, fecha(g), cc::a_pesos(importe), int64_t{1}, int64_t{i}, int64_t{13}, "parcial"});
    }
  }
  {
    Lote lote(*s, "recibos", {"id", "numero", "fecha", "cliente_id", "cliente_nombre", "importe", "medio_pago",
                              "punto_de_venta", "anulado", "fecha_anulacion"});
    for (int i = 1; i <= RECIBOS; ++i) {
      int64_t c = de_recibo[i - 1];
      int64_t centavos = std::uniform_int_distribution<int>(1000, 400000)(g);
      bool anulado = i % 50 == 0;
      std::string f = fecha(g);
      if (!anulado) recibos[c].push_back({i, f, centavos});
      lote.fila({int64_t{i}, int64_t{i}, f, c, "Cliente", cc::a_pesos(centavos), "efectivo", int64_t{1}, anulado,
                 anulado ? db::Valor(f) : db::nulo()});
    }
  }
  {
    Lote imputaciones(*s, "imputaciones", {"recibo_id", "venta_id", "importe", "fecha", "origen"});
    auto por_fecha = [](const Mov& a, const Mov& b) { return std::tie(a.fecha, a.id) < std::tie(b.fecha, b.id); };
    for (int c = 1; c <= CLIENTES; ++c) {
      auto& deudas = facturas[c];
      auto& dinero = recibos[c];
      std::sort(deudas.begin(), deudas.end(), por_fecha);
      std::sort(dinero.begin(), dinero.end(), por_fecha);
      std::size_t i = 0, j = 0;
      while (i < deudas.size() && j < dinero.size()) {
        int64_t monto = std::min(deudas[i].centavos, dinero[j].centavos);
        if (monto > 0)
          imputaciones.fila({dinero[j].id, deudas[i].id, cc::a_pesos(monto), dinero[j].fecha, "emision"});
        deudas[i].centavos -= monto;
        dinero[j].centavos -= monto;
        if (deudas[i].centavos == 0) ++i;
        if (dinero[j].centavos == 0) ++j;
      }
    }
  }
  s->confirmar();
}

struct Base {
  std::unique_ptr<pruebas::CarpetaTemporal> carpeta;
  std::unique_ptr<pruebas::EsquemaDePrueba> esquema;
};
std::unique_ptr<Base> base;
int motor_poblado = -1;

// Each engine is filled once; the benchmarks are registered engine by engine.
void usar_base(int postgres) {
  if (motor_poblado == postgres) return;
  base.reset();
  base = std::make_unique<Base>();
  base->carpeta = std::make_unique<pruebas::CarpetaTemporal>();
  if (postgres) base->esquema = std::make_unique<pruebas::EsquemaDePrueba>();
  motor_poblado = postgres;
  poblar();
  if (!postgres) {
    // The history at rest in the database file, as the program's own checkpoints leave it, not
    // waiting in the write-ahead log from one big insert.
    auto s = db::sesion();
    auto f = s->una("PRAGMA wal_checkpoint(TRUNCATE)");
    if (!f || f->entero("busy") != 0) throw std::runtime_error("no se pudo pasar el registro a la base");
  }
  if (postgres) {
    // Rows went in with their ids: move the sequences past them, as a restore would.
    auto s = db::sesion();
    for (const char* t : {"clientes", "ventas", "notas_credito", "recibos", "imputaciones"}) {
      s->ejecutar(std::string("SELECT setval(pg_get_serial_sequence('") + t + "', 'id'), (SELECT MAX(id) FROM " + t +
                  "))");
      s->ejecutar(std::string("ANALYZE ") + t);
    }
    s->confirmar();
  }
}

void cuentas_de_todos(benchmark::State& st, int postgres) {
  usar_base(postgres);
  std::size_t filas = 0;
  for (auto _ : st) {
    auto s = db::sesion();
    Json r = cc::cuentas_de_todos(*s);
    filas = r.size();
    benchmark::DoNotOptimize(r);
  }
  st.counters["filas"] = static_cast<double>(filas);
}

void estado_de_cuenta_5000(benchmark::State& st, int postgres) {
  usar_base(postgres);
  std::size_t movimientos = 0;
  for (auto _ : st) {
    auto s = db::sesion();
    Json r = cc::estado_de_cuenta(*s, 1);
    movimientos = r["movimientos"].size();
    benchmark::DoNotOptimize(r);
  }
  st.counters["movimientos"] = static_cast<double>(movimientos);
}

// A receipt for the customer with the longest history, rolled back each time.
void registrar_recibo_5000(benchmark::State& st, int postgres) {
  usar_base(postgres);
  for (auto _ : st) {
    auto s = db::sesion();
    s->escribir();
    auto r = cc::registrar_recibo(*s, 1, 1000.0);
    benchmark::DoNotOptimize(r);
    s->deshacer();
  }
}

// The list of all accounts as the route answers it: rows, totals and the JSON text.
void lista_de_cuentas(benchmark::State& st, int postgres) {
  usar_base(postgres);
  for (auto _ : st) {
    auto s = db::sesion();
    std::string texto = volcar(recibos::cuentas_corrientes(*s));
    benchmark::DoNotOptimize(texto);
  }
}

// One customer's account with 5,000 movements as the route answers it.
void cuenta_json_5000(benchmark::State& st, int postgres) {
  usar_base(postgres);
  for (auto _ : st) {
    auto s = db::sesion();
    std::string texto = volcar(recibos::cuenta_del_cliente(*s, 1, {}));
    benchmark::DoNotOptimize(texto);
  }
}

// The statement of 5,000 movements drawn as a PDF (record and drawing).
void resumen_pdf_5000(benchmark::State& st, int postgres) {
  usar_base(postgres);
  std::size_t bytes = 0;
  for (auto _ : st) {
    auto s = db::sesion();
    auto cliente = *s->una("SELECT * FROM clientes WHERE id = 1");
    Json comp = comprobante::armar_resumen(cliente, cc::estado_de_cuenta(*s, 1), Json::object());
    std::string pdf = pdf_cuenta::dibujar_resumen(comp, dibujo_pdf::Personalizacion{});
    bytes = pdf.size();
    benchmark::DoNotOptimize(pdf);
  }
  st.counters["bytes"] = static_cast<double>(bytes);
}

// Issuing a receipt end to end for the customer with 2,500 invoices: commit, the receipt's PDF
// and the re-filing of the customer's invoices. Each one is kept.
void emitir_recibo_2500(benchmark::State& st, int postgres) {
  usar_base(postgres);
  for (auto _ : st) {
    auto s = db::sesion();
    Json r = recibos::emitir(*s, 1, {{"importe", 10.0}}, Json::object());
    if (!r["aviso"].is_null()) st.SkipWithError(r["aviso"].get<std::string>().c_str());
    benchmark::DoNotOptimize(r);
  }
}

// The printable records of all 2,000 receipts of one customer (exports, zips).
void comprobantes_de_2000_recibos(benchmark::State& st, int postgres) {
  usar_base(postgres);
  std::size_t n = 0;
  for (auto _ : st) {
    auto s = db::sesion();
    recibos::Comprobantes comprobantes(*s, Json::object());
    n = 0;
    for (const auto& f : s->consultar("SELECT * FROM recibos WHERE cliente_id = 1 ORDER BY id")) {
      Json r = comprobantes.del_recibo(f);
      benchmark::DoNotOptimize(r);
      ++n;
    }
  }
  st.counters["recibos"] = static_cast<double>(n);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::pair<std::string, int>> motores{{"sqlite", 0}};
  if (pruebas::conexion_postgres()) motores.push_back({"postgres", 1});
  for (auto& [nombre, pg] : motores) {
    benchmark::RegisterBenchmark(("cuentas_de_todos/" + nombre).c_str(), cuentas_de_todos, pg)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("estado_de_cuenta_5000/" + nombre).c_str(), estado_de_cuenta_5000, pg)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("registrar_recibo_5000/" + nombre).c_str(), registrar_recibo_5000, pg)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("lista_de_cuentas/" + nombre).c_str(), lista_de_cuentas, pg)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("cuenta_json_5000/" + nombre).c_str(), cuenta_json_5000, pg)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("resumen_pdf_5000/" + nombre).c_str(), resumen_pdf_5000, pg)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("emitir_recibo_2500/" + nombre).c_str(), emitir_recibo_2500, pg)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("comprobantes_de_2000_recibos/" + nombre).c_str(), comprobantes_de_2000_recibos, pg)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  base.reset();
  benchmark::Shutdown();
  return 0;
}
