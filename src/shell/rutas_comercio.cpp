// "/api/config", "/api/configuracion" and "/api/configuracion/comercio".
#include "common/documentos.h"
#include "common/errores.h"
#include "common/texto.h"
#include "records/database.h"
#include "shell/marca.h"
#include "shell/rutas_shell.h"
#include "shell/servicio.h"

namespace tarvana::shell {

using servicio::Campo;
using servicio::Pedido;
using servicio::Respuesta;
using servicio::TipoCampo;

namespace {

// The payment terms and methods the front end offers, sent with every /api/config answer.
Json condiciones_pago() {
  return Json::array({{{"id", "contado"}, {"nombre", "Contado"}},
                      {{"id", "cuenta_corriente"}, {"nombre", "Cuenta corriente"}}});
}

Json medios_pago() {
  return Json::array({{{"id", "efectivo"}, {"nombre", "Efectivo"}},
                      {{"id", "transferencia"}, {"nombre", "Transferencia"}},
                      {{"id", "mercado_pago"}, {"nombre", "Mercado Pago"}},
                      {{"id", "cheque"}, {"nombre", "Cheque"}},
                      {{"id", "otro"}, {"nombre", "Otro"}}});
}

// Builds the settings the front end reads at start. falta_token is true whenever falta_configurar
// lists anything missing. An alert becomes one "title: detail" string or null.
Respuesta ver_config(Pedido& p) {
  const auto& config = *p.config;
  auto faltantes = configuracion::falta_configurar(config);
  Json r = Json::object();
  r["produccion"] = configuracion::es_produccion(config);
  r["falta_token"] = !faltantes.empty();
  r["faltantes"] = faltantes;
  r["condiciones_pago"] = condiciones_pago();
  r["medios_pago"] = medios_pago();
  r["version"] = marca::VERSION;
  r["modo"] = marca::en_la_nube() ? "nube" : "escritorio";
  r["usuario"] = "";
  r["proveedor"] = marca::PROVEEDOR;
  r["contacto_soporte"] = marca::CONTACTO_SOPORTE;
  r["producto"] = marca::NOMBRE;
  r["icono"] = marca::ICONO;
  std::string comercio = texto_de(config, "nombre_fantasia");
  // Falls back to the legal name when no trade name is set, so an empty result means both are
  // empty.
  if (comercio.empty()) comercio = texto_de(config, "razon_social");
  r["comercio"] = comercio;
  auto resumen = ganchos::preparacion()->resumen_local(config);
  r["configurado"] = resumen.configurado;
  r["alerta"] = resumen.alerta ? Json(resumen.alerta->titulo + ": " + resumen.alerta->detalle) : Json(nullptr);
  r["bloqueo"] = nullptr;
  // Only a preparation step in state "error" becomes a block; any other step leaves bloqueo null.
  if (resumen.motivo && resumen.motivo->estado == "error")
    r["bloqueo"] = Json{{"motivo", resumen.motivo->detalle}, {"accion", resumen.motivo->accion}, {"paso", resumen.motivo->id}};
  auto avisos = ganchos::avisos();
  r["aviso_proveedor"] = avisos->aviso();
  // The till warns before charging instead of learning it from a refused sale.
  std::optional<double> tope = avisos->tope_identificacion();
  // Null when no limit applies, so the front end can tell "no limit" apart from a zero.
  r["tope_identificacion_cf"] = tope ? Json(*tope) : Json(nullptr);
  // Runs last, so the cloud hook can add or overwrite any field set above.
  ganchos::nube()->completar_config(r, p);
  return Respuesta::json(std::move(r));
}

Json estado_de_configuracion(Pedido& p, const configuracion::Config& config) {
  // bloqueo_identidad reads the database; when it returns a reason, cuit_bloqueado is true and
  // that reason is sent along.
  auto bloqueo = configuracion::bloqueo_identidad(p.db());
  Json r = Json::object();
  r["datos"] = configuracion::publica(config);
  r["cuit_bloqueado"] = bloqueo.has_value();
  r["motivo_bloqueo"] = bloqueo ? Json(*bloqueo) : Json(nullptr);
  r["diagnostico"] = ganchos::preparacion()->diagnostico_local(config);
  return r;
}

Respuesta ver_configuracion(Pedido& p) { return Respuesta::json(estado_de_configuracion(p, *p.config)); }

// All checks run before loading or saving, so a rejected body leaves the stored configuration
// untouched.
Respuesta guardar_datos_comercio(Pedido& p) {
  const Json& b = p.cuerpo;
  auto config_actual = *p.config;
  std::optional<std::string> cuit_nuevo;
  if (b.contains("cuit") && !b["cuit"].is_null()) {
    // Validated against the database and trimmed. If the certificate names a non-empty CUIT that
    // differs from the new one, the change is refused.
    cuit_nuevo = configuracion::validar_cambio_de_cuit(p.db(), config_actual, recortar(b["cuit"].get<std::string>()));
    auto conectado = ganchos::resguardo()->cuit_del_certificado(config_actual);
    if (conectado && !conectado->empty() && *conectado != *cuit_nuevo)
      throw ErrorDeValor("El comercio está conectado con ARCA con el CUIT " + *conectado +
                         ". Para usar otro CUIT, conectá ese CUIT en el paso 1.");
  }
  std::optional<long long> pdv;
  if (b.contains("punto_de_venta") && !b["punto_de_venta"].is_null()) {
    // Read as double so that 5.0 is accepted; the route's entero field type has already rejected
    // fractions such as 5.5. For example, 0 or 99999 throws, while 12 is stored as 12.
    double valor = b["punto_de_venta"].get<double>();
    if (valor < 1 || valor > 99998) throw ErrorDeValor("El punto de venta tiene que ser un número entre 1 y 99998.");
    pdv = static_cast<long long>(valor);
  }
  // Changes are written onto the configuration freshly loaded from storage, not onto the request's
  // copy.
  auto config = configuracion::cargar();
  // The CUIT is stored as a number.
  if (cuit_nuevo) config["cuit"] = std::stoll(*cuit_nuevo);
  for (const char* k : {"razon_social", "nombre_fantasia", "domicilio_comercial", "ingresos_brutos",
                        "inicio_actividades"}) {
    // Trimmed text replaces the stored value; an empty string clears the field, and null or absent
    // leaves it as it was.
    if (b.contains(k) && !b[k].is_null()) config[k] = recortar(b[k].get<std::string>());
  }
  // The point of sale goes to the production or the testing key, depending on the mode of the
  // loaded configuration.
  if (pdv) config[configuracion::es_produccion(config) ? "punto_de_venta" : "punto_de_venta_homologacion"] = *pdv;
  configuracion::guardar(config);
  // The new configuration is applied first, so the answer is built from the state just saved.
  estado::aplicar_configuracion();
  return Respuesta::json(estado_de_configuracion(p, *estado::CONFIG()));
}

}  // namespace

// Registering the same method and pattern again replaces the earlier entry.
void registrar_rutas() {
  using servicio::registrar;
  using servicio::Ruta;
  registrar(Ruta{"GET", "/api/config", "ver_config", ver_config});
  registrar(Ruta{"GET", "/api/configuracion", "ver_configuracion", ver_configuracion});
  Ruta comercio{"PUT", "/api/configuracion/comercio", "guardar_datos_comercio", guardar_datos_comercio};
  // With a JSON body, the frame checks each declared field's type and answers 422 before
  // guardar_datos_comercio runs.
  comercio.cuerpo_json = true;
  comercio.cuerpo = {Campo{"cuit", TipoCampo::texto},
                     Campo{"razon_social", TipoCampo::texto},
                     Campo{"nombre_fantasia", TipoCampo::texto},
                     Campo{"domicilio_comercial", TipoCampo::texto},
                     Campo{"ingresos_brutos", TipoCampo::texto},
                     Campo{"inicio_actividades", TipoCampo::texto},
                     Campo{"punto_de_venta", TipoCampo::entero}};
  registrar(comercio);
}

}  // namespace tarvana::shell
