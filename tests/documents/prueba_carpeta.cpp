// The customer document folder: names, where each PDF belongs, how files move as the account
// changes, and the writes that must never be half-done or done twice.
#include <gtest/gtest.h>

#include <zip.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "accounts/base_cuentas.h"
#include "common/errores.h"
#include "common/texto.h"
#include "documents/carpeta.h"
#include "herramientas_pdf.h"
#include "sales/comprobante.h"
#include "shell/rutas.h"
#include "soporte/soporte.h"

using namespace tarvana;
using namespace tarvana::pruebas;
namespace fs = std::filesystem;
namespace cc = tarvana::cuenta_corriente;

namespace {

// Every file under `raiz`, relative with "/".
std::set<std::string> archivos_bajo(const fs::path& raiz) {
  // Returns an empty set when the root does not exist yet.
  std::set<std::string> r;
  std::error_code ec;
  if (!fs::exists(raiz, ec)) return r;
  for (auto& e : fs::recursive_directory_iterator(raiz))
    if (e.is_regular_file()) r.insert(e.path().lexically_relative(raiz).generic_string());
  return r;
}

}  // namespace

// Accents are removed, a trailing dot is dropped ("S.A." becomes "S.A"), and the document keeps
// only its digits, inside parentheses. Names that are blank or only dots become "Consumidor
// Final". Device names such as CON, NUL, COM1 and LPT9 get "_" after the base name, but not when a
// document follows.
TEST(NombreDeCarpeta, Reglas) {
  const std::string largo(200, 'x');
  struct Caso {
    std::string nombre, documento, esperado;
  } casos[] = {
      {"Ñandú S.A.", "30-71234567-8", "Nandu S.A (30712345678)"},
      {"José Núñez", "", "Jose Nunez"},
      {"", "", "Consumidor Final"},
      {" . .  . ", "", "Consumidor Final"},
      {"  María   del\tCarmen \n", "", "Maria del Carmen"},
      {"A<b>c:d\"e/f\\g|h?i*j", "", "Abcdefghij"},
      {"../../etc/passwd", "", "etcpasswd"},
      {std::string("Juan\0Pérez", 11), "", "JuanPerez"},
      {"Ana\x01\x7f López", "", "Ana Lopez"},
      {"Almacén", "DNI 20.111.222 / x", "Almacen (20111222)"},
      {"Almacén", "sin documento", "Almacen"},
      {"CON", "", "CON_"},
      {"nul.ar", "", "nul_.ar"},
      {"Com1 .x", "", "Com1_ .x"},
      {"LPT9", "", "LPT9_"},
      {"CON", "20111222", "CON (20111222)"},
      {"Constructora", "", "Constructora"},
      {"COM10", "", "COM10"},
      {largo, "", std::string(120, 'x')},
      {largo, "20111222333", std::string(120 - 14, 'x') + " (20111222333)"},
      // A cut that lands on a dot and a blank does not leave them at the end.
      {std::string(104, 'y') + ". zzzzzzzzzzzz", "20111222333", std::string(104, 'y') + " (20111222333)"},
  };
  for (const auto& c : casos) {
    auto nombre = carpeta::nombre_de_carpeta(c.nombre, c.documento);
    EXPECT_EQ(nombre, c.esperado) << "nombre «" << c.nombre << "» documento «" << c.documento << "»";
    // No result, cut or not, may go past LARGO_MAXIMO.
    EXPECT_LE(nombre.size(), carpeta::LARGO_MAXIMO);
  }
  // Two customers with the same name and different documents never share a folder.
  EXPECT_NE(carpeta::nombre_de_carpeta("Juan Pérez", "20111222"), carpeta::nombre_de_carpeta("Juan Pérez", "20333444"));
}

// Arguments are type code, point of sale, number and sale id. Code 11 gives C, 1 gives A and 8
// gives a credit note B; the unknown 99 falls back to C. A missing point of sale or a zero number
// gives "sin-numero" with the sale id.
TEST(NombreDeArchivo, DesdeTipoYNumero) {
  struct Caso {
    std::string obtenido, esperado;
  } casos[] = {
      {carpeta::archivo_factura(11, 1, 42, 7), "Factura C 0001-00000042.pdf"},
      {carpeta::archivo_factura(1, 3, 5, 7), "Factura A 0003-00000005.pdf"},
      {carpeta::archivo_factura(99, 1, 5, 7), "Factura C 0001-00000005.pdf"},
      {carpeta::archivo_factura(11, std::nullopt, 5, 7), "Factura C sin-numero (venta 7).pdf"},
      {carpeta::archivo_factura(std::nullopt, 1, 0, 8), "Factura C sin-numero (venta 8).pdf"},
      {carpeta::archivo_nota_credito(8, 2, 9, 3), "Nota de Credito B 0002-00000009.pdf"},
      {carpeta::archivo_recibo(std::nullopt, 17), "Recibo X 0000-00000017.pdf"},
      {carpeta::archivo_recibo(2, 17), "Recibo X 0002-00000017.pdf"},
  };
  for (const auto& c : casos) EXPECT_EQ(c.obtenido, c.esperado);
}

