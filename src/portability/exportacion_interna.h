#pragma once
// What the parts of the export share among themselves: sheet titles and computed columns (the
// workbook and the data dictionary), and the private scratch folder.
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/carpeta_privada.h"

namespace tarvana::db {
struct Tabla;
}

namespace tarvana::exportacion::detalle {

extern const char* const ORIGEN_CALCULADO;
// Columns (and computed titles) that hold pesos.
extern const std::set<std::string_view> MONEDA;
// The title a column shows in the sheets.
std::string titulo(std::string_view columna);
// Computed columns a sheet adds after the table's own.
const std::vector<const char*>& extras_de(std::string_view hoja);
const db::Tabla& tabla_declarada(std::string_view nombre);
// A private scratch folder for an export; a full disk is told as such (ErrorDeDisco).
CarpetaPrivada carpeta_de_trabajo(const std::filesystem::path& dentro_de, const std::string& prefijo);

}  // namespace tarvana::exportacion::detalle
