// Drawing an invoice: 20 lines with the QR code (one page) and 60 lines (three pages), to
// memory and to a file (the file write includes the fsync of the atomic replace).
#include <benchmark/benchmark.h>
#include <png.h>
#include <qrencode.h>

#include <cstring>
#include <filesystem>

#include "common/json.h"
#include "common/texto.h"
#include "documents/archivo_pdf.h"

using namespace tarvana;

namespace {

// Encodes `texto` as a QR symbol at medium error correction and paints each dark module as a 6×6
// black square on a white grayscale canvas. The canvas has a one-module white margin on every
// side, which is where the +2 comes from. For example, a symbol 25 modules wide gives lado = (25 +
// 2) * 6 = 162 pixels. The canvas is then written out as PNG bytes in memory.
std::string qr_png(const std::string& texto) {
  QRcode* qr = QRcode_encodeString8bit(texto.c_str(), 0, QR_ECLEVEL_M);
  const int modulo = 6, lado = (qr->width + 2) * modulo;
  std::vector<unsigned char> gris(static_cast<std::size_t>(lado) * lado, 255);
  for (int y = 0; y < qr->width; ++y)
    for (int x = 0; x < qr->width; ++x)
      if (qr->data[y * qr->width + x] & 1)
        for (int dy = 0; dy < modulo; ++dy)
          std::memset(&gris[static_cast<std::size_t>((y + 1) * modulo + dy) * lado + (x + 1) * modulo], 0, modulo);
  QRcode_free(qr);
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = img.height = static_cast<png_uint_32>(lado);
  img.format = PNG_FORMAT_GRAY;
  png_alloc_size_t tamano = 0;
  // The first call has a null buffer, so it only reports the size it needs. The second call writes
  // into a string of that size. The resize trims the string to the byte count the second call
  // actually produced.
  png_image_write_to_memory(&img, nullptr, &tamano, 0, gris.data(), 0, nullptr);
  std::string bytes(tamano, '\0');
  png_image_write_to_memory(&img, bytes.data(), &tamano, 0, gris.data(), 0, nullptr);
  bytes.resize(tamano);
  return bytes;
}

Json factura(int lineas) {
  Json items = Json::array();
  double total = 0;
  for (int i = 1; i <= lineas; ++i) {
    bool peso = i % 4 == 0;
    double subtotal = peso ? 1500.0 * 250 / 100 : 1234.5 * i;
    items.push_back({{"nombre", "Producto de prueba número " + std::to_string(i)},
                     {"cantidad", peso ? 250 : i},
                     {"unidad", peso ? "g" : "un"},
                     {"precio_unitario", peso ? 1500.0 : 1234.5},
                     {"subtotal", subtotal}});
    total += subtotal;
  }
  std::string direccion =
      "https://qr.example.test/fe/qr/?p=" +
      base64(R"({"ver":1,"fecha":"2026-03-05","cuit":20123456786,"ptoVta":1,"tipoCmp":11,"nroCmp":42,)"
             R"("importe":1500.0,"moneda":"PES","ctz":1,"tipoDocRec":96,"nroDocRec":30111222,"tipoCodAut":"E",)"
             R"("codAut":74123456789012})");
  // A 10 % bonificación is taken off the running total, and the QR image goes in as a base64 PNG
  // data URI. This makes the drawing code decode and place a real image.
  return Json{{"tipo_nombre", "FACTURA C"},
              {"letra", "C"},
              {"codigo_tipo", "011"},
              {"numero", "0001-00000042"},
              {"fecha_emision", "05/03/2026"},
              {"emisor",
               {{"nombre_fantasia", "Almacén Ñandú"},
                {"razon_social", "José Núñez"},
                {"domicilio", "Av. Siempreviva 742, Córdoba"},
                {"cuit", "20123456786"},
                {"condicion_iva", "Responsable Monotributo"},
                {"ingresos_brutos", "—"},
                {"inicio_actividades", "01/02/2020"}}},
              {"receptor",
               {{"nombre", "María Pérez"},
                {"condicion_iva", "Consumidor Final"},
                {"documento", "DNI 30111222"},
                {"domicilio", "Calle 5 N° 100"}}},
              {"items", items},
              {"condicion_pago", "Contado"},
              {"subtotal", total},
              {"bonificaciones", Json::array({{{"motivo", "Promo"}, {"detalle", "10 %"}, {"importe", total / 10}}})},
              {"total", total - total / 10},
              {"cae", "74123456789012"},
              {"vencimiento_cae", "15/03/2026"},
              {"qr", "data:image/png;base64," + base64(qr_png(direccion))}};
}

// Builds the invoice once, outside timing, then renders it to memory on every iteration.
// DoNotOptimize keeps the render from being discarded. The "bytes" counter reports the size of the
// last PDF produced.
void BM_dibujar(benchmark::State& estado) {
  Json comp = factura(static_cast<int>(estado.range(0)));
  std::size_t bytes = 0;
  for (auto _ : estado) {
    auto pdf = archivo_pdf::dibujar(comp, dibujo_pdf::Personalizacion{});
    bytes = pdf.size();
    benchmark::DoNotOptimize(pdf.data());
  }
  estado.counters["bytes"] = static_cast<double>(bytes);
}

// Every iteration writes to the same path under the temporary directory, so later writes replace
// the earlier file. The folder is removed after the timed loop.
void BM_generar(benchmark::State& estado) {
  Json comp = factura(static_cast<int>(estado.range(0)));
  auto carpeta = std::filesystem::temp_directory_path() / "tarvana-bench-pdf";
  for (auto _ : estado) archivo_pdf::generar(comp, carpeta / "factura.pdf");
  std::filesystem::remove_all(carpeta);
}

}  // namespace

// Each benchmark runs once with 20 lines and once with 60 lines.
BENCHMARK(BM_dibujar)->Arg(20)->Arg(60)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_generar)->Arg(20)->Arg(60)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
