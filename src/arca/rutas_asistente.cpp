// The routes of the ARCA connection wizard.
#include <stdlib.h>

#include <fstream>

#include "arca/arca.h"
#include "arca/asistente_arca.h"
#include "arca/diagnostico.h"
#include "common/carpeta_privada.h"
#include "common/documentos.h"
#include "common/errores.h"
#include "common/texto.h"
#include "platform/abrir.h"
#include "records/candados.h"
#include "records/database.h"
#include "shell/escritorio.h"
#include "shell/marca.h"
#include "shell/registros.h"
#include "shell/servicio.h"

namespace tarvana::asistente_arca {

namespace {

namespace fs = std::filesystem;
using servicio::Campo;
using servicio::Pedido;
using servicio::Respuesta;
using servicio::TipoCampo;

// Generating and installing replace the pending pair: one at a time for the business.
const char* const CANDADO = "asistente_arca";
// A certificate is a few kilobytes; a path is never read further than this.
constexpr std::uintmax_t MAXIMO_CERTIFICADO = 1 << 20;

// Empty string when no CUIT is configured (0 or less), so comparisons against typed digits fail.
std::string cuit_de(const Config& config) {
  long long c = configuracion::cuit(config);
  return c > 0 ? std::to_string(c) : std::string();
}

// Absent means false; after trimming and lowercasing, only true, 1, false, 0 or empty are
// accepted, and anything else such as "yes" raises a 422 shaped like a validation error.
bool consulta_booleana(const Pedido& p, const char* nombre) {
  auto v = p.valor_consulta(nombre);
  if (!v) return false;
  const std::string t = minusculas(recortar(*v));
  if (t == "true" || t == "1") return true;
  if (t == "false" || t == "0" || t.empty()) return false;
  throw ErrorHttp(422, Json::array({Json{{"loc", Json::array({"query", nombre})},
                                         {"msg", "Tiene que ser true o false."},
                                         {"type", "bool_parsing"}}}));
}

Respuesta ver_asistente(Pedido& p) {
  const bool comprobar = consulta_booleana(p, "comprobar");
  std::shared_ptr<arca::AfipMedido> cliente;
  // A client is built only when a check is asked for and ARCA is usable; otherwise estado receives
  // a null client.
  if (comprobar && !diagnostico::motivo_para_no_usar_arca(*p.config)) cliente = arca::cliente();
  return Respuesta::json(estado(*p.config, cliente.get()));
}

// In the cloud the request is always for the business signed in.
void exigir_cuit_del_comercio(const Config& config, const std::string& digitos) {
  // The cloud store's business CUIT wins when it provides one; otherwise the configured CUIT. If
  // neither exists every request is refused.
  auto almacen = alta_arca::almacen_nube();
  std::string comercio =
      almacen && almacen->cuit_del_comercio ? limpiar_documento(almacen->cuit_del_comercio()) : cuit_de(config);
  if (digitos != comercio)
    throw ErrorDePermiso("El CUIT " + digitos +
                         " no es el de este comercio. En la nube el pedido de certificado se hace con el CUIT del "
                         "comercio con el que entraste.");
}

Respuesta generar_pedido_de_certificado(Pedido& p) {
  const std::string cuit_pedido = recortar(texto_de(p.cuerpo, "cuit"));
  const bool rehacer = booleano_de(p.cuerpo, "rehacer");
  // The lock spans validation, any configuration change and request generation, so two generations
  // cannot replace each other's pending pair.
  db::Candado candado(CANDADO);
  Config config = *estado::CONFIG();
  if (!cuit_pedido.empty()) {
    const std::string digitos = configuracion::validar_cambio_de_cuit(p.db(), config, cuit_pedido);
    // Undoes the database work of the request right after validation; the new CUIT is written only
    // through the configuration file below.
    p.db().deshacer();
    if (marca::en_la_nube()) exigir_cuit_del_comercio(config, digitos);
    if (digitos != cuit_de(config)) {
      auto c = configuracion::cargar();
      c["cuit"] = std::stoll(digitos);
      configuracion::guardar(c);
      // The configuration is applied and read again so pedido below uses the new CUIT.
      estado::aplicar_configuracion();
      config = *estado::CONFIG();
    }
  }
  return Respuesta::json(a_json(pedido(config, rehacer)));
}


Respuesta guardar_pedido_de_certificado(Pedido&) {
  ResultadoPedido r;
  {
    db::Candado candado(CANDADO);
    // The lock covers only building the request, with rehacer false so the pending pair is not
    // replaced; file writing runs outside it.
    r = pedido(*estado::CONFIG(), false);
  }
  CarpetaPrivada carpeta("tarvana-pedido-");
  const fs::path archivo = carpeta.ruta() / r.archivo;
  // The request is written atomically into a private temporary folder before being offered as a
  // copy.
  escribir_archivo_atomico(archivo, r.pedido);
  Json respuesta = escritorio::ofrecer_copia(archivo);
  respuesta["alias"] = r.alias;
  return Respuesta::json(std::move(respuesta));
}

Respuesta detectar_certificado_descargado(Pedido& p) {
  auto d = buscar_descargado(*p.config);
  if (!d) return Respuesta::json(Json{{"encontrado", false}});
  return Respuesta::json(Json{{"encontrado", true},
                              {"nombre", d->nombre},
                              {"ruta", d->ruta.string()},
                              {"modificado", d->modificado},
                              {"vence", d->inspeccion.vence},
                              {"alias", d->inspeccion.alias}});
}

// The certificate file the person pointed at: a regular file of certificate size, nothing else.
std::string leer_certificado_de(const std::string& ruta) {
  // Reading an arbitrary local path is refused in the cloud with 404.
  if (marca::en_la_nube()) throw ErrorHttp(404, "No disponible en la versión en la nube.");
  std::error_code ec;
  if (ruta.empty() || !fs::is_regular_file(ruta, ec)) throw ErrorDeValor("No se encontró ese archivo.");
  auto tam = fs::file_size(ruta, ec);
  if (ec) throw ErrorDeValor("No se encontró ese archivo.");
  // Files over one mebibyte are rejected with the invalid-certificate message before anything is
  // read.
  if (tam > MAXIMO_CERTIFICADO) throw ErrorDeValor(certificados::MENSAJE_CERTIFICADO_INVALIDO);
  std::ifstream f(ruta, std::ios::binary);
  if (!f) throw ErrorDeValor("No se pudo leer ese archivo. Revisá que no esté abierto en otro programa.");
  std::string s(static_cast<std::size_t>(tam), '\0');
  f.read(s.data(), static_cast<std::streamsize>(s.size()));
  // Trims to what was actually read, in case the file shrank after its size was taken.
  s.resize(static_cast<std::size_t>(f.gcount()));
  return s;
}

Respuesta instalar_certificado_de_arca(Pedido& p) {
  std::string contenido = texto_de(p.cuerpo, "contenido");
  // Pasted content wins; the path is read only when no content was sent.
  if (contenido.empty()) contenido = leer_certificado_de(texto_de(p.cuerpo, "ruta"));
  // Content of only whitespace is treated as nothing chosen.
  if (recortar(contenido).empty()) throw ErrorDeValor("Elegí el archivo del certificado (.crt) que bajaste de ARCA.");
  certificados::Inspeccion i;
  {
    db::Candado candado(CANDADO);
    i = instalar_certificado(*estado::CONFIG(), contenido);
  }
  // Applied after the lock is released, so the new certificate takes effect before the response's
  // wizard state is built.
  estado::aplicar_configuracion();
  registros::log().info("certificado de ARCA instalado (alias " + i.alias + ", vence " + i.vence + ")");
  return Respuesta::json(Json{{"alias", i.alias},
                              {"vence", i.vence},
                              {"dias_restantes", i.dias_restantes},
                              {"asistente", estado(*estado::CONFIG())}});
}

Respuesta completar_asistente(Pedido&) {
  servicio::exigir_arca("terminar la conexión con ARCA");
  alta_arca::ContextoDelPrograma ctx;
  // The configuration is read again after completar, so the wizard state and the full diagnosis
  // describe the current snapshot with a fresh client.
  Json r = completar(*estado::CONFIG(), ctx);
  auto config = estado::CONFIG();
  auto cliente = arca::cliente();
  r["asistente"] = estado(*config, cliente.get());
  r["diagnostico"] = diagnostico::diagnosticar(*config, cliente.get(), true);
  return Respuesta::json(std::move(r));
}

Respuesta abrir_arca(Pedido&) {
  try {
    abrir::con_programa_predeterminado(ARCA_PORTAL);
  } catch (const std::exception& e) {
    // Failure to launch the browser becomes 500 with the portal address, so the person can open it
    // by hand.
    throw ErrorHttp(500, std::string("No se pudo abrir el navegador (") + e.what() + "). Entrá a mano a " +
                             ARCA_PORTAL + " e ingresá con tu clave fiscal.");
  }
  return Respuesta::json(Json{{"url", ARCA_PORTAL}});
}

// Shared builder for the wizard routes; callers add query or body fields and the mode afterwards.
servicio::Ruta ruta(const char* metodo, const char* patron, const char* operacion, servicio::Manejador m,
                    const char* resumen) {
  servicio::Ruta r;
  r.metodo = metodo;
  r.patron = patron;
  r.operacion = operacion;
  r.manejador = std::move(m);
  r.resumen = resumen;
  return r;
}

}  // namespace

void registrar_rutas_asistente() {
  using servicio::Modo;
  auto ver = ruta("GET", "/api/configuracion/asistente", "ver_asistente", ver_asistente,
                  "Dónde está el comercio en la conexión con ARCA");
  ver.consulta = {Campo{"comprobar", TipoCampo::booleano}};
  servicio::registrar(std::move(ver));

  auto generar = ruta("POST", "/api/configuracion/asistente/pedido", "generar_pedido_de_certificado",
                      generar_pedido_de_certificado, "Genera el pedido de certificado para subir a ARCA");
  generar.cuerpo_json = true;
  generar.cuerpo = {Campo{"cuit", TipoCampo::texto}, Campo{"rehacer", TipoCampo::booleano}};
  servicio::registrar(std::move(generar));

  auto guardar = ruta("POST", "/api/configuracion/asistente/pedido/guardar", "guardar_pedido_de_certificado",
                      guardar_pedido_de_certificado, "Guarda el pedido de certificado donde elija la persona");
  // Saving, detecting a downloaded certificate and opening the browser are restricted to the
  // desktop mode, since they touch local files or programs.
  guardar.modo = Modo::solo_escritorio;
  servicio::registrar(std::move(guardar));

  auto detectar = ruta("GET", "/api/configuracion/asistente/certificado/detectar", "detectar_certificado_descargado",
                       detectar_certificado_descargado, "Busca el certificado bajado de ARCA en Descargas");
  detectar.modo = Modo::solo_escritorio;
  servicio::registrar(std::move(detectar));

  auto instalar = ruta("POST", "/api/configuracion/asistente/certificado", "instalar_certificado_de_arca",
                       instalar_certificado_de_arca, "Instala el certificado que devolvió ARCA");
  instalar.cuerpo_json = true;
  instalar.cuerpo = {Campo{"contenido", TipoCampo::texto}, Campo{"ruta", TipoCampo::texto}};
  servicio::registrar(std::move(instalar));

  servicio::registrar(ruta("POST", "/api/configuracion/asistente/completar", "completar_asistente",
                           completar_asistente, "Elige el punto de venta y completa los datos desde ARCA"));

  auto abrir = ruta("POST", "/api/abrir-arca", "abrir_arca", abrir_arca, "Abre la página de ARCA en el navegador");
  abrir.modo = Modo::solo_escritorio;
  servicio::registrar(std::move(abrir));
}

}  // namespace tarvana::asistente_arca
