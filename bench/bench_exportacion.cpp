// The full export of a business with 100,000 sales, 200,000 lines and their PDFs on disk: the
// tables with the workbook alone, the whole desktop package (listing, PDFs, ZIP), and the
// workbook writer against openpyxl writing the same rows in the same run.
//
//   bench_exportacion --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
//   TARVANA_BENCH_VENTAS=20000 bench_exportacion     (a fifth of the business)
//
// The first run builds the data (about a minute); the load average of the machine is printed
// with each result, since other work on the machine weighs on the figures.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/fechas.h"
#include "common/json.h"
#include "documents/carpeta.h"
#include "portability/exportacion.h"
#include "records/database.h"
#include "records/models.h"
#include "shell/configuracion.h"
#include "shell/estado.h"
#include "shell/rutas.h"
#include "soporte/soporte.h"
#include "lote.h"

using namespace tarvana;
namespace fs = std::filesystem;

namespace {

// TARVANA_BENCH_VENTAS scales the business down on a busy machine (receipts follow the sales).
const int VENTAS = [] {
  // Read once at static initialisation. atoi returns 0 for text it cannot parse, so an unset,
  // non-numeric, zero or negative value falls back to 100,000. For example, "20000" gives 20,000
  // sales, 4,000 receipts and 400 credit notes.
  const char* v = std::getenv("TARVANA_BENCH_VENTAS");
  int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 100000;
}();
// Sales go to customers by id % CLIENTES, so each customer gets VENTAS/500 sales, which is 200
// with the default.
constexpr int CLIENTES = 500;

using bench::Lote;

// Each field cycles on its own modulus and hours stay within 08–19. For example, i=1 gives
// "2022-02-02 09:01:07.000001".
std::string fecha(int i) {
  char b[64];
  std::snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d:%02d.%06d", 2021 + i % 5, 1 + i % 12, 1 + i % 28, 8 + i % 12,
                i % 60, (i * 7) % 60, i % 1000000);
  return b;
}

// CPU seconds of the whole process (every thread), which the load of the machine does not inflate.
double cpu_del_proceso() {
  // User and system time are added, with the microseconds summed before dividing. For example, 1 s
  // 600,000 µs of user time plus 500,000 µs of system time gives 2.1.
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The three fields are the 1, 5 and 15-minute load averages. If the file cannot be read, the label
// carries empty fields.
std::string carga() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return "carga " + a + " " + b + " " + c;
}

// 500 customers; 100,000 sales (a third on account), two lines each, a discount on every tenth,
// a credit note on every fiftieth, 20,000 receipts paying account invoices; every listed PDF on
// disk as a copy of a real drawn invoice.
struct Datos {
  // The temporary folder is also where the benchmarks write tablas.zip, the two workbooks and the
  // Python script.
  pruebas::CarpetaTemporal carpeta;
  Json config;
  // BM_PaqueteCompleto requires the export to report exactly this many documents. The byte total
  // is reported as MB_pdf.
  std::size_t documentos = 0;
  uint64_t bytes_pdf = 0;

