/*
 * Connects safekeeping to the service: registers two desktop-only routes over the backup folder
 * and installs a ResguardoLocal in the frame's hooks. ResguardoLocal decides per call from
 * en_la_nube_: for the cloud it keeps the base Resguardo behaviour, otherwise it calls the
 * secretos functions. proteger_secretos, identidad_instalacion and cuit_del_certificado have no
 * cloud branch and always run the local code.
 */
#include "safekeeping/rutas_safekeeping.h"

#include "arca/certificados.h"
#include "common/errores.h"
#include "platform/abrir.h"
#include "safekeeping/respaldos.h"
#include "safekeeping/secretos.h"
#include "shell/configuracion.h"
#include "shell/estado.h"
#include "shell/marca.h"
#include "shell/registros.h"
#include "shell/rutas.h"
#include "shell/servicio.h"

namespace tarvana::safekeeping {

namespace {

std::optional<std::string> leer_archivo(const std::filesystem::path& ruta) {
  std::error_code ec;
  // A missing path or one that is not a regular file answers nothing before any read.
  if (!std::filesystem::is_regular_file(ruta, ec)) return std::nullopt;
  try {
    // A file that cannot be read or opened here answers nothing, the same as a missing one; other
    // exceptions reach the caller.
    return secretos::leer(ruta);
  } catch (const SecretoIlegible&) {
    return std::nullopt;
  } catch (const secretos::ErrorDeArchivo&) {
    return std::nullopt;
  }
}

std::optional<std::string> cuit_del_certificado(const configuracion::Config& config) {
  auto contenido = leer_archivo(configuracion::par_de_certificados(config).certificado);
  if (!contenido) return std::nullopt;
  try {
    // An empty cuit is treated like a certificate that could not be parsed.
    auto cuit = certificados::inspeccionar(*contenido).cuit;
    if (cuit.empty()) return std::nullopt;
    return cuit;
  } catch (const ErrorDeValor&) {
    return std::nullopt;
  }
}

using servicio::Pedido;
using servicio::Respuesta;

// Rebuilt on each call from rutas::DATOS(), so both routes follow the current data folder.
std::filesystem::path carpeta_de_respaldos() { return rutas::DATOS() / respaldos::CARPETA; }

// Read-only: the program never restores these archives; they are copied back by hand.
Respuesta ver_respaldos(Pedido&) {
  Json lista = Json::array();
  for (const auto& a : respaldos::listar(carpeta_de_respaldos()))
    lista.push_back(Json{{"nombre", a.nombre},
                         {"fecha", a.fecha.iso()},
                         {"tamanio", a.tamanio},
                         {"automatico", a.automatico}});
  // "conservados" reports the rotation limit, not how many archives were listed.
  return Respuesta::json(Json{{"carpeta", carpeta_de_respaldos().string()},
                              {"conservados", respaldos::DIAS_A_CONSERVAR},
                              {"respaldos", std::move(lista)}});
}

Respuesta abrir_carpeta_de_respaldos(Pedido&) {
  auto carpeta = carpeta_de_respaldos();
  try {
    // Creating the folder first lets the route open it before the first backup exists; any failure
    // becomes HTTP 500 carrying the original message.
    std::filesystem::create_directories(carpeta);
    abrir::con_programa_predeterminado(carpeta.string());
  } catch (const std::exception& e) {
    throw ErrorHttp(500, "No se pudo abrir la carpeta: " + std::string(e.what()));
  }
  return Respuesta::json(Json{{"carpeta", carpeta.string()}});
}

void registrar_rutas_de_respaldos() {
  servicio::Ruta ver;
  ver.metodo = "GET";
  ver.patron = "/api/respaldos";
  ver.operacion = "ver_respaldos";
  ver.modo = servicio::Modo::solo_escritorio;
  ver.manejador = ver_respaldos;
  ver.resumen = "Los respaldos diarios guardados en la computadora, del más nuevo al más viejo";
  servicio::registrar(std::move(ver));

  servicio::Ruta abrir;
  abrir.metodo = "POST";
  abrir.patron = "/api/respaldos/abrir-carpeta";
  abrir.operacion = "abrir_carpeta_de_respaldos";
  abrir.modo = servicio::Modo::solo_escritorio;
  abrir.manejador = abrir_carpeta_de_respaldos;
  abrir.resumen = "Abre la carpeta de los respaldos diarios";
  servicio::registrar(std::move(abrir));
}

}  // namespace

void registrar_rutas() {
  registrar_rutas_de_respaldos();
  // en_la_nube is read once, when the hooks are installed.
  ganchos::instalar(std::make_shared<ResguardoLocal>(marca::en_la_nube()));
}

bool ResguardoLocal::proteccion_disponible() {
  return en_la_nube_ ? Resguardo::proteccion_disponible() : secretos::disponible();
}

std::string ResguardoLocal::cifrar_texto(const std::string& texto) {
  return en_la_nube_ ? Resguardo::cifrar_texto(texto) : secretos::cifrar_texto(texto);
}

std::string ResguardoLocal::descifrar_texto(const std::string& texto) {
  if (en_la_nube_) return Resguardo::descifrar_texto(texto);
  // secretos::descifrar_texto answers "" instead of throwing, and returns texts without the prefix
  // unchanged.
  std::string plano = secretos::descifrar_texto(texto);
  // Protecting never produces a prefixed empty text, so "" here means it did not open.
  if (plano.empty() && !texto.empty() && texto.rfind(secretos::PREFIJO_TEXTO, 0) == 0)
    throw SecretoIlegible("El secreto fue cifrado por otro usuario de Windows o en otra computadora.");
  return plano;
}

std::optional<std::string> ResguardoLocal::leer_archivo(const std::filesystem::path& ruta) {
  // The unqualified name would resolve to this member, hence the namespace qualifier for the local
  // reader.
  return en_la_nube_ ? Resguardo::leer_archivo(ruta) : safekeeping::leer_archivo(ruta);
}

// No cloud check is needed here: secretos::proteger_secretos returns an empty list when protection
// is unavailable.
std::vector<std::string> ResguardoLocal::proteger_secretos() { return secretos::proteger_secretos(); }

std::pair<std::string, std::string> ResguardoLocal::identidad_instalacion() {
  try {
    auto i = secretos::instalacion();
    return {i.id, i.clave};
  } catch (const std::exception&) {
    registros::log().excepcion("no se pudo cargar la identidad de la instalación");
    return {};
  }
}

std::optional<std::string> ResguardoLocal::cuit_del_certificado(const ganchos::Config& config) {
  return safekeeping::cuit_del_certificado(config);
}

}  // namespace tarvana::safekeeping
