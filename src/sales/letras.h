#pragma once
// Amounts in Spanish words, as a receipt states them: "DOS MIL CINCUENTA CON 50/100".
#include <cstdint>
#include <string>

namespace tarvana::letras {

// The pesos in words, " CON ", the cents in two digits and "/100". The amount is first taken to
// whole cents (exact binary value, ties to even). Throws ErrorDeValor from 10^15 pesos on: no
// real receipt gets there, and the cents would no longer fit the 64-bit arithmetic.
std::string importe_en_letras(double importe);

// A whole number in words ("CERO", "VEINTIÚN MIL", "MIL MILLONES").
std::string _entero(uint64_t numero);

}  // namespace tarvana::letras
