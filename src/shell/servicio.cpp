/*
 * Runs the HTTP service on cpp-httplib. Subsystems add Ruta entries to a shared table through
 * registrar. Servidor::enlazar copies that table into the server and wires each pattern to
 * ejecutar_ruta, which validates path, query and body against the route's declaration, builds a
 * Pedido and turns the handler's Respuesta, or its thrown error, into the reply. Errors map to
 * statuses through respuesta_de_error; anything unmapped is logged, reported and answered 500. On
 * the desktop, a pre-routing check refuses requests whose Host or Origin is not the service's own.
 * enlazar must precede atender, and routes registered after enlazar are not served.
 */
#include "shell/servicio.h"

#include <httplib.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>
#include <mutex>
#include <regex>
#include <set>

#include "common/errores.h"
#include "common/fechas.h"
#include "common/texto.h"
#include "records/database.h"
#include "records/models.h"
#include "shell/marca.h"
#include "shell/registros.h"
#include "shell/rutas.h"

namespace tarvana::servicio {

const char* const DESCRIPCION = "Stock, clientes, ventas, cuenta corriente y facturación electrónica con ARCA";
const char* const MENSAJE_ERROR_INESPERADO = "Ocurrió un error inesperado. Ya le avisamos a soporte; probá de nuevo.";
const char* const MENSAJE_PADRON_EN_PRUEBAS =
    "En modo pruebas el padrón de ARCA no tiene datos reales (responde que la persona no existe). Cargá los datos a "
    "mano; en producción se traen solos.";
static const char* const NO_DISPONIBLE_EN_LA_NUBE = "No disponible en la versión en la nube.";

// ---- route table ----

namespace {
// Guards the route table against concurrent registrar calls and the copy made in instalar.
std::mutex mutex_rutas;
std::vector<Ruta>& tabla_de_rutas() {
  // A function-local static exists on first use, so registrar works even when it is called during
  // static initialisation.
  static std::vector<Ruta> t;
  return t;
}
}  // namespace

// An entry with the same method and pattern is replaced in place, keeping its position; otherwise
// the route is appended. Install order follows this table.
void registrar(Ruta r) {
  std::lock_guard<std::mutex> l(mutex_rutas);
  for (auto& x : tabla_de_rutas())
    if (x.metodo == r.metodo && x.patron == r.patron) {
      x = std::move(r);
      return;
    }
  tabla_de_rutas().push_back(std::move(r));
}

const std::vector<Ruta>& rutas_registradas() { return tabla_de_rutas(); }

// ---- Pedido / Respuesta ----

Pedido::~Pedido() = default;

// The session opens on the first db() call, so routes that never touch the database do not open
// one.
db::Sesion& Pedido::db() {
  if (!sesion_) sesion_ = db::sesion();
  return *sesion_;
}

// A missing name yields an empty string.
std::string Pedido::parametro(const std::string& nombre) const {
  auto it = parametros.find(nombre);
  return it == parametros.end() ? "" : it->second;
}

long long Pedido::parametro_entero(const std::string& nombre) const {
  return std::stoll(parametro(nombre));  // validated before the route runs
}

// Returns nullopt for an absent key, so an empty value stays distinguishable from a missing one.
std::optional<std::string> Pedido::valor_consulta(const std::string& nombre) const {
  auto it = consulta.find(nombre);
  if (it == consulta.end()) return std::nullopt;
  return it->second;
}

Respuesta Respuesta::json(Json j, int estado) {
  Respuesta r;
  r.estado = estado;
  r.cuerpo = std::move(j);
  return r;
}

// An empty name adds no Content-Disposition header.
Respuesta Respuesta::archivo(std::string bytes, std::string tipo, const std::string& nombre, bool adjunto) {
  Respuesta r;
  r.es_archivo = true;
  r.bytes = std::move(bytes);
  r.tipo_contenido = std::move(tipo);
  if (!nombre.empty()) {
    // RFC 6266: an ASCII fallback plus the UTF-8 name.
    std::string ascii;
    // The fallback drops accents and replaces quote, backslash and control characters with '_'.
    // Where char is signed, bytes above 127 left by sin_acentos also compare below 0x20 and become
    // '_'.
    for (char c : sin_acentos(nombre)) ascii += (c == '"' || c == '\\' || c < 0x20) ? '_' : c;
    std::string codificado;
    static const char* hexd = "0123456789ABCDEF";
    // Each byte other than letters, digits, '.', '-' and '_' is percent-encoded. For example,
    // "año.pdf" has ñ as the UTF-8 bytes C3 B1 and becomes "a%C3%B1o.pdf".
    for (unsigned char c : nombre) {
      if (std::isalnum(c) || c == '.' || c == '-' || c == '_') codificado += static_cast<char>(c);
      else {
        codificado += '%';
        codificado += hexd[c >> 4];
        codificado += hexd[c & 15];
      }
    }
    r.cabeceras.emplace_back("Content-Disposition", std::string(adjunto ? "attachment" : "inline") +
                                                        "; filename=\"" + ascii + "\"; filename*=UTF-8''" +
                                                        codificado);
  }
  return r;
}

// ---- errors ----

bool respuesta_de_error(std::exception_ptr e, int& estado, Json& detalle) {
  // Maps known error types to statuses: ErrorHttp keeps its own status and detail, a value error
  // gives 400, permission 403, lookup 404, state 409, and connection or server failures 502. It
  // returns false, leaving estado and detalle untouched, for anything else, which the caller
  // treats as unexpected.
  try {
    std::rethrow_exception(e);
  } catch (const ErrorHttp& x) {
    estado = x.estado;
    detalle = x.detalle;
  } catch (const ErrorDeValor& x) {
    estado = 400;
    detalle = x.what();
  } catch (const ErrorDePermiso& x) {
    estado = 403;
    detalle = x.what();
  } catch (const ErrorDeBusqueda& x) {
    estado = 404;
    detalle = x.what();
  } catch (const ErrorDeEstado& x) {
    estado = 409;
    detalle = x.what();
  } catch (const SinConexion& x) {
    estado = 502;
    detalle = x.what();
  } catch (const ErrorServidor& x) {
    estado = 502;
    detalle = x.what();
  } catch (...) {
    return false;
  }
  return true;
}

// ---- guards ----

void exigir_arca(const std::string& accion) {
  // Throws 409 with a structured detail when preparation reports a reason; otherwise it returns.
  auto paso = ganchos::preparacion()->motivo_para_no_usar_arca(*estado::CONFIG());
  if (!paso) return;
  throw ErrorHttp(409, detalle_estructurado("No se puede " + accion, paso->detalle, paso->accion, paso->id));
}

void exigir_padron_real(const std::string& accion) {
  // Passes only in production; in testing mode it always throws 409.
  if (configuracion::es_produccion(*estado::CONFIG())) return;
  throw ErrorHttp(409, detalle_estructurado("No se puede " + accion, MENSAJE_PADRON_EN_PRUEBAS, "", "padron"));
}

// ---- start-up ----

void preparar() {
  // The database is set up before the log and the configuration. In the cloud, the hook may
  // prepare it; when the hook returns false, Postgres is configured from the environment.
  if (marca::en_la_nube()) {
    usar_hora_argentina();
    if (!ganchos::nube()->preparar_base()) db::usar_postgres(db::config_postgres_del_entorno());
  } else {
    db::preparar_base();
  }
  auto& log = registros::configurar();
  // Load first: a damaged file stops the start with a message that names it.
  estado::fijar_config(configuracion::cargar());
  // A failure here is logged and start-up continues.
  try {
    auto hechos = ganchos::resguardo()->proteger_secretos();
    if (!hechos.empty()) log.info("secretos cifrados con Windows: " + unir(hechos, ", "));
  } catch (...) {
    log.excepcion("no se pudieron cifrar los secretos (se reintenta al abrir)");
  }
  estado::aplicar_configuracion();
}

// ---- frame ----

namespace {

// OpenAPI type names for the API description.
const char* nombre_tipo(TipoCampo t) {
  switch (t) {
    case TipoCampo::texto:
      return "string";
    case TipoCampo::entero:
      return "integer";
    case TipoCampo::numero:
      return "number";
    case TipoCampo::booleano:
      return "boolean";
    case TipoCampo::lista:
      return "array";
    case TipoCampo::objeto:
      return "object";
    default:
      return "any";
  }
}

// An integral float counts as an integer: 3.0 fits entero, 3.5 does not. Null passes every type; a
// required null is rejected by the caller.
bool encaja(const Json& v, TipoCampo t) {
  if (v.is_null()) return true;  // absent and null mean "not sent"
  switch (t) {
    case TipoCampo::texto:
      return v.is_string();
    case TipoCampo::entero:
      return v.is_number_integer() || (v.is_number_float() && v.get<double>() == static_cast<long long>(v.get<double>()));
    case TipoCampo::numero:
      return v.is_number();
    case TipoCampo::booleano:
      return v.is_boolean();
    case TipoCampo::lista:
      return v.is_array();
    case TipoCampo::objeto:
      return v.is_object();
    default:
      return true;
  }
}

// Produces loc ["body", "cuit"] for a field, or just ["body"] when campo is empty.
Json error_de_campo(const std::string& lugar, const std::string& campo, const std::string& mensaje,
                    const std::string& tipo) {
  Json loc = Json::array({lugar});
  if (!campo.empty()) loc.push_back(campo);
  return Json{{"loc", loc}, {"msg", mensaje}, {"type", tipo}};
}

// Accepts an optional '-' followed by digits only: "" and "-" fail, and so do "+5" and "12a". The
// 18-character cap keeps every accepted value within long long.
bool entero_valido(const std::string& s) {
  if (s.empty() || s.size() > 18) return false;
  std::size_t i = (s[0] == '-') ? 1 : 0;
  if (i == s.size()) return false;
  for (; i < s.size(); ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

std::vector<std::string> nombres_de_parametros(const std::string& patron) {
  std::vector<std::string> r;
  static const std::regex re(R"(\{([a-z_]+)\})");
  // Names come back in order of appearance; only lower-case letters and underscores inside braces
  // count.
  for (std::sregex_iterator it(patron.begin(), patron.end(), re), fin; it != fin; ++it) r.push_back((*it)[1]);
  return r;
}

// Each placeholder becomes one capture group for a single path segment, so capture i+1 pairs with
// name i in ejecutar_ruta. For example, "/api/clientes/{cliente_id}" becomes
// "/api/clientes/([^/]+)".
std::string patron_a_regex(const std::string& patron) {
  static const std::regex re(R"(\{[a-z_]+\})");
  return std::regex_replace(patron, re, "([^/]+)");
}

void responder(httplib::Response& res, const Respuesta& r) {
  res.status = r.estado;
  for (auto& [k, v] : r.cabeceras) res.set_header(k, v);
  if (r.es_archivo) {
    res.set_content(r.bytes, r.tipo_contenido);
  } else {
    res.set_content(volcar(r.cuerpo), "application/json");
  }
}

// Every error body has the shape {"detail": ...}.
void responder_error(httplib::Response& res, int estado, const Json& detalle) {
  res.status = estado;
  res.set_content(volcar(Json{{"detail", detalle}}), "application/json");
}

// Only successful (<400) POST, PUT or DELETE requests under /api/ count as data changes, and an
// excluded fragment anywhere in the path removes them. For example, PUT
// /api/configuracion/comercio with 200 counts, while POST /api/configuracion/verificar does not.
bool cambia_datos(const std::string& metodo, const std::string& ruta, int estado) {
  if (metodo != "POST" && metodo != "PUT" && metodo != "DELETE") return false;
  if (!empieza_con(ruta, "/api/") || estado >= 400) return false;
  static const char* excluidas[] = {"/api/respaldo-nube", "/api/actualizacion", "/api/legal", "/api/instalador",
                                    "/simular",          "/guardar-pdf",        "/abrir-pdf", "/abrir-carpeta",
                                    "/api/abrir-arca",   "/api/exportacion",    "/api/carpeta",
                                    "/api/configuracion/verificar"};
  for (auto x : excluidas)
    if (contiene(ruta, x)) return false;
  return true;
}

// The media type of a header value, lower case, without parameters.
std::string minusculas_ascii(std::string_view s) {
  // Folds A to Z only; other bytes pass through unchanged.
  std::string r(s);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

// Trims spaces and tabs only.
std::string sin_espacios(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// Header texts come from anyone: printable ASCII only in the log.
std::string para_el_log(std::string_view s) {
  std::string r;
  // Keeps at most 120 bytes, and each byte outside printable ASCII becomes '?'.
  for (char c : s.substr(0, 120)) r += (c >= 0x20 && c < 0x7f) ? c : '?';
  return r;
}

std::string tipo_de_medio(const std::string& valor) {
  // "Application/JSON; charset=utf-8" gives "application/json". Without a ';', find returns npos
  // and the whole value is used.
  return minusculas_ascii(sin_espacios(std::string_view(valor).substr(0, valor.find(';'))));
}

// A body reaches a route only in a type it takes: JSON always, others when the route declares
// them. A browser sends text/plain or form bodies to any site without asking first; refusing
// them keeps other sites from driving the service through the person's browser.
bool tipo_de_cuerpo_aceptado(const Ruta& r, const httplib::Request& req) {
  // An empty, non-multipart body passes whatever its declared type.
  if (req.body.empty() && !req.is_multipart_form_data()) return true;
  std::string tipo = tipo_de_medio(req.get_header_value("Content-Type"));
  if (tipo == "application/json") return true;
  for (auto& t : r.tipos_de_cuerpo)
    if (tipo == t) return true;
  return false;
}

// The business is appended only in the cloud.
void fallo_inesperado(const std::string& metodo, const std::string& ruta, std::exception_ptr e,
                      httplib::Response& res) {
  std::string comercio = marca::en_la_nube() ? ganchos::nube()->comercio_activo() : "";
  registros::log().excepcion("error inesperado en " + metodo + " " + ruta + comercio, e);
  {
    auto avisos = ganchos::avisos();
    auto config = estado::CONFIG();
    try {
      // The report runs on its own thread and is awaited before the 500 goes out. The reference
      // captures stay valid because of that wait, and failures in the report are swallowed, so the
      // client still gets its answer.
      std::async(std::launch::async, [&] {
        try {
          avisos->anotar_error(metodo, ruta, e, *config);
        } catch (...) {
        }
      }).wait();
    } catch (...) {
    }
  }
  responder_error(res, 500, MENSAJE_ERROR_INESPERADO);
}

// Looked up by the extension as written, so upper-case extensions fall to
// application/octet-stream.
const char* tipo_mime(const std::string& ext) {
  static const std::map<std::string, const char*> tipos{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"},
      {".pdf", "application/pdf"},
  };
  auto it = tipos.find(ext);
  return it == tipos.end() ? "application/octet-stream" : it->second;
}

// An unreadable file gives an empty string.
std::string leer_archivo(const std::filesystem::path& p) {
  FILE* f = std::fopen(p.c_str(), "rb");
  if (!f) return {};
  std::string s;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  return s;
}

// Path parameters whose names end in _id are described as integers, matching the check in
// ejecutar_ruta. A request body schema is added only for routes with cuerpo_json.
Json descripcion_api() {
  Json paths = Json::object();
  for (auto& r : rutas_registradas()) {
    Json op = Json::object();
    op["operationId"] = r.operacion;
    if (!r.resumen.empty()) op["summary"] = r.resumen;
    Json params = Json::array();
    for (auto& n : nombres_de_parametros(r.patron))
      params.push_back({{"name", n},
                        {"in", "path"},
                        {"required", true},
                        {"schema", {{"type", termina_con(n, "_id") ? "integer" : "string"}}}});
    for (auto& c : r.consulta)
      params.push_back(
          {{"name", c.nombre}, {"in", "query"}, {"required", c.requerido}, {"schema", {{"type", nombre_tipo(c.tipo)}}}});
    if (!params.empty()) op["parameters"] = params;
    if (r.cuerpo_json) {
      Json props = Json::object();
      Json requeridos = Json::array();
      for (auto& c : r.cuerpo) {
        props[c.nombre] = {{"type", nombre_tipo(c.tipo)}};
        if (c.requerido) requeridos.push_back(c.nombre);
      }
      Json schema = {{"type", "object"}, {"properties", props}};
      if (!requeridos.empty()) schema["required"] = requeridos;
      op["requestBody"] = {{"content", {{"application/json", {{"schema", schema}}}}}};
    }
    Json metodo_minusculas = minusculas(r.metodo);
    paths[r.patron][metodo_minusculas.get<std::string>()] = op;
  }
  return Json{{"openapi", "3.0.3"},
              {"info", {{"title", marca::NOMBRE}, {"description", DESCRIPCION}, {"version", marca::VERSION}}},
              {"paths", paths}};
}

std::string pagina_docs() {
  std::string html =
      "<!doctype html><html lang=\"es\"><meta charset=\"utf-8\"><title>" + std::string(marca::NOMBRE) +
      " — API</title><style>body{font-family:sans-serif;margin:2em}code{background:#eee;padding:2px 4px}"
      "li{margin:.3em 0}</style><h1>" + marca::NOMBRE + "</h1><p>" + DESCRIPCION +
      "</p><p>Descripción para máquinas: <a href=\"/openapi.json\">/openapi.json</a></p><ul>";
  for (auto& r : rutas_registradas())
    html += "<li><code>" + r.metodo + " " + r.patron + "</code> " + r.operacion + "</li>";
  return html + "</ul></html>";
}

}  // namespace

// Owns the library server and the options it was built from. Handlers capture this, so the Impl
// must outlive the server's threads.
struct Servidor::Impl {
  Opciones opciones;
  httplib::Server svr;
  int puerto = 0;
  // The library ignores a stop that arrives before listening starts; these two flags close
  // that gap (each side sets its own flag before looking at the other's).
  std::atomic<bool> atendiendo{false};
  std::atomic<bool> detenido{false};

  // Cloud availability (404) and size (413) are checked before any parsing. Path, query and body
  // problems are collected and sent together as one 422, but a refused body type is answered 415
  // at once.
  void ejecutar_ruta(const Ruta& r, const std::vector<std::string>& nombres, const httplib::Request& req,
                     httplib::Response& res) {
    bool nube = marca::en_la_nube();
    if (r.modo == Modo::solo_escritorio && nube) return responder_error(res, 404, NO_DISPONIBLE_EN_LA_NUBE);
    if (r.cuerpo_maximo && req.body.size() > r.cuerpo_maximo)
      return responder_error(res, 413, "El archivo enviado es demasiado grande.");
    try {
      Pedido p;
      p.metodo = req.method;
      p.ruta = req.path;
      // Header names are lower-cased, so handlers look them up in lower case.
      for (auto& [k, v] : req.headers) p.cabeceras[minusculas(k)] = v;
      // Picks the request's business before configuracion_al_dia, which can then bring the
      // configuration up to date for it.
      if (nube) ganchos::nube()->comercio_del_pedido(p);
      estado::configuracion_al_dia();
      for (auto& [k, v] : req.params) p.consulta.emplace(k, v);
      Json errores = Json::array();
      // Stops at whichever is shorter, the names or the captures.
      for (std::size_t i = 0; i < nombres.size() && i + 1 < req.matches.size(); ++i) {
        std::string valor = req.matches[i + 1];
        if (termina_con(nombres[i], "_id") && !entero_valido(valor))
          errores.push_back(error_de_campo("path", nombres[i], "Tiene que ser un número entero.", "int_parsing"));
        p.parametros[nombres[i]] = valor;
      }
      for (auto& c : r.consulta) {
        auto v = p.valor_consulta(c.nombre);
        if (!v) {
          if (c.requerido) errores.push_back(error_de_campo("query", c.nombre, "Falta este dato.", "missing"));
          continue;
        }
        if (c.tipo == TipoCampo::entero && !entero_valido(*v))
          errores.push_back(error_de_campo("query", c.nombre, "Tiene que ser un número entero.", "int_parsing"));
      }
      if (!tipo_de_cuerpo_aceptado(r, req))
        return responder_error(res, 415, "El pedido tiene que llegar como JSON (Content-Type: application/json).");
      p.cuerpo_crudo = req.body;
      if (req.is_multipart_form_data()) {
        for (auto& [k, f] : req.files) {
          // A part without a filename is a plain form field; a part with one is a file.
          if (f.filename.empty()) p.campos_formulario[k] = f.content;
          else p.archivos[k] = ArchivoSubido{f.filename, f.content_type, f.content};
        }
      } else if (r.cuerpo_json) {
        Json cuerpo;
        // For a JSON route, an empty body counts as invalid JSON.
        if (req.body.empty() || !analizar(req.body, cuerpo)) {
          errores.push_back(error_de_campo("body", "", "El cuerpo no es un JSON válido.", "json_invalid"));
        } else if (!cuerpo.is_object()) {
          errores.push_back(error_de_campo("body", "", "Se esperaba un objeto.", "model_type"));
        } else {
          for (auto& c : r.cuerpo) {
            auto it = cuerpo.find(c.nombre);
            if (it == cuerpo.end()) {
              if (c.requerido) errores.push_back(error_de_campo("body", c.nombre, "Falta este dato.", "missing"));
              continue;
            }
            // A required field set to null fails here, even though encaja accepts null.
            if (!encaja(*it, c.tipo) || (c.requerido && it->is_null()))
              errores.push_back(error_de_campo("body", c.nombre,
                                               std::string("Tipo de dato incorrecto (se esperaba ") +
                                                   nombre_tipo(c.tipo) + ").",
                                               std::string(nombre_tipo(c.tipo)) + "_type"));
          }
        }
        p.cuerpo = std::move(cuerpo);
      }
      if (!errores.empty()) return responder_error(res, 422, errores);
      // The configuration snapshot is taken only after validation, just before the handler runs.
      p.config = estado::CONFIG();
      Respuesta respuesta = r.manejador(p);
      responder(res, respuesta);
    } catch (...) {
      auto e = std::current_exception();
      int estado = 500;
      Json detalle;
      if (respuesta_de_error(e, estado, detalle)) responder_error(res, estado, detalle);
      else fallo_inesperado(req.method, req.path, e, res);
    }
    // Uses the final status, so failed or refused requests do not notify the backup.
    if (!nube && cambia_datos(req.method, req.path, res.status)) {
      try {
        ganchos::resguardo()->avisar_cambio();
      } catch (...) {
        registros::log().excepcion("no se pudo avisar el cambio al respaldo en la nube");
      }
    }
  }

  // Desktop: the service answers its own window and local tools only. The Host must name the
  // service itself (a page that rebinds its own name to 127.0.0.1 still sends its own name), and
  // an Origin, when present, must be the service's own.
  std::mutex mutex_rechazos;
  std::set<std::string> rechazos_anotados;

  bool pedido_ajeno(const httplib::Request& req, std::string& quien) {
    std::string propios[] = {"127.0.0.1:" + std::to_string(puerto), "localhost:" + std::to_string(puerto)};
    std::string host = minusculas_ascii(sin_espacios(req.get_header_value("Host")));
    if (host != propios[0] && host != propios[1]) {
      quien = "Host " + (host.empty() ? std::string("(sin Host)") : host);
      return true;
    }
    if (!req.has_header("Origin")) return false;
    std::string origen = minusculas_ascii(sin_espacios(req.get_header_value("Origin")));
    if (origen == "http://" + propios[0] || origen == "http://" + propios[1]) return false;
    quien = "Origin " + origen;
    return true;
  }

  void anotar_rechazo(const std::string& quien, const httplib::Request& req) {
    {
      std::lock_guard<std::mutex> l(mutex_rechazos);
      // Once per origin per run; a page cycling names cannot grow the set without bound.
      if (rechazos_anotados.size() >= 64 || !rechazos_anotados.insert(quien).second) return;
    }
    registros::log().aviso("pedido rechazado: " + para_el_log(req.method) + " " + para_el_log(req.path) +
                           " desde " + para_el_log(quien) + " (no es la ventana del programa)");
  }

  // Unmatched /api/ paths get a JSON 404 rather than a file.
  void servir_frontend(const httplib::Request& req, httplib::Response& res) {
    if (empieza_con(req.path, "/api/")) {
      estado::configuracion_al_dia();
      return responder_error(res, 404, "No encontrado.");
    }
    if (opciones.frontend.empty()) return responder_error(res, 404, "No encontrado.");
    std::error_code ec;
    auto raiz = std::filesystem::weakly_canonical(opciones.frontend, ec);
    // "/" gives an empty relative path, which resolves to the root directory and so serves
    // index.html.
    std::string relativa = req.path.substr(1);
    if (contiene(relativa, "..") || contiene(relativa, "\\")) return responder_error(res, 404, "No encontrado.");
    auto destino = std::filesystem::weakly_canonical(raiz / relativa, ec);
    if (ec) return responder_error(res, 404, "No encontrado.");
    auto r = raiz.string(), d = destino.string();
    // After resolving, the target must be the root itself or lie under root/, so links or paths
    // that lead elsewhere get 404.
    if (d != r && !empieza_con(d, r + "/")) return responder_error(res, 404, "No encontrado.");
    if (std::filesystem::is_directory(destino, ec)) destino /= "index.html";
    if (!std::filesystem::is_regular_file(destino, ec)) return responder_error(res, 404, "No encontrado.");
    res.set_header("Cache-Control", "no-cache");
    res.set_content(leer_archivo(destino), tipo_mime(destino.extension().string()));
  }

  void instalar() {
    svr.set_tcp_nodelay(true);
    // Plain SO_REUSEADDR: the default also sets SO_REUSEPORT, which lets a second process
    // bind the same port and breaks the port choice.
    svr.set_socket_options([](socket_t s) {
      int si = 1;
      ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &si, sizeof si);
    });
    // Keep-alive connections close after 2 seconds idle.
    svr.set_keep_alive_timeout(2);
    // Bodies over 200 MiB are refused by the library with 413, which the error handler turns into
    // the JSON message.
    svr.set_payload_max_length(200u * 1024u * 1024u);
    int hilos = opciones.hilos;
    svr.new_task_queue = [hilos] { return new httplib::ThreadPool(static_cast<std::size_t>(hilos)); };
    // Exceptions escaping any handler, the front-end one included, go through fallo_inesperado.
    svr.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr e) {
      fallo_inesperado(req.method, req.path, e, res);
    });
    if (!marca::en_la_nube()) {
      // Runs before any route, so front-end files are also refused to foreign hosts.
      svr.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        std::string quien;
        if (pedido_ajeno(req, quien)) {
          anotar_rechazo(quien, req);
          responder_error(res, 403, "Este servicio solo atiende a la ventana de Tarvana en esta computadora.");
          return httplib::Server::HandlerResponse::Handled;
        }
        // No cross-origin permission is ever granted.
        if (req.method == "OPTIONS") {
          responder_error(res, 405, "Método no permitido.");
          return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
      });
    }
    svr.set_error_handler([](const httplib::Request&, httplib::Response& res) {
      // A body already set by a route is kept, so only the library's own bare errors get the JSON
      // messages below.
      if (!res.body.empty()) return;
      if (res.status == 404) responder_error(res, 404, "No encontrado.");
      else if (res.status == 413) responder_error(res, 413, "El archivo enviado es demasiado grande.");
      else if (res.status == 405) responder_error(res, 405, "Método no permitido.");
      else responder_error(res, res.status, "Pedido inválido.");
    });

    std::vector<Ruta> rutas;
    {
      std::lock_guard<std::mutex> l(mutex_rutas);
      // Copied under the lock, so routes registered later are not served by this server.
      rutas = tabla_de_rutas();
    }
    // /openapi.json and /docs exist only when APP_DESARROLLO is "1".
    bool desarrollo = [] {
      const char* v = std::getenv("APP_DESARROLLO");
      return v && std::string(v) == "1";
    }();
    if (desarrollo) {
      svr.Get("/openapi.json", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(volcar(descripcion_api()), "application/json");
      });
      svr.Get("/docs", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(pagina_docs(), "text/html; charset=utf-8");
      });
    }
    bool nube = marca::en_la_nube();
    for (auto& r : rutas) {
      // Desktop-only routes are still installed in the cloud, and ejecutar_ruta answers them 404
      // there.
      if (r.modo == Modo::solo_nube && !nube) continue;
      auto nombres = nombres_de_parametros(r.patron);
      std::string re = patron_a_regex(r.patron);
      // The route and its names are captured by value, so later registry changes do not affect an
      // installed handler.
      auto manejador = [this, r, nombres](const httplib::Request& req, httplib::Response& res) {
        ejecutar_ruta(r, nombres, req, res);
      };
      // Methods other than these four are not installed.
      if (r.metodo == "GET") svr.Get(re, manejador);
      else if (r.metodo == "POST") svr.Post(re, manejador);
      else if (r.metodo == "PUT") svr.Put(re, manejador);
      else if (r.metodo == "DELETE") svr.Delete(re, manejador);
    }
    // The front-end files last, so every API route takes precedence.
    svr.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { servir_frontend(req, res); });
  }
};

