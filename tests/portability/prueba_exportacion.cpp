// The export package built from a real database and read back by Python's zipfile, csv and
// openpyxl: contents, CSV dialect, workbook, computed columns, missing documents, long sheets
// and cells, ZIP64, and the same package from PostgreSQL.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/fechas.h"
#include "common/texto.h"
#include "portability/exportacion.h"
#include "prueba_exportacion_comun.h"
#include "records/database.h"
#include "records/models.h"
#include "shell/configuracion.h"

using namespace tarvana;
using namespace tarvana::pruebas;
namespace fs = std::filesystem;

namespace {

// Planted as the configuration's access token and passed to leer_paquete as a forbidden string, so
// the fixture's "prohibidos" list must come back empty: no entry of the package may contain it.
const char* const SECRETO_CONFIG = "tok-SECRETO-config";
// Planted twice, as an "ajustes" row and as the blob content of an "archivos" row; it is also in
// the forbidden list, so neither copy may reach any entry.
const char* const SECRETO_AJUSTES = "tok-SECRETO-ajustes";
// A name that starts with '=': the CSV must show it with a leading apostrophe, and the workbook
// must keep it as a plain text cell holding exactly this string.
const char* const FORMULA = "=SUMA(A1:A9)";
// Carries the CSV separator ';', double quotes and a newline, so the CSV must quote it and double
// its quotes. It is 27 characters long, which gives the Recibos column E a width of 27 + 2 = 29.
const char* const INCOMODO = "Pérez; \"Lalo\"\nSegunda línea";

// Stock values and how the CSV must show them.
const std::pair<double, const char*> STOCKS[] = {
    {2.5, "2.5"}, {3.0, "3"}, {0.9996, "1"}, {1.23456, "1.235"}, {12.5, "12.5"},
    {-0.0001, "0"}, {1e20, "100000000000000000000"}, {0.1 + 0.2, "0.3"},
};

// Starts from the program defaults. The integer CUIT must come out as "20123456786" in row 3 of
// Comercio.csv and the business name in row 4. "production" false must show as "no" in the last
// row.
Json configuracion_de_prueba() {
  Json c = configuracion::VALORES_POR_DEFECTO();
  c["cuit"] = 20123456786LL;
  c["razon_social"] = "Kiosco Lalo";
  c["production"] = false;
  c["access_token"] = SECRETO_CONFIG;
  return c;
}

// Joins the table name straight into the SQL. Callers pass only tables from exportacion::TABLAS(),
// and the result is the expected row count of each sheet and summary entry.
int64_t cuenta(db::Sesion& s, const std::string& tabla) { return s.escalar("SELECT COUNT(*) FROM " + tabla); }

// The business of the main tests: awkward names, every computed state and documents that go
// in, repeat, fail or carry refused names.
struct Negocio {
  // Inserts one product per STOCKS entry with skus N0, N1, … in the same order, so row i of the
  // Stock column lines up with STOCKS[i]. The sales cover every state the tests check: contado,
  // anulada, parcial and pendiente.
  void cargar(db::Sesion& s) {
    int i = 0;
    for (auto& [stock, _] : STOCKS)
      s.insertar("productos", {{"sku", "N" + std::to_string(i++)}, {"nombre", "Yerba"}, {"cantidad_stock", stock},
                               {"precio", 1234.5}, {"categoria", "Almacén"}});
    // Name, email and phone begin with '=', '@' and '+'; the expected CSV row shows all three
    // prefixed with an apostrophe.
    c1 = s.insertar("clientes", {{"nombre", FORMULA}, {"numero_documento", "20111222"}, {"email", "@ana"},
                                 {"telefono", "+54 11 5555-0000"}});
    c2 = s.insertar("clientes", {{"nombre", INCOMODO}, {"numero_documento", "30222333"}, {"domicilio", "Calle 1"}});
    // Adds tipo_comprobante 11 unless the caller gave one. Type 11 is expected to read "Factura
    // C", type 6 "Factura B", and the unknown 99 plain "Comprobante".
    auto venta = [&](std::vector<std::pair<std::string, db::Valor>> extra) {
      bool con_tipo = false;
      // Scans the extra columns for tipo_comprobante so that an explicit type is never followed by
      // a second default one.
      for (auto& e : extra) con_tipo = con_tipo || e.first == "tipo_comprobante";
      if (!con_tipo) extra.emplace_back("tipo_comprobante", int64_t{11});
      return s.insertar("ventas", std::move(extra));
    };
    // Cash, partly credited; cash, fully credited; without number; account, part paid; unknown type.
    v1 = venta({{"fecha", "2025-03-01 14:05:09.123456"}, {"cliente", FORMULA}, {"cliente_id", c1}, {"total", 1000.0},
                {"punto_de_venta", int64_t{1}}, {"numero_comprobante", int64_t{23}}, {"cae", "74123456789012"}});
    // The later 500 credit note covers all of this 500 sale, so its expected state is "anulada"
    // with a pending balance of 0.
    v2 = venta({{"cliente", "Consumidor Final"}, {"total", 500.0}, {"punto_de_venta", int64_t{1}},
                {"numero_comprobante", int64_t{24}}});
    // Without a point of sale or number, the comprobante must read "Factura C —". The 0.125 total
    // must show as "0.12" in the CSV and as 0.12 in the sheet.
    v3 = venta({{"cliente", "Consumidor Final"}, {"total", 0.125}});
    // On account for 1000, with receipt r1 applying 400 and voided receipt r2 applying 600. Only
    // the 400 counts, so the balance is 1000 − 400 = 600 and the state is "parcial".
    v4 = venta({{"cliente", INCOMODO}, {"cliente_id", c2}, {"total", 1000.0}, {"condicion_pago", "cuenta_corriente"},
                {"punto_de_venta", int64_t{1}}, {"numero_comprobante", int64_t{25}}, {"tipo_comprobante", int64_t{6}}});
    // On account with nothing applied, so the balance is the full 200 and the state is
    // "pendiente". Point of sale 2 and the unknown type give "Comprobante 0002-00000001".
    v5 = venta({{"cliente", INCOMODO}, {"cliente_id", c2}, {"total", 200.0}, {"condicion_pago", "cuenta_corriente"},
                {"punto_de_venta", int64_t{2}}, {"numero_comprobante", int64_t{1}}, {"tipo_comprobante", int64_t{99}}});
    // Links to v1. Together with the next insert, this gives the detail sheet two rows to count.
    s.insertar("detalle_ventas", {{"venta_id", v1}, {"sku_producto", "N0"}, {"nombre_producto", "Yerba"},
                                  {"cantidad_vendida", 2.0}, {"precio_unitario", 475.0}});
    s.insertar("detalle_ventas", {{"venta_id", v4}, {"sku_producto", "N1"}, {"nombre_producto", "Café"},
                                  {"cantidad_vendida", 250.0}, {"precio_unitario", 400.0}, {"unidad", "g"}});
    // A discount on v1, so the discounts sheet has one row.
    s.insertar("bonificaciones",
               {{"venta_id", v1}, {"motivo", "Envío gratis"}, {"tipo", "monto"}, {"valor", 50.0}, {"importe", 50.0}});
    // Sixty 'x' characters of observations plus 2 exceed the 45 cap, so column L must be exactly
    // 45 wide.
    auto r1 = s.insertar("recibos", {{"numero", int64_t{7}}, {"punto_de_venta", int64_t{1}}, {"cliente_id", c2},
                                     {"cliente_nombre", INCOMODO}, {"importe", 400.0},
                                     {"observaciones", std::string(60, 'x')}});
    // Voided, so its Anulado cell must read "sí" and its application must not reduce v4's balance.
    auto r2 = s.insertar("recibos", {{"numero", int64_t{8}}, {"punto_de_venta", int64_t{1}}, {"cliente_id", c2},
                                     {"cliente_nombre", INCOMODO}, {"importe", 600.0}, {"anulado", true},
                                     {"fecha_anulacion", "2025-03-02 10:00:00"}, {"motivo_anulacion", "error"}});
    s.insertar("imputaciones", {{"recibo_id", r1}, {"venta_id", v4}, {"importe", 400.0}, {"origen", "emision"}});
    // A voided receipt's application stays as a record but pays nothing.
    s.insertar("imputaciones", {{"recibo_id", r2}, {"venta_id", v4}, {"importe", 600.0}, {"origen", "emision"}});
    // A partial 300 note on v1 with devolvio_stock true ("sí"). v1 stays "contado" with Notas de
    // crédito 300, and its pending balance stays 0 because it was paid in cash.
    s.insertar("notas_credito", {{"venta_id", v1}, {"importe", 300.0}, {"punto_de_venta", int64_t{1}},
                                 {"numero_comprobante", int64_t{2}}, {"tipo_comprobante", int64_t{13}},
                                 {"alcance", "parcial"}, {"devolvio_stock", true}});
    // A total note equal to v2's 500. Without devolvio_stock, "Devolvió stock" must read "no".
    s.insertar("notas_credito", {{"venta_id", v2}, {"importe", 500.0}, {"punto_de_venta", int64_t{1}},
                                 {"numero_comprobante", int64_t{3}}, {"tipo_comprobante", int64_t{13}},
                                 {"alcance", "total"}});
    s.insertar("solicitudes_datos", {{"tipo", "acceso"}, {"cliente_nombre", "Ana"}, {"cliente_documento", "20111222"}});
    s.insertar("ajustes", {{"clave", "token_cuenta"}, {"valor", SECRETO_AJUSTES}});
    // Raw SQL puts the secret into a file blob. The exact entry list checked later has no
    // "Ana/Resumenes de Cuenta/x.pdf", so stored files are not copied into the package.
    s.ejecutar("INSERT INTO archivos (ruta, contenido) VALUES (?, ?)",
               {std::string("Ana/Resumenes de Cuenta/x.pdf"), db::Blob{std::string(SECRETO_AJUSTES)}});
  }
  // IDs returned by insertar, kept so later rows can reference the clients and sales.
  int64_t c1 = 0, c2 = 0, v1 = 0, v2 = 0, v3 = 0, v4 = 0, v5 = 0;
};

// Listed twice in the document list and also offered as a loose file. The package must still hold
// it only once.
const char* const PDF_BUENO = "Ana (20111222)/Contado/Factura C 0001-00000023.pdf";
// pdf_de throws for this path, so it must head the "faltantes" list and the README's missing list.
const char* const PDF_QUE_FALLA = "Ana (20111222)/Contado/Factura C 0001-00000024.pdf";
// Reaches the package only through the loose-files callback and must appear under "Comprobantes/".
const char* const RESUMEN_SUELTO = "Ana (20111222)/Resumenes de Cuenta/Resumen de cuenta 2025-03-05.pdf";
// Each name has a parent step, a backslash, a control character, an absolute path or a drive
// letter. pdf_de returns a good file for all of them, yet each must be listed as missing in this
// order. In the README, the \x01 character appears as '?'.
const std::vector<std::string> NOMBRES_RECHAZADOS = {"../fuera.pdf", "Ana/a\\b.pdf", "Ana/\x01raro.pdf", "/abs.pdf",
                                                     "C:/x.pdf"};

// Builds one package for the whole suite in SetUpTestSuite. Each test only reads the static
// results, so tests don't depend on their order.
class PaqueteCompleto : public ::testing::Test {
 protected:
  // Loads and commits the business data, records the row counts, builds the package while
  // capturing progress and phases, lists the output folder, then reads the ZIP back.
  static void SetUpTestSuite() {
    // Allocated on the heap so the folder outlives every test; TearDownTestSuite deletes it.
    carpeta_ = new CarpetaTemporal();
    db::preparar_base();
    auto s = db::sesion();
    s->escribir();
    Negocio negocio;
    negocio.cargar(*s);
    s->confirmar();
    // Counts are keyed by sheet name (h.nombre) but queried by table (h.tabla); tests compare
    // sheets and summary entries against them.
    for (auto& h : exportacion::TABLAS()) cuentas_[h.nombre] = cuenta(*s, h.tabla);
    s->deshacer();

    auto pdfs = carpeta_->ruta() / "pdfs";
    auto bueno = pdf_de_prueba(pdfs, "bueno.pdf", "%PDF-1.4 factura 23");
    auto suelto = pdf_de_prueba(pdfs, "resumen.pdf", "%PDF-1.4 resumen");
    // Eight entries in all: the good PDF twice, the failing one and five refused names. The
    // progress callback is expected to fire once per entry, from 1/8 to 8/8.
    Json lista = Json::array({Json{{"ruta", PDF_BUENO}}, Json{{"ruta", PDF_BUENO}}, Json{{"ruta", PDF_QUE_FALLA}}});
    for (auto& n : NOMBRES_RECHAZADOS) lista.push_back(Json{{"ruta", n}});
    // Fails only for PDF_QUE_FALLA. Any other path, including the refused names, gets the good
    // file, so those names must be rejected for what they are.
    auto pdf_de = [&](const Json& e) -> fs::path {
      if (e["ruta"] == PDF_QUE_FALLA) throw std::runtime_error("no se pudo dibujar");
      return bueno;
    };
    // Also returns PDF_BUENO, pointing at the summary file. The expected entries still contain
    // that name once.
    auto sueltos = [&] {
      return std::vector<std::pair<std::string, fs::path>>{{RESUMEN_SUELTO, suelto}, {PDF_BUENO, suelto}};
    };
    // Gets its own folder, so the listing below can show that only the ZIP remains.
    auto destino = carpeta_->ruta() / "salida" / "paquete.zip";
    fs::create_directories(destino.parent_path());
    // Progress pairs go to avances_. The Extras built in place send each phase's (done, total) to
    // etapas_, keyed by phase name.
    resumen_ = exportacion::armar(
        *s, destino, configuracion_de_prueba(), lista, pdf_de,
        [](std::size_t hechos, std::size_t total) { avances_.emplace_back(hechos, total); }, sueltos, [] {
          exportacion::Extras x;
          x.etapa = [](std::string_view fase, int64_t hechos, int64_t total) {
            etapas_[std::string(fase)].emplace_back(hechos, total);
          };
          return x;
        }());
    // Nothing but the package is left beside it.
    for (auto& e : fs::directory_iterator(destino.parent_path())) restos_.push_back(e.path().filename().string());
    // Reads the package back, with every entry checked against the two tokens and "PRIVATE KEY";
    // any hit lands in "prohibidos".
    paquete_ = leer_paquete(destino, true, {SECRETO_CONFIG, SECRETO_AJUSTES, "PRIVATE KEY"});
  }
  // Runs after the last test of the suite and frees the temporary folder.
  static void TearDownTestSuite() {
    delete carpeta_;
    carpeta_ = nullptr;
  }

