// The private scratch folder: only its owner gets in, and it goes away however the caller leaves.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <stdexcept>
#include <system_error>

#include "common/carpeta_privada.h"

using tarvana::CarpetaPrivada;
namespace fs = std::filesystem;

TEST(CarpetaPrivada, NuevaSoloDelDuenoYSeBorraConTodo) {
  fs::path ruta, otra;
  try {
    CarpetaPrivada c("tarvana-prueba-");
    CarpetaPrivada d("tarvana-prueba-");
    ruta = c.ruta();
    otra = d.ruta();
    EXPECT_NE(ruta, otra);
    struct stat st {};
    ASSERT_EQ(::stat(ruta.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    fs::create_directories(c / "sub");
    std::ofstream(c / "sub" / "archivo.pdf") << "%PDF";
    throw std::runtime_error("salida por una falla");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(fs::exists(ruta));
  EXPECT_FALSE(fs::exists(otra));
}

TEST(CarpetaPrivada, MoverLaEntregaUnaSolaVez) {
  fs::path ruta;
  {
    CarpetaPrivada a("tarvana-prueba-");
    ruta = a.ruta();
    {
      CarpetaPrivada b(std::move(a));
      EXPECT_EQ(b.ruta(), ruta);
    }
    EXPECT_FALSE(fs::exists(ruta));  // the new owner removed it; the old one has nothing left
  }
  EXPECT_FALSE(fs::exists(ruta));
}

TEST(CarpetaPrivada, SinDondeCrearlaDiceElMotivo) {
  try {
    CarpetaPrivada c("x-", "/no/existe/esta/carpeta");
    FAIL() << "se creó " << c.ruta();
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }
}