  // The configuration is set in global state before any session opens. Every insert goes into one
  // write transaction, and each group of Lote objects goes out of scope before the next group and
  // before confirmar.
  Datos() {
    db::preparar_base();
    config = configuracion::VALORES_POR_DEFECTO();
    config["cuit"] = 20123456786LL;
    config["razon_social"] = "Almacén de prueba";
    estado::fijar_config(config);
    auto s = db::sesion();
    s->escribir();
    {
      Lote productos(*s, "productos", {"sku", "nombre", "categoria", "cantidad_stock", "precio"});
      // Sale lines name SKU (id+l)%2000, so every line points at a stored product. For example,
      // the second line of sale 1999 names SKU0.
      for (int p = 0; p < 2000; ++p)
        productos.fila({db::v("SKU" + std::to_string(p)), db::v("Producto de almacén " + std::to_string(p)),
                        db::v("Categoría " + std::to_string(p % 20)), db::v(100.5 + p), db::v(150.0 + p % 300)});
      Lote clientes(*s, "clientes", {"id", "nombre", "numero_documento", "domicilio", "email"});
      // Customer ids run from 1 to 500, matching the 1 + id % CLIENTES used by sales and receipts.
      for (int c = 1; c <= CLIENTES; ++c)
        clientes.fila({db::v(c), db::v("Cliente Número " + std::to_string(c)), db::v(std::to_string(20000000 + c)),
                       db::v("Calle " + std::to_string(c)), db::v("cliente" + std::to_string(c) + "@correo.com.ar")});
    }
    {
      Lote ventas(*s, "ventas",
                  {"id", "fecha", "cliente", "cliente_id", "cliente_numero_documento", "total", "cae",
                   "vencimiento_cae", "punto_de_venta", "numero_comprobante", "tipo_comprobante", "condicion_pago"});
      Lote detalles(*s, "detalle_ventas",
                    {"venta_id", "sku_producto", "nombre_producto", "cantidad_vendida", "precio_unitario"});
      Lote bonificaciones(*s, "bonificaciones", {"venta_id", "motivo", "tipo", "valor", "importe"});
      for (int id = 1; id <= VENTAS; ++id) {
        // For example, sale 500 goes to customer 1 and sale 499 to customer 500.
        int c = 1 + id % CLIENTES;
        ventas.fila({db::v(id), db::v(fecha(id)), db::v("Cliente Número " + std::to_string(c)), db::v(c),
                     db::v(std::to_string(20000000 + c)), db::v(1000.0 + id % 50), db::v("74123456789012"),
                     db::v("20260331"), db::v(1), db::v(id), db::v(11),
                     db::v(id % 3 == 0 ? "cuenta_corriente" : "contado")});
        // Every sale gets two lines, so there are 200,000 with the default.
        for (int l = 0; l < 2; ++l)
          detalles.fila({db::v(id), db::v("SKU" + std::to_string((id + l) % 2000)),
                         db::v("Producto de almacén " + std::to_string((id + l) % 2000)), db::v(1.0 + l),
                         db::v(500.0 + l)});
        // Every tenth sale gets a fixed discount of 50, which makes 10,000 rows with the default.
        if (id % 10 == 0)
          bonificaciones.fila({db::v(id), db::v("Envío gratis"), db::v("monto"), db::v(50.0), db::v(50.0)});
      }
    }
    {
      Lote notas(*s, "notas_credito", {"venta_id", "fecha", "punto_de_venta", "numero_comprobante",
                                       "tipo_comprobante", "importe", "cae", "alcance", "motivo"});
      // Note i belongs to sale i*50, so sales 50, 100, 150 and so on each get one note, numbered
      // 1, 2, 3 and so on.
      for (int i = 1; i <= VENTAS / 50; ++i)
        notas.fila({db::v(i * 50), db::v(fecha(i)), db::v(1), db::v(i), db::v(13), db::v(100.0),
                    db::v("74000000000001"), db::v("parcial"), db::v("Ajuste")});
      Lote recibos(*s, "recibos", {"id", "numero", "fecha", "cliente_id", "cliente_nombre", "cliente_numero_documento",
                                   "importe", "punto_de_venta"});
      Lote imputaciones(*s, "imputaciones", {"recibo_id", "venta_id", "importe", "origen"});
      // Receipt i pays sale 3*i. That id is divisible by 3, so the sale is on account. The
      // customer is derived from the sale, so both share it. With 100,000 sales, receipts 1 to
      // 20,000 pay sales 3 to 60,000.
      for (int i = 1; i <= VENTAS / 5; ++i) {
        int venta = 3 * i;  // on account
        int c = 1 + venta % CLIENTES;
        recibos.fila({db::v(i), db::v(i), db::v(fecha(i)), db::v(c), db::v("Cliente Número " + std::to_string(c)),
                      db::v(std::to_string(20000000 + c)), db::v(500.0), db::v(1)});
        imputaciones.fila({db::v(i), db::v(venta), db::v(500.0), db::v("emision")});
      }
    }
    s->confirmar();

    // One real invoice drawn, its bytes copied to every listed place.
    auto modelo = carpeta::_pdf_de_la_venta(1, *s);
    // Every listed place receives these same bytes, so bytes_pdf equals the number of listed files
    // times this size.
    auto bytes = pruebas::leer_archivo(modelo);
    auto lista = carpeta::archivos_de_la_carpeta(*s);
    s->deshacer();
    for (const auto& e : lista) {
      // Each entry's "ruta" is joined under rutas::COMPROBANTES(), and its folders are created
      // first because open does not create them.
      auto destino = rutas::COMPROBANTES() / fs::path(e["ruta"].get<std::string>());
      fs::create_directories(destino.parent_path());
      // O_TRUNC overwrites a file left from an earlier run. A failed open or a short write throws
      // with the path, so Datos is not built.
      int fd = ::open(destino.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        throw std::runtime_error("no se pudo escribir " + destino.string());
      ::close(fd);
      bytes_pdf += bytes.size();
    }
    documentos = lista.size();
  }
};

// The first benchmark to call this pays for building the data, before its timed loop starts.
Datos& datos() {
  static Datos d;
  return d;
}

// Only one iteration runs, so cpu and r keep that iteration's values. The counters read the
// "Ventas" and "Detalle de ventas" row counts from the result.
void BM_TablasYPlanilla(benchmark::State& state) {
  auto& d = datos();
  Json r;
  double cpu = 0;
  for (auto _ : state) {
    double antes = cpu_del_proceso();
    auto s = db::sesion();
    // Writes the tables and workbook to tablas.zip in the temporary folder, passing an empty JSON
    // array and an empty last argument.
    r = exportacion::armar(*s, d.carpeta.ruta() / "tablas.zip", d.config, Json::array(), {});
    cpu = cpu_del_proceso() - antes;
  }
  state.counters["cpu_s"] = cpu;
  state.counters["ventas"] = r["tablas"]["Ventas"].get<double>();
  state.counters["renglones"] = r["tablas"]["Detalle de ventas"].get<double>();
  state.SetLabel(carga());
}
// Each repetition takes one wall-clock measurement. The cpu_s counter beside it separates the work
// done from the time lost to other load on the machine.
BENCHMARK(BM_TablasYPlanilla)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// The desktop request without the copy to the chosen place: listing, PDFs found by their stored
// number and letter, loose files, tables, workbook and ZIP.
void BM_PaqueteCompleto(benchmark::State& state) {
  auto& d = datos();
  uint64_t tamano = 0;
  Json r;
  // guardar_copia records the size of the produced file through the tamano pointer and returns
  // nullopt, so no copy is written anywhere.
  struct SinGuardar : ganchos::Escritorio {
    uint64_t* tamano;
    std::optional<std::string> guardar_copia(const std::string& origen) override {
      *tamano = fs::file_size(origen);
      return std::nullopt;
    }
  };
  auto sin_guardar = std::make_shared<SinGuardar>();
  sin_guardar->tamano = &tamano;
  // The replacement is built in place with sin_guardar and held in an optional, so it can be reset
  // once the timed loop ends.
  std::optional<ganchos::Reemplazo<ganchos::Escritorio>> puesto(std::in_place, sin_guardar);
  double cpu = 0;
  for (auto _ : state) {
    double antes = cpu_del_proceso();
    auto s = db::sesion();
    r = exportacion::exportar_en_la_computadora(*s, d.config);
    cpu = cpu_del_proceso() - antes;
  }
  state.counters["cpu_s"] = cpu;
  puesto.reset();
  // On a mismatch the run is marked as an error, but the counters are still set after it.
  if (r["resumen"]["comprobantes"].get<std::size_t>() != d.documentos) state.SkipWithError("faltaron comprobantes");
  state.counters["comprobantes"] = r["resumen"]["comprobantes"].get<double>();
  state.counters["MB_pdf"] = static_cast<double>(d.bytes_pdf) / 1e6;
  // This stays zero if guardar_copia was never called.
  state.counters["MB_zip"] = static_cast<double>(tamano) / 1e6;
  state.SetLabel(carga());
}
BENCHMARK(BM_PaqueteCompleto)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// The same rows (Ventas and Detalle de ventas, already in memory on both sides) written by the
// workbook library in constant memory and by openpyxl in write-only mode, timed in one run.
struct Fila {
  // Texts are written first, then numbers, with the timestamp in the last column, matching the
  // column order of the rows in the Python script.
  std::vector<std::string> textos;
  std::vector<double> numeros;
  FechaHora fecha;
};

// Timed with steady_clock from workbook creation to close. Constant-memory mode writes each row as
// it comes, so rows must arrive in increasing order, as this loop gives them. The tmp string must
// outlive the workbook, because o.tmpdir points into its buffer.
double segundos_de_xlsxwriter(const std::vector<std::vector<Fila>>& hojas, const fs::path& destino) {
  auto inicio = std::chrono::steady_clock::now();
  lxw_workbook_options o{};
  o.constant_memory = LXW_TRUE;
  std::string tmp = destino.parent_path().string();
  o.tmpdir = tmp.data();
  lxw_workbook* wb = workbook_new_opt(destino.c_str(), &o);
  lxw_format* f = workbook_add_format(wb);
  // One date format is shared by every date cell. Only whole seconds reach it, as the script also
  // drops microseconds.
  format_set_num_format(f, "dd/mm/yyyy hh:mm");
  int n = 0;
  for (const auto& filas : hojas) {
    // Sheets are named Hoja1 and Hoja2 in order, as in the script.
    lxw_worksheet* ws = workbook_add_worksheet(wb, ("Hoja" + std::to_string(++n)).c_str());
    lxw_row_t r = 0;
    for (const auto& fila : filas) {
      lxw_col_t c = 0;
      for (const auto& t : fila.textos) worksheet_write_string(ws, r, c++, t.c_str(), nullptr);
      for (double x : fila.numeros) worksheet_write_number(ws, r, c++, x, nullptr);
      lxw_datetime dt{fila.fecha.anio, fila.fecha.mes, fila.fecha.dia, fila.fecha.hora, fila.fecha.minuto,
                      static_cast<double>(fila.fecha.segundo)};
      worksheet_write_datetime(ws, r, c, &dt, f);
      ++r;
    }
  }
  // The file is written at close, and a failure throws instead of returning a time.
  if (workbook_close(wb) != LXW_NO_ERROR) throw std::runtime_error("workbook_close");
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - inicio).count();
}