  static CarpetaTemporal* carpeta_;
  // Sheet name to row count in the committed database.
  static std::map<std::string, int64_t> cuentas_;
  static Json resumen_, paquete_;
  static std::vector<std::pair<std::size_t, std::size_t>> avances_;
  // Phase name to the sequence of (done, total) pairs reported during that phase.
  static std::map<std::string, std::vector<std::pair<int64_t, int64_t>>> etapas_;
  static std::vector<std::string> restos_;
};

// Out-of-class definitions that the static members need.
CarpetaTemporal* PaqueteCompleto::carpeta_ = nullptr;
std::map<std::string, int64_t> PaqueteCompleto::cuentas_;
Json PaqueteCompleto::resumen_, PaqueteCompleto::paquete_;
std::vector<std::pair<std::size_t, std::size_t>> PaqueteCompleto::avances_;
std::map<std::string, std::vector<std::pair<int64_t, int64_t>>> PaqueteCompleto::etapas_;
std::vector<std::string> PaqueteCompleto::restos_;

// The workbook keeps a column width with the spreadsheet's padding of 5 pixels over 7-pixel digits.
double ancho_guardado(int caracteres) { return caracteres + 182.0 / 256; }

// Colours without their alpha byte.
std::string rgb(const Json& color) { return color.is_string() ? color.get<std::string>().substr(2) : "?"; }

std::vector<std::string> textos(const std::vector<Json>& celdas) {
  std::vector<std::string> r;
  for (auto& c : celdas) r.push_back(c.at("v").is_string() ? c.at("v").get<std::string>() : c.at("v").dump());
  return r;
}

}  // namespace