TEST(RutasDeLaCarpeta, LugaresDeCadaDocumento) {
  CarpetaTemporal t;
  auto raiz = rutas::COMPROBANTES();
  Json comp = {{"numero", "0001-00000042"}, {"letra", "B"}};
  // The default condition files the invoice under Contado. "cuenta_corriente" goes under
  // Pendientes, or Canceladas when the last argument is true.
  EXPECT_EQ(carpeta::ruta_del_pdf(comp, "Ñandú S.A.", "30712345678"),
            raiz / "Nandu S.A (30712345678)" / "Contado" / "Factura B 0001-00000042.pdf");
  EXPECT_EQ(carpeta::ruta_del_pdf(comp, "", "", "cuenta_corriente", false),
            raiz / "Consumidor Final" / "Cuenta Corriente" / "Pendientes" / "Factura B 0001-00000042.pdf");
  EXPECT_EQ(carpeta::ruta_del_pdf(comp, "Ana", "", "cuenta_corriente", true),
            raiz / "Ana" / "Cuenta Corriente" / "Canceladas" / "Factura B 0001-00000042.pdf");
  // A record's number and letter become part of a path only when they look like one.
  EXPECT_EQ(carpeta::ruta_del_pdf({{"numero", "../../x"}, {"letra", "../"}, {"venta_id", 4}}, "Ana").filename(),
            "Factura C sin-numero (venta 4).pdf");
  EXPECT_EQ(carpeta::ruta_nota_credito({{"numero", "0001-00000003"}, {"letra", "C"}}, "Ana"),
            raiz / "Ana" / "Notas de Credito" / "Nota de Credito C 0001-00000003.pdf");
  EXPECT_EQ(carpeta::ruta_recibo({{"numero", "0000-00000017"}, {"letra", "X"}}, "Ana", "20111222"),
            raiz / "Ana (20111222)" / "Recibos" / "Recibo X 0000-00000017.pdf");
  auto hoy = FechaHora::ahora().fecha_iso();
  // The summary takes today's ISO date. A filtered one adds " (periodo)".
  EXPECT_EQ(carpeta::ruta_resumen("Ana", "", {{"filtrado", false}}),
            raiz / "Ana" / "Resumenes de Cuenta" / ("Resumen de cuenta " + hoy + ".pdf"));
  EXPECT_EQ(carpeta::ruta_resumen("Ana", "", {{"filtrado", true}}),
            raiz / "Ana" / "Resumenes de Cuenta" / ("Resumen de cuenta " + hoy + " (periodo).pdf"));
  // The candidates in order: Contado, Pendientes, Canceladas, and then the customer folder itself.
  auto lugares = carpeta::ubicaciones_posibles(comp, "Ana");
  std::vector<fs::path> esperados{raiz / "Ana/Contado/Factura B 0001-00000042.pdf",
                                  raiz / "Ana/Cuenta Corriente/Pendientes/Factura B 0001-00000042.pdf",
                                  raiz / "Ana/Cuenta Corriente/Canceladas/Factura B 0001-00000042.pdf",
                                  raiz / "Ana/Factura B 0001-00000042.pdf"};
  EXPECT_EQ(lugares, esperados);
}

TEST(Ubicar, MueveSinReemplazarYReintentaDespues) {
  CarpetaTemporal t;
  auto c = rutas::COMPROBANTES() / "Ana";
  auto vieja = c / "Factura C 0001-00000001.pdf";
  auto nueva = c / "Cuenta Corriente" / "Canceladas" / "Factura C 0001-00000001.pdf";
  escribir_archivo(vieja, "vieja");

  // The subfolder cannot be created (a file stands where it goes): the file stays and is
  // answered from its old place.
  escribir_archivo(c / "Cuenta Corriente", "estorbo");
  // ubicar takes a destination and the places where the file may be. When the move cannot happen,
  // it returns the place where the file was found and leaves the file untouched.
  EXPECT_EQ(carpeta::ubicar(nueva, {vieja}), vieja);
  EXPECT_EQ(leer_archivo(vieja), "vieja");

  // Later it moves.
  fs::remove(c / "Cuenta Corriente");
  // The destination may be in the list. The existing copy moves there and the old path is gone.
  EXPECT_EQ(carpeta::ubicar(nueva, {nueva, vieja}), nueva);
  EXPECT_EQ(leer_archivo(nueva), "vieja");
  EXPECT_FALSE(fs::exists(vieja));

  // The destination wins and the other copy is left alone.
  escribir_archivo(vieja, "otra copia");
  // When the destination already exists it is returned as it is. The copy elsewhere is neither
  // moved nor allowed to replace it.
  EXPECT_EQ(carpeta::ubicar(nueva, {vieja}), nueva);
  EXPECT_EQ(leer_archivo(nueva), "vieja");
  EXPECT_EQ(leer_archivo(vieja), "otra copia");

  // Nothing anywhere: the destination, for the caller to draw there.
  auto ninguna = c / "Contado" / "Factura C 0001-00000009.pdf";
  // When no candidate exists, the destination is returned without creating anything, and the
  // caller draws there.
  EXPECT_EQ(carpeta::ubicar(ninguna, {c / "x.pdf", c / "y.pdf"}), ninguna);
  EXPECT_FALSE(fs::exists(ninguna));
}