// The script reads both tables from the SQLite file in argv[1] before starting its clock. Missing
// texts become "" and missing numbers become 0. It prints only the elapsed seconds, which the
// benchmark parses from stdout.
const char* const OPENPYXL = R"(
import sqlite3, sys, time, datetime
from openpyxl import Workbook
from openpyxl.styles import NamedStyle
db = sqlite3.connect(sys.argv[1])
def leer(sql, textos, numeros):
    filas = []
    for f in db.execute(sql):
        filas.append([str(x) if x is not None else "" for x in f[:textos]] + [float(x or 0) for x in f[textos:textos+numeros]]
                     + [datetime.datetime.fromisoformat(f[-1]).replace(microsecond=0)])
    return filas
hojas = [leer("SELECT v.cliente, v.cae, v.condicion_pago, v.id, v.total, v.numero_comprobante, v.fecha FROM ventas v ORDER BY v.id", 3, 3),
         leer("SELECT d.sku_producto, d.nombre_producto, d.venta_id, d.cantidad_vendida, d.precio_unitario, v.fecha FROM detalle_ventas d JOIN ventas v ON v.id = d.venta_id ORDER BY d.id", 2, 3)]
inicio = time.monotonic()
wb = Workbook(write_only=True)
for i, filas in enumerate(hojas):
    ws = wb.create_sheet("Hoja%d" % (i + 1))
    for f in filas:
        ws.append(f)
