/*
 * Turns a peso amount into the words a receipt prints. importe_en_letras rounds the amount to
 * cents, splits off the two-digit fraction and passes the whole pesos to _entero. _entero cuts the
 * number into millions, thousands and a last group of three digits. Each group below a thousand is
 * spelt by _hasta_999 from the three word tables, and a group followed by MIL or MILLONES first
 * goes through _apocopar.
 */
#include "sales/letras.h"

#include <cmath>
#include <cstdio>
#include <string_view>

#include "common/dinero.h"
#include "common/errores.h"
#include "common/texto.h"

namespace tarvana::letras {

namespace {

// The index is the number itself, so every value below 30 is one word; index 0 is empty so that a
// round hundred adds nothing after it.
const char* const UNIDADES[30] = {
    "",           "UNO",         "DOS",        "TRES",        "CUATRO",      "CINCO",
    "SEIS",       "SIETE",       "OCHO",       "NUEVE",       "DIEZ",        "ONCE",
    "DOCE",       "TRECE",       "CATORCE",    "QUINCE",      "DIECISÉIS",   "DIECISIETE",
    "DIECIOCHO",  "DIECINUEVE",  "VEINTE",     "VEINTIUNO",   "VEINTIDÓS",   "VEINTITRÉS",
    "VEINTICUATRO", "VEINTICINCO", "VEINTISÉIS", "VEINTISIETE", "VEINTIOCHO", "VEINTINUEVE"};

// Tens from 3 (TREINTA) to 9.
const char* const DECENAS[7] = {"TREINTA", "CUARENTA", "CINCUENTA", "SESENTA",
                                "SETENTA", "OCHENTA",  "NOVENTA"};

// Hundreds from 1 (CIENTO) to 9.
const char* const CENTENAS[9] = {"CIENTO",       "DOSCIENTOS", "TRESCIENTOS",
                                 "CUATROCIENTOS", "QUINIENTOS", "SEISCIENTOS",
                                 "SETECIENTOS",  "OCHOCIENTOS", "NOVECIENTOS"};

// Well below where the cents stop fitting a 64-bit integer; no receipt comes near.
constexpr double IMPORTE_MAXIMO = 1e15;

// Spells 1 to 999, for example 115 as "CIENTO QUINCE" and 45 as "CUARENTA Y CINCO"; 0 gives an
// empty string.
std::string _hasta_999(unsigned n) {
  if (n == 100) return "CIEN";
  std::string centena = n >= 100 ? CENTENAS[n / 100 - 1] : "";
  unsigned resto = n % 100;
  std::string resto_texto;
  if (resto < 30) {
    resto_texto = UNIDADES[resto];
  } else {
    resto_texto = DECENAS[resto / 10 - 3];
    if (resto % 10) resto_texto += std::string(" Y ") + UNIDADES[resto % 10];
  }
  if (centena.empty()) return resto_texto;
  if (resto_texto.empty()) return centena;
  return centena + " " + resto_texto;
}

// "UNO" loses its last vowel before MIL and MILLONES; VEINTIUNO takes the accent.
std::string _apocopar(std::string texto) {
  // 9 is the length of "VEINTIUNO"; the prefix keeps any hundreds, so 121 becomes "CIENTO
  // VEINTIÚN".
  if (termina_con(texto, "VEINTIUNO")) return texto.substr(0, texto.size() - 9) + "VEINTIÚN";
  if (termina_con(texto, "UNO")) return texto.substr(0, texto.size() - 1);
  return texto;
}

}  // namespace

// Example: 2050 has miles 2 and unidades 50, giving "DOS MIL CINCUENTA"; 21000 gives "VEINTIÚN
// MIL".
std::string _entero(uint64_t numero) {
  if (numero == 0) return "CERO";
  uint64_t millones = numero / 1000000;
  unsigned miles = static_cast<unsigned>(numero / 1000 % 1000);
  unsigned unidades = static_cast<unsigned>(numero % 1000);
  std::string salida;
  auto agregar = [&salida](const std::string& parte) {
    if (!salida.empty()) salida += ' ';
    salida += parte;
  };
  // Any count other than one recurses, so 1001 millions reads "MIL UN MILLONES".
  if (millones == 1) agregar("UN MILLÓN");
  else if (millones > 1) agregar(_apocopar(_entero(millones)) + " MILLONES");
  if (miles == 1) agregar("MIL");
  else if (miles > 1) agregar(_apocopar(_hasta_999(miles)) + " MIL");
  if (unidades) agregar(_hasta_999(unidades));
  return salida;
}

std::string importe_en_letras(double importe) {
  if (std::fabs(importe) >= IMPORTE_MAXIMO)
    throw ErrorDeValor("El importe es demasiado grande para escribirlo en letras.");
  int64_t centavos = a_centavos(importe);
  // Negative amounts never reach a receipt; if one does, it still reads correctly.
  std::string signo = centavos < 0 ? "MENOS " : "";
  uint64_t absoluto = static_cast<uint64_t>(centavos < 0 ? -centavos : centavos);
  char fraccion[8];
  // Example: 2050.50 is 205050 cents, so the fraction prints "50" and the whole reads "DOS MIL
  // CINCUENTA CON 50/100"; 5 cents prints "05".
  std::snprintf(fraccion, sizeof fraccion, "%02u", static_cast<unsigned>(absoluto % 100));
  return signo + _entero(absoluto / 100) + " CON " + fraccion + "/100";
}

}  // namespace tarvana::letras