TEST(EscribirPdf, DosEscritoresDelMismoArchivo) {
  CarpetaTemporal t;
  auto destino = rutas::COMPROBANTES() / "Ana" / "Recibos" / "Recibo X 0000-00000001.pdf";
  // Two sizes, so a torn or interleaved write would show up as a wrong size or a mix of letters.
  const std::string a(200000, 'a'), b(300000, 'b');
  std::vector<std::thread> hilos;
  std::atomic<int> errores{0};
  // Four threads write 25 times each, odd threads writing `a` and even ones `b`. Every write must
  // succeed.
  for (int h = 0; h < 4; ++h)
    hilos.emplace_back([&, h] {
      for (int i = 0; i < 25; ++i) try {
          carpeta::escribir_pdf(destino, h % 2 ? a : b);
        } catch (...) {
          ++errores;
        }
    });
  for (auto& h : hilos) h.join();
  EXPECT_EQ(errores.load(), 0);
  auto final = leer_archivo(destino);
  // The last write wins as a whole file: it is all 'a' or all 'b', never a mix.
  EXPECT_TRUE(final == a || final == b) << final.size();
  // No temporary file is left behind.
  EXPECT_EQ(archivos_bajo(destino.parent_path()), std::set<std::string>{"Recibo X 0000-00000001.pdf"});

  // Drawn only once when many ask for a missing file at the same time.
  auto otro = destino.parent_path() / "Recibo X 0000-00000002.pdf";
  // Counts how many times the drawing function actually runs.
  std::atomic<int> dibujos{0};
  hilos.clear();
  for (int h = 0; h < 8; ++h)
    hilos.emplace_back([&] {
      carpeta::dibujar_en(
          otro,
          [&] {
            // The 20 ms sleep keeps the drawing running while the other seven threads ask for the
            // same missing file. Exactly one may draw.
            ++dibujos;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return std::string("%PDF-1.4 uno");
          },
          true);
    });
  for (auto& h : hilos) h.join();
  EXPECT_EQ(dibujos.load(), 1);
  EXPECT_EQ(leer_archivo(otro), "%PDF-1.4 uno");
}

TEST(EscribirPdf, UnErrorNoDejaNadaAMedias) {
  CarpetaTemporal t;
  auto c = rutas::COMPROBANTES() / "Ana";
  // A file named "Recibos" stands where escribir_pdf needs a folder.
  escribir_archivo(c / "Recibos", "un archivo donde va la carpeta");
  try {
    carpeta::escribir_pdf(c / "Recibos" / "Recibo X 0000-00000001.pdf", "%PDF");
    ADD_FAILURE() << "escribió";
  } catch (const std::runtime_error& e) {
    EXPECT_TRUE(contiene(e.what(), "no se pudo crear la carpeta")) << e.what();
  }
  // Only the blocking file remains under the customer folder, with no temporary or half-written
  // PDF.
  EXPECT_EQ(archivos_bajo(c), std::set<std::string>{"Recibos"});
}

namespace {

// Sales, notes and receipts in the database, with PDFs drawn for real.
class CarpetaConBase : public BaseCuentas {
 protected:
  // Creates the invoice through BaseCuentas::factura and stamps the name, document and a CAE on
  // its row as given. It then adds one detail line priced at the total, so the drawn PDF shows
  // that amount. Returns the sale id.
  int64_t venta(std::optional<int64_t> cliente_id, const std::string& nombre, const std::string& documento,
                double total, int64_t numero, const std::string& condicion = "cuenta_corriente") {
    auto id = factura(cliente_id, total, hace_dias(10), numero, condicion);
    s().ejecutar("UPDATE ventas SET cliente = ?, cliente_numero_documento = ?, cae = ? WHERE id = ?",
                 {nombre, documento, "74123456789012", id});
    s().insertar("detalle_ventas", {{"venta_id", id},
                                    {"sku_producto", "A1"},
                                    {"nombre_producto", "Yerba"},
                                    {"cantidad_vendida", 1.0},
                                    {"precio_unitario", total}});
    return id;
  }
  // Dereferences the result without a check, so the sale must exist.
  db::Fila fila(int64_t venta_id) { return *s().una("SELECT * FROM ventas WHERE id = ?", {venta_id}); }
  fs::path raiz() { return rutas::COMPROBANTES(); }
};

}  // namespace

