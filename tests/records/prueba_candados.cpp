// Cross-process locks on both engines: one holder at a time per key, other keys free.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "records/candados.h"
#include "records/database.h"
#include "records/models.h"
#include "soporte/soporte.h"

using namespace tarvana;
using namespace tarvana::pruebas;
using namespace std::chrono_literals;

namespace {

class Candados : public ::testing::TestWithParam<db::TipoMotor> {
 protected:
  void SetUp() override {
    if (GetParam() == db::TipoMotor::postgres) {
      REQUIERE_POSTGRES();
      esquema_ = std::make_unique<EsquemaDePrueba>();
    }
    db::preparar_base();
  }
  void TearDown() override { esquema_.reset(); }
  CarpetaTemporal carpeta_;
  std::unique_ptr<EsquemaDePrueba> esquema_;
};

std::string nombre_motor(const ::testing::TestParamInfo<db::TipoMotor>& i) {
  return i.param == db::TipoMotor::sqlite ? "SQLite" : "PostgreSQL";
}

}  // namespace

TEST_P(Candados, OneHolderPerKeyOthersFree) {
  std::atomic<int> dentro{0}, maximo{0};
  std::vector<std::thread> hilos;
  for (int i = 0; i < 4; ++i)
    hilos.emplace_back([&] {
      db::Candado c("numeracion-1-11");
      int n = ++dentro;
      int m = maximo.load();
      while (n > m && !maximo.compare_exchange_weak(m, n)) {
      }
      std::this_thread::sleep_for(30ms);
      --dentro;
    });
  for (auto& h : hilos) h.join();
  EXPECT_EQ(maximo.load(), 1);

  // Another key is not held up by a holder of the first.
  db::Candado primero("numeracion-1-11");
  std::atomic<bool> listo{false};
  std::thread otro([&] {
    db::Candado c("numeracion-1-13");
    listo = true;
  });
  otro.join();
  EXPECT_TRUE(listo.load());
}

TEST_P(Candados, TransactionLockSerialisesWriters) {
  // Two writers that read then write one counter: with the lock, no update is lost.
  {
    auto s = db::sesion();
    s->ejecutar("INSERT INTO ajustes (clave, valor) VALUES ('contador', '0')");
    s->confirmar();
  }
  std::vector<std::thread> hilos;
  for (int i = 0; i < 4; ++i)
    hilos.emplace_back([] {
      for (int k = 0; k < 5; ++k) {
        auto s = db::sesion();
        db::bloquear(*s, "cliente-7");
        auto f = s->una("SELECT valor FROM ajustes WHERE clave = 'contador'");
        int n = std::stoi(f->texto("valor"));
        std::this_thread::sleep_for(2ms);
        s->ejecutar("UPDATE ajustes SET valor = ? WHERE clave = 'contador'", {db::v(std::to_string(n + 1))});
        s->confirmar();
      }
    });
  for (auto& h : hilos) h.join();
  auto s = db::sesion();
  EXPECT_EQ(s->una("SELECT valor FROM ajustes WHERE clave = 'contador'")->texto("valor"), "20");
}

INSTANTIATE_TEST_SUITE_P(Motores, Candados, ::testing::Values(db::TipoMotor::sqlite, db::TipoMotor::postgres),
                         nombre_motor);

TEST_P(Candados, TryLockRefusesWhileHeldAndTakesOnceFree) {
  auto primero = db::Candado::intentar("exportacion");
  ASSERT_NE(primero, nullptr);
  // Another holder (another thread here; another process behaves the same) is refused at once.
  std::unique_ptr<db::Candado> segundo;
  std::thread([&] { segundo = db::Candado::intentar("exportacion"); }).join();
  EXPECT_EQ(segundo, nullptr);
  EXPECT_NE(db::Candado::intentar("otra-clave"), nullptr);
  primero.reset();
  std::thread([&] { segundo = db::Candado::intentar("exportacion"); }).join();
  EXPECT_NE(segundo, nullptr);
}
