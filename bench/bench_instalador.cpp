// Installer access: the cost of one password attempt (it bounds guessing together with the
// lock), and the panel over HTTP with a year of heavy AfipSDK consumption.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include "arca/arca.h"
#include "common/fechas.h"
#include "provider/instalador.h"
#include "records/database.h"
#include "soporte/soporte.h"

static const std::string CLAVE = "Clave del instalador ñ";
static const std::string SAL = "00112233445566778899aabbccddeeff";
static const std::string HASH = "429808da712dbe7e8b772c0b78c834738e09ebea8466b1162ee7352237e42902";

namespace {

using namespace tarvana;

void BM_derivar(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(instalador::derivar(CLAVE, SAL, clave_instalador::ITERACIONES));
}
BENCHMARK(BM_derivar)->Iterations(1)->Repetitions(9)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

// 40,000 requests over 13 months (about 100 a day), as a busy shop spends.
void cargar_consumo() {
  auto db = db::sesion();
  db->escribir();
  auto hoy = FechaHora::ahora();
  const long long dia_de_hoy =
      dias_desde_civil(hoy.anio, static_cast<unsigned>(hoy.mes), static_cast<unsigned>(hoy.dia));
  for (int i = 0; i < 40000; ++i) {
    int a, m, d;
    civil_desde_dias(dia_de_hoy - i % 390, a, m, d);
    char fecha[32];
    std::snprintf(fecha, sizeof fecha, "%04d-%02d-%02d 10:%02d:00", a, m, d, i % 60);
    db->insertar("consumo_arca", {{"fecha", db::v(std::string(fecha))},
                                  {"tipo", db::v(i % 3 ? "operacion" : "autorizacion")},
                                  {"detalle", db::v(i % 3 ? "FECAESolicitar" : "wsfe")},
                                  {"entorno", db::v("prod")}});
  }
  db->confirmar();
}

// The whole answer over HTTP, session check included.
void BM_panel(benchmark::State& state) {
  pruebas::ServicioDePrueba s;
  cargar_consumo();
  const std::string sesion = instalador::ingresar(CLAVE).sesion;
  httplib::Client c("127.0.0.1", s.puerto());
  httplib::Headers h{{"X-Instalador", sesion}};
  for (auto _ : state) {
    auto r = c.Get("/api/instalador/panel", h);
    if (!r || r->status != 200) state.SkipWithError("el panel no respondió 200");
  }
}
BENCHMARK(BM_panel)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

// Its largest part, in this thread: the consumption summary over the same rows.
void BM_panel_consumo(benchmark::State& state) {
  pruebas::ServicioDePrueba s;
  cargar_consumo();
  for (auto _ : state) {
    auto db = db::sesion();
    benchmark::DoNotOptimize(arca::resumen_consumo(*db));
  }
}
BENCHMARK(BM_panel_consumo)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

}  // namespace

// This program's known password, as in the tests.
namespace tarvana::clave_instalador {
std::optional<Constantes> constantes_de_prueba() { return Constantes{::SAL, ::HASH}; }
}  // namespace tarvana::clave_instalador

BENCHMARK_MAIN();
