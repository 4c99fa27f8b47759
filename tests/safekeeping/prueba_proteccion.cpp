// The per-user protection layer: what it refuses, and how it keeps the user's key.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "entorno.h"
#include "platform/proteccion.h"
#include "soporte/soporte.h"

namespace tarvana {
namespace {

using pruebas::CarpetaTemporal;
using pruebas::VariableTemporal;

const std::string ENTROPIA(46, 'e');

unsigned permisos(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

TEST(Proteccion, IdaYVueltaConDatosDeCualquierTamano) {
  CarpetaTemporal carpeta;
  std::string binario;
  for (int i = 0; i < 256; ++i) binario += static_cast<char>(i);
  for (const std::string& datos : {std::string(), std::string("x"), binario, std::string(100000, 'z')}) {
    auto a = proteccion::cifrar(datos, ENTROPIA);
    auto b = proteccion::cifrar(datos, ENTROPIA);
    EXPECT_NE(a, b) << "cada blob lleva su propio nonce";
    // Only long enough contents: a one-byte secret can appear in random ciphertext by chance.
    if (datos.size() >= 16) {
      EXPECT_EQ(a.find(datos.substr(0, 64)), std::string::npos) << "el contenido no queda a la vista";
    }
    EXPECT_EQ(proteccion::descifrar(a, ENTROPIA), datos);
    EXPECT_EQ(proteccion::descifrar(b, ENTROPIA), datos);
  }
  EXPECT_EQ(proteccion::descifrar(proteccion::cifrar("sin entropía"), ""), "sin entropía");
}

TEST(Proteccion, RechazaOtroUsuarioOtroEquipoOtraEntropiaYAlteraciones) {
  CarpetaTemporal carpeta;
  const std::string datos = "-----BEGIN RSA PRIVATE KEY-----\nabc\n-----END RSA PRIVATE KEY-----\n";
  const std::string blob = proteccion::cifrar(datos, ENTROPIA);
  ASSERT_EQ(proteccion::descifrar(blob, ENTROPIA), datos);

  EXPECT_EQ(proteccion::descifrar(blob, std::string(46, 'f')), std::nullopt);
  EXPECT_EQ(proteccion::descifrar(blob, ""), std::nullopt);
  {
    VariableTemporal otro_usuario(proteccion::VARIABLE_CLAVE, (carpeta / "otro/clave").string());
    EXPECT_EQ(proteccion::descifrar(blob, ENTROPIA), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(carpeta / "otro/clave")) << "leer no crea claves";
    proteccion::cifrar("algo", ENTROPIA);  // now that user has a key of its own
    EXPECT_EQ(proteccion::descifrar(blob, ENTROPIA), std::nullopt);
  }
  {
    pruebas::escribir_archivo(carpeta / "otro-equipo", "0123456789abcdef0123456789abcdef\n");
    VariableTemporal otro_equipo(proteccion::VARIABLE_EQUIPO, (carpeta / "otro-equipo").string());
    EXPECT_EQ(proteccion::descifrar(blob, ENTROPIA), std::nullopt);
  }
  EXPECT_EQ(proteccion::descifrar(blob, ENTROPIA), datos) << "de vuelta en su equipo se abre";

  for (std::size_t i : {std::size_t{0}, std::size_t{1}, std::size_t{13}, std::size_t{20}, blob.size() - 1}) {
    std::string alterado = blob;
    alterado[i] = static_cast<char>(alterado[i] ^ 0x01);
    EXPECT_EQ(proteccion::descifrar(alterado, ENTROPIA), std::nullopt) << "byte " << i;
  }
  EXPECT_EQ(proteccion::descifrar(blob.substr(0, blob.size() - 1), ENTROPIA), std::nullopt);
  EXPECT_EQ(proteccion::descifrar(blob.substr(0, 10), ENTROPIA), std::nullopt);
  EXPECT_EQ(proteccion::descifrar("", ENTROPIA), std::nullopt);
}

TEST(Proteccion, LaClaveDelUsuarioSeCreaPrivadaFueraDeLosDatosYNuncaSeReemplaza) {
  CarpetaTemporal carpeta;
  auto ruta = carpeta / "config/tarvana/clave_secretos";
  VariableTemporal clave(proteccion::VARIABLE_CLAVE, ruta.string());
  EXPECT_EQ(proteccion::archivo_de_clave(), ruta);
  EXPECT_EQ(proteccion::descifrar(std::string(40, 'x'), ENTROPIA), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(ruta));

  auto blob = proteccion::cifrar("dato", ENTROPIA);
  ASSERT_TRUE(std::filesystem::exists(ruta));
  EXPECT_EQ(permisos(ruta), 0600u);
  EXPECT_EQ(permisos(ruta.parent_path()), 0700u);
  std::string guardada = pruebas::leer_archivo(ruta);

  // A damaged key is left as it is: replacing it would lose what it protected for good.
  pruebas::escribir_archivo(ruta, "TV-CLAVE-1\nAAAA\n");
  EXPECT_THROW(proteccion::cifrar("otro", ENTROPIA), proteccion::ErrorDeProteccion);
  EXPECT_EQ(pruebas::leer_archivo(ruta), "TV-CLAVE-1\nAAAA\n");
  EXPECT_EQ(proteccion::descifrar(blob, ENTROPIA), std::nullopt);
  pruebas::escribir_archivo(ruta, "");
  EXPECT_THROW(proteccion::cifrar("otro", ENTROPIA), proteccion::ErrorDeProteccion);
  EXPECT_EQ(pruebas::leer_archivo(ruta), "");

  pruebas::escribir_archivo(ruta, guardada);
  EXPECT_EQ(proteccion::descifrar(blob, ENTROPIA), "dato");
}

TEST(Proteccion, SinVariablesLaClaveVaALaConfiguracionDelUsuario) {
  CarpetaTemporal carpeta;
  VariableTemporal sin_variable(proteccion::VARIABLE_CLAVE, std::nullopt);
  {
    VariableTemporal xdg("XDG_CONFIG_HOME", (carpeta / "xdg").string());
    EXPECT_EQ(proteccion::archivo_de_clave(), carpeta / "xdg/tarvana/clave_secretos");
  }
  VariableTemporal sin_xdg("XDG_CONFIG_HOME", std::nullopt);
  VariableTemporal casa("HOME", (carpeta / "casa").string());
  EXPECT_EQ(proteccion::archivo_de_clave(), carpeta / "casa/.config/tarvana/clave_secretos");
}

TEST(Proteccion, PrimerUsoSimultaneoEnVariosProcesosCreaUnaSolaClave) {
  CarpetaTemporal carpeta;
  auto ruta = carpeta / "nueva/clave";
  VariableTemporal clave(proteccion::VARIABLE_CLAVE, ruta.string());
  int barrera[2];
  ASSERT_EQ(::pipe(barrera), 0);
  const int N = 6;
  std::vector<pid_t> hijos;
  for (int i = 0; i < N; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(barrera[1]);
      char c;
      while (::read(barrera[0], &c, 1) > 0) {
      }
      int rc = 0;
      try {
        pruebas::escribir_archivo(carpeta / ("blob-" + std::to_string(i)),
                                  proteccion::cifrar("proceso " + std::to_string(i), ENTROPIA));
      } catch (...) {
        rc = 1;
      }
      ::_exit(rc);
    }
    hijos.push_back(pid);
  }
  ::close(barrera[0]);
  ::close(barrera[1]);  // all children start at once
  for (pid_t h : hijos) {
    int estado = 0;
    ::waitpid(h, &estado, 0);
    EXPECT_TRUE(WIFEXITED(estado) && WEXITSTATUS(estado) == 0);
  }
  for (int i = 0; i < N; ++i)
    EXPECT_EQ(proteccion::descifrar(pruebas::leer_archivo(carpeta / ("blob-" + std::to_string(i))), ENTROPIA),
              "proceso " + std::to_string(i));
  std::set<std::string> archivos;
  for (auto& e : std::filesystem::directory_iterator(ruta.parent_path())) archivos.insert(e.path().filename());
  EXPECT_EQ(archivos, std::set<std::string>{"clave"}) << "sin temporales sueltos";
}

}  // namespace
}  // namespace tarvana
