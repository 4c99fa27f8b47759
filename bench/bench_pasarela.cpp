// What metering adds to one AfipSDK request, and requests per second through the gateway,
// against the loopback stand-in (SQLite in WAL mode in a temporary folder).
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "arca/arca.h"
#include "peers/afipsdk_par.h"
#include "records/database.h"
#include "records/models.h"
#include "soporte/soporte.h"

using namespace tarvana;

namespace {

struct Entorno {
  pruebas::CarpetaTemporal carpeta;
  pares::AfipSdkPar afip;
  std::shared_ptr<arca::AfipMedido> pasarela;
  Entorno() {
    setenv("APP_URL_AFIPSDK", afip.url().c_str(), 1);
    setenv("APP_URL_SERVICIO", "", 1);
    unsetenv("APP_MODO");
    db::preparar_base();
    auto c = configuracion::VALORES_POR_DEFECTO();
    c["cuit"] = 20123456786LL;
    c["production"] = false;
    c["access_token"] = "token-propio-de-la-copia-0123456789";
    pasarela = arca::crear(c);
    pasarela->ultimo_autorizado(1, 11);  // the ticket is cached from here on
  }
};

Entorno& entorno() {
  static Entorno e;
  return e;
}

// One consumption row: its own session, one insert, one commit.
void BM_registrar(benchmark::State& estado) {
  entorno();
  for (auto _ : estado) arca::registrar("operacion", "FECompUltimoAutorizado", "dev");
}

// One web-service request with a cached ticket, without and with the send step.
void BM_pedido_sin_medicion(benchmark::State& estado) {
  auto& e = entorno();
  afipsdk::fijar_transporte(afipsdk::enviar_directo);
  for (auto _ : estado) benchmark::DoNotOptimize(e.pasarela->ultimo_autorizado(1, 11));
}

void BM_pedido_con_medicion(benchmark::State& estado) {
  auto& e = entorno();
  afipsdk::fijar_transporte(arca::request_medido);
  for (auto _ : estado) benchmark::DoNotOptimize(e.pasarela->ultimo_autorizado(1, 11));
}

// Requests per second through the gateway (metered), from several threads.
void BM_pedidos_por_segundo(benchmark::State& estado) {
  auto& e = entorno();
  if (estado.thread_index() == 0) afipsdk::fijar_transporte(arca::request_medido);
  for (auto _ : estado) benchmark::DoNotOptimize(e.pasarela->ultimo_autorizado(1, 11));
  estado.SetItemsProcessed(estado.iterations());
}

}  // namespace

BENCHMARK(BM_registrar)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_pedido_sin_medicion)->Repetitions(9)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_pedido_con_medicion)->Repetitions(9)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_pedidos_por_segundo)->Threads(1)->Threads(4)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();

BENCHMARK_MAIN();
