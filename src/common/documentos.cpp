/*
 * Cleans, normalizes, compares, checks and formats document numbers by scanning ASCII digits.
 * documento_normalizado is the shared comparison form, and documento_normalizado_sql builds the
 * same form as SQL text.
 */
#include "common/documentos.h"

#include "common/texto.h"

namespace tarvana {

std::string limpiar_documento(std::string_view texto) {
  std::string r;
  for (char c : texto)
    if (c >= '0' && c <= '9') r += c;
  return r;
}

std::string documento_normalizado(std::string_view texto) {
  std::string d = limpiar_documento(texto);
  std::size_t i = 0;
  while (i < d.size() && d[i] == '0') ++i;
  return d.substr(i);
}

bool mismo_documento(std::string_view a, std::string_view b) {
  std::string x = documento_normalizado(a);
  return !x.empty() && x == documento_normalizado(b);
}

std::string documento_normalizado_sql(std::string_view columna) {
  std::string c = "COALESCE(" + std::string(columna) + ", '')";
  // Only these four separators are removed here, while limpiar_documento drops every non-digit.
  // `columna` is pasted into the SQL text as given.
  for (const char* separador : {"-", ".", " ", "/"}) c = "REPLACE(" + c + ", '" + separador + "', '')";
  return "LTRIM(" + c + ", '0')";
}

bool digito_verificador_valido(std::string_view n) {
  if (n.size() != 11) return false;
  for (char c : n)
    if (c < '0' || c > '9') return false;
  static const int pesos[10] = {5, 4, 3, 2, 7, 6, 5, 4, 3, 2};
  int suma = 0;
  for (int i = 0; i < 10; ++i) suma += (n[i] - '0') * pesos[i];
  // For example, a sum of 100 leaves remainder 1, so r is 10 and the expected digit is 9. A
  // remainder of 0 gives r 11 and an expected digit of 0.
  int r = 11 - (suma % 11);
  int esperado = r == 11 ? 0 : (r == 10 ? 9 : r);
  return n[10] - '0' == esperado;
}

std::string dni_desde_cuit(std::string_view n) {
  if (n.size() != 11) return "";
  // Takes the eight characters after the two-digit prefix without checking them: "20012345678"
  // gives "01234567", then "1234567".
  std::string_view medio = n.substr(2, 8);
  std::size_t i = 0;
  while (i < medio.size() && medio[i] == '0') ++i;
  return std::string(medio.substr(i));
}

std::string formatear_cuit(std::string_view numero) {
  std::string d = limpiar_documento(numero);
  // Input of any other length comes back as its digits only, without dashes.
  if (d.size() != 11) return d;
  return d.substr(0, 2) + "-" + d.substr(2, 8) + "-" + d.substr(10, 1);
}

std::string limpiar_nombre(std::string_view texto) { return colapsar_blancos(texto); }

}  // namespace tarvana
