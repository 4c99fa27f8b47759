// Filling and plain-text forms of the legal texts.
#include <gtest/gtest.h>

#include <regex>

#include "common/texto.h"
#include "portability/legal.h"
#include "shell/marca.h"
#include "soporte/soporte.h"

using namespace tarvana;
using namespace tarvana::pruebas;

namespace {

// Holder values as a real provider would fill them in.
const std::map<std::string, std::string> PUBLICADOS = {
    {"TITULAR", "Ana María Núñez"},
    {"CUIL_TITULAR", "27-28123456-4"},
    {"DOMICILIO_TITULAR", "Av. Siempre Viva 742, Rosario, Santa Fe"},
    {"CONTACTO", "privacidad@ejemplo.com.ar"},
    {"CONTACTO_PRIVACIDAD", "privacidad@ejemplo.com.ar"},
    {"REGISTRO_AAIP", "Base inscripta ante la AAIP"},
};

// Fixture for the legal texts. TearDown resets both the test values and the folder override, so
// values or a folder set by one test are not seen by the next one, including the test that reads
// the shipped texts.
class Legal : public ::testing::Test {
 protected:
  void TearDown() override {
    legal::fijar_valores_para_pruebas({});
    legal::fijar_carpeta({});
  }
  // A legal folder of our own with the given texts.
  void textos(const std::string& terminos, const std::string& privacidad) {
    escribir_archivo(carpeta / "terminos.md", terminos);
    escribir_archivo(carpeta / "privacidad.md", privacidad);
    legal::fijar_carpeta(carpeta.ruta());
  }
  CarpetaTemporal carpeta{false};
};

// Rules shown by the cases. A table's separator row is dropped, cells are joined with " — ", body
// rows are indented two spaces, and empty cells are skipped: "|  | c |" gives "  c". A level-one
// heading is uppercased, levels two to six lose their hashes, and seven hashes or no blank after
// them stay literal. Bold and code marks go only in pairs. "-" or "*" followed by blanks becomes
// "- " and keeps its indent. Trailing blanks and outer empty lines are trimmed, and the output
// always ends in one newline, even for "".
TEST_F(Legal, TextoPlanoSigueLasReglasDeCadaLinea) {
  struct Caso {
    const char* nombre;
    const char* markdown;
    const char* esperado;
  };
  const Caso casos[] = {
      {"tabla", "| Clave | Valor |\n|:---|---:|\n| **a** | `b` |\n|  | c |",
       "Clave — Valor\n  a — b\n  c\n"},
      {"tabla con sangría y separador con blancos", "Antes\n  | x | y |\n  | - | - |  \nDespués",
       "Antes\n  x — y\nDespués\n"},
      {"títulos", "# Términos y señas\n## Segundo **nivel**\n###### Sexto\n####### Siete\n#SinBlanco",
       "TÉRMINOS Y SEÑAS\nSegundo nivel\nSexto\n####### Siete\n#SinBlanco\n"},
      {"negrita y código", "Un **dato** y `codigo` y **otro** más; ** suelto y ` suelto",
       "Un dato y codigo y otro más; ** suelto y ` suelto\n"},
      {"listas", "- uno\n* dos\n    *   tres\n-cuatro\n**negrita** no es lista\n* **Negrita:** sí",
       "- uno\n- dos\n    - tres\n-cuatro\nnegrita no es lista\n- Negrita: sí\n"},
      {"blancos finales y extremos", "\n\n  texto con blancos   \t\nsigue  \n\n\n", "texto con blancos\nsigue\n"},
      {"vacío", "", "\n"},
  };
  for (const auto& c : casos) EXPECT_EQ(legal::a_texto_plano(c.markdown), c.esperado) << c.nombre;
}

// Only brace names made of capitals and underscores count as fields, so {no}, {} and {A-B} pass
// through untouched, and "\r\n" comes out as "\n". Unknown names are reported sorted and without
// repeats: ZETA appears twice but is listed once, after ALFA and TITULAR_.
TEST_F(Legal, CompletaLosCamposYRechazaLosQueNoExisten) {
  legal::fijar_valores_para_pruebas(PUBLICADOS);
  textos("# {PRODUCTO} {VERSION_LEGAL}\nDe {TITULAR} ({CUIL_TITULAR}), {CONTACTO}. {no} {} {A-B} {VIGENCIA}{REGISTRO_AAIP}\r\n",
         "{ZETA} {PRODUCTO} {ALFA} {ZETA} {TITULAR_}");
  EXPECT_EQ(legal::texto("terminos"),
            std::string("# ") + marca::NOMBRE + " " + marca::VERSION_LEGAL +
                "\nDe Ana María Núñez (27-28123456-4), privacidad@ejemplo.com.ar. {no} {} {A-B} " +
                marca::VIGENCIA_LEGAL + "Base inscripta ante la AAIP\n");
  try {
    legal::texto("privacidad");
    FAIL() << "un campo inexistente tiene que fallar";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "privacidad.md usa campos que no existen: ALFA, TITULAR_, ZETA");
  }
}

