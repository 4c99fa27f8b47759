/*
 * Builds spreadsheet inputs for the importer tests. LibroDePrueba writes a real workbook through
 * libxlsxwriter to a uniquely named temporary file and returns its bytes once closed. zip_de packs
 * (name, content) pairs into a deflated ZIP with local headers, a central directory and an end
 * record. libro_a_mano assembles the minimal workbook parts around the given sheet XML and hands
 * them to zip_de, and falsear_tamano can then edit such a ZIP in place. conteos reads row counts
 * from a database session so a test can compare state before and after an import.
 */
#pragma once
// Spreadsheets made inside the tests: workbooks written by libxlsxwriter, hand-made ZIPs for
// what that library never writes (prefixed XML, forged sizes), and small database helpers.
#include <xlsxwriter.h>
#include <zlib.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/texto.h"
#include "records/database.h"
#include "soporte/soporte.h"

namespace tarvana::pruebas {

class LibroDePrueba {
 public:
  // The path joins the process id with a per-process counter, so two workbooks in one process, or
  // in test processes running side by side, do not share a file.
  LibroDePrueba() {
    static int n = 0;
    ruta_ = std::filesystem::temp_directory_path() /
            ("tarvana_libro_" + std::to_string(::getpid()) + "_" + std::to_string(++n) + ".xlsx");
    libro_ = workbook_new(ruta_.c_str());
    if (!libro_) throw std::runtime_error("no se pudo crear el libro");
  }
  // Closing an unclosed workbook is what writes the file; removal uses the error_code overload so
  // a file that was never written does not make the destructor throw.
  ~LibroDePrueba() {
    if (libro_) workbook_close(libro_);
    std::error_code ec;
    std::filesystem::remove(ruta_, ec);
  }
  // An empty name passes nullptr, which leaves the sheet name to libxlsxwriter's default.
  lxw_worksheet* hoja(const std::string& nombre = "") {
    return workbook_add_worksheet(libro_, nombre.empty() ? nullptr : nombre.c_str());
  }
  lxw_format* formato(const char* numero) {
    lxw_format* f = workbook_add_format(libro_);
    format_set_num_format(f, numero);
    return f;
  }
  // Rows from 1 and columns from 0, as a person reads them ("row 3, column B" is (3, 1)).
  void texto(lxw_worksheet* h, int fila, int col, const std::string& t) {
    // Converts the person-style row to libxlsxwriter's zero-based row: (3, 1) is written at row
    // index 2, column index 1.
    worksheet_write_string(h, static_cast<lxw_row_t>(fila - 1), static_cast<lxw_col_t>(col), t.c_str(), nullptr);
  }
  void numero(lxw_worksheet* h, int fila, int col, double x, lxw_format* f = nullptr) {
    worksheet_write_number(h, static_cast<lxw_row_t>(fila - 1), static_cast<lxw_col_t>(col), x, f);
  }
  // Empty strings are skipped, so those cells stay absent instead of being written as empty text.
  void fila(lxw_worksheet* h, int fila, const std::vector<std::string>& textos) {
    for (std::size_t c = 0; c < textos.size(); ++c)
      if (!textos[c].empty()) texto(h, fila, static_cast<int>(c), textos[c]);
  }
  // Call only after every write: closing writes the file, and libro_ is set to nullptr so a second
  // call or the destructor does not close it again; later calls just reread the same file.
  std::string bytes() {
    if (libro_) {
      if (workbook_close(libro_) != LXW_NO_ERROR) throw std::runtime_error("no se pudo cerrar el libro");
      libro_ = nullptr;
    }
    return leer_archivo(ruta_);
  }