// Follows one invoice through the account: pending, paid by a receipt, the receipt voided, then
// cancelled by a total credit note.
TEST_P(CarpetaConBase, LaFacturaSeMueveConLaCuenta) {
  auto ana = cliente("Ana Pérez", "20111222");
  auto v = venta(ana, "Ana Pérez", "20111222", 100, 42);
  auto pendiente = raiz() / "Ana Perez (20111222)/Cuenta Corriente/Pendientes/Factura C 0001-00000042.pdf";
  auto cancelada = raiz() / "Ana Perez (20111222)/Cuenta Corriente/Canceladas/Factura C 0001-00000042.pdf";

  // _pdf_de_la_venta draws the missing file and returns where it is.
  EXPECT_EQ(carpeta::_pdf_de_la_venta(v, s()), pendiente);
  auto bytes = leer_archivo(pendiente);
  EXPECT_TRUE(contiene(texto_pdf(pendiente), "0001-00000042"));

  // Paid by a receipt: it moves, and is not drawn again.
  auto r = recibo(ana, 100);
  // acomodar_facturas moves the customer's invoices to the subfolder that matches their state.
  carpeta::acomodar_facturas(s(), ana);
  EXPECT_EQ(archivos_bajo(raiz()),
            std::set<std::string>{"Ana Perez (20111222)/Cuenta Corriente/Canceladas/Factura C 0001-00000042.pdf"});
  // Same bytes after the move: the file was moved, not drawn again.
  EXPECT_EQ(leer_archivo(cancelada), bytes);
  EXPECT_EQ(carpeta::_pdf_de_la_venta(v, s()), cancelada);

  // The receipt voided: back to pending.
  cc::anular_recibo(s(), r.id, "Cheque rechazado");
  carpeta::acomodar_facturas(s(), ana);
  EXPECT_EQ(archivos_bajo(raiz()),
            std::set<std::string>{"Ana Perez (20111222)/Cuenta Corriente/Pendientes/Factura C 0001-00000042.pdf"});

  // Voided by a total credit note: cancelled as well.
  nota(v, 100, hace_dias(1));
  carpeta::acomodar_facturas(s(), ana);
  // ruta_pdf_venta finds the same place from the sale row.
  EXPECT_EQ(carpeta::ruta_pdf_venta(s(), fila(v)), cancelada);
  EXPECT_EQ(leer_archivo(cancelada), bytes);
}

TEST_P(CarpetaConBase, ArchivosViejosYFacturasSinNumero) {
  auto ana = cliente("Ana", "");
  // An invoice filed by an older version in the customer folder itself moves on first lookup.
  auto contado = venta(ana, "Ana", "", 50, 7, "contado");
  auto vieja = raiz() / "Ana" / "Factura C 0001-00000007.pdf";
  // An invoice lying in the customer folder itself, one of the candidates that
  // ubicaciones_posibles lists.
  escribir_archivo(vieja, "%PDF archivado antes");
  auto ruta = carpeta::_pdf_de_la_venta(contado, s());
  // The first lookup moves it into Contado with its contents kept, without drawing it again.
  EXPECT_EQ(ruta, raiz() / "Ana" / "Contado" / "Factura C 0001-00000007.pdf");
  EXPECT_EQ(leer_archivo(ruta), "%PDF archivado antes");

  // Two old invoices without a number each get their own file.
  auto a = venta(std::nullopt, "", "", 10, 0, "contado");
  auto b = venta(std::nullopt, "", "", 20, 0, "contado");
  auto pa = carpeta::_pdf_de_la_venta(a, s());
  auto pb = carpeta::_pdf_de_la_venta(b, s());
  EXPECT_NE(pa, pb);
  EXPECT_EQ(pa.parent_path(), raiz() / "Consumidor Final" / "Contado");
  EXPECT_TRUE(contiene(texto_pdf(pa), "$ 10,00"));
  EXPECT_TRUE(contiene(texto_pdf(pb), "$ 20,00"));

  // The cheap name and the printed record agree.
  for (auto id : {contado, a}) {
    auto f = fila(id);
    auto detalles = comprobante::detalles_de(s(), id);
    auto comp = comprobante::armar(s(), f, detalles, {}, Json::object());
    // ruta_del_pdf needs venta_id to name invoices without a number.
    comp["venta_id"] = id;
    // The name worked out from the sale row alone must equal the one taken from the full record
    // built by comprobante::armar.
    EXPECT_EQ(carpeta::ruta_del_pdf(comp, f.texto("cliente"), f.texto("cliente_numero_documento")).filename(),
              carpeta::archivo_de_la_venta(f));
  }
}

TEST_P(CarpetaConBase, NotaDeCreditoEnLaCarpetaDeSuFactura) {
  auto ana = cliente("Ana Nueva", "20111222");
  // The sale kept the name the customer had at the time.
  auto v = venta(ana, "Ana Vieja", "20111222", 100, 3);
  auto n = nota(v, 40, hace_dias(1), 9);
  s().ejecutar("UPDATE notas_credito SET cae = ?, motivo = ? WHERE id = ?", {"74000000000001", "Descuento", n});
  auto ruta = carpeta::pdf_nota_credito(n, s());
  EXPECT_EQ(ruta, raiz() / "Ana Vieja (20111222)" / "Notas de Credito" / "Nota de Credito C 0001-00000009.pdf");
  EXPECT_TRUE(contiene(texto_pdf(ruta), "NOTA DE CRÉDITO C"));
  // Written once: a second request serves the same file.
  auto antes = fs::last_write_time(ruta);
  EXPECT_EQ(carpeta::pdf_nota_credito(n, s()), ruta);
  // An unchanged modification time shows that the second call did not write the file again.
  EXPECT_EQ(fs::last_write_time(ruta), antes);
  EXPECT_THROW(carpeta::pdf_nota_credito(99999, s()), ErrorDeBusqueda);
  // Unknown ids throw ErrorDeBusqueda for notes and for sales.
  EXPECT_THROW(carpeta::_pdf_de_la_venta(99999, s()), ErrorDeBusqueda);
}

