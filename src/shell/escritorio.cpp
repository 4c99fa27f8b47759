/*
 * Saves a copy of a file where the person picks: the window's save dialog when a window is open,
 * otherwise the Downloads folder in the home folder. ofrecer_copia goes through the desktop hook,
 * which instalar sets to an EscritorioLocal that forwards to guardar_copia here. guardar_copia
 * maps the extension onto one of TIPOS and asks for or builds the destination. It then forces that
 * extension onto the destination and copies with the source's times, unless source and destination
 * are the same file.
 */
#include "shell/escritorio.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "common/errores.h"
#include "platform/ventana.h"
#include "shell/ganchos.h"
#include "shell/registros.h"

namespace tarvana::escritorio {

namespace fs = std::filesystem;

// Order matters: entry 0 is the label etiqueta_de falls back to, and it matches the ".pdf" that
// extension_de answers for unknown extensions.
const Tipo TIPOS[3] = {
    {".pdf", "Documento PDF (*.pdf)"},
    {".zip", "Carpeta comprimida (*.zip)"},
    {".csr", "Pedido de certificado (*.csr)"},
};

namespace {

// Uses HOME when it is set and not empty, else the home folder from the user database, else the
// working directory.
fs::path carpeta_personal() {
  const char* h = std::getenv("HOME");
  if (h && *h) return h;
  if (auto pw = ::getpwuid(::getuid())) return pw->pw_dir;
  return fs::current_path();
}

std::string minusculas(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Copies through a temporary name beside the destination, so that a failed copy never leaves
// a half-written file where a good one was; then gives it the source's times.
void copiar_con_fechas(const fs::path& origen, const fs::path& destino) {
  // The source is checked first, so a missing source fails before any temporary file exists; the
  // times kept are access and modification.
  struct stat st {};
  if (::stat(origen.c_str(), &st) != 0) throw std::runtime_error(origen.string() + ": " + std::strerror(errno));
  fs::path temporal = destino;
  temporal += ".copiando";
  try {
    fs::copy_file(origen, temporal, fs::copy_options::overwrite_existing);
    const struct timespec tiempos[2] = {st.st_atim, st.st_mtim};
    if (::utimensat(AT_FDCWD, temporal.c_str(), tiempos, 0) != 0)
      throw std::runtime_error(temporal.string() + ": " + std::strerror(errno));
    // The rename replaces an existing destination in one step, so the destination is either the
    // old file or the complete copy.
    fs::rename(temporal, destino);
  } catch (...) {
    // Removal errors are ignored so that the original exception is the one rethrown.
    std::error_code ec;
    fs::remove(temporal, ec);
    throw;
  }
}

// equivalent succeeds only when both paths exist; when the destination does not exist yet, the
// normalised paths are compared, and a failed normalisation counts as different.
bool mismo_archivo(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (fs::equivalent(a, b, ec)) return true;
  return fs::weakly_canonical(a, ec) == fs::weakly_canonical(b, ec) && !ec;
}

}  // namespace

fs::path DESCARGAS() { return carpeta_personal() / "Downloads"; }

// Example: "Factura.PDF" gives ".pdf" and "datos.ZIP" gives ".zip"; "notas.txt" or a name with no
// extension gives ".pdf".
std::string extension_de(const fs::path& archivo) {
  std::string e = minusculas(archivo.extension().string());
  for (auto& t : TIPOS)
    if (e == t.extension) return e;
  return ".pdf";
}

std::string etiqueta_de(const std::string& extension) {
  for (auto& t : TIPOS)
    if (extension == t.extension) return t.etiqueta;
  return TIPOS[0].etiqueta;
}

// Example with ".pdf": "recibo" becomes "recibo.pdf", "recibo.PDF" is kept as is, and "recibo.zip"
// becomes "recibo.zip.pdf".
fs::path con_extension(const fs::path& destino, const std::string& extension) {
  if (minusculas(destino.extension().string()) == extension) return destino;
  fs::path r = destino;
  r += extension;
  return r;
}

std::optional<fs::path> guardar_copia(const fs::path& origen) {
  std::string extension = extension_de(origen);
  std::optional<fs::path> elegido;
  bool con_dialogo = ventana::abierta();
  if (con_dialogo) {
    std::error_code ec;
    // The dialog opens in Downloads when that folder exists, else in the home folder, proposing
    // the source's name and filtering by "*" plus the extension.
    fs::path carpeta = fs::is_directory(DESCARGAS(), ec) ? DESCARGAS() : carpeta_personal();
    std::string patron = "*" + extension;
    try {
      elegido = ventana::elegir_destino(carpeta, origen.filename().string(), {etiqueta_de(extension), patron});
      if (!elegido) return std::nullopt;
    } catch (const ventana::SinVentana&) {
      con_dialogo = false;  // closed in between: as without a window
    }
  }
  // Without a window the copy goes straight to Downloads under the source's name, creating the
  // folder if needed and replacing any file of that name.
  if (!con_dialogo) {
    fs::create_directories(DESCARGAS());
    elegido = DESCARGAS() / origen.filename();
  }
  fs::path destino = con_extension(*elegido, extension);
  // A destination that is the source itself is answered without copying.
  if (!mismo_archivo(origen, destino)) copiar_con_fechas(origen, destino);
  return destino;
}

namespace {

class EscritorioLocal : public ganchos::Escritorio {
 public:
  explicit EscritorioLocal(bool con_ventana) : con_ventana_(con_ventana) {}
  std::optional<std::string> guardar_copia(const std::string& origen) override {
    auto r = escritorio::guardar_copia(origen);
    if (!r) return std::nullopt;
    return r->string();
  }
  void cerrar_ventanas() override {
    // Without a window the base version throws, so callers see the same failure as when no desktop
    // is installed.
    if (!con_ventana_) return Escritorio::cerrar_ventanas();
    ventana::cerrar_todas();
  }

 private:
  bool con_ventana_;
};

}  // namespace

Json ofrecer_copia(const fs::path& archivo) {
  std::optional<std::string> destino;
  try {
    // Any exception from the hook, including the base hook's "nowhere to choose", is logged and
    // turned into a 500.
    destino = ganchos::escritorio()->guardar_copia(archivo.string());
  } catch (const std::exception& e) {
    registros::log().excepcion("no se pudo guardar la copia de " + archivo.filename().string(),
                               std::current_exception());
    throw ErrorHttp(500, "No se pudo guardar la copia: " + std::string(e.what()));
  }
  Json r = Json::object();
  // Cancelling answers {"cancelado": true, "archivo": null}; otherwise "archivo" holds the
  // destination path as text.
  r["cancelado"] = !destino.has_value();
  r["archivo"] = destino ? Json(*destino) : Json(nullptr);
  return r;
}

void instalar(bool con_ventana) { ganchos::instalar(std::make_shared<EscritorioLocal>(con_ventana)); }

}  // namespace tarvana::escritorio