TEST_F(PaqueteCompleto, EntriesSummaryDocumentsAndReadme) {
  // Nothing else is trusted until the reader reports no bad CRC.
  ASSERT_TRUE(paquete_.at("crc_malo").is_null());
  std::set<std::string> entradas(paquete_["entradas"].begin(), paquete_["entradas"].end());
  // Five fixed entries, one CSV per table and two PDFs. The comparison also proves that the stored
  // blob and the refused names are absent.
  std::set<std::string> esperadas{"Planillas/Datos del comercio.xlsx", "LEEME.txt", "resumen.json",
                                  "CSV/Comercio.csv", "CSV/Diccionario de datos.csv",
                                  std::string("Comprobantes/") + PDF_BUENO,
                                  std::string("Comprobantes/") + RESUMEN_SUELTO};
  for (auto& h : exportacion::TABLAS()) esperadas.insert(std::string("CSV/") + h.nombre + ".csv");
  EXPECT_EQ(entradas, esperadas);
  // The set would hide repeats, so comparing raw sizes shows that each name was written once.
  EXPECT_EQ(paquete_["entradas"].size(), esperadas.size()) << "a repeated document is written once";
  EXPECT_EQ(restos_, std::vector<std::string>{"paquete.zip"}) << "working files are removed";
  // PDFs are stored as they are; texts are compressed.
  EXPECT_EQ(paquete_["metodos"][std::string("Comprobantes/") + PDF_BUENO], 0);
  // Method 0 is stored and 8 is deflate, the standard ZIP method codes.
  EXPECT_EQ(paquete_["metodos"]["CSV/Ventas.csv"], 8);

  const Json& r = paquete_["resumen"];
  // The summary inside the ZIP must equal the one armar returns.
  EXPECT_EQ(r, resumen_);
  std::vector<std::string> hojas;
  // Each count must match the database, and the keys must follow the TABLAS order.
  for (auto& [hoja, n] : r["tablas"].items()) {
    hojas.push_back(hoja);
    EXPECT_EQ(n, cuentas_.at(hoja)) << hoja;
  }
  std::vector<std::string> orden;
  for (auto& h : exportacion::TABLAS()) orden.push_back(h.nombre);
  EXPECT_EQ(hojas, orden);
  // Two documents: the good PDF, counted once despite three offers, and the loose summary.
  EXPECT_EQ(r["comprobantes"], 2);
  std::vector<std::string> faltantes{PDF_QUE_FALLA};
  faltantes.insert(faltantes.end(), NOMBRES_RECHAZADOS.begin(), NOMBRES_RECHAZADOS.end());
  EXPECT_EQ(r["faltantes"], Json(faltantes));
  EXPECT_FALSE(r.contains("avisos"));
  // 2 + 1 + 5 = 8, the length of the list. Duplicates and refused names each get a progress call.
  EXPECT_EQ(avances_.size(), 2 + 1 + NOMBRES_RECHAZADOS.size());
  for (std::size_t i = 0; i < avances_.size(); ++i)
    EXPECT_EQ(avances_[i], std::make_pair(i + 1, avances_.size()));
  // The phases a progress screen shows: documents counted from 0, then the ZIP up to its end.
  ASSERT_EQ(etapas_.size(), 2u);
  // The document phase opens at (0, 8), before any document is done.
  EXPECT_EQ(etapas_["comprobantes"].front(), std::make_pair(int64_t{0}, static_cast<int64_t>(avances_.size())));
  ASSERT_FALSE(etapas_["empaquetando"].empty());
  // The packing phase must end at (1000, 1000), and its pairs must never decrease.
  EXPECT_EQ(etapas_["empaquetando"].back(), std::make_pair(int64_t{1000}, int64_t{1000}));
  EXPECT_TRUE(std::is_sorted(etapas_["empaquetando"].begin(), etapas_["empaquetando"].end()));

  EXPECT_EQ(paquete_["prohibidos"], Json::array()) << "no token or private key in any entry";

  std::string leeme = paquete_["leeme"];
  // The README starts with a UTF-8 BOM and carries the export date from the summary.
  EXPECT_TRUE(empieza_con(leeme, "\xEF\xBB\xBF" "TUS DATOS - Tarvana\r\nExportados el " + r["fecha"].get<std::string>() +
                                     ".\r\n"));
  // Once every CRLF is removed, any remaining '\n' would be a bare line feed.
  EXPECT_EQ(reemplazar_todo(leeme, "\r\n", "").find('\n'), std::string::npos) << "every line ends in CR LF";
  EXPECT_TRUE(contiene(leeme, "\r\n  - Ventas: 5\r\n")) << leeme;
  EXPECT_TRUE(contiene(leeme, "\r\n  - Comprobantes en PDF: 2\r\n"));
  EXPECT_TRUE(contiene(leeme, "lleva un apóstrofo (')"));
  // The missing list closes the README; a control character cannot break its lines.
  EXPECT_TRUE(termina_con(leeme, "(nombres, documentos, domicilios, mails y teléfonos).\r\n\r\n"
                                 "No se pudieron incluir estos comprobantes (pedíselos a tu proveedor):\r\n"
                                 "  - " + std::string(PDF_QUE_FALLA) + "\r\n  - ../fuera.pdf\r\n  - Ana/a\\b.pdf\r\n"
                                 "  - Ana/?raro.pdf\r\n  - /abs.pdf\r\n  - C:/x.pdf\r\n"))
      << leeme;
}

