#pragma once
// Reading an Excel workbook (.xlsx, .xlsm) from memory: every worksheet in workbook order,
// with the stored values of formula cells. Shared strings, inline strings, numbers, booleans,
// error texts and date formats are understood; element prefixes of any namespace are accepted.
#include <string_view>
#include <vector>

#include "portability/planilla.h"

namespace tarvana::planilla {

// Throws PlanillaIlegible when the bytes are not a workbook or go over a limit.
std::vector<Hoja> leer_xlsx(std::string_view bytes, const Limites& limites = {});

// A cell reference such as "B12": column from 0 (A is 0, AA is 26) and row from 1. False for
// anything else, or beyond XFD1048576. Exposed for tests.
bool referencia_de_celda(std::string_view ref, uint32_t& columna, uint32_t& fila);

}  // namespace tarvana::planilla