// Construction only stores the options; nothing is bound until enlazar.
Servidor::Servidor(Opciones o) : impl_(std::make_unique<Impl>()) { impl_->opciones = std::move(o); }
// Stops the server before the Impl and its handlers are destroyed.
Servidor::~Servidor() { detener(); }

// Port 0 lets the system pick a free port; the port actually bound is returned and kept for the
// Host check.
int Servidor::enlazar() {
  impl_->instalar();
  if (impl_->opciones.puerto == 0) {
    impl_->puerto = impl_->svr.bind_to_any_port(impl_->opciones.host);
    if (impl_->puerto <= 0) throw std::runtime_error("no se pudo abrir ningún puerto");
  } else {
    if (!impl_->svr.bind_to_port(impl_->opciones.host, impl_->opciones.puerto))
      throw std::runtime_error("El puerto " + std::to_string(impl_->opciones.puerto) + " está ocupado.");
    impl_->puerto = impl_->opciones.puerto;
  }
  return impl_->puerto;
}

// Blocks until stopped. The flag is set before detenido is read, so a concurrent detener either
// sees atendiendo or has already set detenido, and listening is then skipped.
void Servidor::atender() {
  impl_->atendiendo = true;
  if (!impl_->detenido) impl_->svr.listen_after_bind();
  impl_->atendiendo = false;
}

// If atender has set its flag but the library is not running yet, a stop would be ignored. So this
// waits in 1 ms steps until the server runs, then stops it. An Impl that was moved out is left
// alone.
void Servidor::detener() {
  if (!impl_) return;
  impl_->detenido = true;
  while (impl_->atendiendo && !impl_->svr.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  impl_->svr.stop();
}
int Servidor::puerto() const { return impl_->puerto; }

// Walks up from the directory of the running executable, read through /proc/self/exe, looking for
// frontend/index.html. It returns an empty path when none is found or the link cannot be read.
std::filesystem::path carpeta_frontend_por_defecto() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  for (auto dir = exe.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (std::filesystem::is_regular_file(dir / "frontend" / "index.html", ec)) return dir / "frontend";
    // At the root the parent equals the directory itself, which ends the walk.
    if (dir == dir.parent_path()) break;
  }
  return {};
}

}  // namespace tarvana::servicio