// A missing folder makes both the single-document read and the combined installer text throw.
TEST_F(Legal, ArchivoFaltanteFalla) {
  legal::fijar_carpeta(carpeta / "no-existe");
  EXPECT_THROW(legal::texto("terminos"), std::runtime_error);
  EXPECT_THROW(legal::para_instalador(), std::runtime_error);
}

// Expected layout: términos in plain form, a blank line, 72 '=' signs, a blank line, then
// privacidad in plain form.
TEST_F(Legal, ParaInstaladorUneLosDosDocumentos) {
  textos("# Términos\n\n- a\n", "## Privacidad\n\n| x | y |\n");
  EXPECT_EQ(legal::para_instalador(),
            "TÉRMINOS\n\n- a\n\n" + std::string(72, '=') + "\n\nPrivacidad\n\n  x — y\n");
}

// The result follows a fixed table order, not the map's alphabetical order, which would have put
// CONTACTO first. CUIL_TITULAR is left out because only the uppercase word counts.
TEST_F(Legal, PendientesEnElOrdenDeLaTabla) {
  legal::fijar_valores_para_pruebas(PUBLICADOS);
  EXPECT_TRUE(legal::pendientes().empty());

  auto borrador = PUBLICADOS;
  borrador["REGISTRO_AAIP"] = "PENDIENTE: inscripción";
  borrador["CONTACTO"] = borrador["CONTACTO_PRIVACIDAD"] = "PENDIENTE";
  borrador["TITULAR"] = "Titular PENDIENTE de confirmar";
  borrador["CUIL_TITULAR"] = "pendiente";  // only the word in capitals marks a draft
  legal::fijar_valores_para_pruebas(borrador);
  EXPECT_EQ(legal::pendientes(),
            (std::vector<std::string>{"TITULAR", "CONTACTO", "CONTACTO_PRIVACIDAD", "REGISTRO_AAIP"}));
}

// The texts shipped with the program: only known fields, and nothing of Markdown left in the
// plain form an installer shows.
TEST_F(Legal, TextosPublicadosSonValidos) {
  legal::fijar_valores_para_pruebas(PUBLICADOS);
  // Matches an unfilled field. Each shipped file must contain at least one, and its filled text
  // must contain none.
  const std::regex campo(R"(\{[A-Z_]+\})");
  for (const auto& d : legal::DOCUMENTOS) {
    SCOPED_TRACE(d.clave);
    auto crudo = leer_archivo(legal::carpeta() / d.archivo);
    EXPECT_TRUE(std::regex_search(crudo, campo));
    auto t = legal::texto(d.clave);
    EXPECT_FALSE(std::regex_search(t, campo));
    EXPECT_EQ(t.find("PENDIENTE"), std::string::npos);
    EXPECT_NE(t.find("Ana María Núñez"), std::string::npos);
    EXPECT_NE(t.find(marca::NOMBRE), std::string::npos);
    auto plano = legal::texto_plano(d.clave);
    for (const char* marca : {"**", "`", "|", "\n#"}) EXPECT_EQ(plano.find(marca), std::string::npos) << marca;
  }
  auto todo = legal::para_instalador();
  auto producto = mayusculas(marca::NOMBRE);
  // rfind with position 0 checks only whether the text starts with this heading.
  EXPECT_EQ(todo.rfind("TÉRMINOS Y CONDICIONES DE USO DE " + producto + "\n", 0), 0u);
  EXPECT_NE(todo.find("\n\n" + std::string(72, '=') + "\n\nPOLÍTICA DE PRIVACIDAD DE " + producto + "\n"),
            std::string::npos);
}

}  // namespace
