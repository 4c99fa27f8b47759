#pragma once
// Document numbers: CUIT, CUIL and DNI.
#include <string>
#include <string_view>

namespace tarvana {

constexpr int DOC_CUIT = 80;
constexpr int DOC_CUIL = 86;
constexpr int DOC_DNI = 96;
constexpr int DOC_CONSUMIDOR_FINAL = 99;

std::string limpiar_documento(std::string_view texto);          // digits only

// The form in which two document numbers are compared: digits only, without leading zeros
// ("20-0123-4" and "2001234" match; "0000" and "" are no number at all). Customers keep the
// number as typed while sales store it read as an integer, so every comparison between them,
// in C++ or in SQL, goes through this form.
std::string documento_normalizado(std::string_view texto);
// True when both are the same non-empty number.
bool mismo_documento(std::string_view a, std::string_view b);
// The same form as an SQL expression over a text column, identical on SQLite and PostgreSQL,
// for comparing with a bound documento_normalizado(...). Stored numbers are digits only (every
// writer cleans them); the separators people type are removed here as well, in case.
std::string documento_normalizado_sql(std::string_view columna);
bool digito_verificador_valido(std::string_view numero);        // 11 digits with a good check digit
std::string dni_desde_cuit(std::string_view numero);            // third to tenth char, no leading zeros
std::string formatear_cuit(std::string_view numero);            // NN-NNNNNNNN-N
std::string limpiar_nombre(std::string_view texto);             // blanks collapsed to one space, trimmed

}  // namespace tarvana
