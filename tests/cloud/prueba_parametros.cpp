// The sealed parameter store on the PostgreSQL test server.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cloud/parametros.h"
#include "common/texto.h"
#include "records/database.h"
#include "soporte/soporte.h"

using namespace tarvana;
namespace par = nube::parametros;

namespace {

par::Clave clave(unsigned char semilla) {
  std::array<unsigned char, 32> b{};
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<unsigned char>(semilla + i * 7);
  return par::Clave(b);
}

class Parametros : public ::testing::Test {
 protected:
  // esquema_ is assigned only after REQUIERE_POSTGRES passes, so TearDown's null check keeps
  // cleanup from touching the database when this setup stopped early.
  void SetUp() override {
    REQUIERE_POSTGRES();
    esquema_ = std::make_unique<pruebas::EsquemaDePrueba>();
    // The per-test schema name goes into the prefix, so every name a test writes starts with it
    // and TearDown can remove them all with one LIKE.
    prefijo_ = "/prueba/" + esquema_->nombre() + "/";
    auto s = db::sesion();
    // preparar runs and is committed in its own session before any test body opens the sessions it
    // reads and writes with.
    par::preparar(*s);
    s->confirmar();
  }
  void TearDown() override {
    if (!esquema_) return;
    auto s = db::sesion();
    // Cleanup by prefix in a fresh, committed session, so rows under other prefixes are left
    // alone.
    s->ejecutar("DELETE FROM plataforma.parametros WHERE nombre LIKE ?", {prefijo_ + "%"});
    s->confirmar();
  }
  std::unique_ptr<pruebas::EsquemaDePrueba> esquema_;
  std::string prefijo_;
};

}  // namespace

TEST_F(Parametros, EscribirLeerYVersiones) {
  const auto k = clave(1);
  const auto nombre = prefijo_ + "20123456786/produccion/certificado";
  auto s = db::sesion();
  // A missing name reads as empty, not as an error, and the first write to a name returns version
  // 1.
  EXPECT_FALSE(par::leer(*s, k, nombre));
  EXPECT_EQ(par::escribir(*s, k, nombre, "-----BEGIN CERTIFICATE-----\nñandú\n"), 1);
  // Each further write to the same name adds one to the version, so "segundo" becomes version 2
  // and replaces the first value.
  EXPECT_EQ(par::escribir(*s, k, nombre, "segundo"), 2);
  s->confirmar();

  // A new session after confirmar sees only committed data, so this read shows what was persisted.
  auto s2 = db::sesion();
  auto p = par::leer(*s2, k, nombre);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->valor, "segundo");
  EXPECT_EQ(p->version, 2);
  // Stored as nonce ‖ ciphertext ‖ tag, never in the clear, with the time of the change.
  auto fila = s2->una("SELECT valor, cambiado > now() - interval '1 minute' AS reciente FROM plataforma.parametros "
                      "WHERE nombre = ?",
                      {nombre});
  ASSERT_TRUE(fila);
  // Worked size: "segundo" is 7 bytes, so the stored blob is 12 + 7 + 16 = 35 bytes. The next line
  // checks that the plaintext does not appear inside it.
  EXPECT_EQ(fila->bytes("valor").size(), 12 + std::string("segundo").size() + 16);
  EXPECT_EQ(fila->bytes("valor").find("segundo"), std::string::npos);
  EXPECT_TRUE(fila->booleano("reciente"));

  par::escribir(*s2, k, prefijo_ + "otro", "x");
  // leer_varios returns only the names that exist, keyed by name: of the three asked for, the
  // "falta" name has no row, so the map holds 2 entries.
  auto varios = par::leer_varios(*s2, k, {nombre, prefijo_ + "otro", prefijo_ + "falta"});
  EXPECT_EQ(varios.size(), 2u);
  EXPECT_EQ(varios[prefijo_ + "otro"].valor, "x");
  // borrar returns true when it removed a row and false when the name is already gone.
  EXPECT_TRUE(par::borrar(*s2, prefijo_ + "otro"));
  EXPECT_FALSE(par::borrar(*s2, prefijo_ + "otro"));
  s2->confirmar();
}