// Each TEST_P of the fixture runs once with SQLite and once with PostgreSQL, and nombre_motor
// names each run.
INSTANTIATE_TEST_SUITE_P(Motores, CarpetaConBase, ::testing::Values(Motor::sqlite, Motor::postgres), nombre_motor);

namespace {

// Inserts a stored file row with a fixed timestamp, which the listing reports as that entry's
// version.
void guardar_fila(db::Sesion& s, const std::string& ruta, const std::string& contenido) {
  s.ejecutar("INSERT INTO archivos (ruta, contenido, actualizado) VALUES (?, ?, ?)",
             {ruta, db::Blob{contenido}, std::string("2026-01-02 10:00:00.000000")});
}

// Keeps only each entry's "clave", in listing order.
std::vector<std::string> claves(const Json& lista) {
  std::vector<std::string> r;
  for (const auto& e : lista) r.push_back(e["clave"].get<std::string>());
  return r;
}

}  // namespace

TEST_P(CarpetaConBase, ListaDeLaCarpetaDeUnCliente) {
  auto ana = cliente("Ana Nueva", "20111222");
  // A second card with no document. Its sale v2 carries the same document, so it is listed in this
  // customer's folder.
  auto antes = cliente("Ana Antes", "");  // an earlier card of the same person, without a document
  auto v1 = venta(ana, "Ana Vieja", "20111222", 100, 1);
  auto v2 = venta(antes, "Ana Vieja", "20111222", 50, 2, "contado");
  auto v3 = venta(ana, "Ana Nueva", "20111222", 30, 3);
  auto otra = cliente("Ana_B", "");
  auto v4 = venta(otra, "Ana_B", "", 10, 4, "contado");
  auto n1 = nota(v1, 10, hace_dias(5), 7);
  // After the 10 note, v1 still owes 90, so this receipt cancels it and its entry points at
  // Canceladas.
  auto r1 = recibo(ana, 90);  // pays what v1 still owes after its note
  auto r2 = recibo(ana, 5);
  // The voided receipt is listed with version "anulado" and no earlier places.
  cc::anular_recibo(s(), r2.id, "Error");
  guardar_fila(s(), "Ana Nueva (20111222)/Resumenes de Cuenta/Resumen de cuenta 2026-01-02.pdf", "%PDF nueva");
  guardar_fila(s(), "Ana Vieja (20111222)/Resumenes de Cuenta/Resumen de cuenta 2025-12-01.pdf", "%PDF vieja");
  // Not hers: another case, another folder sharing the first characters, an escape attempt,
  // and what LIKE 'Ana_B/%' would take.
  guardar_fila(s(), "ana nueva (20111222)/Resumenes de Cuenta/x.pdf", "%PDF");
  guardar_fila(s(), "Ana Nueva (20111222)x/y.pdf", "%PDF");
  guardar_fila(s(), "Ana Nueva (20111222)/../../fuera.pdf", "%PDF");
  guardar_fila(s(), "AnaXB/y.pdf", "%PDF");

  auto lista = carpeta::archivos_de_la_carpeta(s(), ana);
  auto id = [](int64_t x) { return std::to_string(x); };
  // Order: each invoice followed by its notes (n1 right after v1), then the receipts, then the
  // stored files.
  EXPECT_EQ(claves(lista),
            (std::vector<std::string>{"factura-" + id(v1), "nota-" + id(n1), "factura-" + id(v2), "factura-" + id(v3),
                                      "recibo-" + id(r1.id), "recibo-" + id(r2.id),
                                      "archivo-Ana Nueva (20111222)/Resumenes de Cuenta/Resumen de cuenta 2026-01-02.pdf",
                                      "archivo-Ana Vieja (20111222)/Resumenes de Cuenta/Resumen de cuenta 2025-12-01.pdf"}));
  const std::string vieja = "Ana Vieja (20111222)/";
  // "anteriores" holds the other possible places of the invoice, without the current one.
  Json esperada = {{"clave", "factura-" + id(v1)},
                   {"tipo", "factura"},
                   {"ruta", vieja + "Cuenta Corriente/Canceladas/Factura C 0001-00000001.pdf"},
                   {"anteriores", Json::array({vieja + "Contado/Factura C 0001-00000001.pdf",
                                               vieja + "Cuenta Corriente/Pendientes/Factura C 0001-00000001.pdf",
                                               vieja + "Factura C 0001-00000001.pdf"})},
                   {"version", "1"},
                   {"url", "/api/ventas/" + id(v1) + "/pdf"},
                   {"fecha", FechaHora::leer(hace_dias(10))->iso()}};
  EXPECT_EQ(lista[0], esperada);
  EXPECT_EQ(lista[1]["ruta"], vieja + "Notas de Credito/Nota de Credito C 0001-00000007.pdf");
  EXPECT_EQ(lista[1]["url"], "/api/notas-credito/" + id(n1) + "/pdf");
  EXPECT_EQ(lista[2]["ruta"], vieja + "Contado/Factura C 0001-00000002.pdf");
  EXPECT_EQ(lista[3]["ruta"], "Ana Nueva (20111222)/Cuenta Corriente/Pendientes/Factura C 0001-00000003.pdf");
  EXPECT_EQ(lista[4]["ruta"], "Ana Nueva (20111222)/Recibos/Recibo X 0001-00000001.pdf");
  EXPECT_EQ(lista[4]["version"], "1");
  EXPECT_EQ(lista[5]["version"], "anulado");
  EXPECT_EQ(lista[5]["anteriores"], Json::array());
  EXPECT_EQ(lista[6]["tipo"], "resumen");
  // A stored file's version is its timestamp in ISO form.
  EXPECT_EQ(lista[6]["version"], "2026-01-02T10:00:00");
  // Blanks and parentheses are percent-encoded; the "/" separators are kept.
  EXPECT_EQ(lista[6]["url"],
            "/api/carpeta/archivo?ruta=Ana%20Nueva%20%2820111222%29/Resumenes%20de%20Cuenta/"
            "Resumen%20de%20cuenta%202026-01-02.pdf");

  // Listing draws and moves nothing.
  EXPECT_TRUE(archivos_bajo(raiz()).empty());

  // The "Ana_B" customer sees only its own sale, not the "AnaXB" row.
  EXPECT_EQ(claves(carpeta::archivos_de_la_carpeta(s(), otra)), (std::vector<std::string>{"factura-" + id(v4)}));
  auto todo = carpeta::archivos_de_la_carpeta(s());
  // Without a customer, every folder is listed. The escaping row is not among the 12.
  EXPECT_EQ(todo.size(), 12u);  // 4 invoices, 1 note, 2 receipts, 5 stored files (the escape left out)
  for (const auto& e : todo) EXPECT_NE(e["ruta"], "Ana Nueva (20111222)/../../fuera.pdf");
  // An unknown customer id throws ErrorDeBusqueda.
  EXPECT_THROW(carpeta::archivos_de_la_carpeta(s(), 99999), ErrorDeBusqueda);

  // Each entry's file, produced on demand, lies where the entry says.
  for (const auto& e : lista) {
    // Each entry produces its file at root / ruta. Invoices, notes and receipts are drawn, and
    // stored files are written from the database.
    EXPECT_EQ(carpeta::pdf_segun_la_lista(e, s()), raiz() / e["ruta"].get<std::string>()) << e.dump();
  }
  // The stored file keeps its bytes exactly.
  EXPECT_EQ(leer_archivo(raiz() / "Ana Vieja (20111222)/Resumenes de Cuenta/Resumen de cuenta 2025-12-01.pdf"),
            "%PDF vieja");
}

