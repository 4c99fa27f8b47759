/*
 * Tests the desktop helpers that pick a file's extension and save-dialog filter label, that append
 * the expected extension to a chosen path, and that copy a file into Downloads when no window is
 * open. The copying tests point HOME at a temporary folder through CasaTemporal, so Downloads is
 * resolved under it and the real home stays untouched until the previous HOME is put back on
 * destruction.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "shell/escritorio.h"
#include "soporte/soporte.h"

using namespace tarvana;
using namespace tarvana::pruebas;
namespace fs = std::filesystem;

namespace {

// HOME pointed at a temporary folder for the test's life.
class CasaTemporal {
 public:
  // anterior_ is filled in before the body runs setenv, so the old value is saved first; an unset
  // HOME comes back as an empty value, not as unset.
  CasaTemporal() : anterior_(std::getenv("HOME") ? std::getenv("HOME") : "") { setenv("HOME", casa_.ruta().c_str(), 1); }
  ~CasaTemporal() { setenv("HOME", anterior_.c_str(), 1); }
  fs::path descargas() const { return casa_ / "Downloads"; }

 private:
  CarpetaTemporal casa_{false};
  std::string anterior_;
};

// Returns the modification time with nanoseconds, so the tests can compare timestamps exactly and
// not just to the second.
struct timespec mtime(const fs::path& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mtim;
}

}  // namespace

// The cases show the rules: "RECIBO.PDF" and "Mis datos.Zip" give lower-cased extensions,
// "notas.txt" and "sin_extension" fall back to .pdf, and "archivo.tar.zip" shows that only the
// last suffix counts.
TEST(Escritorio, ExtensionYFiltroSegunElArchivo) {
  struct Caso {
    const char* archivo;
    const char* extension;
    const char* etiqueta;
  } casos[] = {
      {"Factura 0001-00000042.pdf", ".pdf", "Documento PDF (*.pdf)"},
      {"RECIBO.PDF", ".pdf", "Documento PDF (*.pdf)"},
      {"Mis datos.Zip", ".zip", "Carpeta comprimida (*.zip)"},
      {"pedido.csr", ".csr", "Pedido de certificado (*.csr)"},
      {"notas.txt", ".pdf", "Documento PDF (*.pdf)"},
      {"sin_extension", ".pdf", "Documento PDF (*.pdf)"},
      {"archivo.tar.zip", ".zip", "Carpeta comprimida (*.zip)"},
  };
  for (auto& c : casos) {
    EXPECT_EQ(escritorio::extension_de(c.archivo), c.extension) << c.archivo;
    // The label is looked up from the extension, not from the file name, so a file with an unknown
    // suffix gets the PDF label through the .pdf fallback.
    EXPECT_EQ(escritorio::etiqueta_de(escritorio::extension_de(c.archivo)), c.etiqueta) << c.archivo;
  }
}

// A suffix that already matches, in any case, is kept (Factura.PDF); any other suffix is appended,
// not replaced (notas.txt becomes notas.txt.pdf), and a bare ".pdf" name counts as having no
// extension, giving ".pdf.pdf".
TEST(Escritorio, ElDestinoLlevaLaExtensionEsperada) {
  struct Caso {
    const char* elegido;
    const char* extension;
    const char* destino;
  } casos[] = {
      {"/home/x/copia", ".pdf", "/home/x/copia.pdf"},
      {"/home/x/notas.txt", ".pdf", "/home/x/notas.txt.pdf"},
      {"/home/x/Factura.PDF", ".pdf", "/home/x/Factura.PDF"},
      {"/home/x/datos.pdf", ".zip", "/home/x/datos.pdf.zip"},
      {"/home/x/pedido.csr", ".csr", "/home/x/pedido.csr"},
      {"/home/x/.pdf", ".pdf", "/home/x/.pdf.pdf"},
  };
  for (auto& c : casos) EXPECT_EQ(escritorio::con_extension(c.elegido, c.extension), fs::path(c.destino)) << c.elegido;
}

// Without a window the copy goes to Downloads (created when missing), keeps the file's times and
// replaces an older copy of the same name.
TEST(Escritorio, SinVentanaCopiaEnDescargas) {
  CasaTemporal casa;
  CarpetaTemporal origenes(false);
  auto origen = origenes / "Factura Ñandú.pdf";
  escribir_archivo(origen, "%PDF-1.4 nuevo");
  // Moving the time back 72 hours gives a value the copy could not get by chance, so equal times
  // prove they were carried over.
  fs::last_write_time(origen, fs::file_time_type::clock::now() - std::chrono::hours(72));
  auto texto = origenes / "notas.txt";
  escribir_archivo(texto, "hola");

  auto destino = escritorio::guardar_copia(origen);
  ASSERT_TRUE(destino);
  EXPECT_EQ(*destino, casa.descargas() / "Factura Ñandú.pdf");
  EXPECT_EQ(leer_archivo(*destino), "%PDF-1.4 nuevo");
  // Seconds and nanoseconds must both match, so the whole timestamp is kept.
  EXPECT_EQ(mtime(*destino).tv_sec, mtime(origen).tv_sec);
  EXPECT_EQ(mtime(*destino).tv_nsec, mtime(origen).tv_nsec);

  // Same name a second time: the copy in Downloads is replaced with the new content, not kept or
  // renamed.
  escribir_archivo(origen, "%PDF-1.4 otra versión");
  destino = escritorio::guardar_copia(origen);
  EXPECT_EQ(leer_archivo(*destino), "%PDF-1.4 otra versión");
  // A .txt source is saved with .pdf appended, following con_extension.
  EXPECT_EQ(escritorio::guardar_copia(texto), casa.descargas() / "notas.txt.pdf");
  EXPECT_EQ(leer_archivo(casa.descargas() / "notas.txt.pdf"), "hola");
}

TEST(Escritorio, CopiarUnArchivoSobreSiMismoNoLoToca) {
  CasaTemporal casa;
  fs::create_directories(casa.descargas());
  auto archivo = casa.descargas() / "resumen.pdf";
  escribir_archivo(archivo, "%PDF contenido que no se pierde");
  // "Downloads/./resumen.pdf" differs as text from the destination but names the same file; the
  // content must survive, and the count of 1 shows no second file was made.
  auto destino = escritorio::guardar_copia(casa.descargas() / "." / "resumen.pdf");
  ASSERT_TRUE(destino);
  EXPECT_EQ(leer_archivo(archivo), "%PDF contenido que no se pierde");
  EXPECT_EQ(std::distance(fs::directory_iterator(casa.descargas()), fs::directory_iterator()), 1);
}

TEST(Escritorio, OrigenInexistenteEsUnError) {
  CasaTemporal casa;
  // A missing source throws, and nothing appears in Downloads.
  EXPECT_ANY_THROW(escritorio::guardar_copia("/no/existe/factura.pdf"));
  EXPECT_FALSE(fs::exists(casa.descargas() / "factura.pdf"));
}
