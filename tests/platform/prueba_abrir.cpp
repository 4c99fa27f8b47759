// Opening with the default program: the opener receives the path as one argument, and each way
// it can fail is reported, never taken as success.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>

#include "platform/abrir.h"
#include "soporte/soporte.h"

using namespace tarvana;
using namespace tarvana::pruebas;
namespace fs = std::filesystem;

namespace {

// Sets an environment variable for the object's lifetime, or removes it when given nullopt. The
// destructor puts the earlier value back, and keeping that value as an optional tells an unset
// variable apart from an empty one.
class Entorno {
 public:
  Entorno(const char* nombre, std::optional<std::string> valor) : nombre_(nombre) {
    if (const char* v = std::getenv(nombre)) antes_ = v;
    if (valor) setenv(nombre, valor->c_str(), 1);
    else unsetenv(nombre);
  }
  ~Entorno() {
    if (antes_) setenv(nombre_.c_str(), antes_->c_str(), 1);
    else unsetenv(nombre_.c_str());
  }

 private:
  std::string nombre_;
  std::optional<std::string> antes_;
};

// Writes an executable shell script named xdg-open into the folder, so a PATH that starts with
// that folder runs it in place of any installed opener.
void abridor(const fs::path& carpeta, const std::string& cuerpo) {
  fs::create_directories(carpeta);
  escribir_archivo(carpeta / "xdg-open", "#!/bin/sh\n" + cuerpo + "\n");
  ::chmod((carpeta / "xdg-open").c_str(), 0755);
}

// Returns the message of the exception thrown while opening, or an empty string when the call
// returns normally.
std::string error_de(const std::string& que) {
  try {
    abrir::con_programa_predeterminado(que);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST(Abrir, PassesThePathAsOneArgument) {
  CarpetaTemporal t(false);
  auto bin = t / "bin";
  // The script writes its argument count and its first argument to a file. Reading back "1" and
  // then the full path shows that the name, semicolon and $HOME included, arrived as one unchanged
  // argument.
  abridor(bin, "printf '%s\\n' \"$#\" \"$1\" > \"" + (t / "recibido").string() + "\"");
  Entorno path("PATH", bin.string() + ":/usr/bin:/bin");
  Entorno pantalla("DISPLAY", ":99");
  auto archivo = t / "Factura C 0001-00000001; rm -rf $HOME.pdf";
  escribir_archivo(archivo, "%PDF");
  EXPECT_EQ(error_de(archivo.string()), "");
  EXPECT_EQ(leer_archivo(t / "recibido"), "1\n" + archivo.string() + "\n");
}

TEST(Abrir, FailuresAreReported) {
  CarpetaTemporal t(false);
  auto con_error = t / "con_error";
  abridor(con_error, "exit 3");
  auto vacio = t / "vacio";
  fs::create_directories(vacio);
  struct Caso {
    std::optional<std::string> display;
    fs::path bin;
    std::string contiene;
  } casos[] = {
      {std::nullopt, con_error, "no hay una pantalla"},
      {":99", vacio, "no está instalado xdg-open"},
      {":99", con_error, "ningún programa instalado"},
  };
  // WAYLAND_DISPLAY is removed, so DISPLAY alone decides whether each case has a screen.
  Entorno wayland("WAYLAND_DISPLAY", std::nullopt);
  for (const auto& c : casos) {
    Entorno path("PATH", c.bin.string());
    Entorno pantalla("DISPLAY", c.display);
    EXPECT_NE(error_de("/tmp").find(c.contiene), std::string::npos) << c.contiene << " / " << error_de("/tmp");
  }
}