TEST_P(CarpetaConBase, ReciboConLosDatosGuardadosEnEl) {
  // The card's document has leading zeros, which are dropped from the folder name.
  auto ana = cliente("Ana", "0020111222");
  factura(ana, 100, hace_dias(3), 1);
  auto r = recibo(ana, 60);
  // Renaming the customer after issue does not move the receipt, which keeps its stored data.
  s().ejecutar("UPDATE clientes SET nombre = ? WHERE id = ?", {"Ana Renombrada", ana});
  auto ruta = carpeta::_pdf_del_recibo(r.id, s());
  // The snapshot taken at issue names the folder; the leading zeros of the card do not matter.
  EXPECT_EQ(ruta, raiz() / "Ana (20111222)" / "Recibos" / "Recibo X 0001-00000001.pdf");
  auto texto = texto_pdf(ruta);
  EXPECT_TRUE(contiene(texto, "RECIBO")) << texto;
  EXPECT_FALSE(contiene(texto, "ANULADO"));

  cc::anular_recibo(s(), r.id, "Cheque rechazado");
  // Kept as it is unless a redraw is asked for.
  EXPECT_FALSE(contiene(texto_pdf(carpeta::_pdf_del_recibo(r.id, s())), "ANULADO"));
  // true redraws the receipt, which now shows ANULADO.
  EXPECT_TRUE(contiene(texto_pdf(carpeta::_pdf_del_recibo(r.id, s(), true)), "ANULADO"));
  // A copy taken from the listing never carries a file older than the voiding; a newer one stays.
  auto entrada = Json{{"clave", "recibo-" + std::to_string(r.id)}};
  auto antes = fs::last_write_time(ruta);
  // The file was drawn after the voiding, so it is served without being written again.
  EXPECT_EQ(carpeta::pdf_segun_la_lista(entrada, s()), ruta);
  EXPECT_EQ(fs::last_write_time(ruta), antes);
  carpeta::escribir_pdf(ruta, "%PDF sin sello");
  // The file is backdated an hour so it is older than the voiding. pdf_segun_la_lista then redraws
  // it with the ANULADO stamp.
  fs::last_write_time(ruta, fs::last_write_time(ruta) - std::chrono::hours(1));
  EXPECT_EQ(carpeta::pdf_segun_la_lista(entrada, s()), ruta);
  EXPECT_TRUE(contiene(texto_pdf(ruta), "ANULADO"));
  // An unknown receipt throws ErrorDeBusqueda.
  EXPECT_THROW(carpeta::_pdf_del_recibo(99999, s()), ErrorDeBusqueda);
}