TEST_F(PaqueteCompleto, CsvDialectAndValues) {
  std::string crudo = paquete_["csv_crudo"]["CSV/Clientes.csv"];
  // A BOM, ';' as separator and CRLF endings. Column titles are in Spanish with accents.
  EXPECT_TRUE(empieza_con(crudo, "\xEF\xBB\xBF" "ID;Tipo de documento;Número de documento;Nombre;Domicilio;"
                                 "Condición IVA (código);Condición IVA;Email;Teléfono\r\n"))
      << crudo;
  // Minimal quoting: only the awkward name is quoted, its quotes doubled.
  EXPECT_TRUE(contiene(crudo, "\r\n1;96;20111222;'=SUMA(A1:A9);;5;Consumidor Final;'@ana;'+54 11 5555-0000\r\n"))
      << crudo;
  // Only this field is quoted, and its quotes are doubled. The embedded '\n' stays inside the
  // quotes.
  EXPECT_TRUE(contiene(crudo, ";\"Pérez; \"\"Lalo\"\"\nSegunda línea\";")) << crudo;

  // Read back by Python's csv module: the awkward name survives whole, formulas carry the apostrophe.
  EXPECT_EQ(columna_de_csv(paquete_, "CSV/Clientes.csv", "Nombre"),
            (std::vector<std::string>{std::string("'") + FORMULA, INCOMODO}));
  EXPECT_EQ(columna_de_csv(paquete_, "CSV/Ventas.csv", "Cliente")[0], std::string("'") + FORMULA);

  // Stock is written with at most three decimals and no trailing zeros. For example, 1.23456 →
  // "1.235", 0.9996 → "1", −0.0001 → "0", and 0.1 + 0.2 → "0.3". 1e20 is written out in full
  // digits.
  auto stock = columna_de_csv(paquete_, "CSV/Productos.csv", "Stock");
  ASSERT_EQ(stock.size(), std::size(STOCKS));
  for (std::size_t i = 0; i < stock.size(); ++i) EXPECT_EQ(stock[i], STOCKS[i].second) << STOCKS[i].first;

  // The microseconds of "14:05:09.123456" are dropped.
  EXPECT_EQ(columna_de_csv(paquete_, "CSV/Ventas.csv", "Fecha")[0], "2025-03-01 14:05:09");
  // Totals use two decimals, so 0.125 becomes "0.12", while the 1000.0 total drops its decimals.
  EXPECT_EQ(columna_de_csv(paquete_, "CSV/Ventas.csv", "Total"),
            (std::vector<std::string>{"1000", "500", "0.12", "1000", "200"}));
  // Four-digit point of sale, dash, eight-digit number. A missing number gives "—".
  EXPECT_EQ(columna_de_csv(paquete_, "CSV/Ventas.csv", "Comprobante"),
            (std::vector<std::string>{"Factura C 0001-00000023", "Factura C 0001-00000024", "Factura C —",
                                      "Factura B 0001-00000025", "Comprobante 0002-00000001"}));
  EXPECT_EQ(columna_de_csv(paquete_, "CSV/Ventas.csv", "Notas de crédito"),
            (std::vector<std::string>{"300", "500", "0", "0", "0"}));
  // v4: 1000 − 400 = 600, with the voided 600 ignored. v5: 200 with nothing applied. The three
  // credited or cash sales owe 0.
  EXPECT_EQ(columna_de_csv(paquete_, "CSV/Ventas.csv", "Saldo pendiente"),
            (std::vector<std::string>{"0", "0", "0", "600", "200"}));
  EXPECT_EQ(columna_de_csv(paquete_, "CSV/Ventas.csv", "Estado"),
            (std::vector<std::string>{"contado", "anulada", "contado", "parcial", "pendiente"}));
  EXPECT_EQ(columna_de_csv(paquete_, "CSV/Recibos.csv", "Recibo"),
            (std::vector<std::string>{"X 0001-00000007", "X 0001-00000008"}));
  EXPECT_EQ(columna_de_csv(paquete_, "CSV/Recibos.csv", "Anulado"), (std::vector<std::string>{"no", "sí"}));
  EXPECT_EQ(columna_de_csv(paquete_, "CSV/Notas de crédito.csv", "Comprobante"),
            (std::vector<std::string>{"Nota de crédito C 0001-00000002", "Nota de crédito C 0001-00000003"}));
  EXPECT_EQ(columna_de_csv(paquete_, "CSV/Notas de crédito.csv", "Devolvió stock"),
            (std::vector<std::string>{"sí", "no"}));

  // Row 0 is the header, row 1 the program name, row 3 the CUIT, row 4 the business name, and the
  // last row the production flag.
  auto datos = paquete_["csv"]["CSV/Comercio.csv"];
  EXPECT_EQ(datos[0], Json::array({"Dato", "Valor"}));
  EXPECT_EQ(datos[1][0], "Programa");
  EXPECT_TRUE(empieza_con(datos[1][1].get<std::string>(), "Tarvana "));
  EXPECT_EQ(datos[3], Json::array({"CUIT", "20123456786"}));
  EXPECT_EQ(datos[4], Json::array({"Razón social", "Kiosco Lalo"}));
  EXPECT_EQ(datos.back(), Json::array({"Facturación real (no de prueba)", "no"}));

  auto dic = paquete_["csv"]["CSV/Diccionario de datos.csv"];
  // One row per dictionary entry plus the header row.
  EXPECT_EQ(dic.size(), exportacion::diccionario().size() + 1);
  EXPECT_EQ(dic[0], Json::array({"Hoja", "Columna", "Tipo", "Unidad", "Origen del dato", "Descripción"}));
  // Returns a null Json when no row matches, so a missing row fails the comparison instead of
  // throwing.
  auto fila_de = [&](const std::string& hoja, const std::string& columna) {
    for (auto& f : dic)
      if (f[0] == hoja && f[1] == columna) return f;
    return Json();
  };
  EXPECT_EQ(fila_de("Detalle de ventas", "ID de la venta"),
            Json::array({"Detalle de ventas", "ID de la venta", "Entero", "", "El sistema",
                         "Relaciona con el «ID» de Ventas."}));
  EXPECT_EQ(fila_de("Ventas", "Total"), Json::array({"Ventas", "Total", "Decimal", "$",
                                                     "Calculado al vender (renglones menos bonificaciones)",
                                                     "Importe total de la factura."}));
  // Computed columns carry an empty description.
  EXPECT_EQ(fila_de("Ventas", "Saldo pendiente"),
            Json::array({"Ventas", "Saldo pendiente", "Decimal", "$", "Calculado al exportar (no se guarda)", ""}));
  EXPECT_EQ(fila_de("Recibos", "Documento del cliente")[4],
            "Copiado de la ficha del cliente al emitir (no cambia si después se corrige la ficha)");
}

