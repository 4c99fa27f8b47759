// "/api/actualizacion", "/api/actualizacion/descargar", "/api/actualizacion/aplicar", and the
// hooks of the launcher and of "/api/config".
#include "provider/rutas_provider.h"

#include "common/errores.h"
#include "provider/actualizacion.h"
#include "provider/reglas.h"
#include "shell/estado.h"
#include "shell/registros.h"
#include "shell/servicio.h"

namespace tarvana::provider {

using servicio::Modo;
using servicio::Pedido;
using servicio::Respuesta;

namespace {

Respuesta ver_actualizacion(Pedido&) { return Respuesta::json(actualizacion::estado()); }

Respuesta descargar_actualizacion(Pedido&) { return Respuesta::json(actualizacion::descargar()); }

Respuesta aplicar_actualizacion(Pedido&) {
  auto r = actualizacion::aplicar();
  if (!r.value("ok", false)) throw ErrorHttp(409, r.value("mensaje", ""));
  return Respuesta::json(Json{{"ok", true}});
}

}  // namespace

void consultar_novedades() {
  auto& log = registros::log();
  try {
    actualizacion::consultar(true);
  } catch (...) {
    log.excepcion("no se pudo consultar si hay una versión nueva");
  }
  try {
    log.info("reglas de ARCA: " + reglas::consultar());
  } catch (...) {
    log.excepcion("no se pudieron consultar las reglas de ARCA");
  }
}

void registrar_rutas() {
  auto de_escritorio = [](const char* metodo, const char* patron, const char* operacion, servicio::Manejador m) {
    servicio::Ruta r;
    r.metodo = metodo;
    r.patron = patron;
    r.operacion = operacion;
    r.manejador = std::move(m);
    r.modo = Modo::solo_escritorio;
    servicio::registrar(std::move(r));
  };
  de_escritorio("GET", "/api/actualizacion", "ver_actualizacion", ver_actualizacion);
  de_escritorio("POST", "/api/actualizacion/descargar", "descargar_actualizacion", descargar_actualizacion);
  de_escritorio("POST", "/api/actualizacion/aplicar", "aplicar_actualizacion", aplicar_actualizacion);

  auto& g = estado::ganchos();
  g.consultar_novedades = consultar_novedades;
  g.instalador_listo = actualizacion::instalador_listo;
  g.lanzar_instalador = actualizacion::lanzar_instalador;
  g.aviso_proveedor = reglas::aviso;
  g.tope_identificacion = [] { return reglas::tope_identificacion(); };
}

}  // namespace tarvana::provider