wb.save(sys.argv[2])
print(time.monotonic() - inicio)
)";

void BM_PlanillaContraOpenpyxl(benchmark::State& state) {
  auto& d = datos();
  auto s = db::sesion();
  std::vector<std::vector<Fila>> hojas(2);
  // The rows are loaded outside the timed loop, with the same queries and order as the script.
  for (auto& f : s->consultar("SELECT cliente, cae, condicion_pago, id, total, numero_comprobante, fecha FROM ventas "
                              "ORDER BY id"))
    hojas[0].push_back({{f.texto("cliente"), f.texto("cae"), f.texto("condicion_pago")},
                        {f.real("id"), f.real("total"), f.real("numero_comprobante")},
                        *FechaHora::leer(f.texto("fecha"))});
  for (auto& f : s->consultar("SELECT d.sku_producto, d.nombre_producto, d.venta_id, d.cantidad_vendida, "
                              "d.precio_unitario, v.fecha FROM detalle_ventas d JOIN ventas v ON v.id = d.venta_id "
                              "ORDER BY d.id"))
    hojas[1].push_back({{f.texto("sku_producto"), f.texto("nombre_producto")},
                        {f.real("venta_id"), f.real("cantidad_vendida"), f.real("precio_unitario")},
                        *FechaHora::leer(f.texto("fecha"))});
  s->deshacer();
  auto guion = d.carpeta.ruta() / "escribir_con_openpyxl.py";
  pruebas::escribir_archivo(guion, OPENPYXL);
  double nuestro = 0, openpyxl = 0;
  for (auto _ : state) {
    nuestro = segundos_de_xlsxwriter(hojas, d.carpeta.ruta() / "xlsxwriter.xlsx");
    // Paths are wrapped in single quotes for the shell, and python3 is called by its absolute
    // path.
    std::string orden = "/usr/bin/python3 '" + guion.string() + "' '" + db::ruta_sqlite() + "' '" +
                        (d.carpeta.ruta() / "openpyxl.xlsx").string() + "'";
    FILE* p = popen(orden.c_str(), "r");
    // If the command cannot start, or prints no number, the benchmark is marked as an error.
    if (!p || std::fscanf(p, "%lf", &openpyxl) != 1) state.SkipWithError("openpyxl no respondió");
    if (p) pclose(p);
  }
  state.counters["filas"] = static_cast<double>(hojas[0].size() + hojas[1].size());
  state.counters["s_xlsxwriter"] = nuestro;
  state.counters["s_openpyxl"] = openpyxl;
  // For example, 12 s for openpyxl against 3 s here gives 4. The result is 0 when no time was
  // measured here.
  state.counters["veces_mas_rapido"] = nuestro > 0 ? openpyxl / nuestro : 0;
  state.SetLabel(carga());
}
BENCHMARK(BM_PlanillaContraOpenpyxl)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
