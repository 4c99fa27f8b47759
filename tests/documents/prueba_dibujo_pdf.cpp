// Formats and pieces that need no PDF reader.
#include <gtest/gtest.h>

#include <numeric>

#include "documents/archivo_pdf.h"
#include "documents/dibujo_pdf.h"

using namespace tarvana;
using namespace tarvana::dibujo_pdf;

TEST(FormatosPdf, Plata) {
  const std::pair<Json, const char*> casos[] = {
      {11250.5, "$ 11.250,50"},  {0, "$ 0,00"},          {-1234.5, "$ -1.234,50"},
      {Json(), "$ 0,00"},        {"12", "$ 0,00"},       {1234567.891, "$ 1.234.567,89"},
      {0.125, "$ 0,12"},  // an exact tie goes to even
      {2.675, "$ 2,67"},  // the binary value lies below 2.675
      {1.005, "$ 1,00"},  // and this one just below 1.005     {100, "$ 100,00"},
  };
  for (const auto& [valor, esperado] : casos) EXPECT_EQ(_plata(valor), esperado) << valor.dump();
}

TEST(FormatosPdf, CifraYCantidad) {
  const std::pair<Json, const char*> cifras[] = {
      {1.5, "1,5"}, {250, "250"}, {0.25, "0,25"}, {Json(), "0"}, {1234567, "1,23457e+06"}, {0.1 + 0.2, "0,3"},
      {3.0, "3"},   {-2.5, "-2,5"},
  };
  for (const auto& [valor, esperado] : cifras) EXPECT_EQ(cifra(valor), esperado) << valor.dump();

  EXPECT_EQ(texto_cantidad({{"cantidad", 250}, {"unidad", "g"}}), "250 g");
  EXPECT_EQ(texto_cantidad({{"cantidad", 2}, {"unidad", "un"}}), "2");
  EXPECT_EQ(texto_cantidad({{"cantidad", 1.5}}), "1,5");
  EXPECT_EQ(texto_cantidad(Json::object()), "0");
}

TEST(FormatosPdf, TextoParaLasFuentesEstandar) {
  const std::pair<const char*, const char*> casos[] = {
      {"Ñandú", "\xD1" "and\xFA"},
      {"5°C · José — Ü", "5\xB0" "C \xB7 Jos\xE9 \x97 \xDC"},
      {"€ “a” ‘b’ – … • ‰ ™ Œ ž Ÿ", "\x80 \x93" "a\x94 \x91" "b\x92 \x96 \x85 \x95 \x89 \x99 \x8C \x9E \x9F"},
      {"Łódź", "?\xF3" "d?"},   // outside the code page
      {"a\x01" "b\tc\nd", "ab c d"},  // controls dropped, blanks kept as spaces
      {"x\xFFy", "x?y"},        // a stray byte
      {"\xC0\xAF", "??"},       // an overlong form
      {"\xE2\x80", "??"},       // a cut sequence
      {"\xF0\x9F\x98\x80", "?"},  // emoji
      {"\xC2\x85", ""},         // C1 control
  };
  for (const auto& [utf8, esperado] : casos) EXPECT_EQ(a_cp1252(utf8), esperado) << utf8;
}

TEST(FormatosPdf, FilasPorPagina) {
  // First page below the standard header with a one-line condition; continuation pages.
  const double primera = 209.5, siguientes = 265.5;
  using archivo_pdf::filas_por_pagina;
  EXPECT_EQ(filas_por_pagina(0, 0, primera, siguientes), std::vector<int>{0});
  EXPECT_EQ(filas_por_pagina(21, 0, primera, siguientes), std::vector<int>{21});
  EXPECT_EQ(filas_por_pagina(22, 0, primera, siguientes), (std::vector<int>{21, 1}));
  EXPECT_EQ(filas_por_pagina(60, 0, primera, siguientes), (std::vector<int>{28, 31, 1}));
  // Each discount line takes room from the last page only.
  EXPECT_EQ(filas_por_pagina(18, 2, primera, siguientes), std::vector<int>{18});
  EXPECT_EQ(filas_por_pagina(19, 2, primera, siguientes), (std::vector<int>{18, 1}));
  for (int items : {1, 5, 24, 25, 37, 60, 61, 200, 1000})
    for (int bonificaciones : {0, 1, 4, 40}) {
      auto plan = filas_por_pagina(items, bonificaciones, primera, siguientes);
      EXPECT_EQ(std::accumulate(plan.begin(), plan.end(), 0), items);
      for (int n : plan) EXPECT_GE(n, 1) << items << " " << bonificaciones;
    }
}
