#include <gtest/gtest.h>

#include "soporte/soporte.h"

using namespace tarvana;
using namespace tarvana::pruebas;

TEST(Servicio, ConfigResponde) {
  ServicioDePrueba s;
  auto r = s.cliente().get("/api/config");
  ASSERT_EQ(r.estado, 200);
  auto j = r.json();
  EXPECT_EQ(j["producto"], "Tarvana");
  EXPECT_EQ(j["modo"], "escritorio");
}