TEST_F(PaqueteCompleto, WorkbookSheetsFormatsAndStyles) {
  std::vector<std::string> nombres;
  // The sheet order must be Comercio, then one sheet per table in TABLAS order, then the
  // dictionary.
  for (auto& h : paquete_["hojas"]) nombres.push_back(h["nombre"]);
  std::vector<std::string> esperadas{"Comercio"};
  for (auto& h : exportacion::TABLAS()) esperadas.push_back(h.nombre);
  esperadas.push_back("Diccionario de datos");
  EXPECT_EQ(nombres, esperadas);

  for (auto& h : paquete_["hojas"]) {
    SCOPED_TRACE(h["nombre"].get<std::string>());
    EXPECT_EQ(rgb(h["pestana"]), "10B981");
    EXPECT_TRUE(h["encabezado"]["negrita"].get<bool>());
    EXPECT_EQ(rgb(h["encabezado"]["letra"]), "FFFFFF");
    EXPECT_EQ(rgb(h["encabezado"]["relleno"]), "0B1020");
    EXPECT_EQ(h["encabezado"]["patron"], "solid");
    // Only table sheets have counts. Each must have the header plus its rows, a pane frozen at A2,
    // and a filter from A1 to the last row.
    if (cuentas_.count(h["nombre"])) {
      int64_t filas = cuentas_.at(h["nombre"]);
      EXPECT_EQ(h["filas"], filas + 1) << "header plus one row per database row";
      EXPECT_EQ(h["congelado"], "A2");
      EXPECT_TRUE(empieza_con(h["filtro"].get<std::string>(), "A1:")) << h["filtro"];
      EXPECT_TRUE(termina_con(h["filtro"].get<std::string>(), std::to_string(filas + 1)));
    }
  }

  const Json& ventas = hoja(paquete_, "Ventas");
  auto fecha = columna_de_hoja(ventas, "Fecha")[0];
  // The date is a real date value without microseconds, shown with a day-first format.
  EXPECT_EQ(fecha["v"], Json({{"fecha", "2025-03-01T14:05:09"}}));
  EXPECT_EQ(fecha["f"], "dd/mm/yyyy hh:mm");
  auto total = columna_de_hoja(ventas, "Total");
  // The sheet stores 0.12, the same two-decimal value as the CSV.
  EXPECT_EQ(total[2]["v"], 0.12);
  EXPECT_EQ(total[2]["f"], "#,##0.00");
  EXPECT_EQ(columna_de_hoja(ventas, "Saldo pendiente")[3]["f"], "#,##0.00");
  EXPECT_EQ(textos(columna_de_hoja(ventas, "Estado")),
            (std::vector<std::string>{"contado", "anulada", "contado", "parcial", "pendiente"}));
  // A name that looks like a formula is a text cell holding exactly the name.
  auto cliente = columna_de_hoja(ventas, "Cliente")[0];
  EXPECT_EQ(cliente["v"], FORMULA);
  // Type "s" marks a text cell, so the sheet never evaluates the formula-like name.
  EXPECT_EQ(cliente["t"], "s");
  EXPECT_EQ(columna_de_hoja(hoja(paquete_, "Clientes"), "Nombre")[1]["v"], INCOMODO);
  EXPECT_EQ(textos(columna_de_hoja(hoja(paquete_, "Recibos"), "Anulado")), (std::vector<std::string>{"no", "sí"}));
  EXPECT_EQ(columna_de_hoja(hoja(paquete_, "Productos"), "Stock")[0]["v"], 2.5);

  // Widths: longest text of title and rows plus 2, between 8 and 45.
  const Json& recibos = hoja(paquete_, "Recibos");
  // "ID" is 2 + 2 = 4 characters, raised to the minimum of 8.
  EXPECT_EQ(recibos["anchos"]["A"], ancho_guardado(8));   // "ID"
  EXPECT_EQ(recibos["anchos"]["E"], ancho_guardado(29));  // the awkward name, 27 characters
  EXPECT_EQ(recibos["anchos"]["L"], ancho_guardado(45));  // 60 characters of observations
  // Comercio's value column (50) and the dictionary's description column (70) exceed 45, so the 45
  // cap does not hold on these two sheets.
  EXPECT_EQ(hoja(paquete_, "Comercio")["anchos"]["B"], ancho_guardado(50));
  const Json& dic = hoja(paquete_, "Diccionario de datos");
  EXPECT_EQ(dic["congelado"], "A2");
  // The dictionary has six columns (A to F) and one row per entry after the header.
  EXPECT_EQ(dic["filtro"], "A1:F" + std::to_string(exportacion::diccionario().size() + 1));
  EXPECT_EQ(dic["anchos"]["F"], ancho_guardado(70));
}

