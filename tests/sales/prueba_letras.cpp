/*
 * Checks the Spanish words printed for amounts on receipts. One table of whole numbers goes
 * through `letras::_entero`, and one table of amounts with cents goes through
 * `letras::importe_en_letras`. A last test covers the limits, where an amount is refused or is
 * still spelled out. Each case streams its input as the failure message, so a mismatch names the
 * number that failed.
 */
#include <gtest/gtest.h>

#include "common/errores.h"
#include "sales/letras.h"

using namespace tarvana;

// The cases pin down the shortened forms. UNO stands alone, but UN comes before MIL or
// MILLÓN/MILLONES (21000 → VEINTIÚN MIL, 1001000000 → MIL UN MILLONES). CIEN is exactly 100 and
// CIENTO is anything above it.
TEST(Letras, TablaDeNumerosEnteros) {
  struct Caso {
    uint64_t numero;
    const char* texto;
  };
  const Caso casos[] = {
      {0, "CERO"},
      {1, "UNO"},
      {15, "QUINCE"},
      {16, "DIECISÉIS"},
      {21, "VEINTIUNO"},
      {22, "VEINTIDÓS"},
      {29, "VEINTINUEVE"},
      {30, "TREINTA"},
      {31, "TREINTA Y UNO"},
      {100, "CIEN"},
      {101, "CIENTO UNO"},
      {200, "DOSCIENTOS"},
      {456, "CUATROCIENTOS CINCUENTA Y SEIS"},
      {1000, "MIL"},
      {1001, "MIL UNO"},
      {2050, "DOS MIL CINCUENTA"},
      {21000, "VEINTIÚN MIL"},
      {31000, "TREINTA Y UN MIL"},
      {100000, "CIEN MIL"},
      {101000, "CIENTO UN MIL"},
      {1000000, "UN MILLÓN"},
      {1000001, "UN MILLÓN UNO"},
      {2000000, "DOS MILLONES"},
      {21000000, "VEINTIÚN MILLONES"},
      {31000000, "TREINTA Y UN MILLONES"},
      {1000000000, "MIL MILLONES"},
      {1001000000, "MIL UN MILLONES"},
      {2021001001, "DOS MIL VEINTIÚN MILLONES MIL UNO"},
  };
  for (const auto& c : casos) EXPECT_EQ(letras::_entero(c.numero), c.texto) << c.numero;
}

// Cents always print as two digits over 100 after CON, and the whole part is spelled even when it
// is zero. In 1000000.999 the cents round up to a full peso, which carries into the whole part, so
// it reads UN MILLÓN UNO CON 00/100.
TEST(Letras, ImporteConCentavos) {
  struct Caso {
    double importe;
    const char* texto;
  };
  const Caso casos[] = {
      {2050.5, "DOS MIL CINCUENTA CON 50/100"},
      {21000, "VEINTIÚN MIL CON 00/100"},
      {0.5, "CERO CON 50/100"},
      {0, "CERO CON 00/100"},
      // 1.005 is stored just below 1.005: the cents round down.
      {1.005, "UNO CON 00/100"},
      // Ties of the exact binary value go to the even cent.
      {0.125, "CERO CON 12/100"},
      {0.375, "CERO CON 38/100"},
      {999999.99, "NOVECIENTOS NOVENTA Y NUEVE MIL NOVECIENTOS NOVENTA Y NUEVE CON 99/100"},
      {1000000.999, "UN MILLÓN UNO CON 00/100"},
  };
  for (const auto& c : casos) EXPECT_EQ(letras::importe_en_letras(c.importe), c.texto) << c.importe;
}

// 1e20 is refused with ErrorDeValor instead of overflowing, while twelve nines with 99 cents is
// still inside the range and fully spelled.
TEST(Letras, ImportesFueraDeRangoNoDesbordan) {
  EXPECT_THROW(letras::importe_en_letras(1e20), ErrorDeValor);
  EXPECT_EQ(letras::importe_en_letras(999999999999.99),
            "NOVECIENTOS NOVENTA Y NUEVE MIL NOVECIENTOS NOVENTA Y NUEVE MILLONES NOVECIENTOS NOVENTA Y NUEVE MIL "
            "NOVECIENTOS NOVENTA Y NUEVE CON 99/100");
}
