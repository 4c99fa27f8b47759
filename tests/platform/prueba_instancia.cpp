/*
 * Tests the single-instance lock: a Bloqueo held per name through a ".lock" file in the runtime
 * folder, and how that folder is chosen from XDG_RUNTIME_DIR. RuntimeTemporal points that variable
 * at a test folder for one scope and then restores it, so each check sees only its own folders. A
 * folder that others can write to, a relative one or a missing one is replaced by a per-user
 * folder under the system temporary directory, which the code creates owner-only.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/instancia.h"
#include "soporte/soporte.h"

using namespace tarvana;
using namespace tarvana::pruebas;
namespace fs = std::filesystem;

namespace {

class RuntimeTemporal {
 public:
  explicit RuntimeTemporal(const fs::path& ruta) {
    const char* v = std::getenv("XDG_RUNTIME_DIR");
    if (v) anterior_ = v;
    setenv("XDG_RUNTIME_DIR", ruta.c_str(), 1);
  }
  ~RuntimeTemporal() {
    if (anterior_) setenv("XDG_RUNTIME_DIR", anterior_->c_str(), 1);
    else unsetenv("XDG_RUNTIME_DIR");
  }

 private:
  std::optional<std::string> anterior_;
};

}  // namespace

TEST(Instancia, UnaSolaVezPorNombreHastaSoltarlo) {
  CarpetaTemporal run(false);
  // The folder must be owner-only; otherwise carpeta_de_ejecucion would reject it and the lock
  // file would not land in it.
  fs::permissions(run.ruta(), fs::perms::owner_all, fs::perm_options::replace);
  RuntimeTemporal r(run.ruta());

  instancia::Bloqueo primero("PruebaTarvana");
  ASSERT_FALSE(primero.sin_verificar()) << primero.error();
  EXPECT_FALSE(primero.ocupado());
  EXPECT_TRUE(fs::exists(run / "PruebaTarvana.lock"));
  {
    instancia::Bloqueo segundo("PruebaTarvana");
    // The same name is reported busy while the first lock is held, and a different name is
    // unaffected.
    EXPECT_TRUE(segundo.ocupado());
    instancia::Bloqueo otro_nombre("OtraPrueba");
    EXPECT_FALSE(otro_nombre.ocupado());
  }
  // Once it is released, a new lock with the same name is taken without conflict.
  primero.soltar();
  instancia::Bloqueo despues("PruebaTarvana");
  EXPECT_FALSE(despues.ocupado());
}

// A runtime folder that others can write into (or a relative one) is not trusted with the lock.
TEST(Instancia, CarpetaDeEjecucionSoloPropia) {
  CarpetaTemporal base(false);
  auto propia = base / "propia";
  auto abierta = base / "abierta";
  fs::create_directories(propia);
  fs::create_directories(abierta);
  fs::permissions(propia, fs::perms::owner_all, fs::perm_options::replace);
  fs::permissions(abierta, fs::perms::all, fs::perm_options::replace);
  // The fallback folder is the program name joined to the numeric user id under the temporary
  // directory, so two users never share it.
  auto respaldo = fs::temp_directory_path() / ("PruebaTarvana-" + std::to_string(getuid()));
  {
    RuntimeTemporal r(propia);
    EXPECT_EQ(instancia::carpeta_de_ejecucion("PruebaTarvana"), propia);
  }
  for (fs::path p : {abierta, fs::path("relativa"), base / "no-existe"}) {
    RuntimeTemporal r(p);
    EXPECT_EQ(instancia::carpeta_de_ejecucion("PruebaTarvana"), respaldo) << p;
  }
  // The fallback is created with exactly owner permissions and is removed afterwards, so no run
  // leaves it behind.
  EXPECT_EQ(fs::status(respaldo).permissions() & fs::perms::all, fs::perms::owner_all);
  fs::remove_all(respaldo);
}