// An empty database: every sheet and CSV has titles only, and every count is 0.
TEST(Exportacion, EmptyBusinessGivesTitlesOnlyAndZeroCounts) {
  CarpetaTemporal carpeta;
  db::preparar_base();
  auto s = db::sesion();
  auto destino = carpeta / "vacio.zip";
  // The document list is empty, so the throwing callback is not expected to run and nothing may be
  // reported missing.
  auto r = exportacion::armar(*s, destino, Json{{"cuit", 0}}, Json::array(), [](const Json&) -> fs::path {
    throw std::logic_error("sin documentos");
  });
  EXPECT_EQ(r["comprobantes"], 0);
  for (auto& [hoja, n] : r["tablas"].items()) EXPECT_EQ(n, 0) << hoja;
  auto p = leer_paquete(destino, true);
  for (auto& h : exportacion::TABLAS()) {
    SCOPED_TRACE(h.nombre);
    EXPECT_EQ(p["csv"][std::string("CSV/") + h.nombre + ".csv"].size(), 1u) << "titles only";
    const Json& hj = hoja(p, h.nombre);
    EXPECT_EQ(hj["filas"], 1);
    // A sheet with only its header gets no filter.
    EXPECT_TRUE(hj["filtro"].is_null()) << "no filter on an empty sheet";
    EXPECT_TRUE(contiene(p["leeme"].get<std::string>(), std::string("  - ") + h.nombre + ": 0\r\n"));
  }
  // Without a CUIT (or with the default 0) the business data has none.
  EXPECT_EQ(p["csv"]["CSV/Comercio.csv"].size(), 3u);
  EXPECT_TRUE(contiene(p["leeme"].get<std::string>(), "  - Comprobantes en PDF: 0\r\n"));
  EXPECT_FALSE(contiene(p["leeme"].get<std::string>(), "No se pudieron incluir"));
}