 private:
  std::filesystem::path ruta_;
  lxw_workbook* libro_ = nullptr;
};

// A ZIP written by hand from (name, content) pairs. zlib's run-length strategy deflates a bomb
// of tens of megabytes in a blink, where a normal level would take seconds.
inline std::string zip_de(const std::vector<std::pair<std::string, std::string>>& miembros) {
  // ZIP fields are little-endian, so both writers emit the low byte first.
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
    const std::string& datos = miembro.second;
    z_stream z{};
    // Negative window bits give a raw deflate stream with no zlib header or trailer, which is what
    // ZIP method 8 stores.
    deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_RLE);
    // deflateBound is the worst-case output size, so a single deflate call with Z_FINISH fits, and
    // the buffer is then trimmed to total_out.
    std::string comprimido(deflateBound(&z, static_cast<uLong>(datos.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(datos.data()));
    z.avail_in = static_cast<uInt>(datos.size());
    z.next_out = reinterpret_cast<Bytef*>(comprimido.data());
    z.avail_out = static_cast<uInt>(comprimido.size());
    deflate(&z, Z_FINISH);
    comprimido.resize(z.total_out);
    deflateEnd(&z);
    auto crc = crc32(0, reinterpret_cast<const Bytef*>(datos.data()), static_cast<uInt>(datos.size()));
    // Offset of this member's local header, stored later in its central directory entry.
    std::size_t desde = out.size();
    // Version, flags (UTF-8 names), deflate, time and date, CRC, sizes, name length, extra.
    auto cabecera = [&](std::string& s) {
      u16(s, 20);
      u16(s, 0x800);
      u16(s, 8);
      u16(s, 0);
      u16(s, 0x21);
      u32(s, crc);
      u32(s, comprimido.size());
      u32(s, datos.size());
      u16(s, nombre.size());
      u16(s, 0);
    };
    // Sizes and CRC are known up front, so the local header carries them and no data descriptor
    // follows the data.
    u32(out, 0x04034b50);
    cabecera(out);
    out += nombre;
    out += comprimido;
    u32(central, 0x02014b50);
    u16(central, 20);
    cabecera(central);
    u16(central, 0);  // comment
    u16(central, 0);  // disk
    u16(central, 0);  // internal attributes
    u32(central, 0);  // external attributes
    // This offset lets a reader, and falsear_tamano, jump from the central entry back to the local
    // header.
    u32(central, desde);
    central += nombre;
  }
  // The end record follows the central directory: two zero disk numbers, the entry count twice,
  // the directory's size and its starting offset, and an empty comment.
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

// Writes `tamano` as the uncompressed size of member `nombre` in both its headers: a ZIP
// that lies about how much it inflates to.
inline void falsear_tamano(std::string& zip, const std::string& nombre, uint32_t tamano) {
  // Offsets used below: in a central entry the uncompressed size is at 24, the name length at 28,
  // the local header offset at 42 and the name at 46; in a local header the uncompressed size is
  // at 22.
  auto escribir32 = [&](std::size_t en, uint32_t v) {
    for (int i = 0; i < 4; ++i) zip[en + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  auto leer16 = [&](std::size_t en) {
    return static_cast<std::size_t>(static_cast<unsigned char>(zip[en]) | (static_cast<unsigned char>(zip[en + 1]) << 8));
  };
  auto leer32 = [&](std::size_t en) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(zip[en + static_cast<std::size_t>(i)]);
    return v;
  };
  for (std::size_t p = zip.find("PK\x01\x02"); p != std::string::npos; p = zip.find("PK\x01\x02", p + 4)) {
    // compare with the stored name length matches only when the whole stored name equals nombre.
    if (zip.compare(p + 46, leer16(p + 28), nombre) != 0) continue;
    escribir32(p + 24, tamano);
    // Follows the local-header offset read from the central entry, so both copies of the size
    // carry the same false value.
    escribir32(leer32(p + 42) + 22, tamano);
    return;
  }
  // Reached when no central entry has that name.
  throw std::runtime_error("miembro no encontrado: " + nombre);
}

// A minimal workbook from its XML parts, with one sheet per given XML.
inline std::string libro_a_mano(const std::vector<std::string>& hojas, const std::string& compartidas = "",
                                const std::string& estilos = "", const std::string& prefijo = "") {
  // With a prefix every workbook element is written as prefix:name and the namespace is bound to
  // it, so the reader must resolve names by namespace, not by literal tag.
  std::string p = prefijo.empty() ? "" : prefijo + ":";
  std::string xmlns = prefijo.empty() ? "xmlns" : "xmlns:" + prefijo;
  std::string ns = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
  std::string rel_ns = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  std::string libro = "<?xml version=\"1.0\"?><" + p + "workbook " + xmlns + "=\"" + ns + "\" xmlns:r=\"" + rel_ns +
                      "\"><" + p + "sheets>";
  std::string rels = "<?xml version=\"1.0\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  std::vector<std::pair<std::string, std::string>> miembros;
  // Numbering is 1-based: the second XML becomes sheet Hoja2 with sheetId 2, relationship rId2 and
  // member xl/worksheets/sheet2.xml.
  for (std::size_t i = 0; i < hojas.size(); ++i) {
    std::string n = std::to_string(i + 1);
    libro += "<" + p + "sheet name=\"Hoja" + n + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
    // Absolute targets are legal and some writers use them.
    rels += "<Relationship Id=\"rId" + n + "\" Type=\"" + rel_ns + "/worksheet\" Target=\"/xl/worksheets/sheet" + n +
            ".xml\"/>";
    miembros.emplace_back("xl/worksheets/sheet" + n + ".xml", hojas[i]);
  }
  libro += "</" + p + "sheets></" + p + "workbook>";
  // Shared strings and styles are optional; an empty argument adds neither the member nor its
  // relationship.
  if (!compartidas.empty()) {
    rels += "<Relationship Id=\"rS\" Type=\"" + rel_ns + "/sharedStrings\" Target=\"sharedStrings.xml\"/>";
    miembros.emplace_back("xl/sharedStrings.xml", compartidas);
  }
  if (!estilos.empty()) {
    rels += "<Relationship Id=\"rE\" Type=\"" + rel_ns + "/styles\" Target=\"styles.xml\"/>";
    miembros.emplace_back("xl/styles.xml", estilos);
  }
  rels += "</Relationships>";
  // The content-types part is a bare <Types/>, so a reader that opens this workbook finds its
  // parts through the relationship files.
  miembros.emplace_back("[Content_Types].xml", "<Types/>");
  miembros.emplace_back("_rels/.rels",
                        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                        "<Relationship Id=\"r1\" Type=\"" + rel_ns + "/officeDocument\" Target=\"xl/workbook.xml\"/>"
                        "</Relationships>");
  miembros.emplace_back("xl/workbook.xml", libro);
  miembros.emplace_back("xl/_rels/workbook.xml.rels", rels);
  return zip_de(miembros);
}

// Counts of the tables an import touches.
inline Json conteos(db::Sesion& s) {
  // Each key holds the COUNT(*) result of its table, so a test can compare whole snapshots with
  // one equality.
  return Json{{"productos", s.escalar("SELECT COUNT(*) FROM productos")},
              {"clientes", s.escalar("SELECT COUNT(*) FROM clientes")},
              {"importaciones", s.escalar("SELECT COUNT(*) FROM importaciones")}};
}

}  // namespace tarvana::pruebas
