// Data folder choice and the log.
#include <gtest/gtest.h>

#include <regex>

#include "shell/registros.h"
#include "shell/rutas.h"
#include "soporte/soporte.h"

using namespace tarvana;
using namespace tarvana::pruebas;

// Splits on '\n' with no empty last element for a trailing newline, while an empty line in the
// middle stays as an empty string: "a\nb\n" gives i=0→"a", i=2→"b", i=4 equals the size and the
// loop stops, so {"a","b"}.
static std::vector<std::string> partir_lineas(const std::string& t) {
  std::vector<std::string> r;
  std::size_t i = 0;
  while (i < t.size()) {
    auto f = t.find('\n', i);
    if (f == std::string::npos) f = t.size();
    r.push_back(t.substr(i, f - i));
    i = f + 1;
  }
  return r;
}

namespace {
// Restores HOME and removes both data-folder variables when the test ends, including when an
// assertion returns early.
struct Entorno {
  std::string home = getenv("HOME") ? getenv("HOME") : "";
  ~Entorno() {
    setenv("HOME", home.c_str(), 1);
    unsetenv("APP_CARPETA_DATOS");
    unsetenv("FERVAL_DATOS");
  }
};
}  // namespace

TEST(Rutas, DataFolderChoice) {
  Entorno entorno;
  CarpetaTemporal casa(false);
  setenv("HOME", casa.ruta().c_str(), 1);
  unsetenv("FERVAL_DATOS");
  // Empty variable: ignored; nothing anywhere: home/Tarvana, created.
  setenv("APP_CARPETA_DATOS", "", 1);
  // After each change of variables or folders the choice is made again before DATOS() is read.
  rutas::elegir_de_nuevo();
  EXPECT_EQ(rutas::DATOS(), casa / "Tarvana");
  EXPECT_TRUE(std::filesystem::is_directory(casa / "Tarvana"));
  EXPECT_EQ(rutas::COMPROBANTES(), casa / "Tarvana" / "Comprobantes");
  // The invoice folder's path is given, but it is not created with the data folder.
  EXPECT_FALSE(std::filesystem::exists(rutas::COMPROBANTES()));
  // An empty new-name folder must not hide an older installation.
  escribir_archivo(casa / "MolveraDatos" / "configuracion.json", "{}");
  // A folder only counts as an installation when it holds configuracion.json: Tarvana exists but
  // is empty, so MolveraDatos is taken; adding FervalData changes nothing, and Tarvana wins once
  // it has its own file.
  rutas::elegir_de_nuevo();
  EXPECT_EQ(rutas::DATOS(), casa / "MolveraDatos");
  escribir_archivo(casa / "FervalData" / "configuracion.json", "{}");
  rutas::elegir_de_nuevo();
  EXPECT_EQ(rutas::DATOS(), casa / "MolveraDatos");
  escribir_archivo(casa / "Tarvana" / "configuracion.json", "{}");
  rutas::elegir_de_nuevo();
  EXPECT_EQ(rutas::DATOS(), casa / "Tarvana");
  // The variables win, even over existing data; a missing folder is created.
  setenv("FERVAL_DATOS", (casa / "antigua").c_str(), 1);
  rutas::elegir_de_nuevo();
  EXPECT_EQ(rutas::DATOS(), casa / "antigua");
  setenv("APP_CARPETA_DATOS", (casa / "nueva" / "sub").c_str(), 1);
  rutas::elegir_de_nuevo();
  EXPECT_EQ(rutas::DATOS(), casa / "nueva" / "sub");
  EXPECT_TRUE(std::filesystem::is_directory(casa / "nueva" / "sub"));
}

TEST(Registros, FormatFirstLineAndSingleWriter) {
  CarpetaTemporal carpeta;
  // configurar is called twice; the start line must still appear only once, and the debug record
  // must not be written.
  auto& log = registros::configurar();
  registros::configurar();
  log.info("hola ñandú");
  log.depuracion("no va");
  log.aviso("cuidado");
  try {
    throw std::runtime_error("se rompió");
  } catch (...) {
    log.excepcion("falló algo");
  }
  auto texto = leer_archivo(carpeta / "Registros" / "app.log");
  auto lineas = partir_lineas(texto);
  ASSERT_GE(lineas.size(), 5u);
  std::regex formato(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} (INFO|WARNING|ERROR) .+$)");
  EXPECT_TRUE(std::regex_match(lineas[0], formato)) << lineas[0];
  EXPECT_NE(lineas[0].find(" INFO Tarvana 1.8.2 iniciado"), std::string::npos);
  EXPECT_NE(lineas[1].find(" INFO hola ñandú"), std::string::npos);
  EXPECT_NE(lineas[2].find(" WARNING cuidado"), std::string::npos);
  EXPECT_NE(lineas[3].find(" ERROR falló algo"), std::string::npos);
  // The exception text is on the line after the ERROR record.
  EXPECT_NE(lineas[4].find("se rompió"), std::string::npos);  // the trace follows
  EXPECT_EQ(texto.find("no va"), std::string::npos);
  // The first and last positions of "iniciado" are the same, so the start record was written
  // exactly once.
  EXPECT_EQ(texto.find("iniciado"), texto.rfind("iniciado"));
}

TEST(Registros, RotationAtTheLimitKeepsSixFiles) {
  CarpetaTemporal carpeta(false);
  auto archivo = carpeta / "app.log";
  // Size + record just below the limit: no rotation; reaching it: rotation first.
  escribir_archivo(archivo, std::string(900, 'a'));
  // The second argument is the size of the record about to be written: 900 + 99 = 999 stays under
  // 1000, while 900 + 100 = 1000 reaches the limit and rotates first, leaving no app.log.
  registros::rotar_si_hace_falta(archivo, 99, 1000);
  EXPECT_FALSE(std::filesystem::exists(carpeta / "app.log.1"));
  registros::rotar_si_hace_falta(archivo, 100, 1000);
  EXPECT_TRUE(std::filesystem::exists(carpeta / "app.log.1"));
  EXPECT_FALSE(std::filesystem::exists(archivo));
  // Each file starts with its index and is 1000 bytes long, so one more byte always rotates. With
  // the first rotation, there are 13 in total; only app.log.1 to app.log.5 survive, holding copies
  // 11, 10, 9, 8 and 7.
  for (int i = 0; i < 12; ++i) {
    escribir_archivo(archivo, std::to_string(i) + std::string(999, 'x'));
    registros::rotar_si_hace_falta(archivo, 1, 1000);
  }
  escribir_archivo(archivo, "actual");
  int archivos = 0;
  // Every directory entry is counted, so the folder must hold nothing but the log and its copies.
  for (auto& e : std::filesystem::directory_iterator(carpeta.ruta())) {
    (void)e;
    ++archivos;
  }
  EXPECT_EQ(archivos, 6);
  EXPECT_EQ(leer_archivo(carpeta / "app.log.1").substr(0, 2), "11");  // the newest copy
  EXPECT_EQ(leer_archivo(carpeta / "app.log.5").substr(0, 1), "7");
}
