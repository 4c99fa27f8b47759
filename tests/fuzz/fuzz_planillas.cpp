// The spreadsheet readers on arbitrary bytes. The first byte chooses the way in: the bytes as
// a whole file (ZIP layer included), the bytes as a worksheet's XML inside a valid workbook
// (so the fuzzer spends its time in the XML and cell code rather than rediscovering ZIP), or
// the bytes as a CSV file. Every input must either read or be refused with PlanillaIlegible.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "portability/csv_lector.h"
#include "portability/xlsx_lector.h"

using namespace tarvana::planilla;

namespace {

// A ZIP with its members stored uncompressed.
std::string zip_guardado(const std::vector<std::pair<std::string, std::string_view>>& miembros) {
  auto u16 = [](std::string& s, std::size_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
  };
  auto u32 = [](std::string& s, std::size_t v) {
    for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  std::string out, central;
  for (auto& miembro : miembros) {
    const std::string& nombre = miembro.first;
    std::string_view datos = miembro.second;
    auto crc = crc32(0, reinterpret_cast<const Bytef*>(datos.data()), static_cast<uInt>(datos.size()));
    auto cabecera = [&](std::string& s) {
      u16(s, 10);
      u16(s, 0);
      u16(s, 0);  // stored
      u16(s, 0);
      u16(s, 0x21);
      u32(s, crc);
      u32(s, datos.size());
      u32(s, datos.size());
      u16(s, nombre.size());
      u16(s, 0);
    };
    std::size_t desde = out.size();
    u32(out, 0x04034b50);
    cabecera(out);
    out += nombre;
    out.append(datos);
    u32(central, 0x02014b50);
    u16(central, 10);
    cabecera(central);
    u16(central, 0);
    u16(central, 0);
    u16(central, 0);
    u32(central, 0);
    u32(central, desde);
    central += nombre;
  }
  std::size_t inicio = out.size();
  out += central;
  u32(out, 0x06054b50);
  u16(out, 0);
  u16(out, 0);
  u16(out, miembros.size());
  u16(out, miembros.size());
  u32(out, central.size());
  u32(out, inicio);
  u16(out, 0);
  return out;
}

const char* const LIBRO =
    "<workbook xmlns:r=\"r\"><sheets><sheet name=\"H\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>";
const char* const RELACIONES =
    "<Relationships><Relationship Id=\"rId1\" Type=\"x/worksheet\" Target=\"worksheets/sheet1.xml\"/>"
    "<Relationship Id=\"rId2\" Type=\"x/sharedStrings\" Target=\"sharedStrings.xml\"/>"
    "<Relationship Id=\"rId3\" Type=\"x/styles\" Target=\"styles.xml\"/></Relationships>";
const char* const COMPARTIDAS = "<sst><si><t>a</t></si><si><r><t>b</t></r><rPh><t>c</t></rPh></si></sst>";
const char* const ESTILOS =
    "<styleSheet><numFmts><numFmt numFmtId=\"164\" formatCode=\"dd/mm\"/></numFmts>"
    "<cellXfs><xf numFmtId=\"0\"/><xf numFmtId=\"164\"/><xf numFmtId=\"14\"/></cellXfs></styleSheet>";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* datos, std::size_t n) {
  if (n == 0) return 0;
  std::string_view b(reinterpret_cast<const char*>(datos) + 1, n - 1);
  Limites l;
  l.bytes_inflados = 8u << 20;
  l.celdas = 20000;
  try {
    switch (datos[0] % 3) {
      case 0:
        leer_xlsx(b, l);
        break;
      case 1:
        leer_xlsx(zip_guardado({{"xl/workbook.xml", LIBRO},
                                {"xl/_rels/workbook.xml.rels", RELACIONES},
                                {"xl/sharedStrings.xml", COMPARTIDAS},
                                {"xl/styles.xml", ESTILOS},
                                {"xl/worksheets/sheet1.xml", b}}),
                  l);
        break;
      default: {
        std::string texto = texto_csv(b);
        for (char s : SEPARADORES) {
          leer_csv(texto, s, l, 15);
          separadores_por_registro(texto, s, 15);
        }
        leer_csv(texto, ';', l);
      }
    }
  } catch (const PlanillaIlegible&) {
  }
  return 0;
}