TEST_P(CarpetaConBase, RutasGuardadasQueQuierenSalir) {
  // A folder beside the test folder, outside the documents root.
  auto afuera = carpeta_->ruta().parent_path() / (carpeta_->ruta().filename().string() + "-afuera");
  fs::create_directories(afuera);
  fs::create_directories(raiz());
  // A link inside the root that points at that outside folder.
  fs::create_directory_symlink(afuera, raiz() / "Ana Link");
  guardar_fila(s(), "Ana/../../fuera.pdf", "%PDF");
  guardar_fila(s(), "Ana Link/Resumenes de Cuenta/r.pdf", "%PDF");
  guardar_fila(s(), "/tmp/abs.pdf", "%PDF");
  for (const char* ruta : {"Ana/../../fuera.pdf", "Ana Link/Resumenes de Cuenta/r.pdf", "/tmp/abs.pdf"})
    EXPECT_THROW(carpeta::pdf_segun_la_lista({{"clave", std::string("archivo-") + ruta}}, s()), ErrorDeValor) << ruta;
  // A valid path with no stored row throws ErrorDeBusqueda instead.
  EXPECT_THROW(carpeta::pdf_segun_la_lista({{"clave", "archivo-Ana/no.pdf"}}, s()), ErrorDeBusqueda);
  EXPECT_TRUE(archivos_bajo(afuera).empty());
  // Nothing was written outside the root, through the link or via "..".
  EXPECT_FALSE(fs::exists(carpeta_->ruta().parent_path() / "fuera.pdf"));
  fs::remove_all(afuera);

  // Accepted paths are relative, use "/" with no empty, "." or ".." parts, end in lowercase
  // ".pdf", and hold no backslash, drive letter or control character.
  struct Caso {
    const char* ruta;
    bool valida;
  } casos[] = {
      {"Ana/Resumenes de Cuenta/Resumen de cuenta 2026-01-02.pdf", true},
      {"Ñandú/x.pdf", true},
      {"Ana/x.PDF", false},
      {"Ana/x.pdf.exe", false},
      {"../x.pdf", false},
      {"Ana/./x.pdf", false},
      {"Ana//x.pdf", false},
      {"/Ana/x.pdf", false},
      {"C:/x.pdf", false},
      {"Ana\\x.pdf", false},
      {"Ana/\nx.pdf", false},
      {"", false},
  };
  for (const auto& c : casos) EXPECT_EQ(carpeta::ruta_guardada_valida(c.ruta), c.valida) << c.ruta;
  // The explicit length 10 keeps the embedded NUL inside the string.
  EXPECT_FALSE(carpeta::ruta_guardada_valida(std::string("Ana/x\0.pdf", 10)));
  // A lone 0xFF byte is not valid UTF-8, and the path is refused.
  EXPECT_FALSE(carpeta::ruta_guardada_valida("Ana/\xff.pdf"));
}

TEST_P(CarpetaConBase, GuardarEnLaBase) {
  // Commits the test session before the store, which runs on its own session, writes to the table.
  s().confirmar();  // the store runs on a session of its own
  auto ruta = carpeta::ruta_resumen("Ana", "", {{"filtrado", false}});
  carpeta::escribir_pdf(ruta, "%PDF uno");
  carpeta::guardar_en_la_base(ruta);
  carpeta::escribir_pdf(ruta, "%PDF dos");
  // Storing the same path twice leaves one row, holding the latest bytes.
  carpeta::guardar_en_la_base(ruta);
  auto filas = s().consultar("SELECT ruta, contenido FROM archivos");
  ASSERT_EQ(filas.size(), 1u);
  // The row key is the path relative to the documents root, with "/".
  EXPECT_EQ(filas[0].texto("ruta"), "Ana/Resumenes de Cuenta/" + ruta.filename().string());
  EXPECT_EQ(filas[0].bytes("contenido"), "%PDF dos");
  escribir_archivo(carpeta_->ruta() / "fuera.pdf", "%PDF");
  // A file outside the root is refused with ErrorDeValor.
  EXPECT_THROW(carpeta::guardar_en_la_base(carpeta_->ruta() / "fuera.pdf"), ErrorDeValor);
  // So is a path that leaves the root through "..".
  EXPECT_THROW(carpeta::guardar_en_la_base(raiz() / ".." / "fuera.pdf"), ErrorDeValor);
}

