#pragma once
// The ARCA connection wizard: the pending certificate request of each environment, the checks of
// a certificate brought back from ARCA, and where the business stands. Nothing of the wizard is
// stored: its position is worked out from the files, the configuration and ARCA's answers at
// every call.
#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "arca/alta_arca.h"
#include "arca/certificados.h"
#include "common/json.h"
#include "shell/configuracion.h"
#include "shell/estado.h"

namespace tarvana::afipsdk {
class Cliente;
}

namespace tarvana::asistente_arca {

using configuracion::Config;
using alta_arca::Instante;

// Folders directly under the home folder where a downloaded certificate is looked for.
extern const std::array<const char*, 4> CARPETAS_DE_DESCARGAS;
extern const std::array<const char*, 3> EXTENSIONES;
inline constexpr std::chrono::hours HORAS_DESCARGA{72};
// ARCA's fiscal-password login page.
extern const char* const ARCA_PORTAL;

// "pedido.csr" / "pedido_homologacion.csr" and their keys, in the data folder.
struct ArchivosPendientes {
  std::filesystem::path pedido;
  std::filesystem::path clave;
};
ArchivosPendientes archivos_pendientes(bool produccion);

struct Pendiente {
  std::string pedido;  // PEM
  std::string clave;   // PEM, in clear
  std::string alias;
  std::string cuit;
};
// The pending request of the environment; nothing when there is none or it cannot be used here
// (a key protected for another user, a damaged file). In the cloud a store that cannot be asked
// is a failure (ErrorServidor), never "none".
std::optional<Pendiente> leer_pendiente(bool produccion);
void borrar_pendiente(bool produccion);

struct ResultadoPedido {
  std::string alias, cuit, pedido;
  bool nuevo = false;
  bool renovacion = false;
  std::string archivo;
};
Json a_json(const ResultadoPedido& r);

// The request of the environment: the pending one while it is of the configured CUIT (unless
// `rehacer`), else a new key and request, reusing the installed certificate's alias.
ResultadoPedido pedido(const Config& config, bool rehacer);

// Checks a certificate against the pending key, CUIT and environment, installs it and drops the
// pending request. Refusals are ErrorDeValor with the user's message.
certificados::Inspeccion instalar_certificado(const Config& config, const std::string& contenido);

struct Descargado {
  std::filesystem::path ruta;
  std::string nombre, contenido, modificado;
  certificados::Inspeccion inspeccion;
};
// The download folders of the person: XDG's download and desktop folders, then
// CARPETAS_DE_DESCARGAS under the home folder; existing ones, each once.
std::vector<std::filesystem::path> carpetas_de_descargas();
// The newest recent certificate file there whose key is the pending one.
std::optional<Descargado> buscar_descargado(const Config& config,
                                            Instante ahora = std::chrono::system_clock::now());

// A service step: id, titulo, estado, detalle, imprescindible.
struct PasoServicio {
  std::string id, titulo, estado, detalle;
  bool imprescindible = false;
};
std::vector<PasoServicio> comprobar_servicios(const Config& config, afipsdk::Cliente& cliente);

// The wizard state; ARCA is asked only when a client is given.
Json estado(const Config& config, afipsdk::Cliente* cliente = nullptr);

// Point of sale, then (in production) the business data; `datos` only when the point of sale is ok.
Json completar(const Config& config, alta_arca::ContextoAlta& ctx);

// The wizard's routes.
void registrar_rutas_asistente();

}  // namespace tarvana::asistente_arca
