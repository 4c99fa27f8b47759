// Routes of the data portability and privacy subsystem.
#include "portability/rutas_portability.h"

#include <mutex>
#include <utility>

#include "common/errores.h"
#include "common/texto.h"
#include "portability/aceptacion.h"
#include "portability/exportacion.h"
#include "portability/importador.h"
#include "portability/legal.h"
#include "shell/estado.h"
#include "shell/marca.h"
#include "shell/registros.h"
#include "shell/servicio.h"

namespace tarvana::portability {

using servicio::Pedido;
using servicio::Respuesta;

namespace {

// A double click sends two acceptances at once; one at a time, each seeing the other's save.
std::mutex mutex_aceptar;

Respuesta ver_legal(Pedido& p) { return Respuesta::json(aceptacion::estado(*p.config)); }

std::string usuario(Pedido& p) {
  if (!marca::en_la_nube()) return "";
  return ganchos::nube()->usuario_del_pedido(p);
}

Respuesta aceptar_legal(Pedido& p) {
  auto borrador = legal::pendientes();
  if (!borrador.empty())
    throw ErrorDeEstado("Los textos legales todavía son un borrador: falta completar " + unir(borrador, ", ") +
                        " en marca.");
  std::lock_guard<std::mutex> l(mutex_aceptar);
  // Not p.config: a concurrent acceptance may have saved and reloaded since this request began.
  auto config = *estado::CONFIG();
  if (!aceptacion::hace_falta(config)) return Respuesta::json(aceptacion::estado(config));
  // Texts that cannot be shown cannot have been read: fail before recording anything.
  aceptacion::documentos();
  aceptacion::registrar(config, usuario(p), marca::en_la_nube() ? "nube" : "escritorio");
  try {
    // Reload now rather than on the next request: a save in the same clock tick as the last
    // reload leaves the file signature unchanged, and a second click would append again.
    estado::aplicar_configuracion();
  } catch (...) {
    registros::log().excepcion("no se pudo recargar la configuración tras aceptar los textos legales");
  }
  return Respuesta::json(aceptacion::estado(config));
}

void registrar_rutas_legales() {
  servicio::Ruta ver;
  ver.metodo = "GET";
  ver.patron = "/api/legal";
  ver.operacion = "ver_legal";
  ver.manejador = ver_legal;
  ver.resumen = "Textos legales y estado de su aceptación";
  servicio::registrar(std::move(ver));

  servicio::Ruta aceptar;
  aceptar.metodo = "POST";
  aceptar.patron = "/api/legal/aceptar";
  aceptar.operacion = "aceptar_legal";
  aceptar.manejador = aceptar_legal;
  aceptar.resumen = "Acepta la versión vigente de los textos legales";
  servicio::registrar(std::move(aceptar));
}

void registrar_rutas_exportacion() {
  // The desktop builds the package inside the request; the cloud's background job comes with
  // the cloud service.
  servicio::Ruta armar;
  armar.metodo = "POST";
  armar.patron = "/api/exportacion";
  armar.operacion = "exportar_datos";
  armar.modo = servicio::Modo::solo_escritorio;
  armar.manejador = [](Pedido& p) {
    return Respuesta::json(exportacion::exportar_en_la_computadora(p.db(), *p.config));
  };
  armar.resumen = "Arma el paquete con todos los datos del comercio y ofrece guardarlo";
  servicio::registrar(std::move(armar));

  servicio::Ruta ver;
  ver.metodo = "GET";
  ver.patron = "/api/exportacion";
  ver.operacion = "ver_exportacion";
  ver.modo = servicio::Modo::solo_escritorio;
  ver.manejador = [](Pedido&) -> Respuesta {
    throw ErrorDeBusqueda("En la computadora el paquete se guarda en el momento.");
  };
  ver.resumen = "Estado de la exportación";
  servicio::registrar(std::move(ver));

  servicio::Ruta progreso;
  progreso.metodo = "GET";
  progreso.patron = "/api/exportacion/progreso";
  progreso.operacion = "progreso_exportacion";
  progreso.modo = servicio::Modo::solo_escritorio;
  progreso.manejador = [](Pedido&) { return Respuesta::json(exportacion::progreso()); };
  progreso.resumen = "Qué está haciendo la exportación en curso";
  servicio::registrar(std::move(progreso));
}

struct ArchivoImportar {
  std::string tipo, nombre, contenido;
};

ArchivoImportar archivo_importar(const Pedido& p) {
  auto it = p.cuerpo.find("contenido");
  std::string base64 = it != p.cuerpo.end() && it->is_string() ? it->get<std::string>() : "";
  return {texto_de(p.cuerpo, "tipo"), texto_de(p.cuerpo, "nombre"), importador::decodificar_contenido(base64)};
}

Respuesta importar_vista_previa(Pedido& p) {
  auto a = archivo_importar(p);
  return Respuesta::json(importador::vista_previa(p.db(), a.tipo, a.nombre, a.contenido));
}

Respuesta importar_planilla(Pedido& p) {
  auto a = archivo_importar(p);
  Json r = importador::importar(p.db(), a.tipo, a.nombre, a.contenido);
  registros::log().info("importación de " + a.tipo + ": " + volcar(r));
  return Respuesta::json(r);
}

Respuesta ultima_importacion(Pedido& p) { return Respuesta::json(Json{{"ultima", importador::ultima(p.db())}}); }

Respuesta deshacer_importacion(Pedido& p) {
  return Respuesta::json(importador::deshacer(p.db(), p.parametro_entero("importacion_id")));
}

void registrar_rutas_importacion() {
  // The file travels in Base64 inside a JSON body, so the body is capped a little above the
  // file's own limit, before anything is parsed.
  const std::vector<servicio::Campo> archivo = {{"tipo", servicio::TipoCampo::texto, true},
                                                {"nombre", servicio::TipoCampo::texto, false},
                                                {"contenido", servicio::TipoCampo::texto, true}};
  auto con_archivo = [&](const char* patron, const char* operacion, servicio::Manejador m, const char* resumen) {
    servicio::Ruta r;
    r.metodo = "POST";
    r.patron = patron;
    r.operacion = operacion;
    r.manejador = std::move(m);
    r.cuerpo = archivo;
    r.cuerpo_json = true;
    r.cuerpo_maximo = importador::MAXIMO_CUERPO;
    r.resumen = resumen;
    servicio::registrar(std::move(r));
  };
  con_archivo("/api/importar/vista-previa", "importar_vista_previa", importar_vista_previa,
              "Clasifica las filas de una planilla sin guardar nada");
  con_archivo("/api/importar", "importar_planilla", importar_planilla, "Guarda las filas buenas de una planilla");

  servicio::Ruta ultima;
  ultima.metodo = "GET";
  ultima.patron = "/api/importar/ultima";
  ultima.operacion = "ultima_importacion";
  ultima.manejador = ultima_importacion;
  ultima.resumen = "La importación que todavía se puede deshacer";
  servicio::registrar(std::move(ultima));

  servicio::Ruta deshacer;
  deshacer.metodo = "POST";
  deshacer.patron = "/api/importar/deshacer/{importacion_id}";
  deshacer.operacion = "deshacer_importacion";
  deshacer.manejador = deshacer_importacion;
  deshacer.resumen = "Deshace la última importación";
  servicio::registrar(std::move(deshacer));
}

}  // namespace

void registrar_rutas() {
  registrar_rutas_legales();
  registrar_rutas_exportacion();
  registrar_rutas_importacion();
}

}  // namespace tarvana::portability