TEST_F(Parametros, UnValorNoSeMudaDeNombreNiSeAbreConOtraClave) {
  const auto k = clave(1);
  const auto de_a = prefijo_ + "20123456786/produccion/clave";
  const auto de_b = prefijo_ + "27999999993/produccion/clave";
  auto s = db::sesion();
  par::escribir(*s, k, de_a, "clave privada de A");
  par::escribir(*s, k, de_b, "clave privada de B");
  // Someone with write access copies A's sealed value under B's name.
  s->ejecutar("UPDATE plataforma.parametros SET valor = (SELECT valor FROM plataforma.parametros WHERE nombre = ?) "
              "WHERE nombre = ?",
              {de_a, de_b});
  s->confirmar();
  auto s2 = db::sesion();
  // A's sealed bytes stored under B's name fail to open with the right key, so the name is bound
  // into the seal. Through leer, that failure is thrown as runtime_error rather than returned as
  // empty.
  EXPECT_THROW(par::leer(*s2, k, de_b), std::runtime_error);
  EXPECT_EQ(par::leer(*s2, k, de_a)->valor, "clave privada de A");
  // The right name with another key also throws, so a wrong key is never read as a missing value.
  EXPECT_THROW(par::leer(*s2, clave(2), de_a), std::runtime_error);
}

TEST_F(Parametros, PrepararAlMismoTiempo) {
  std::vector<std::thread> hilos;
  std::atomic<int> fallas{0};
  // Four threads each call preparar in their own session and commit at the same time. Any
  // exception, including a conflict between the setup calls, counts as a failure.
  for (int i = 0; i < 4; ++i)
    hilos.emplace_back([&] {
      try {
        auto s = db::sesion();
        par::preparar(*s);
        s->confirmar();
      } catch (...) {
        ++fallas;
      }
    });
  for (auto& h : hilos) h.join();
  EXPECT_EQ(fallas, 0);
}

// Sealing without a database: abrir returns an empty optional on any mismatch instead of throwing.
TEST(ParametrosSellado, SelladoYClaves) {
  const auto k = clave(9);
  auto sellado = par::sellar(k, "/a", "valor");
  EXPECT_EQ(par::abrir(k, "/a", sellado), "valor");
  // Two seals of the same name and value differ, so a stored blob cannot be compared against a
  // guessed value.
  EXPECT_NE(par::sellar(k, "/a", "valor"), sellado);  // a new nonce each time
  EXPECT_FALSE(par::abrir(k, "/b", sellado));
  auto tocado = sellado;
  // Byte 14 lies past the 12-byte nonce, in the ciphertext. Flipping one bit there must make the
  // tag check fail.
  tocado[14] ^= 1;
  EXPECT_FALSE(par::abrir(k, "/a", tocado));
  // A blob shorter than nonce plus tag is rejected and does not overrun.
  EXPECT_FALSE(par::abrir(k, "/a", "corto"));
  // An empty value round-trips to an empty string, which differs from abrir's failed result.
  EXPECT_EQ(par::abrir(k, "/vacío", par::sellar(k, "/vacío", "")), "");

  pruebas::CarpetaTemporal carpeta(false);
  std::string crudos(32, '\0');
  for (int i = 0; i < 32; ++i) crudos[static_cast<std::size_t>(i)] = static_cast<char>(9 + i * 7);
  struct Caso {
    const char* nombre;
    std::string contenido;
    bool vale;
  };
  // Accepted forms are 32 raw bytes, hex, or base64, with a trailing newline allowed on the text
  // forms. Rejected forms are 31 raw bytes, hex one byte short (62 digits), and an empty file,
  // each with invalid_argument.
  const Caso casos[] = {{"32 bytes", crudos, true},
                        {"hexadecimal", hex(crudos) + "\n", true},
                        {"base64", base64(crudos) + "\n", true},
                        {"31 bytes", crudos.substr(1), false},
                        {"hex corto", hex(crudos).substr(2), false},
                        {"vacío", "", false}};
  for (const auto& c : casos) {
    pruebas::escribir_archivo(carpeta / "clave", c.contenido);
    if (!c.vale) {
      EXPECT_THROW(par::leer_clave(carpeta / "clave"), std::invalid_argument) << c.nombre;
      continue;
    }
    EXPECT_EQ(par::abrir(par::leer_clave(carpeta / "clave"), "/a", sellado), "valor") << c.nombre;
  }
  // A file that does not exist raises the same invalid_argument as bad contents.
  EXPECT_THROW(par::leer_clave(carpeta / "no-existe"), std::invalid_argument);
}
