#pragma once
// The full data package: every business table as CSV and in one workbook, the data dictionary,
// the PDFs of the document folder, a README and a summary, in one ZIP file. The caller passes the
// document list and the function that delivers each PDF, so the same builder serves the desktop
// request and the cloud's background job.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errores.h"
#include "common/json.h"

namespace tarvana::db {
class Sesion;
}

namespace tarvana::exportacion {

struct Hoja {
  const char* nombre;  // sheet name, also the CSV file name
  const char* tabla;
};
// The exported tables, in sheet order. Internal tables (settings, ARCA metering, stored files,
// imports, authorisation intents) stay out: they are the program's bookkeeping, not the
// business's records, and some of them hold tokens.
const std::vector<Hoja>& TABLAS();

// A write to the disk failed (full, too large, read-only, broken): the export stops.
struct ErrorDeDisco : ErrorTarvana {
  int codigo;
  ErrorDeDisco(int codigo_, const std::string& mensaje) : ErrorTarvana(mensaje), codigo(codigo_) {}
};
// The user's message for a system error code of a failed write.
std::string mensaje_de_disco(int codigo);

// `pdf_de(entrada)` answers the file of one document of the list, drawing it when needed.
using PdfDe = std::function<std::filesystem::path(const Json& entrada)>;
// Called before each document with its 1-based position and the list's length.
using Avance = std::function<void(std::size_t hechos, std::size_t total)>;
// Further PDFs not in the list: (path relative to the document folder with "/", file).
using Sueltos = std::function<std::vector<std::pair<std::string, std::filesystem::path>>()>;
// Phases for a progress screen: "comprobantes" (documents done/total) and "empaquetando"
// (thousandths of the ZIP written).
using Etapa = std::function<void(std::string_view fase, int64_t hechos, int64_t total)>;

struct Extras {
  Etapa etapa;
  // Data rows per sheet before the rows continue on a sheet "Name (2)": the spreadsheet's
  // limit of 1,048,576 rows, header included.
  int64_t filas_por_hoja = 1048575;
};

// Writes the package to `destino` and answers the summary (fecha, tablas, comprobantes,
// faltantes, and avisos when something could not be written whole in the workbook).
//
// The tables are read on a thread of their own, in one read transaction of `db`, while this
// thread runs `pdf_de`, `avance` and `sueltos`: those must not use `db`. A document whose PDF
// cannot be produced is listed in `faltantes`; a disk failure (ErrorDeDisco) or any other
// failure stops the build, and no file is left at `destino`. Working files go to a private
// folder beside `destino`, removed at the end.
Json armar(db::Sesion& db, const std::filesystem::path& destino, const Json& config, const Json& archivos,
           const PdfDe& pdf_de, const Avance& avance = {}, const Sueltos& sueltos = {}, const Extras& extras = {});

// "Mis datos - Tarvana - {cuit} - {YYYY-MM-DD}.zip"; "comercio" without a CUIT (0 included).
std::string nombre_del_paquete(const Json& config);

// (label, value) pairs of the sheet "Comercio".
std::vector<std::pair<std::string, Json>> datos_del_comercio(const Json& config);

// Rows of the data dictionary: sheet, column, type, unit, origin, description.
std::vector<std::vector<std::string>> diccionario();

// The README text (lines end in "\n"); the package stores it with CR LF after the missing list.
std::string leeme(const Json& resumen);

// ---- Desktop ----

// The export of the desktop request: builds the package in a private temporary folder, offers
// the save dialog and answers {cancelado, archivo, resumen}. ErrorDeEstado while another export
// runs (in any process); ErrorHttp 500 with the user's message when building or saving fails.
// `db` reads the tables; the documents use a session of their own.
Json exportar_en_la_computadora(db::Sesion& db, const Json& config);

// What the running export of this process is doing: en_curso, fase, hechos, total.
Json progreso();

}  // namespace tarvana::exportacion
