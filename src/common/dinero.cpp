/*
 * Rounds and converts money by printing a double with std::to_chars and reading the text back, so
 * each rounding starts from the exact binary value rather than from a multiplication. a_centavos
 * turns an amount into integer cents for sums. texto_cifra and texto_plata format amounts with "."
 * for thousands and "," before the decimals, and texto_cifra asks a_centavos whether a minus sign
 * survives rounding. numero_py rebuilds Python's repr layout from the shortest scientific form.
 */
#include "common/dinero.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace tarvana {

double redondear(double valor, int decimales) {
  if (!std::isfinite(valor)) return valor;
  char buf[512];
  // Fixed format rounds the exact stored value, so 2.675, held slightly below 2.675, gives "2.67".
  // Text that does not fit the buffer sets r.ec, and the value is then returned unrounded.
  auto r = std::to_chars(buf, buf + sizeof buf, valor, std::chars_format::fixed, decimales);
  if (r.ec != std::errc()) return valor;
  double salida = 0;
  std::from_chars(buf, r.ptr, salida);
  // A value such as -0.001 prints as "-0.00" and parses to -0.0, which compares equal to 0, so
  // +0.0 is returned.
  return salida == 0 ? 0.0 : salida;  // no "-0.0"
}

double redondear2(double valor) { return redondear(valor, 2); }

int64_t a_centavos(double pesos) {
  // NaN and infinities count as zero cents.
  if (!std::isfinite(pesos)) return 0;
  // Beyond this the cents do not fit in 64 bits; no real amount gets near it.
  if (std::fabs(pesos) >= 9.0e16) throw std::overflow_error("importe fuera de rango");
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, pesos, std::chars_format::fixed, 2);
  if (r.ec != std::errc()) return 0;
  // Read the digits without the decimal point: exact, no second rounding.
  int64_t total = 0;
  bool negativo = false;
  // The sign and the digits are read separately: -1.5 prints as "-1.50", the digits give 150, and
  // the result is -150.
  for (char* p = buf; p < r.ptr; ++p) {
    if (*p == '-') negativo = true;
    else if (*p >= '0' && *p <= '9') total = total * 10 + (*p - '0');
  }
  return negativo ? -total : total;
}

double a_pesos(int64_t centavos) { return static_cast<double>(centavos) / 100.0; }

std::string numero_py(double valor) {
  if (std::isnan(valor)) return "NaN";
  if (std::isinf(valor)) return valor > 0 ? "Infinity" : "-Infinity";
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back to the same double.
  auto r = std::to_chars(buf, buf + sizeof buf, valor, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  // s = [-]d[.ddd]e[+-]xx
  bool negativo = s[0] == '-';
  if (negativo) s.erase(0, 1);
  auto e = s.find('e');
  int exponente = std::atoi(s.c_str() + e + 1);
  std::string digitos;
  for (std::size_t i = 0; i < e; ++i)
    if (s[i] != '.') digitos += s[i];
  std::string salida;
  // Plain notation is used only for exponents -4 through 15, as in Python: 2.5 is "2.5e+00",
  // giving digits "25" and exponent 0, so "2.5"; 1e16 stays "1e+16".
  if (exponente >= -4 && exponente < 16) {
    if (exponente >= 0) {
      std::string entera = digitos.substr(0, std::min<std::size_t>(digitos.size(), exponente + 1));
      while (static_cast<int>(entera.size()) < exponente + 1) entera += '0';
      std::string fraccion = digitos.size() > static_cast<std::size_t>(exponente + 1) ? digitos.substr(exponente + 1) : "0";
      salida = entera + "." + fraccion;
    } else {
      // 0.0001 has exponent -4, giving "0." plus "000" plus "1".
      salida = "0." + std::string(-exponente - 1, '0') + digitos;
    }
  }
  if (salida.empty()) {
    std::string mantisa = digitos.substr(0, 1);
    if (digitos.size() > 1) mantisa += "." + digitos.substr(1);
    char exp[16];
    // The exponent always has at least two digits, so 1e-5 prints as "1e-05".
    std::snprintf(exp, sizeof exp, "e%c%02d", exponente < 0 ? '-' : '+', std::abs(exponente));
    salida = mantisa + exp;
  }
  return negativo ? "-" + salida : salida;
}

std::string texto_cifra(double valor, int decimales) {
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(valor), std::chars_format::fixed, decimales);
  std::string s(buf, r.ptr);
  std::string entera = s, fraccion;
  auto punto = s.find('.');
  if (punto != std::string::npos) {
    entera = s.substr(0, punto);
    fraccion = s.substr(punto + 1);
  }
  std::string con_miles;
  int cuenta = 0;
  for (auto it = entera.rbegin(); it != entera.rend(); ++it) {
    // A dot goes before every third digit counted from the right: 11250.5 prints as "11250.50", so
    // the integer part becomes "11.250" and the result "11.250,50".
    if (cuenta && cuenta % 3 == 0) con_miles.insert(con_miles.begin(), '.');
    con_miles.insert(con_miles.begin(), *it);
    ++cuenta;
  }
  // The sign uses two-decimal cents whatever `decimales` is, so -0.004 gives "0,00" with no minus
  // sign.
  bool negativo = valor < 0 && a_centavos(valor) != 0;
  std::string salida = (negativo ? "-" : "") + con_miles;
  if (!fraccion.empty()) salida += "," + fraccion;
  return salida;
}

std::string texto_plata(double pesos) { return "$ " + texto_cifra(pesos, 2); }

}  // namespace tarvana
