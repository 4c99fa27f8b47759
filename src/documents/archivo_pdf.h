#pragma once
// The A4 PDF of an authorised invoice or credit note, drawn from its printed-voucher record.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "documents/dibujo_pdf.h"

namespace tarvana::archivo_pdf {

// Draws `comp` and writes it to `destino` (parent folders created, the file replaced in one
// step); returns `destino`. Errors while drawing or writing propagate.
std::filesystem::path generar(const Json& comp, const std::filesystem::path& destino);

// The same document as bytes. Without an explicit personalisation the current one is used.
std::string dibujar(const Json& comp, std::optional<dibujo_pdf::Personalizacion> personalizacion = std::nullopt);

// How many item rows go on each page, for `items` rows, the first page's rows starting below
// `y_primera` and the others below `y_siguientes`, with `bonificaciones` discount lines before
// the total of the last page.
std::vector<int> filas_por_pagina(int items, int bonificaciones, double y_primera, double y_siguientes);

}  // namespace tarvana::archivo_pdf
