// Request path of GET /api/config (with the five-file signature check) and the start-up of
// the service binary: process start to first answer, and resident memory when idle.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "shell/estado.h"
#include "soporte/soporte.h"

using namespace tarvana;

// The parent's environment is copied into the spawned process's environment below.
extern char** environ;

// One keep-alive client is reused across iterations, so the time is the request itself rather than
// connection set-up. Any missing or non-200 answer marks the run as failed.
static void BM_config_por_http(benchmark::State& st) {
  pruebas::ServicioDePrueba s;
  httplib::Client c("127.0.0.1", s.puerto());
  c.set_keep_alive(true);
  for (auto _ : st) {
    auto r = c.Get("/api/config");
    if (!r || r->status != 200) st.SkipWithError("falló");
  }
}
BENCHMARK(BM_config_por_http)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// Calls firma_actual directly, without HTTP, to isolate the signature check from the request path
// timed above.
static void BM_firma_de_configuracion(benchmark::State& st) {
  pruebas::ServicioDePrueba s;
  for (auto _ : st) benchmark::DoNotOptimize(estado::firma_actual());
}
BENCHMARK(BM_firma_de_configuracion)->Unit(benchmark::kMicrosecond);

// Scans /proc/<pid>/status for the VmRSS line and parses the number after the label. std::stol
// skips the leading spaces and stops before " kB". Returns -1 when the line is not found or the
// file cannot be opened.
static long rss_kb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string linea;
  while (std::getline(f, linea))
    if (linea.rfind("VmRSS:", 0) == 0) return std::stol(linea.substr(6));
  return -1;
}

// Each iteration spawns the binary with the parent's environment plus APP_CARPETA_DATOS. It then
// polls GET /api/config every 0.5 ms until it gets a 200. The time from spawn to that answer is
// reported as manual time.
static void BM_arranque_hasta_primera_respuesta(benchmark::State& st) {
  pruebas::CarpetaTemporal carpeta;
  long rss = 0;
  for (auto _ : st) {
    // The port moves with the iteration count modulo 50, within 18700–18749, so a new process does
    // not reuse the previous one's port.
    int puerto = 18700 + static_cast<int>(st.iterations() % 50);
    std::string p = std::to_string(puerto);
    std::string datos = "APP_CARPETA_DATOS=" + carpeta.ruta().string();
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) env.push_back(*e);
    env.push_back(datos.data());
    env.push_back(nullptr);
    const char* argv[] = {TARVANA_BINARIO, "--sin-ventana", "--puerto", p.c_str(), nullptr};
    auto inicio = std::chrono::steady_clock::now();
    pid_t pid;
    posix_spawn(&pid, TARVANA_BINARIO, nullptr, nullptr, const_cast<char**>(argv), env.data());
    httplib::Client c("127.0.0.1", puerto);
    // A 20 ms connect timeout keeps each poll short while the server is not yet listening.
    c.set_connection_timeout(0, 20000);
    while (true) {
      auto r = c.Get("/api/config");
      if (r && r->status == 200) break;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    auto fin = std::chrono::steady_clock::now();
    st.SetIterationTime(std::chrono::duration<double>(fin - inicio).count());
    // The 200 ms pause lets the process settle before its resident memory is read. SIGTERM then
    // stops it, and waitpid reaps it before the next iteration.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    rss = rss_kb(pid);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  // Reports the idle RSS of the last iteration, in kB.
  st.counters["rss_inactivo_kB"] = static_cast<double>(rss);
}
BENCHMARK(BM_arranque_hasta_primera_respuesta)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

BENCHMARK_MAIN();
