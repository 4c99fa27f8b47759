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
bool digito_verificador_valido(std::string_view numero);        // 11 digits with a good check digit
std::string dni_desde_cuit(std::string_view numero);            // third to tenth char, no leading zeros
std::string formatear_cuit(std::string_view numero);            // NN-NNNNNNNN-N
std::string limpiar_nombre(std::string_view texto);             // blanks collapsed to one space, trimmed

}  // namespace tarvana