TEST_P(CarpetaConBase, ZipDeLaCarpeta) {
  auto ana = cliente("Ana", "20111222");
  auto v = venta(ana, "Ana", "20111222", 100, 5);
  auto n = nota(v, 40, hace_dias(1), 9);
  s().ejecutar("UPDATE notas_credito SET cae = ?, motivo = ? WHERE id = ?", {"74000000000001", "Descuento", n});
  guardar_fila(s(), "Ana (20111222)/Resumenes de Cuenta/Resumen de cuenta 2026-01-02.pdf", "%PDF resumen");
  auto r = recibo(ana, 100);
  cc::anular_recibo(s(), r.id, "Error de carga");
  auto lista = carpeta::archivos_de_la_carpeta(s(), ana);
  // Entries that cannot be produced: a stored file gone meanwhile, a path that would escape.
  lista.push_back({{"clave", "archivo-Ana (20111222)/Resumenes de Cuenta/borrado.pdf"},
                   {"ruta", "Ana (20111222)/Resumenes de Cuenta/borrado.pdf"}});
  // A real invoice whose entry carries a path that would escape the zip's root.
  lista.push_back({{"clave", "factura-" + std::to_string(v)}, {"ruta", "../Factura.pdf"}});
  auto destino = carpeta_->ruta() / "Ana (20111222).zip";
  auto armado = carpeta::armar_zip(s(), lista, destino);
  // Four files go in: the invoice, the note, the receipt and the stored summary.
  EXPECT_EQ(armado.agregados, 4);
  EXPECT_EQ(armado.faltantes, (std::vector<std::string>{"Ana (20111222)/Resumenes de Cuenta/borrado.pdf", "../Factura.pdf"}));
  // The message of the first entry that failed.
  EXPECT_EQ(armado.primer_error, "Ese archivo no existe.");

  int error = 0;
  // ZIP_CHECKCONS makes libzip check the archive's consistency on opening.
  zip_t* z = zip_open(destino.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  ASSERT_NE(z, nullptr) << error;
  std::vector<std::string> nombres;
  std::map<std::string, std::string> contenido;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, i, 0, &st);
    nombres.push_back(st.name);
    // The buffer is sized from the entry's stat, and the read must fill it.
    std::string bytes(st.size, '\0');
    zip_file_t* f = zip_fopen_index(z, i, 0);
    EXPECT_EQ(zip_fread(f, bytes.data(), st.size), static_cast<zip_int64_t>(st.size));
    zip_fclose(f);
    contenido[st.name] = bytes;
  }
  zip_close(z);
  EXPECT_EQ(nombres, (std::vector<std::string>{"Ana (20111222)/Cuenta Corriente/Pendientes/Factura C 0001-00000005.pdf",
                                               "Ana (20111222)/Notas de Credito/Nota de Credito C 0001-00000009.pdf",
                                               "Ana (20111222)/Recibos/Recibo X 0001-00000001.pdf",
                                               "Ana (20111222)/Resumenes de Cuenta/Resumen de cuenta 2026-01-02.pdf"}));
  escribir_archivo(carpeta_->ruta() / "f.pdf", contenido[nombres[0]]);
  EXPECT_TRUE(contiene(texto_pdf(carpeta_->ruta() / "f.pdf"), "0001-00000005"));
  escribir_archivo(carpeta_->ruta() / "r.pdf", contenido[nombres[2]]);
  // The receipt was voided before zipping, so its copy carries the ANULADO stamp.
  EXPECT_TRUE(contiene(texto_pdf(carpeta_->ruta() / "r.pdf"), "ANULADO"));
  // The stored summary goes in byte for byte.
  EXPECT_EQ(contenido[nombres[3]], "%PDF resumen");
  // Drawn in memory: the folder itself is left as it was.
  EXPECT_TRUE(archivos_bajo(raiz()).empty());

  // Nothing that can be produced: no zip.
  fs::remove(destino);
  // Only the escaping entry is left: nothing is added and no zip file is created.
  auto nada = carpeta::armar_zip(s(), Json::array({lista.back()}), destino);
  EXPECT_EQ(nada.agregados, 0);
  EXPECT_FALSE(fs::exists(destino));
}

TEST(PdfSueltos, SoloArchivosComunesSinSeguirEnlaces) {
  CarpetaTemporal t;
  // An empty or missing root gives an empty list.
  EXPECT_TRUE(carpeta::pdf_sueltos().empty());
  auto raiz = rutas::COMPROBANTES();
  escribir_archivo(raiz / "Ana/Resumenes de Cuenta/Resumen de cuenta 2026-01-02.pdf", "%PDF");
  escribir_archivo(raiz / "Ana/Contado/Factura C 0001-00000001.pdf", "%PDF");
  escribir_archivo(raiz / "Beto/Recibos/Recibo X 0000-00000001.pdf", "%PDF");
  escribir_archivo(raiz / "Beto/notas.txt", "no");
  // A hidden temporary file of a write still in progress, which must not be listed.
  escribir_archivo(raiz / "Beto/.Recibo X 0000-00000002.pdf.0123456789abcdef.tmp", "a medias");
  // A name with a backslash, which is skipped.
  escribir_archivo(raiz / "Beto/a\\b.pdf", "%PDF");
  auto afuera = t / "afuera";
  escribir_archivo(afuera / "secreto.pdf", "%PDF secreto");
  fs::create_directory_symlink(afuera, raiz / "Enlace");
  fs::create_symlink(afuera / "secreto.pdf", raiz / "Ana/enlace.pdf");
  // A folder whose name ends in ".pdf", which is skipped.
  fs::create_directories(raiz / "Carpeta.pdf");

  std::vector<std::string> relativas;
  for (auto& [relativa, archivo] : carpeta::pdf_sueltos()) {
    relativas.push_back(relativa);
    // Each pair is the path relative to the root and the full path under it.
    EXPECT_EQ(archivo, raiz / relativa);
  }
  // Only the three regular PDFs, in sorted order. Links to files or folders outside the root are
  // not followed.
  EXPECT_EQ(relativas, (std::vector<std::string>{"Ana/Contado/Factura C 0001-00000001.pdf",
                                                 "Ana/Resumenes de Cuenta/Resumen de cuenta 2026-01-02.pdf",
                                                 "Beto/Recibos/Recibo X 0000-00000001.pdf"}));
}
