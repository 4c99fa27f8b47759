/*
 * Keeps the provider's published rules in force for the current data folder. The stored
 * "reglas.json" is size-checked, signature-checked with tipo "reglas", validated, and replaced by
 * the factory rules when any step fails. consultar fetches the published copy, checks it the same
 * way, and stores it only when its "emitidas" text is greater than the one in force. The readers
 * below all go through actuales(), so they see one shared snapshot per call. They get the factory
 * rules in the cloud.
 */
#include "provider/reglas.h"

#include <cmath>
#include <mutex>

#include "common/dinero.h"
#include "common/texto.h"
#include "provider/actualizacion.h"
#include "shell/marca.h"
#include "shell/rutas.h"

namespace tarvana::reglas {

namespace {

// 1 << 20 is 1,048,576 bytes; a larger stored file is not read at all and the factory rules apply.
constexpr std::uintmax_t LIMITE_ARCHIVO = 1 << 20;

// actuales is null until the first load; cargadas_de records which data folder it came from, so a
// changed folder triggers a reload.
struct Cache {
  std::mutex candado;  // _candado
  std::shared_ptr<const Reglas> actuales;
  std::filesystem::path cargadas_de;
};

// Allocated once and never freed, so no static destructor runs on the lock or the rules.
Cache& cache() {
  static Cache* c = new Cache;
  return *c;
}

// One shared copy of POR_DEFECTO, handed out whenever stored rules are missing or rejected.
std::shared_ptr<const Reglas> de_fabrica() {
  static const auto r = std::make_shared<const Reglas>(POR_DEFECTO());
  return r;
}

// Text of a member that may also come as a number; nothing for other kinds.
std::optional<std::string> como_texto(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return v.dump();
  if (v.is_number_float()) return numero_py(v.get<double>());
  return std::nullopt;
}

// A text member that may be missing or null (then empty); nothing when it is of another kind.
std::optional<std::string> texto_opcional(const Json& datos, const char* clave) {
  auto it = datos.find(clave);
  // Missing or null gives "", which callers take as "not set"; any other kind, say a number,
  // rejects the whole payload.
  if (it == datos.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// With version_minima "0.0", numero gives (0,0), no positive part, and the payload is rejected; so
// is "abc", which gives (0).
bool algun_numero_positivo(const std::vector<long long>& v) {
  for (auto n : v)
    if (n > 0) return true;
  return false;
}

std::optional<ErrorConocido> validar_error(const Json& e) {
  if (!e.is_object()) return std::nullopt;
  auto c = e.find("contiene");
  auto m = e.find("mensaje");
  if (c == e.end() || m == e.end()) return std::nullopt;
  auto contiene = como_texto(*c);
  auto mensaje = como_texto(*m);
  // A blank contiene or an empty mensaje makes validar reject every rule, not just skip this
  // entry.
  if (!contiene || recortar(*contiene).empty() || !mensaje || mensaje->empty()) return std::nullopt;
  std::string accion;
  auto a = e.find("accion");
  if (a != e.end() && !a->is_null()) {
    auto t = como_texto(*a);
    if (!t) return std::nullopt;
    accion = *t;
  }
  ErrorConocido r;
  // Caps count code points: 200, 600 and 300. The lowered copy is made once here for traducir.
  r.contiene = cortar_utf8(*contiene, 200);
  r.mensaje = cortar_utf8(*mensaje, 600);
  r.accion = cortar_utf8(accion, 300);
  r.contiene_minusculas = minusculas(r.contiene);
  return r;
}

std::shared_ptr<const Reglas> leer_guardadas(const std::filesystem::path& ruta) {
  try {
    std::error_code ec;
    auto tam = std::filesystem::file_size(ruta, ec);
    // A size error, such as a missing file, and any exception while reading, verifying or
    // validating all fall back to the factory rules.
    if (ec || tam > LIMITE_ARCHIVO) return de_fabrica();
    auto publicado = leer_json(ruta);
    auto datos = actualizacion::verificar_firma(publicado, "reglas");
    if (!datos) return de_fabrica();
    auto r = validar(*datos);
    if (!r) return de_fabrica();
    return std::make_shared<const Reglas>(std::move(*r));
  } catch (...) {
    return de_fabrica();
  }
}

// With the lock held: the rules in force for the current data folder, loaded on first use.
std::shared_ptr<const Reglas> cargadas(Cache& c) {
  auto ruta = archivo();
  // Reloads when nothing is loaded yet or archivo() now names a different file.
  if (!c.actuales || c.cargadas_de != ruta) {
    c.actuales = leer_guardadas(ruta);
    c.cargadas_de = ruta;
  }
  return c.actuales;
}

}  // namespace

const Reglas& POR_DEFECTO() {
  static const Reglas r{};
  return r;
}

std::filesystem::path archivo() { return rutas::DATOS() / "reglas.json"; }

std::optional<Reglas> validar(const Json& datos) {
  if (!datos.is_object()) return std::nullopt;
  auto tipo = datos.find("tipo");
  auto emitidas = datos.find("emitidas");
  if (tipo == datos.end() || *tipo != "reglas" || emitidas == datos.end() || !emitidas->is_string())
    return std::nullopt;
  Reglas r;
  // Cut to 25 code points; consultar later compares it as plain text.
  r.emitidas = cortar_utf8(emitidas->get<std::string>(), 25);

  auto minima = texto_opcional(datos, "version_minima");
  if (!minima) return std::nullopt;
  if (!minima->empty() && !algun_numero_positivo(actualizacion::numero(*minima))) return std::nullopt;
  r.version_minima = *minima;

  auto aviso = texto_opcional(datos, "aviso");
  if (!aviso) return std::nullopt;
  r.aviso = cortar_utf8(*aviso, 400);

  auto errores = datos.find("errores");
  if (errores != datos.end() && !errores->is_null()) {
    if (!errores->is_array()) return std::nullopt;
    // Only the first MAXIMO_ERRORES entries are read. With 150 entries, 100 are kept and the other
    // 50 are never checked.
    std::size_t n = std::min(errores->size(), MAXIMO_ERRORES);
    for (std::size_t i = 0; i < n; ++i) {
      auto e = validar_error((*errores)[i]);
      if (!e) return std::nullopt;
      r.errores.push_back(std::move(*e));
    }
  }

  auto tope = datos.find("tope_identificacion_cf");
  if (tope != datos.end() && !tope->is_null()) {
    // A JSON boolean is not a number here, unlike in some languages.
    if (!tope->is_number()) return std::nullopt;
    double valor = tope->get<double>();
    // Zero, negatives, infinities and NaN are all rejected.
    if (!std::isfinite(valor) || !(valor > 0)) return std::nullopt;
    r.tope_identificacion_cf = valor;
  }
  return r;
}

std::shared_ptr<const Reglas> actuales() {
  // The cloud serves many businesses from one process: the factory rules apply there.
  if (marca::en_la_nube()) return de_fabrica();
  auto& c = cache();
  std::lock_guard<std::mutex> l(c.candado);
  return cargadas(c);
}

std::string consultar() {
  auto base = actualizacion::url_base();
  if (base.empty()) return "sin_servidor";
  Json publicado;
  try {
    publicado = actualizacion::_leer_json(base + "/reglas.json");
  } catch (...) {
    return "sin_conexion";
  }
  auto datos = actualizacion::verificar_firma(publicado, "reglas");
  if (!datos) return "invalidas";
  auto nuevas = validar(*datos);
  if (!nuevas) return "invalidas";
  // Comparing, storing and replacing under one lock: two fetches can never leave the older
  // document on disk.
  auto& c = cache();
  std::lock_guard<std::mutex> l(c.candado);
  // A byte-wise string comparison: the same or a lower emitidas answers "sin_cambios", so fetching
  // the same document again writes nothing.
  if (!(nuevas->emitidas > cargadas(c)->emitidas)) return "sin_cambios";
  // The whole signed envelope is stored, so leer_guardadas can verify it again later. If the write
  // throws, the cache keeps the old rules and the exception leaves consultar.
  escribir_json_atomico(archivo(), publicado);
  c.actuales = std::make_shared<const Reglas>(std::move(*nuevas));
  c.cargadas_de = archivo();
  return "nuevas";
}

std::optional<Bloqueo> bloqueo_por_version() { return bloqueo_por_version(marca::VERSION); }

std::optional<Bloqueo> bloqueo_por_version(std::string_view version_en_uso) {
  auto r = actuales();
  if (r->version_minima.empty()) return std::nullopt;
  // Versions compare as number vectors: "1.8.2" gives (1,8,2), which is less than (1,9) from
  // "1.9", so invoicing is blocked.
  if (!(actualizacion::numero(version_en_uso) < actualizacion::numero(r->version_minima))) return std::nullopt;
  return Bloqueo{"ARCA cambió algo que esta versión (" + std::string(version_en_uso) +
                     ") no contempla: para facturar hace falta la " + r->version_minima + " o posterior.",
                 "Actualizá el programa desde el aviso de arriba o en Configuración → Actualizaciones (es un "
                 "clic; tus datos no se tocan)."};
}

std::optional<std::string> traducir(const std::string& texto) {
  auto r = actuales();
  if (r->errores.empty()) return std::nullopt;
  auto t = minusculas(texto);
  // The first match in published order wins, found as a case-insensitive substring. Trimming drops
  // the trailing blank when accion is empty.
  for (const auto& e : r->errores)
    if (contiene(t, e.contiene_minusculas)) return recortar(e.mensaje + " " + e.accion);
  return std::nullopt;
}

std::string aviso() { return actuales()->aviso; }

std::optional<double> tope_identificacion() { return actuales()->tope_identificacion_cf; }

// The next actuales() call reads the stored copy from disk again.
void _olvidar() {
  auto& c = cache();
  std::lock_guard<std::mutex> l(c.candado);
  c.actuales.reset();
  c.cargadas_de.clear();
}

}  // namespace tarvana::reglas
