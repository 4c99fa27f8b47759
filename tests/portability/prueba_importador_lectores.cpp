// The workbook and CSV readers on their own: cell types, row numbers, encodings, quoting, and
// the caps that keep a hostile file from costing more than a real one.
#include <gtest/gtest.h>

#include <random>

#include "portability/csv_lector.h"
#include "portability/xlsx_lector.h"
#include "prueba_importador_comun.h"

using namespace tarvana;
using namespace tarvana::pruebas;
using namespace tarvana::planilla;

namespace {

// Linear search by row number, then by zero-based column; nullptr means the reader stored no cell
// there, which the tests use to prove a cell was dropped.
const Celda* en(const Hoja& h, uint32_t fila, uint32_t col) {
  for (auto& f : h.filas)
    if (f.numero == fila)
      for (auto& c : f.celdas)
        if (c.columna == col) return &c;
  return nullptr;
}

// Row numbers of the stored rows in order, showing that blank rows are skipped rather than
// renumbered.
std::vector<uint32_t> numeros(const Hoja& h) {
  std::vector<uint32_t> r;
  for (auto& f : h.filas) r.push_back(f.numero);
  return r;
}

TEST(LectorXlsx, TiposDeCeldaYFilasDeLibxlsxwriter) {
  LibroDePrueba l;
  auto* vacia = l.hoja("Vacía");
  (void)vacia;
  auto* h = l.hoja("Datos");
  l.texto(h, 1, 0, "Código");
  l.texto(h, 1, 1, "Ñandú «x»");
  l.numero(h, 1, 2, 1234.5);
  // Raw libxlsxwriter calls take zero-based rows, so row 0 here is the helpers' row 1, at columns
  // D and E.
  worksheet_write_boolean(h, 0, 3, 1, nullptr);
  worksheet_write_formula_num(h, 0, 4, "=C1*2", nullptr, 2469);
  // 45366 under a date format must come back flagged as a date, while the same kind of number
  // under a percent format or no format must not.
  l.numero(h, 1, 5, 45366, l.formato("dd/mm/yyyy"));
  l.numero(h, 1, 6, 0.5, l.formato("0.00%"));
  l.texto(h, 1, 7, "   ");  // blank text is not data
  l.texto(h, 4, 1, "fila cuatro");  // rows 2 and 3 are blank
  l.texto(h, 12, 30, "lejos");
  // bytes() closes the workbook, so nothing can be written to it after this line.
  auto hojas = leer_xlsx(l.bytes());

  ASSERT_EQ(hojas.size(), 2u);
  // An empty sheet is still returned, in workbook order, with no rows.
  EXPECT_EQ(hojas[0].nombre, "Vacía");
  EXPECT_TRUE(hojas[0].filas.empty());
  const Hoja& d = hojas[1];
  EXPECT_EQ(numeros(d), (std::vector<uint32_t>{1, 4, 12}));
  EXPECT_EQ(en(d, 1, 0)->texto, "Código");
  EXPECT_EQ(en(d, 1, 1)->texto, "Ñandú «x»");
  EXPECT_EQ(en(d, 1, 2)->tipo, TipoCelda::numero);
  EXPECT_EQ(en(d, 1, 2)->numero, 1234.5);
  EXPECT_EQ(en(d, 1, 3)->tipo, TipoCelda::booleano);
  EXPECT_EQ(en(d, 1, 3)->numero, 1);
  EXPECT_EQ(en(d, 1, 4)->numero, 2469);  // the stored result, not the formula
  EXPECT_TRUE(en(d, 1, 5)->fecha);
  EXPECT_FALSE(en(d, 1, 6)->fecha);
  EXPECT_FALSE(en(d, 1, 2)->fecha);
  EXPECT_EQ(en(d, 1, 7), nullptr);
  EXPECT_EQ(en(d, 12, 30)->texto, "lejos");
}

TEST(LectorXlsx, PartesHechasAMano) {
  // Prefixed elements, inline strings, rich text with a phonetic run, Excel's _xHHHH_ escapes,
  // character references, a date by custom format, rows and cells without references, an
  // entity that must not expand, and an empty first sheet.
  std::string compartidas =
      "<x:sst xmlns:x=\"s\"><x:si><x:t>Precio</x:t></x:si>"
      "<x:si><x:r><x:t>Ca</x:t></x:r><x:r><x:t xml:space=\"preserve\">fé </x:t></x:r>"
      "<x:rPh><x:t>KAFE</x:t></x:rPh></x:si>"
      "<x:si><x:t>a_x000D_b &amp; &#241;&#x00e9;</x:t></x:si></x:sst>";
  // Cells pick cellXfs entries by s: 1 is a custom day/month format, 2 is a format whose letters
  // sit only inside a quoted literal, 3 is built-in 22; cellStyleXfs also declares a format, yet
  // the assertions treat only cellXfs as what s selects.
  std::string estilos =
      "<x:styleSheet xmlns:x=\"s\"><x:numFmts><x:numFmt numFmtId=\"164\" formatCode=\"[$-409]d&quot;/&quot;m\"/>"
      "<x:numFmt numFmtId=\"165\" formatCode=\"&quot;Stock: &quot;0\"/></x:numFmts>"
      "<x:cellStyleXfs><x:xf numFmtId=\"14\"/></x:cellStyleXfs>"
      "<x:cellXfs><x:xf numFmtId=\"0\"/><x:xf numFmtId=\"164\"><x:alignment/></x:xf><x:xf numFmtId=\"165\"/>"
      "<x:xf numFmtId=\"22\"/></x:cellXfs></x:styleSheet>";
  std::string vacia = "<x:worksheet xmlns:x=\"s\"><x:sheetData/></x:worksheet>";
  // The second row has no r, so it follows row 2 as row 3, and its cells without r fill columns A
  // and B in order; its B cell uses shared text 2, with _x000D_ and character references.
  std::string hoja =
      "<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY e \"EXPANDIDA\">]>"
      "<x:worksheet xmlns:x=\"s\"><x:sheetData>"
      "<x:row r=\"2\"><x:c r=\"A2\" t=\"s\"><x:v>0</x:v></x:c><x:c r=\"C2\" t=\"s\"><x:v>1</x:v></x:c></x:row>"
      "<x:row><x:c t=\"inlineStr\"><x:is><x:t>&e;</x:t></x:is></x:c><x:c t=\"s\"><x:v>2</x:v></x:c></x:row>"
      "<x:row><x:c r=\"B4\" s=\"1\"><x:v>45366</x:v></x:c><x:c r=\"C4\" s=\"2\"><x:v>7</x:v></x:c>"
      "<x:c r=\"D4\" s=\"3\"><x:v>45366.5</x:v></x:c><x:c r=\"E4\" t=\"e\"><x:v>#N/A</x:v></x:c>"
      "<x:c r=\"F4\" t=\"str\"><x:f>A1</x:f><x:v>texto de fórmula</x:v></x:c><x:c r=\"G4\"><x:v>inf</x:v></x:c>"
      "<x:c r=\"H4\"/></x:row>"
      "</x:sheetData></x:worksheet>";
  auto hojas = leer_xlsx(libro_a_mano({vacia, hoja}, compartidas, estilos, "x"));
  ASSERT_EQ(hojas.size(), 2u);
  const Hoja& h = hojas[1];
  // Rows 2, 3 and 4: the missing row 1 is not invented, and the unreferenced row is numbered by
  // position.
  EXPECT_EQ(numeros(h), (std::vector<uint32_t>{2, 3, 4}));
  EXPECT_EQ(en(h, 2, 0)->texto, "Precio");
  // The two rich-text runs are joined, the phonetic run is left out, and the preserved trailing
  // space stays.
  EXPECT_EQ(en(h, 2, 2)->texto, "Café ");
  EXPECT_EQ(en(h, 3, 0)->texto, "&e;");
  EXPECT_EQ(en(h, 3, 1)->texto, "a\rb & ñé");
  EXPECT_TRUE(en(h, 4, 1)->fecha);
  EXPECT_FALSE(en(h, 4, 2)->fecha);
  EXPECT_TRUE(en(h, 4, 3)->fecha);
  EXPECT_EQ(en(h, 4, 4)->texto, "#N/A");
  EXPECT_EQ(en(h, 4, 5)->texto, "texto de fórmula");
  // "inf" is left as text rather than parsed into an infinite double.
  EXPECT_EQ(en(h, 4, 6)->tipo, TipoCelda::texto);  // never an infinite number
  // H4 has no value, so no cell is stored for it.
  EXPECT_EQ(en(h, 4, 7), nullptr);
}

TEST(LectorXlsx, Rechazos) {
  std::string hoja_ok = "<worksheet><sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c></row></sheetData></worksheet>";
  // A small cap keeps the test quick; the importer's own cap is tested with a real-size bomb.
  Limites limites;
  // The cap is 1 MiB of inflated bytes, against a sheet that inflates to over 4 MiB of spaces.
  limites.bytes_inflados = 1u << 20;
  std::string ceros(4u << 20, ' ');
  std::string bomba = libro_a_mano({"<worksheet><sheetData>" + ceros + "</sheetData></worksheet>"});
  std::string falsa = bomba;
  // The forged entry claims 200 bytes, so the cap must hold by counting what inflation actually
  // produces, not by trusting the header.
  falsear_tamano(falsa, "xl/worksheets/sheet1.xml", 200);
  std::vector<std::pair<std::string, std::string>> muchas;
  // 5000 empty members make a small file whose only excess is its entry count.
  for (int i = 0; i < 5000; ++i) muchas.emplace_back("m" + std::to_string(i), "");
  struct Caso {
    const char* nombre;
    std::string bytes;
    Falla falla;
  };
  const Caso casos[] = {
      {"no es un ZIP", "PK esto no es un zip", Falla::ilegible},
      {"ZIP sin libro", zip_de({{"hola.txt", "hola"}}), Falla::ilegible},
      {"XML cortado", libro_a_mano({"<worksheet><sheetData><row r=\"1\"><c r=\"A1\"><v>1</v>"}), Falla::ilegible},
      {"texto compartido inexistente",
       libro_a_mano({"<worksheet><sheetData><row><c t=\"s\"><v>9</v></c></row></sheetData></worksheet>"}),
       Falla::ilegible},
      {"referencia imposible",
       libro_a_mano({"<worksheet><sheetData><row><c r=\"ZZZZ99999999999\"><v>1</v></c></row></sheetData></worksheet>"}),
       Falla::ilegible},
      {"bomba declarada", bomba, Falla::demasiado_grande},
      {"bomba con tamaño falso", falsa, Falla::demasiado_grande},
      {"demasiadas entradas", zip_de(muchas), Falla::demasiado_grande},
      {"columna lejana con datos",
       libro_a_mano({"<worksheet><sheetData><row r=\"1\"><c r=\"AMK1\"><v>1</v></c></row></sheetData></worksheet>"}),
       Falla::muchas_columnas},
  };
  // The RLE strategy keeps the 4 MiB bomb under 64 KiB on disk, so a high inflate ratio is what
  // the cap meets.
  EXPECT_LT(bomba.size(), 64u << 10);
  for (auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    // Each case must throw PlanillaIlegible with its own Falla; returning normally is a failure,
    // and any other exception escapes and fails the test.
    try {
      leer_xlsx(c.bytes, limites);
      ADD_FAILURE() << "se leyó";
    } catch (const PlanillaIlegible& e) {
      EXPECT_EQ(e.falla, c.falla) << e.what();
    }
  }
  // The same column cap passes a cell that is only formatting, and a real file under the caps.
  EXPECT_NO_THROW(leer_xlsx(libro_a_mano(
      {"<worksheet><sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c><c r=\"XFD1\" s=\"0\"/></row></sheetData></worksheet>"})));
  EXPECT_NO_THROW(leer_xlsx(libro_a_mano({hoja_ok})));
}

// With a cap of 7 cells and two cells per row, the test expects 4 of the 10 rows stored and the
// other 6 only counted in filas_sin_guardar.
TEST(LectorXlsx, TopeDeCeldasCuentaLasFilasSinGuardarlas) {
  std::string xml = "<worksheet><sheetData>";
  for (int f = 1; f <= 10; ++f)
    xml += "<row r=\"" + std::to_string(f) + "\"><c r=\"A" + std::to_string(f) + "\"><v>1</v></c><c r=\"B" +
           std::to_string(f) + "\"><v>2</v></c></row>";
  xml += "</sheetData></worksheet>";
  Limites l;
  l.celdas = 7;
  auto hojas = leer_xlsx(libro_a_mano({xml}), l);
  EXPECT_EQ(hojas[0].filas.size(), 4u);
  EXPECT_EQ(hojas[0].filas_sin_guardar, 6u);
  // Shared texts beyond what the cells could use refuse the file instead of filling memory.
  std::string textos = "<sst>";
  for (int i = 0; i < 8; ++i) textos += "<si/>";
  try {
    leer_xlsx(libro_a_mano({xml}, textos + "</sst>"), l);
    ADD_FAILURE() << "se leyó";
  } catch (const PlanillaIlegible& e) {
    EXPECT_EQ(e.falla, Falla::demasiado_grande);
  }
}

TEST(LectorXlsx, Referencias) {
  struct Caso {
    const char* ref;
    bool valida;
    uint32_t col, fila;
  };
  // Columns are zero-based and rows one-based; XFD1048576 is accepted, while one more column
  // (XFE1) or one more row (A1048577) is refused.
  const Caso casos[] = {{"A1", true, 0, 1},          {"b12", true, 1, 12},     {"AA3", true, 26, 3},
                        {"XFD1048576", true, 16383, 1048576}, {"XFE1", false, 0, 0}, {"A1048577", false, 0, 0},
                        {"A0", false, 0, 0},          {"1A", false, 0, 0},      {"A", false, 0, 0},
                        {"A-1", false, 0, 0},         {"AAAA1", false, 0, 0},   {"", false, 0, 0}};
  for (auto& c : casos) {
    SCOPED_TRACE(c.ref);
    // Preset to 99, so a valid reference that does not write both outputs fails the comparisons.
    uint32_t col = 99, fila = 99;
    EXPECT_EQ(referencia_de_celda(c.ref, col, fila), c.valida);
    if (c.valida) {
      EXPECT_EQ(col, c.col);
      EXPECT_EQ(fila, c.fila);
    }
  }
}

TEST(LectorCsv, Codificaciones) {
  // Builds UTF-16 bytes from the char16_t units, low byte first for little-endian, so the emoji
  // arrives as a surrogate pair.
  auto utf16 = [](const std::u16string& s, bool le, bool marca) {
    std::string r = marca ? (le ? "\xFF\xFE" : "\xFE\xFF") : "";
    for (char16_t c : s) {
      char a = static_cast<char>(c & 0xFF), b = static_cast<char>(c >> 8);
      r += le ? std::string{a, b} : std::string{b, a};
    }
    return r;
  };
  struct Caso {
    const char* nombre;
    std::string bytes, texto;
  };
  const Caso casos[] = {
      {"UTF-8", "Código;Año\n", "Código;Año\n"},
      {"UTF-8 con marca", "\xEF\xBB\xBF" "Código", "Código"},
      {"Windows-1252", "C\xF3" "digo \x80 \x93x\x94", "Código € “x”"},
      {"ISO-8859-1 por un byte que 1252 no define", "\xD1" "and\xFA \x81", "Ñandú \xC2\x81"},
      {"UTF-16 LE con marca", utf16(u"Código;Ñ😀", true, true), "Código;Ñ😀"},
      {"UTF-16 BE con marca", utf16(u"Precio", false, true), "Precio"},
      {"UTF-16 LE sin marca", utf16(u"Nombre;Precio\r\nPan;10", true, false), "Nombre;Precio\r\nPan;10"},
      {"NUL descartados", std::string("a\0b", 3), "ab"},
  };
  for (auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    EXPECT_EQ(texto_csv(c.bytes), c.texto);
  }
}

TEST(LectorCsv, ComillasFilasYColumnas) {
  // Records are numbered, not physical lines: 1 header, 2 quoted field with a separator and
  // doubled quotes, 3 empty, 4 spans two lines and ends at a lone \r, 5 only spaces, 6 "fin";
  // records 3 and 5 are dropped.
  std::string t = "Nombre;Precio\r\n\"Pan; \"\"lactal\"\"\";\"1.250,50\"\n\n\"dos\nlíneas\";3\r  ;  \nfin";
  Hoja h = leer_csv(t, ';');
  EXPECT_EQ(numeros(h), (std::vector<uint32_t>{1, 2, 4, 6}));
  EXPECT_EQ(en(h, 2, 0)->texto, "Pan; \"lactal\"");
  EXPECT_EQ(en(h, 2, 1)->texto, "1.250,50");
  EXPECT_EQ(en(h, 4, 0)->texto, "dos\nlíneas");
  EXPECT_EQ(en(h, 6, 0)->texto, "fin");
  // The first two records each have one separator, because the ';' inside the quoted name is not
  // counted.
  EXPECT_EQ((separadores_por_registro(t, ';', 2)), (std::vector<std::size_t>{1, 1}));
  // A row limit of 2 stops reading after the first two records.
  EXPECT_EQ(leer_csv(t, ';', {}, 2).filas.size(), 2u);

  std::string ancho(2000, ';');
  EXPECT_NO_THROW(leer_csv(ancho + "\n", ';'));  // empty fields cost nothing
  try {
    // The same 2000 separators followed by a value place data in the 2001st column, which is
    // refused as too many columns.
    leer_csv(ancho + "x\n", ';');
    ADD_FAILURE() << "se leyó";
  } catch (const PlanillaIlegible& e) {
    EXPECT_EQ(e.falla, Falla::muchas_columnas);
  }
}

// Random and mutated bytes never crash a reader: each either reads or refuses cleanly.
TEST(Lectores, BasuraNoRompe) {
  // A fixed seed makes every run mutate the same bytes, so a failure can be reproduced.
  std::mt19937 azar(26);
  LibroDePrueba l;
  auto* h = l.hoja();
  l.fila(h, 1, {"Código", "Nombre", "Precio"});
  l.fila(h, 2, {"A1", "Pan", "10"});
  std::string sano = l.bytes();
  int leidos = 0, rechazados = 0;
  for (int i = 0; i < 300; ++i) {
    std::string b = sano;
    int cambios = 1 + static_cast<int>(azar() % 8);
    // Between one and eight random bytes are overwritten, and every third round also truncates the
    // file at a random length.
    for (int k = 0; k < cambios; ++k) b[azar() % b.size()] = static_cast<char>(azar());
    if (i % 3 == 0) b.resize(azar() % b.size());
    try {
      leer_xlsx(b);
      ++leidos;
    } catch (const PlanillaIlegible&) {
      ++rechazados;
    }
    // Up to 4095 random bytes go through encoding detection and then the CSV reader; only
    // PlanillaIlegible is tolerated, so any other exception fails the test.
    std::string basura(azar() % 4096, '\0');
    for (auto& c : basura) c = static_cast<char>(azar());
    try {
      leer_csv(texto_csv(basura), ';');
    } catch (const PlanillaIlegible&) {
    }
  }
  // Both outcomes occur, so the loop reaches the reading code and not only the first check.
  EXPECT_GT(leidos, 0);
  EXPECT_GT(rechazados, 0);
}

}  // namespace
