#pragma once
// Reading a CSV text file: the bytes' encoding, and the records with the usual double-quote
// quoting (a quoted field may hold separators and line breaks; a doubled quote is one quote).
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "portability/planilla.h"

namespace tarvana::planilla {

inline constexpr char SEPARADORES[] = {';', ',', '\t', '|'};

// The text as UTF-8: UTF-16 (with a byte-order mark, or recognised by its zero bytes), UTF-8
// (a leading mark dropped), else Windows-1252, else ISO-8859-1, which always decodes. NULs
// are dropped.
std::string texto_csv(std::string_view bytes);

// The records split with `separador`, every cell a text cell; each row numbered by its record
// (blank records count). Reads at most `maximo_registros` records when it is not 0.
Hoja leer_csv(std::string_view texto, char separador, const Limites& limites = {},
              std::size_t maximo_registros = 0);

// How many times `separador` occurs outside quotes in each of the first `registros` records.
std::vector<std::size_t> separadores_por_registro(std::string_view texto, char separador, std::size_t registros);

}  // namespace tarvana::planilla
