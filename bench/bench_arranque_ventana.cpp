// From the program's start to the page loaded in its window (the log line "ventana abierta
// en"), under a virtual display: a first start (fresh data folder) and a later one.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "shell/procesos_de_prueba.h"
#include "soporte/soporte.h"

using namespace tarvana;
using namespace tarvana::pruebas;
namespace fs = std::filesystem;
using reloj = std::chrono::steady_clock;

namespace {

// Starts the program once with the given data folder and returns the seconds from spawning it
// until its log holds "ventana abierta en". It throws, with the process's error output, if the
// process ends first or 60 seconds pass.
double segundos_hasta_la_pagina(const std::string& display, const fs::path& datos, const fs::path& carpeta) {
  fs::create_directories(carpeta / "run");
  // Replace, not add: the runtime folder is set to owner-only permissions on every call.
  fs::permissions(carpeta / "run", fs::perms::owner_all, fs::perm_options::replace);
  std::error_code ec;
  // With a reused data folder, the previous run's log would hold the line already and the wait
  // would end at once. The error code lets a missing log pass.
  fs::remove(datos / "Registros" / "app.log", ec);
  auto inicio = reloj::now();
  Proceso p({TARVANA_BINARIO},
            {{"DISPLAY", display},
             {"APP_CARPETA_DATOS", datos.string()},
             {"XDG_RUNTIME_DIR", (carpeta / "run").string()},
             {"GSETTINGS_BACKEND", "memory"}},
            carpeta);
  while (reloj::now() - inicio < std::chrono::seconds(60)) {
    if (contenido_de(datos / "Registros" / "app.log").find("ventana abierta en") != std::string::npos)
      return std::chrono::duration<double>(reloj::now() - inicio).count();
    // A zero wait only polls. A process that has already exited cannot write the line, so the loop
    // stops and the call throws.
    if (p.esperar(std::chrono::milliseconds(0))) break;
    // The 5 ms pause sets the timing resolution, so each figure may run up to about 5 ms long.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  throw std::runtime_error("la ventana no cargó: " + p.errores());
}

void BM_ArranqueHastaLaPagina(benchmark::State& estado) {
  PantallaVirtual pantalla;
  CarpetaTemporal carpeta(false);
  // Arg 1 gives each iteration a new folder (datos-0, datos-1, …), so each is a first start. Arg 0
  // reuses "datos" across the run's iterations.
  bool primero = estado.range(0) == 1;
  int n = 0;
  for (auto _ : estado) {
    auto datos = carpeta / (primero ? "datos-" + std::to_string(n++) : "datos");
    // Manual time: only the seconds returned count, not the folder setup.
    estado.SetIterationTime(segundos_hasta_la_pagina(pantalla.display(), datos, carpeta.ruta()));
  }
  estado.SetLabel(primero ? "primer inicio" : "inicio con datos");
}
// Each argument runs 5 iterations, three times over, and only the aggregates are reported.
BENCHMARK(BM_ArranqueHastaLaPagina)
    ->Arg(1)
    ->Arg(0)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->Repetitions(3)
    ->ReportAggregatesOnly();

}  // namespace

BENCHMARK_MAIN();
