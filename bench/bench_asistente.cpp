// The connection wizard's local work: the state the screen polls (certificate, protected key and
// pending request read from disk, no ARCA), and the search of a busy Downloads folder.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <httplib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>

#include "arca/asistente_arca.h"
#include "peers/autoridad_arca.h"
#include "safekeeping/secretos.h"
#include "shell/configuracion.h"
#include "shell/estado.h"
#include "soporte/soporte.h"

using namespace tarvana;
namespace fs = std::filesystem;
using Reloj = std::chrono::system_clock;

namespace {

// A business with an installed certificate and a pending renewal request.
void preparar_comercio() {
  auto c = configuracion::VALORES_POR_DEFECTO();
  c["cuit"] = 20123456786LL;
  c["access_token"] = "token";
  configuracion::guardar(c);
  estado::aplicar_configuracion();
  const std::string clave = pares::clave_ec_pem();
  pares::Emision e;
  e.sujeto = {{"CN", "tarvana2401021030"}, {"serialNumber", "CUIT 20123456786"}};
  e.clave_pem = clave;
  e.desde = Reloj::now() - std::chrono::hours(24);
  e.hasta = Reloj::now() + std::chrono::hours(24 * 365);
  auto par = configuracion::par_de_certificados(true);
  pruebas::escribir_archivo(par.certificado, pares::emitir_certificado(e));
  secretos::escribir(par.clave, clave);
  asistente_arca::pedido(*estado::CONFIG(), false);
  estado::aplicar_configuracion();
}

void BM_estado_del_asistente_por_http(benchmark::State& st) {
  pruebas::ServicioDePrueba s;
  preparar_comercio();
  httplib::Client c("127.0.0.1", s.puerto());
  c.set_keep_alive(true);
  for (auto _ : st) {
    auto r = c.Get("/api/configuracion/asistente");
    if (!r || r->status != 200) st.SkipWithError("falló");
  }
}
BENCHMARK(BM_estado_del_asistente_por_http)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_estado_del_asistente(benchmark::State& st) {
  pruebas::ServicioDePrueba s;
  preparar_comercio();
  auto config = estado::CONFIG();
  for (auto _ : st) benchmark::DoNotOptimize(asistente_arca::estado(*config));
}
BENCHMARK(BM_estado_del_asistente)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// Downloads with `n` files: most of other kinds, one in ten a recent certificate of another key,
// and the matching one among them.
void BM_buscar_descargado(benchmark::State& st) {
  pruebas::ServicioDePrueba s;
  preparar_comercio();
  pruebas::CarpetaTemporal casa(false);
  const char* antes = std::getenv("HOME");
  std::string home_anterior = antes ? antes : "";
  setenv("HOME", casa.ruta().c_str(), 1);
  auto descargas = casa / "Downloads";
  fs::create_directories(descargas);
  const std::string ajeno = [] {
    pares::Emision e;
    e.sujeto = {{"CN", "otro"}, {"serialNumber", "CUIT 20123456786"}};
    e.clave_pem = pares::clave_ec_pem();
    e.desde = Reloj::now() - std::chrono::hours(24);
    e.hasta = Reloj::now() + std::chrono::hours(24);
    return pares::emitir_certificado(e);
  }();
  const long n = st.range(0);
  for (long i = 0; i < n; ++i) {
    bool certificado = i % 10 == 0;
    pruebas::escribir_archivo(descargas / ("archivo-" + std::to_string(i) + (certificado ? ".crt" : ".pdf")),
                              certificado ? ajeno : std::string(2000, 'x'));
  }
  auto p = asistente_arca::leer_pendiente(true);
  pares::Emision e;
  e.pedido_pem = p->pedido;
  e.desde = Reloj::now() - std::chrono::hours(24);
  e.hasta = Reloj::now() + std::chrono::hours(24 * 365);
  auto bueno = descargas / "certificado.crt";
  pruebas::escribir_archivo(bueno, pares::emitir_certificado(e));
  // The matching one is the oldest recent file: every other certificate is tried first.
  auto t = Reloj::to_time_t(Reloj::now() - std::chrono::hours(48));
  struct timespec tiempos[2] = {{t, 0}, {t, 0}};
  ::utimensat(AT_FDCWD, bueno.c_str(), tiempos, 0);

  auto config = estado::CONFIG();
  for (auto _ : st) {
    auto d = asistente_arca::buscar_descargado(*config);
    if (!d) st.SkipWithError("no lo encontró");
    benchmark::DoNotOptimize(d);
  }
  st.SetLabel(std::to_string(n / 10) + " certificados ajenos");
  if (antes) setenv("HOME", home_anterior.c_str(), 1);
  else unsetenv("HOME");
}
BENCHMARK(BM_buscar_descargado)->Arg(100)->Arg(2000)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
