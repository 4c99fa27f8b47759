// "/api/actualizacion", "/api/actualizacion/descargar", "/api/actualizacion/aplicar", the
// installer's "/api/instalador" routes, and the hooks of the launcher and of "/api/config".
#include "provider/rutas_provider.h"

#include "arca/arca.h"
#include "arca/servicio.h"
#include "common/errores.h"
#include "common/texto.h"
#include "provider/actualizacion.h"
#include "provider/instalador.h"
#include "provider/reglas.h"
#include "shell/estado.h"
#include "shell/marca.h"
#include "shell/registros.h"
#include "shell/servicio.h"

namespace tarvana::provider {

using servicio::Campo;
using servicio::Modo;
using servicio::Pedido;
using servicio::Respuesta;
using servicio::TipoCampo;

namespace {

Respuesta ver_actualizacion(Pedido&) { return Respuesta::json(actualizacion::estado()); }

Respuesta descargar_actualizacion(Pedido&) { return Respuesta::json(actualizacion::descargar()); }

Respuesta aplicar_actualizacion(Pedido&) {
  auto r = actualizacion::aplicar();
  if (!r.value("ok", false)) throw ErrorHttp(409, r.value("mensaje", ""));
  return Respuesta::json(Json{{"ok", true}});
}

// ---- installer ----

void exigir_sesion(const Pedido& p) {
  auto it = p.cabeceras.find("x-instalador");
  if (it == p.cabeceras.end() || !instalador::sesion_valida(it->second))
    throw ErrorHttp(401, instalador::FALTA_SESION);
}

Respuesta estado_instalador(Pedido&) { return Respuesta::json(Json{{"habilitado", instalador::configurado()}}); }

Respuesta ingresar_instalador(Pedido& p) {
  auto s = instalador::ingresar(texto_de(p.cuerpo, "clave"));
  return Respuesta::json(Json{{"sesion", s.sesion}, {"vence", s.vence}});
}

Respuesta salir_instalador(Pedido& p) {
  exigir_sesion(p);
  instalador::salir(p.cabeceras.at("x-instalador"));
  return Respuesta::json(Json{{"ok", true}});
}

Respuesta panel_instalador(Pedido& p) {
  exigir_sesion(p);
  const auto& config = *p.config;
  std::string comercio = recortar(texto_de(config, "nombre_fantasia"));
  if (comercio.empty()) comercio = texto_de(config, "razon_social");
  Json r = Json::object();
  r["access_token"] = instalador::enmascarar(texto_de(config, "access_token"));
  r["servicio"] = arca::servicio_de_facturacion::modo(config);
  r["produccion"] = configuracion::es_produccion(config);
  r["cuit"] = configuracion::cuit(config);
  r["comercio"] = comercio;
  r["version"] = marca::VERSION;
  r["consumo"] = arca::resumen_consumo(p.db());
  return Respuesta::json(std::move(r));
}

Respuesta cambiar_token(Pedido& p) {
  exigir_sesion(p);
  return Respuesta::json(instalador::cambiar_token(texto_de(p.cuerpo, "access_token")));
}

Respuesta cambiar_entorno(Pedido& p) {
  exigir_sesion(p);
  return Respuesta::json(
      instalador::cambiar_entorno(p.cuerpo.at("produccion").get<bool>(), texto_de(p.cuerpo, "confirmacion")));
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

namespace {

class AvisosDelProveedor : public ganchos::Avisos {
 public:
  std::string aviso() override { return reglas::aviso(); }
  std::optional<double> tope_identificacion() override { return reglas::tope_identificacion(); }
};

}  // namespace

void registrar_rutas() {
  auto de_escritorio = [](const char* metodo, const char* patron, const char* operacion, servicio::Manejador m,
                          std::vector<Campo> cuerpo = {}) {
    servicio::Ruta r;
    r.metodo = metodo;
    r.patron = patron;
    r.operacion = operacion;
    r.manejador = std::move(m);
    r.modo = Modo::solo_escritorio;
    r.cuerpo_json = !cuerpo.empty();
    r.cuerpo = std::move(cuerpo);
    servicio::registrar(std::move(r));
  };
  de_escritorio("GET", "/api/actualizacion", "ver_actualizacion", ver_actualizacion);
  de_escritorio("POST", "/api/actualizacion/descargar", "descargar_actualizacion", descargar_actualizacion);
  de_escritorio("POST", "/api/actualizacion/aplicar", "aplicar_actualizacion", aplicar_actualizacion);

  de_escritorio("GET", "/api/instalador", "estado_instalador", estado_instalador);
  de_escritorio("POST", "/api/instalador/ingresar", "ingresar_instalador", ingresar_instalador,
                {Campo{"clave", TipoCampo::texto}});
  de_escritorio("POST", "/api/instalador/salir", "salir_instalador", salir_instalador);
  de_escritorio("GET", "/api/instalador/panel", "panel_instalador", panel_instalador);
  de_escritorio("PUT", "/api/instalador/servicio", "cambiar_token", cambiar_token,
                {Campo{"access_token", TipoCampo::texto}});
  de_escritorio("PUT", "/api/instalador/entorno", "cambiar_entorno", cambiar_entorno,
                {Campo{"produccion", TipoCampo::booleano, true}, Campo{"confirmacion", TipoCampo::texto}});

  ganchos::instalar(std::make_shared<AvisosDelProveedor>());
}

}  // namespace tarvana::provider