// Integer and dashed CUITs reduce to the same digits. 0, "000" and a missing CUIT all fall back to
// "comercio".
TEST(Exportacion, PackageNameTreatsCuitZeroAsNone) {
  // The package name carries today's ISO date, taken here the same way.
  auto fecha = FechaHora::ahora().fecha_iso();
  struct Caso {
    Json config;
    std::string cuit;
  } casos[] = {{Json{{"cuit", 20123456786LL}}, "20123456786"},
               {Json{{"cuit", "20-12345678-6"}}, "20123456786"},
               {Json{{"cuit", 0}}, "comercio"},
               {Json{{"cuit", "000"}}, "comercio"},
               {Json::object(), "comercio"}};
  for (auto& c : casos)
    EXPECT_EQ(exportacion::nombre_del_paquete(c.config), "Mis datos - Tarvana - " + c.cuit + " - " + fecha + ".zip")
        << c.config;
}

// Three rows per sheet splits 7 products across three sheets. An oversized text and invalid bytes
// each produce a warning that reaches the summary and the README.
TEST(Exportacion, LongSheetContinuesAndOversizedCellsAreReported) {
  CarpetaTemporal carpeta;
  db::preparar_base();
  auto s = db::sesion();
  s->escribir();
  std::string largo;
  // 40000 'ñ' characters, beyond the 32,767-character limit of an Excel cell.
  for (int i = 0; i < 40000; ++i) largo += "ñ";
  for (int i = 0; i < 7; ++i) {
    // Product ID 2 (i == 1) gets the long text. Product ID 5 (i == 4) gets byte 0xE9, which is not
    // valid UTF-8.
    std::string nombre = i == 1 ? largo : i == 4 ? std::string("Caf\xE9 con leche") : "Producto " + std::to_string(i);
    s->insertar("productos", {{"sku", "S" + std::to_string(i)}, {"nombre", nombre}});
  }
  s->confirmar();
  auto destino = carpeta / "largo.zip";
  exportacion::Extras extras;
  extras.filas_por_hoja = 3;
  // No documents and no callbacks; only the row limit per sheet is changed.
  auto r = exportacion::armar(*s, destino, Json::object(), Json::array(), {}, {}, {}, extras);
  EXPECT_EQ(r["tablas"]["Productos"], 7);
  ASSERT_EQ(r["avisos"].size(), 2u) << r.dump();
  EXPECT_TRUE(contiene(r["avisos"][0].get<std::string>(), "Productos, ID 2, «Nombre»: el texto pasa los 32.767"));
  EXPECT_TRUE(contiene(r["avisos"][1].get<std::string>(), "Productos, ID 5, «Nombre»: tenía bytes que no son texto"));

  auto p = leer_paquete(destino, true);
  std::vector<int> filas;
  for (auto& n : {"Productos", "Productos (2)", "Productos (3)"}) {
    const Json& h = hoja(p, n);
    filas.push_back(h["filas"]);
    EXPECT_EQ(h["congelado"], "A2") << n;
    EXPECT_FALSE(h["filtro"].is_null()) << n;
  }
  // 7 rows split as 3 + 3 + 1, each sheet with a header: 4, 4, 2.
  EXPECT_EQ(filas, (std::vector<int>{4, 4, 2}));
  // The only data row of the third sheet is the seventh product, sku S6, in the second column.
  EXPECT_EQ(hoja(p, "Productos (3)")["celdas"][1][1]["v"], "S6");
  auto nombres = columna_de_csv(p, "CSV/Productos.csv", "Nombre");
  ASSERT_EQ(nombres.size(), 7u);
  EXPECT_EQ(nombres[1], largo) << "the CSV keeps the whole text";
  // The invalid byte becomes U+FFFD, encoded as EF BF BD.
  EXPECT_EQ(nombres[4], "Caf\xEF\xBF\xBD con leche");
  auto celda = columna_de_hoja(hoja(p, "Productos"), "Nombre")[1]["v"].get<std::string>();
  // The cell is cut to exactly 32,767 characters, while the CSV keeps all 40000.
  EXPECT_EQ(largo_utf8(celda), 32767u);
  EXPECT_TRUE(contiene(p["leeme"].get<std::string>(), "Estos datos no entraron tal cual en la planilla de Excel:\r\n"
                                                      "  - Productos, ID 2"));
}

