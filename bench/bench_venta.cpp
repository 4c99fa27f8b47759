// The local work of a sale, against the AfipSDK stand-in on loopback (everything but ARCA's own
// latency): a 20-line basket through POST "/api/ventas" with its p50 and p95; the storing
// transaction alone, which is the time the write lock is held; the guard before ARCA; and twelve
// sales at once for the last ten units. SQLite in WAL mode in a temporary data folder.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "arca/arca.h"
#include "peers/afipsdk_par.h"
#include "peers/autoridad_arca.h"
#include "portability/legal.h"
#include "records/database.h"
#include "safekeeping/secretos.h"
#include "sales/autorizacion.h"
#include "sales/venta.h"
#include "shell/configuracion.h"
#include "shell/estado.h"
#include "shell/servicio.h"
#include "soporte/soporte.h"

using namespace tarvana;
using Reloj = std::chrono::steady_clock;

namespace {

struct Entorno {
  pares::AfipSdkPar afip;
  std::unique_ptr<pruebas::ServicioDePrueba> servicio;

  Entorno() {
    setenv("APP_URL_AFIPSDK", afip.url().c_str(), 1);
    setenv("APP_URL_SERVICIO", "", 1);
    unsetenv("APP_MODO");
    legal::fijar_valores_para_pruebas({});
    servicio = std::make_unique<pruebas::ServicioDePrueba>();
    const std::string clave = pares::clave_ec_pem();
    pares::Emision e;
    e.emisor = "Computadores Test";
    e.sujeto = {{"CN", "tarvana01"}, {"serialNumber", "CUIT 20123456786"}};
    e.clave_pem = clave;
    e.desde = std::chrono::system_clock::now() - std::chrono::hours(24);
    e.hasta = std::chrono::system_clock::now() + std::chrono::hours(24 * 365);
    auto par = configuracion::par_de_certificados(false);
    pruebas::escribir_archivo(par.certificado, pares::emitir_certificado(e));
    secretos::escribir(par.clave, clave);
    auto c = configuracion::VALORES_POR_DEFECTO();
    c["cuit"] = 20123456786LL;
    c["production"] = false;
    c["access_token"] = "token-propio-de-la-copia-0123456789";
    c["razon_social"] = "Almacén Ñandú SRL";
    c["domicilio_comercial"] = "San Martín 123, Rosario";
    c["ingresos_brutos"] = "20-12345678-6";
    c["inicio_actividades"] = "03/2021";
    configuracion::guardar(c);
    estado::aplicar_configuracion();
    auto s = db::sesion();
    s->escribir();
    for (int k = 0; k < 20; ++k)
      s->insertar("productos", {{"sku", "P" + std::to_string(k)},
                                {"nombre", "Producto de góndola número " + std::to_string(k)},
                                {"cantidad_stock", 1e9},
                                {"precio", 100.0 + k * 7.35},
                                {"unidad", k % 5 == 0 ? "g" : "un"}});
    s->insertar("productos", {{"sku", "ULT"}, {"nombre", "Último modelo"}, {"cantidad_stock", 10.0}, {"precio", 50.0}});
    s->confirmar();
  }

