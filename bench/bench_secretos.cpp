// Cost of making a key pair and request, and of protecting and opening a key file.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "arca/certificados.h"
#include "safekeeping/secretos.h"
#include "soporte/soporte.h"

namespace {

using namespace tarvana;

// The key is generated once, on the first call, through a function-local static. The other
// benchmarks can then use a real PEM key without paying for key generation inside their loops.
const std::string& clave_pem() {
  static const std::string pem = certificados::generar_pedido("20123456786", "bench").clave;
  return pem;
}

// Writes the text unprotected, truncating any earlier content.
void escribir_plano(const std::filesystem::path& p, const std::string& s) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << s;
}

// Each call generates a new key pair and request, which is slow. The benchmark therefore runs one
// iteration per repetition over nine repetitions and reports only aggregates.
void BM_generar_pedido(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(certificados::generar_pedido("20-12345678-6", "alias", "Comercio"));
}
BENCHMARK(BM_generar_pedido)->Iterations(1)->Repetitions(9)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

// Protecting a plain key in place: read, encrypt, write the copy, read it back, rename.
void BM_cifrar_archivo(benchmark::State& state) {
  pruebas::CarpetaTemporal c;
  auto ruta = c / "clave_privada.key";
  const std::string& pem = clave_pem();
  for (auto _ : state) {
    // The plain file is written again before every timed call, with timing paused. Every
    // cifrar_archivo call then starts from the same unprotected input.
    state.PauseTiming();
    escribir_plano(ruta, pem);
    state.ResumeTiming();
    benchmark::DoNotOptimize(secretos::cifrar_archivo(ruta));
  }
  // Bytes processed are iterations × PEM size, so the report shows a throughput as well as a time
  // per call.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pem.size()));
}
BENCHMARK(BM_cifrar_archivo)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);

void BM_escribir_protegido(benchmark::State& state) {
  pruebas::CarpetaTemporal c;
  auto ruta = c / "clave_privada.key";
  // Each iteration overwrites the same file with the protected form of the key.
  for (auto _ : state) secretos::escribir(ruta, clave_pem());
}
BENCHMARK(BM_escribir_protegido)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);

void BM_leer_protegido(benchmark::State& state) {
  pruebas::CarpetaTemporal c;
  auto ruta = c / "clave_privada.key";
  // Writes the protected form once. BM_leer_plano writes the same key in plain form, so the two
  // benchmarks compare leer on the two formats.
  secretos::escribir(ruta, clave_pem());
  for (auto _ : state) benchmark::DoNotOptimize(secretos::leer(ruta));
}
BENCHMARK(BM_leer_protegido)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);

void BM_leer_plano(benchmark::State& state) {
  pruebas::CarpetaTemporal c;
  auto ruta = c / "clave_privada.key";
  escribir_plano(ruta, clave_pem());
  for (auto _ : state) benchmark::DoNotOptimize(secretos::leer(ruta));
}
BENCHMARK(BM_leer_plano)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);

void BM_descifrar_texto(benchmark::State& state) {
  pruebas::CarpetaTemporal c;
  // One fixed string is protected once, outside the loop. Only the decryption is timed.
  std::string protegido = secretos::cifrar_texto("token-de-afipsdk-0123456789abcdef");
  for (auto _ : state) benchmark::DoNotOptimize(secretos::descifrar_texto(protegido));
}
BENCHMARK(BM_descifrar_texto)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
