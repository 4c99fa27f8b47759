/*
 * Decides whether the legal texts must still be accepted, and appends evidence of each acceptance
 * to the configuration list under CLAVE. Every reader goes through constancias, which tolerates
 * hand edits: entries that are unusable are skipped, and each version becomes text. vigente and
 * hace_falta build on that cleaned list. registrar rewrites the list from the cleaned copy plus a
 * new record, then saves the configuration. estado gathers all of this, together with the document
 * texts, for the acceptance screen.
 */
#include "portability/aceptacion.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "common/dinero.h"
#include "portability/legal.h"
#include "shell/estado.h"
#include "shell/marca.h"
#include "shell/registros.h"

namespace tarvana::aceptacion {

const char* const CLAVE = "legal_aceptaciones";

namespace {

// The version of a hand-edited record as text; empty when it is missing or not usable.
std::string version_como_texto(const Json& v) {
  // Integers keep their digits, so a hand-edited 2 becomes "2" and can still match the version in
  // force. Floats are formatted by numero_py.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer() || v.is_number_unsigned()) return v.dump();
  if (v.is_number_float()) return numero_py(v.get<double>());
  return "";
}

// The id only; the secret of the pair is dropped here and never kept.
std::string id_de_instalacion() {
  // When the installation identity cannot be obtained, the failure is logged and an empty id is
  // returned, so acceptance is still recorded rather than blocked.
  try {
    return ganchos::resguardo()->identidad_instalacion().first;
  } catch (const std::exception& e) {
    registros::log().aviso(std::string("aceptación sin identificador de instalación: ") + e.what());
  } catch (...) {
    registros::log().aviso("aceptación sin identificador de instalación");
  }
  return "";
}

}  // namespace

Json constancias(const Config& config) {
  Json lista = Json::array();
  auto it = config.find(CLAVE);
  if (it == config.end() || !it->is_array()) return lista;
  for (const auto& e : *it) {
    if (!e.is_object() || !e.contains("version")) continue;
    auto version = version_como_texto(e["version"]);
    if (version.empty()) continue;
    // Works on a copy with the normalised version, so the configuration passed in is left
    // untouched.
    Json limpio = e;
    limpio["version"] = version;
    lista.push_back(std::move(limpio));
  }
  return lista;
}

std::optional<Json> vigente(const Config& config) {
  auto lista = constancias(config);
  // Walks from the newest record back, so when one version was accepted several times the latest
  // acceptance is returned.
  for (auto it = lista.rbegin(); it != lista.rend(); ++it)
    if ((*it)["version"] == marca::VERSION_LEGAL) return *it;
  return std::nullopt;
}

// While legal::pendientes() lists anything, the texts count as a draft and acceptance is never
// required, whatever is recorded.
bool hace_falta(const Config& config) { return legal::pendientes().empty() && !vigente(config); }

std::string fecha_con_zona() {
  std::time_t t = std::time(nullptr);
  std::tm l{};
  localtime_r(&t, &l);
  char base[32];
  std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &l);
  // tm_gmtoff is the offset in seconds east of UTC. For example, -10800 gives the sign '-',
  // 10800/3600 = 3 hours and 0 minutes, which is "-03:00".
  long desfase = l.tm_gmtoff;
  char signo = desfase < 0 ? '-' : '+';
  desfase = std::labs(desfase);
  char zona[32];
  std::snprintf(zona, sizeof zona, "%c%02ld:%02ld", signo, desfase / 3600, (desfase % 3600) / 60);
  return std::string(base) + zona;
}

Json registrar(Config& config, const std::string& usuario, const std::string& modo) {
  Json registro = Json::object();
  registro["version"] = marca::VERSION_LEGAL;
  registro["fecha"] = fecha_con_zona();
  registro["instalacion"] = id_de_instalacion();
  registro["usuario"] = usuario;
  registro["modo"] = modo;
  // Whatever a hand edit left unusable is not carried into the saved list.
  Json lista = constancias(config);
  // The new record goes last, keeping the list oldest first. That order is what vigente relies on
  // when it searches from the end.
  lista.push_back(registro);
  config[CLAVE] = std::move(lista);
  configuracion::guardar(config);
  registros::log().info(std::string("textos legales aceptados (versión ") + marca::VERSION_LEGAL + ")");
  return registro;
}

Json documentos() {
  Json r = Json::array();
  for (const auto& d : legal::DOCUMENTOS)
    r.push_back(Json{{"clave", d.clave}, {"titulo", d.titulo}, {"texto", legal::texto(d.clave)}});
  return r;
}

Json estado(const Config& config) {
  auto aceptada = vigente(config);
  Json r = Json::object();
  r["hace_falta"] = hace_falta(config);
  r["producto"] = marca::NOMBRE;
  r["version"] = marca::VERSION_LEGAL;
  r["vigencia"] = marca::VIGENCIA_LEGAL;
  // Null rather than an absent key when nothing of the version in force has been accepted.
  r["aceptada"] = aceptada ? *aceptada : Json(nullptr);
  r["historial"] = constancias(config);
  r["borrador"] = legal::pendientes();
  r["documentos"] = documentos();
  return r;
}

}  // namespace tarvana::aceptacion
