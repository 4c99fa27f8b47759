// Personal data requests of a customer with 5,000 invoices (in a database that holds 40,000 sales
// of other people, part of them under document numbers): the erasure plan, and the report
// assembled and drawn as PDF.
//
//   bench_datos_personales --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "portability/datos_personales.h"
#include "records/database.h"
#include "records/models.h"
#include "soporte/soporte.h"

using namespace tarvana;

namespace {

// The customer owns the first PROPIAS sales and other people own the next AJENAS, so each measured
// query must pick 5,000 rows out of 45,000.
constexpr int PROPIAS = 5000;
constexpr int AJENAS = 40000;

// Each field cycles on its own modulus, and the whole date repeats every 420 indices. For example,
// i=7 gives "2023-08-08 12:07:00.000000".
std::string fecha(int i) {
  char b[64];
  std::snprintf(b, sizeof b, "%04d-%02d-%02d 12:%02d:00.000000", 2021 + i % 5, 1 + i % 12, 1 + i % 28, i % 60);
  return b;
}

// Inserts one customer and all 45,000 sales in a single write transaction, opened by escribir and
// closed by confirmar.
class Base {
 public:
  Base() {
    db::preparar_base();
    auto s = db::sesion();
    s->escribir();
    cliente_ = s->insertar("clientes", {{"nombre", db::v("Cliente Frecuente")},
                                        {"tipo_documento", db::v(96)},
                                        {"numero_documento", db::v("30111222")},
                                        {"email", db::v("c@x.com")}});
    for (int i = 0; i < PROPIAS + AJENAS; ++i) {
      // The customer's sales carry its id and document number. The others have no cliente_id and
      // carry 20000000+i, so i=5000 gives "20005000" and never repeats the customer's number.
      bool propia = i < PROPIAS;
      s->insertar("ventas", {{"fecha", db::v(fecha(i))},
                             {"cliente", db::v(propia ? "Cliente Frecuente" : "Otro")},
                             {"total", db::v(100.0 + i)},
                             {"cliente_id", propia ? db::v(cliente_) : db::nulo()},
                             {"cliente_tipo_documento", db::v(propia ? 96 : 99)},
                             {"cliente_numero_documento", db::v(propia ? "30111222" : std::to_string(20000000 + i))},
                             {"punto_de_venta", db::v(1)},
                             {"numero_comprobante", db::v(i + 1)},
                             {"tipo_comprobante", db::v(11)},
                             {"condicion_pago", db::v("contado")}});
    }
    s->confirmar();
  }
  int64_t cliente() const { return cliente_; }

 private:
  int64_t cliente_ = 0;
};

// The data is built on the first call only, and both benchmarks share it. The folder static is
// constructed before Base and destroyed after it.
Base& base() {
  static pruebas::CarpetaTemporal carpeta;
  static Base b;
  return b;
}

// Each iteration opens its own session, so opening the session counts in the measured time.
void BM_PlanDeBorrado(benchmark::State& estado) {
  int64_t id = base().cliente();
  for (auto _ : estado) {
    auto s = db::sesion();
    benchmark::DoNotOptimize(datos_personales::plan_de_borrado(*s, id));
  }
}
BENCHMARK(BM_PlanDeBorrado)->Unit(benchmark::kMillisecond);

// Assembling the report (with an empty JSON object as third argument) and drawing it are timed
// together in each iteration.
void BM_InformePdf(benchmark::State& estado) {
  int64_t id = base().cliente();
  for (auto _ : estado) {
    auto s = db::sesion();
    auto datos = datos_personales::informe(*s, id, Json::object());
    benchmark::DoNotOptimize(datos_personales::dibujar_informe(datos));
  }
}
BENCHMARK(BM_InformePdf)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
