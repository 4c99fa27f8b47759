// The export on the desktop: one at a time, its progress for the screen, and the package offered
// where the person chooses.
#include <sys/stat.h>

#include <mutex>
#include <optional>
#include <string>

#include "common/errores.h"
#include "documents/carpeta.h"
#include "portability/exportacion.h"
#include "portability/exportacion_interna.h"
#include "records/candados.h"
#include "records/database.h"
#include "shell/escritorio.h"
#include "shell/registros.h"
#include "shell/rutas.h"

namespace tarvana::exportacion {

namespace fs = std::filesystem;

namespace {

const char* const OCUPADO = "Ya se está armando el paquete con tus datos. Esperá a que termine.";

struct EstadoDelProgreso {
  std::mutex m;
  bool en_curso = false;
  std::string fase;
  int64_t hechos = 0, total = 0;

  void poner(std::string_view f, int64_t h, int64_t t) {
    std::lock_guard<std::mutex> l(m);
    fase = f;
    hechos = h;
    total = t;
  }
};

EstadoDelProgreso& estado_del_progreso() {
  static EstadoDelProgreso e;
  return e;
}

class ProgresoEnCurso {
 public:
  ProgresoEnCurso() {
    auto& e = estado_del_progreso();
    std::lock_guard<std::mutex> l(e.m);
    e.en_curso = true;
    e.fase = "preparando";
    e.hechos = e.total = 0;
  }
  ~ProgresoEnCurso() {
    auto& e = estado_del_progreso();
    std::lock_guard<std::mutex> l(e.m);
    e.en_curso = false;
    e.fase.clear();
    e.hechos = e.total = 0;
  }
};

// The desktop's PDF of a listing entry: the file where the listing says it is when it is there
// (found by the stored number and letter, with no record or QR code built), else the folder's
// own producer, which moves or draws it.
fs::path pdf_en_la_computadora(const Json& entrada, db::Sesion& docs) {
  auto tipo = texto_de(entrada, "tipo");
  auto ruta = texto_de(entrada, "ruta");
  // A voided receipt may have to be drawn again with its stamp: the producer decides.
  bool directo = tipo == "factura" || tipo == "nota_credito" || (tipo == "recibo" && texto_de(entrada, "version") != "anulado");
  struct stat st {};
  if (directo && carpeta::ruta_guardada_valida(ruta)) {
    auto p = rutas::COMPROBANTES() / fs::path(ruta);
    if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return p;
  }
  auto p = carpeta::pdf_segun_la_lista(entrada, docs);
  // Links are not followed: the package carries only what lives in the folder.
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    throw ErrorDeValor("El comprobante no es un archivo de la carpeta.");
  return p;
}

}  // namespace

Json exportar_en_la_computadora(db::Sesion& db, const Json& config) {
  auto candado = db::Candado::intentar("exportacion");
  if (!candado) throw ErrorDeEstado(OCUPADO);
  ProgresoEnCurso en_curso;
  auto& progreso = estado_del_progreso();

  auto temporal = fs::temp_directory_path();
  std::optional<CarpetaPrivada> carpeta;
  fs::path destino;
  Json resumen;
  try {
    carpeta.emplace(detalle::carpeta_de_trabajo(temporal, "tarvana-exportacion-"));
    destino = carpeta->ruta() / nombre_del_paquete(config);
    auto docs = db::sesion();
    auto lista = carpeta::archivos_de_la_carpeta(*docs);
    Extras extras;
    extras.etapa = [&](std::string_view fase, int64_t hechos, int64_t total) { progreso.poner(fase, hechos, total); };
    resumen = armar(
        db, destino, config, lista, [&](const Json& e) { return pdf_en_la_computadora(e, *docs); },
        [&](std::size_t hechos, std::size_t total) {
          progreso.poner("comprobantes", static_cast<int64_t>(hechos), static_cast<int64_t>(total));
        },
        [] { return carpeta::pdf_sueltos(); }, extras);
  } catch (const std::exception& x) {
    registros::log().excepcion("no se pudo armar la exportación", std::current_exception());
    throw ErrorHttp(500, Json(std::string("No se pudieron exportar los datos: ") + x.what()));
  }
  // Nothing stays open while the person looks at the dialog.
  if (db.en_transaccion()) db.deshacer();
  progreso.poner("guardando", 0, 0);
  Json r = escritorio::ofrecer_copia(destino);
  r["resumen"] = resumen;
  return r;
}

Json progreso() {
  auto& e = estado_del_progreso();
  std::lock_guard<std::mutex> l(e.m);
  Json r = Json::object();
  r["en_curso"] = e.en_curso;
  r["fase"] = e.en_curso ? Json(e.fase) : Json(nullptr);
  r["hechos"] = e.hechos;
  r["total"] = e.total;
  return r;
}

}  // namespace tarvana::exportacion
