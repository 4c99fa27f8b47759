#pragma once
// Money and number text. Pesos travel as doubles only at the edges; sums and comparisons
// are done in integer cents.
#include <cstdint>
#include <string>

namespace tarvana {

// The exact binary value rounded to the nearest hundredth, ties to even.
double redondear2(double valor);
// Rounded to n decimals with the same rule.
double redondear(double valor, int decimales);
// Whole cents of an amount rounded to 2 decimals.
int64_t a_centavos(double pesos);
double a_pesos(int64_t centavos);

// Shortest text that reads back to the same double, in Python's style: 5.0, 2.5, 1e+16, 1e-05.
std::string numero_py(double valor);

// "$ 11.250,50": "." for thousands, "," before two decimals.
std::string texto_plata(double pesos);
// "11.250,50" without the sign.
std::string texto_cifra(double valor, int decimales = 2);

}  // namespace tarvana
