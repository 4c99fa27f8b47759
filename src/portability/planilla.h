#pragma once
// Cells and sheets as the spreadsheet readers hand them to the importer. Only cells with
// something in them are kept, each with the column and row numbers the file gives it.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarvana::planilla {

enum class TipoCelda : uint8_t { texto, numero, booleano };

struct Celda {
  uint32_t columna = 0;  // from 0
  TipoCelda tipo = TipoCelda::texto;
  bool fecha = false;    // a number that its cell format shows as a date or a time
  double numero = 0;     // numbers, and booleans as 1 or 0; always finite
  std::string texto;     // text cells (valid UTF-8, never a NUL)
};

struct Fila {
  uint32_t numero = 0;        // from 1, as the file numbers it
  std::vector<Celda> celdas;  // by column; blank cells are left out
};

struct Hoja {
  std::string nombre;
  std::vector<Fila> filas;  // rows with at least one cell that is not blank, in order
  // Rows with data past the cell cap: counted, not kept.
  uint32_t filas_sin_guardar = 0;
};

// What a file may cost before it is refused. The inflated bytes cap is what stops a ZIP bomb:
// declared sizes can be forged, so the bytes are counted as they come out.
struct Limites {
  std::size_t bytes_inflados = 48u << 20;  // every part read from a workbook, together
  std::size_t entradas = 4096;             // members of the ZIP
  uint32_t columnas = 1024;                // a cell with data beyond this column refuses the file
  std::size_t celdas = 1'000'000;          // cells kept; the rows after the cap are only counted
};

enum class Falla { ilegible, demasiado_grande, muchas_columnas };

struct PlanillaIlegible : std::runtime_error {
  Falla falla;
  PlanillaIlegible(Falla f, const std::string& m) : std::runtime_error(m), falla(f) {}
};

// True when the text is empty or only white space (Unicode blanks included).
bool en_blanco(std::string_view texto);

}  // namespace tarvana::planilla
