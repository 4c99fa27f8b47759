// Money rounding: the decimal amount of the exact binary value, to 2 places, ties to even.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "common/dinero.h"

using namespace tarvana;

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

TEST(Dinero, RedondeoACentavos) {
  struct Caso {
    double pesos;
    double redondeado;
    int64_t centavos;
  };
  // 0.015 and 2.675 are stored slightly below their tie and go down; 0.025 slightly above and
  // goes up; 0.125 and 0.375 are exact ties and go to the even digit.
  const Caso casos[] = {
      {0, 0, 0},           {0.1 + 0.2, 0.3, 30}, {100.10, 100.10, 10010}, {0.015, 0.01, 1},
      {0.025, 0.03, 3},    {0.125, 0.12, 12},    {0.375, 0.38, 38},       {-0.125, -0.12, -12},
      {2.675, 2.67, 267},  {1.005, 1.0, 100},    {-30.0, -30.0, -3000},   {123456789.125, 123456789.12, 12345678912},
      {-0.001, 0, 0},
  };
  for (const auto& c : casos) {
    EXPECT_EQ(redondear2(c.pesos), c.redondeado) << c.pesos;
    EXPECT_EQ(a_centavos(c.pesos), c.centavos) << c.pesos;
  }
  EXPECT_FALSE(std::signbit(redondear2(-0.001)));  // no "-0.0"
  EXPECT_EQ(a_centavos(NaN), 0);
  EXPECT_EQ(a_centavos(INF), 0);
  EXPECT_THROW(a_centavos(1e17), std::overflow_error);
  EXPECT_EQ(redondear(2.0049, 3), 2.005);
  EXPECT_EQ(a_pesos(10010), 100.10);
  EXPECT_EQ(a_pesos(-3), -0.03);
}

TEST(Dinero, TextosDeNumerosYPlata) {
  struct Caso {
    double valor;
    const char* py;
  };
  const Caso casos[] = {{5.0, "5.0"}, {2.5, "2.5"}, {1e16, "1e+16"}, {1e-05, "1e-05"}, {-0.1, "-0.1"}, {1234.5, "1234.5"}};
  for (const auto& c : casos) EXPECT_EQ(numero_py(c.valor), c.py) << c.valor;
  EXPECT_EQ(texto_plata(11250.5), "$ 11.250,50");
  EXPECT_EQ(texto_cifra(11250.5), "11.250,50");
}

}  // namespace