  static Json canasta() {
    Json items = Json::array();
    for (int k = 0; k < 20; ++k)
      items.push_back({{"sku", "P" + std::to_string(k)}, {"cantidad_vendida", k % 5 == 0 ? 250 : 2}});
    return Json{{"items", items},
                {"bonificaciones", Json::array({Json{{"motivo", "Promoción de la semana"}, {"tipo", "porcentaje"}, {"valor", 5}}})}};
  }
};

Entorno& entorno() {
  static Entorno e;
  return e;
}

double percentil(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// The whole request: checks, guard, number and authorisation at the stand-in, intent, storing,
// the printed record and the answer.
void BM_venta_20_renglones(benchmark::State& estado) {
  auto& e = entorno();
  const Json cuerpo = Entorno::canasta();
  std::vector<double> ms;
  for (auto _ : estado) {
    auto t0 = Reloj::now();
    auto r = e.servicio->cliente().post("/api/ventas", cuerpo);
    ms.push_back(std::chrono::duration<double, std::milli>(Reloj::now() - t0).count());
    if (r.estado != 200) {
      estado.SkipWithError(("la venta falló: " + r.cuerpo).c_str());
      break;
    }
  }
  estado.counters["p50_ms"] = percentil(ms, 0.50);
  estado.counters["p95_ms"] = percentil(ms, 0.95);
}

// Two round trips to the stand-in (last number, authorisation) as the sale makes them: what of the
// figure above is the loopback ARCA.
void BM_ida_y_vuelta_a_arca(benchmark::State& estado) {
  entorno();
  auto cliente = arca::cliente();
  for (auto _ : estado) {
    benchmark::DoNotOptimize(cliente->ultimo_autorizado(1, 11));
    benchmark::DoNotOptimize(cliente->ultimo_autorizado(1, 11));
  }
}

// The writing transaction of a 20-line sale: from taking the write lock to the commit.
void BM_escritura_de_la_venta(benchmark::State& estado) {
  entorno();
  autorizacion::Intencion base;
  {
    auto s = db::sesion();
    auto v = venta::validar(*s, Entorno::canasta(), *estado::CONFIG());
    base.datos = venta::datos_de(v);
    base.total = v.total;
  }
  base.clase = "venta";
  base.punto_de_venta = 9;
  base.tipo = 11;
  base.fecha = ahora_db();
  std::vector<double> ms;
  long long numero = 0;
  for (auto _ : estado) {
    estado.PauseTiming();
    auto i = base;
    i.numero = ++numero;
    autorizacion::anotar(i);
    estado.ResumeTiming();
    auto t0 = Reloj::now();
    benchmark::DoNotOptimize(autorizacion::almacenar(i, {"75000000000001", "20300101"}, autorizacion::REGISTRADA));
    ms.push_back(std::chrono::duration<double, std::milli>(Reloj::now() - t0).count());
  }
  estado.counters["p50_ms"] = percentil(ms, 0.50);
  estado.counters["p95_ms"] = percentil(ms, 0.95);
}

// The guard before every ARCA call (readiness of the certificate, the service, the business).
void BM_guardia(benchmark::State& estado) {
  entorno();
  for (auto _ : estado) servicio::exigir_arca("facturar");
}

// Twelve sales at the same moment for the last ten units: exactly ten pass, numbered in a row.
void BM_doce_ventas_ultimas_diez(benchmark::State& estado) {
  auto& e = entorno();
  const Json cuerpo{{"items", Json::array({Json{{"sku", "ULT"}, {"cantidad_vendida", 1}}})}};
  int exitos = 0, vueltas = 0;
  for (auto _ : estado) {
    estado.PauseTiming();
    {
      auto s = db::sesion();
      s->escribir();
      s->ejecutar("UPDATE productos SET cantidad_stock = 10 WHERE sku = 'ULT'");
      s->confirmar();
    }
    estado.ResumeTiming();
    std::vector<int> estados(12);
    std::vector<std::thread> hilos;
    for (int k = 0; k < 12; ++k)
      hilos.emplace_back([&, k] { estados[k] = e.servicio->cliente().post("/api/ventas", cuerpo).estado; });
    for (auto& h : hilos) h.join();
    exitos += static_cast<int>(std::count(estados.begin(), estados.end(), 200));
    ++vueltas;
  }
  estado.counters["exitos_por_vuelta"] = vueltas ? static_cast<double>(exitos) / vueltas : 0;
}

}  // namespace

BENCHMARK(BM_venta_20_renglones)->Iterations(300)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ida_y_vuelta_a_arca)->Iterations(300)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_escritura_de_la_venta)->Iterations(300)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_guardia)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_doce_ventas_ultimas_diez)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