// 70000 documents exceed the 65,535 entries a classic ZIP can count, so the package must switch to
// ZIP64.
TEST(Exportacion, Zip64WhenEntriesPass65535) {
  CarpetaTemporal carpeta;
  db::preparar_base();
  auto s = db::sesion();
  auto pdf = pdf_de_prueba(carpeta / "pdfs", "uno.pdf");
  constexpr int N = 70000;
  Json lista = Json::array();
  // The i % 97 part spreads the documents over 97 client folders; every name is unique because of
  // i.
  for (int i = 0; i < N; ++i) lista.push_back(Json{{"ruta", "Cliente " + std::to_string(i % 97) + "/Contado/Factura C " +
                                                              std::to_string(i) + ".pdf"}});
  auto destino = carpeta / "grande.zip";
  auto r = exportacion::armar(*s, destino, Json::object(), lista, [&](const Json&) { return pdf; });
  EXPECT_EQ(r["comprobantes"], N);
  auto p = leer_paquete(destino, false);
  EXPECT_TRUE(p["zip64"].get<bool>());
  EXPECT_TRUE(p["crc_malo"].is_null());
  // The fourteen extra entries are the five fixed files plus one CSV per table.
  EXPECT_EQ(p["entradas"].size(), static_cast<std::size_t>(N) + 14);
  // The last PDF sits at index N − 1, so the documents come first, in list order, ahead of the
  // other entries.
  EXPECT_EQ(p["entradas"][N - 1], "Comprobantes/Cliente " + std::to_string((N - 1) % 97) + "/Contado/Factura C " +
                                      std::to_string(N - 1) + ".pdf");
}

TEST(Exportacion, SamePackageFromPostgresWithOneSnapshot) {
  // The test runs only when a PostgreSQL server is available.
  REQUIERE_POSTGRES();
  CarpetaTemporal carpeta;
  EsquemaDePrueba esquema;
  db::preparar_base();
  auto s = db::sesion();
  s->escribir();
  Negocio negocio;
  negocio.cargar(*s);
  s->confirmar();
  auto destino = carpeta / "pg.zip";
  // Builds the package from the same business as the fixture but with no documents.
  auto r = exportacion::armar(*s, destino, configuracion_de_prueba(), Json::array(), {});
  EXPECT_EQ(r["tablas"]["Ventas"], 5);
  EXPECT_EQ(r["tablas"]["Imputaciones"], 2);
  // The session is handed back as it came: read committed, writable.
  EXPECT_EQ(s->una("SHOW default_transaction_isolation")->texto("default_transaction_isolation"), "read committed");
  s->insertar("solicitudes_datos", {{"tipo", "acceso"}});
  s->confirmar();

  auto p = leer_paquete(destino, true);
  EXPECT_EQ(columna_de_csv(p, "CSV/Ventas.csv", "Estado"),
            (std::vector<std::string>{"contado", "anulada", "contado", "parcial", "pendiente"}));
  EXPECT_EQ(columna_de_csv(p, "CSV/Ventas.csv", "Fecha")[0], "2025-03-01 14:05:09");
  EXPECT_EQ(columna_de_csv(p, "CSV/Recibos.csv", "Anulado"), (std::vector<std::string>{"no", "sí"}));
  // The awkward name must survive PostgreSQL and the CSV round trip byte for byte.
  EXPECT_EQ(columna_de_csv(p, "CSV/Clientes.csv", "Nombre")[1], INCOMODO);
}
