/*
 * Keeps one pending certificate request per environment, builds new ones, checks and installs the
 * certificate ARCA sends back, looks for that certificate among recent downloads, and works out
 * where the wizard stands. The pending pair is a request and its key, kept as files in the data
 * folder or, when running in the cloud, in the cloud store. leer_pendiente is the common entry
 * point: pedido reuses what it finds, instalar_certificado and buscar_descargado match
 * certificates against its key, and estado reports it. pedido writes the pair through
 * escribir_pendiente, and instalar_certificado clears it only after the certificate has been
 * installed.
 */
#include "arca/asistente_arca.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>

#include "arca/afipsdk.h"
#include "arca/diagnostico.h"
#include "arca/padron.h"
#include "common/documentos.h"
#include "common/errores.h"
#include "common/texto.h"
#include "safekeeping/secretos.h"
#include "shell/marca.h"
#include "shell/registros.h"
#include "shell/rutas.h"

namespace tarvana::asistente_arca {

namespace fs = std::filesystem;

// Appended under the home folder after the XDG folders; carpetas_de_descargas drops any that
// resolve to a folder already listed.
const std::array<const char*, 4> CARPETAS_DE_DESCARGAS{"Downloads", "Descargas", "Desktop", "Escritorio"};
// Compared with the lowercased extension, so "CERT.CRT" matches ".crt".
const std::array<const char*, 3> EXTENSIONES{".crt", ".pem", ".cer"};
const char* const ARCA_PORTAL = "https://auth.afip.gob.ar/contribuyente_/login.xhtml";

namespace {

// Step states; sirve counts both OK and AVISO as a usable certificate.
const char* const OK = "ok";
const char* const AVISO = "aviso";
const char* const PENDIENTE = "pendiente";
const char* const ERROR = "error";

const char* const NO_AUTORIZADO = "Todavía no está autorizado en ARCA.";

// A downloaded certificate is a few kilobytes; bigger files are not read.
constexpr std::uintmax_t MAXIMO_DESCARGADO = 1 << 20;
// A user-dirs.dirs file larger than this is read as absent, so no XDG folder is added.
constexpr std::uintmax_t MAXIMO_USER_DIRS = 64 * 1024;

// Decimal text of the configured CUIT, or an empty string when it is zero or negative.
std::string cuit_configurado(const Config& config) {
  long long c = configuracion::cuit(config);
  return c > 0 ? std::to_string(c) : std::string();
}

// The same words inspeccionar writes into Inspeccion::entorno, so instalar_certificado compares
// the two directly.
std::string entorno_esperado(bool produccion) { return produccion ? "produccion" : "homologacion"; }

bool sirve(const std::string& estado) { return estado == OK || estado == AVISO; }

// HOME is used when it is set and non-empty, otherwise the passwd entry; an empty path makes
// callers skip every home-relative folder.
fs::path carpeta_personal() {
  const char* h = std::getenv("HOME");
  if (h && *h) return h;
  if (auto pw = ::getpwuid(::getuid())) return pw->pw_dir;
  return {};
}

// Gives nothing for a non-regular file, a size error or a size above tope; the resize to gcount
// keeps only the bytes actually read if the file shrank after its size was taken.
std::optional<std::string> leer_con_tope(const fs::path& ruta, std::uintmax_t tope) {
  std::error_code ec;
  if (!fs::is_regular_file(ruta, ec)) return std::nullopt;
  auto tam = fs::file_size(ruta, ec);
  if (ec || tam > tope) return std::nullopt;
  std::ifstream f(ruta, std::ios::binary);
  if (!f) return std::nullopt;
  std::string s(static_cast<std::size_t>(tam), '\0');
  f.read(s.data(), static_cast<std::streamsize>(s.size()));
  s.resize(static_cast<std::size_t>(f.gcount()));
  return s;
}

// XDG_DOWNLOAD_DIR and XDG_DESKTOP_DIR of "user-dirs.dirs": "$HOME/…" or absolute paths.
std::vector<fs::path> carpetas_xdg(const fs::path& casa) {
  fs::path config;
  // XDG_CONFIG_HOME counts only when it is absolute; otherwise the folder falls back to ~/.config.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') config = x;
  else if (!casa.empty()) config = casa / ".config";
  else return {};
  auto texto = leer_con_tope(config / "user-dirs.dirs", MAXIMO_USER_DIRS);
  if (!texto) return {};
  std::vector<fs::path> r;
  // Names form the outer loop, so download entries come before desktop entries; every matching
  // line is kept, and repeats are removed later in carpetas_de_descargas.
  for (const char* nombre : {"XDG_DOWNLOAD_DIR", "XDG_DESKTOP_DIR"}) {
    for (auto linea : partir(*texto, '\n')) {
      linea = recortar(linea);
      if (!empieza_con(linea, std::string(nombre) + "=")) continue;
      std::string valor = linea.substr(std::string(nombre).size() + 1);
      // Strips surrounding quotes: XDG_DOWNLOAD_DIR="$HOME/Descargas" gives $HOME/Descargas, which
      // becomes the home path followed by "/Descargas".
      if (valor.size() >= 2 && valor.front() == '"' && valor.back() == '"') valor = valor.substr(1, valor.size() - 2);
      if (empieza_con(valor, "$HOME")) {
        if (casa.empty()) continue;
        std::string resto = valor.substr(5);
        // "$HOME" alone yields the home folder itself; "$HOMEx" is skipped because the rest must
        // start with '/'.
        if (!resto.empty() && resto.front() != '/') continue;
        r.push_back(casa.string() + resto);
      } else if (empieza_con(valor, "/")) {
        r.push_back(valor);
      }
    }
  }
  return r;
}

// Local wall-clock time with no zone suffix, shown as the file's modification time.
std::string mtime_local_iso(Instante t) {
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&s, &tm);
  char b[32];
  std::strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%S", &tm);
  return b;
}

void escribir_pendiente(bool produccion, const std::string& pedido_pem, const std::string& clave_pem) {
  // In the cloud any store failure is logged and rethrown as ErrorServidor with the store message,
  // so the caller never believes a request was saved.
  if (marca::en_la_nube()) {
    auto almacen = alta_arca::exigir_almacen_nube();
    try {
      almacen->guardar_pendiente(produccion, pedido_pem, clave_pem);
    } catch (const std::exception&) {
      registros::log().excepcion("no se pudo guardar el pedido de certificado en la nube");
      throw ErrorServidor(alta_arca::MENSAJE_ALMACEN_NUBE);
    }
    return;
  }
  auto f = archivos_pendientes(produccion);
  // Throws if the data folder cannot be created, before either file is touched.
  fs::create_directories(f.pedido.parent_path());
  // The request goes last: until it is in place the pair reads as absent, never as a request
  // beside a key that is not its own.
  std::error_code ec;
  fs::remove(f.pedido, ec);
  secretos::escribir(f.clave, clave_pem);
  escribir_archivo_atomico(f.pedido, pedido_pem);
}

Json paso_json(const estado::Paso& p) { return diagnostico::a_json(p); }

// A service step as a JSON object with its five fields; estado appends these after the certificate
// step.
Json paso_json(const PasoServicio& p) {
  return Json{{"id", p.id}, {"titulo", p.titulo}, {"estado", p.estado}, {"detalle", p.detalle},
              {"imprescindible", p.imprescindible}};
}

}  // namespace

// ---- pending request ----

ArchivosPendientes archivos_pendientes(bool produccion) {
  // Each environment has its own file names, so a production request and a homologation request
  // can both be pending at once.
  auto d = rutas::DATOS();
  if (produccion) return {d / "pedido.csr", d / "clave_pendiente.key"};
  return {d / "pedido_homologacion.csr", d / "clave_pendiente_homologacion.key"};
}

std::optional<Pendiente> leer_pendiente(bool produccion) {
  std::string pedido_pem, clave_pem;
  if (marca::en_la_nube()) {
    auto almacen = alta_arca::exigir_almacen_nube();
    std::optional<std::pair<std::string, std::string>> par;
    try {
      par = almacen->traer_pendiente(produccion);
    } catch (const std::exception&) {
      // Read as "none", it would let a new key replace one whose request is already at ARCA.
      registros::log().excepcion("no se pudo leer el pedido de certificado de la nube");
      throw ErrorServidor(alta_arca::MENSAJE_ALMACEN_NUBE);
    }
    if (!par) return std::nullopt;
    pedido_pem = std::move(par->first);
    clave_pem = std::move(par->second);
  } else {
    auto f = archivos_pendientes(produccion);
    std::error_code ec;
    // Both files must exist; a request without its key, or a key without its request, reads as
    // none.
    if (!fs::is_regular_file(f.pedido, ec) || !fs::is_regular_file(f.clave, ec)) return std::nullopt;
    try {
      pedido_pem = alta_arca::leer_archivo_pequeno(f.pedido);
      clave_pem = alta_arca::leer_archivo_pequeno(f.clave);
    } catch (const std::exception&) {
      return std::nullopt;  // protected elsewhere or unreadable: the business makes a new one
    }
  }
  // The pair is kept only if both PEMs parse; alias and CUIT come from the request's common name
  // and the digits of its serialNumber.
  try {
    auto datos = certificados::leer_pedido(pedido_pem);
    certificados::leer_clave(clave_pem);
    return Pendiente{std::move(pedido_pem), std::move(clave_pem), datos.alias, datos.cuit};
  } catch (const ErrorDeValor&) {
    return std::nullopt;
  }
}

void borrar_pendiente(bool produccion) {
  // Unlike reading and writing, deletion in the cloud tolerates a missing store or missing delete
  // function and only logs failures, so a certificate that is already installed is not undone.
  if (marca::en_la_nube()) {
    try {
      if (auto almacen = alta_arca::almacen_nube(); almacen && almacen->borrar_pendiente)
        almacen->borrar_pendiente(produccion);
    } catch (const std::exception&) {
      registros::log().excepcion("no se pudo borrar el pedido de certificado de la nube");
    }
    return;
  }
  auto f = archivos_pendientes(produccion);
  std::error_code ec;
  // Removal uses an error code, so files that are already gone are not an error.
  fs::remove(f.pedido, ec);
  fs::remove(f.clave, ec);
}

Json a_json(const ResultadoPedido& r) {
  return Json{{"alias", r.alias},           {"cuit", r.cuit},           {"pedido", r.pedido},
              {"nuevo", r.nuevo},           {"renovacion", r.renovacion}, {"archivo", r.archivo}};
}

ResultadoPedido pedido(const Config& config, bool rehacer) {
  const std::string cuit = cuit_configurado(config);
  // The CUIT check comes first, so a new key is never generated without a valid CUIT.
  if (!digito_verificador_valido(cuit)) throw ErrorDeValor("Antes de generar el pedido hace falta el CUIT del comercio.");
  const bool produccion = configuracion::es_produccion(config);
  // The local request file name for the environment, returned in both modes.
  const std::string archivo = archivos_pendientes(produccion).pedido.filename().string();
  // When an installed certificate's alias is found it is reused as the new request's alias, so a
  // renewal keeps the same alias.
  const auto instalado = alta_arca::alias_actual(produccion, cuit);

  if (!rehacer) {
    // A new one would leave a certificate already requested from ARCA without its key.
    if (auto p = leer_pendiente(produccion); p && p->cuit == cuit)
      return {p->alias, cuit, p->pedido, false, instalado && *instalado == p->alias, archivo};
  }
  // A new key and request replace any pending pair of this environment through escribir_pendiente.
  const std::string alias = instalado ? *instalado : alta_arca::nuevo_alias();
  auto par = certificados::generar_pedido(cuit, alias, recortar(texto_de(config, "razon_social")));
  escribir_pendiente(produccion, par.pedido, par.clave);
  return {alias, cuit, par.pedido, true, instalado.has_value(), archivo};
}

// ---- certificate ----

certificados::Inspeccion instalar_certificado(const Config& config, const std::string& contenido) {
  const bool produccion = configuracion::es_produccion(config);
  // Checks run in this order: a pending request exists, the key matches, the CUIT matches, then
  // the environment; the first failure throws ErrorDeValor with the user's message.
  auto p = leer_pendiente(produccion);
  if (!p) throw ErrorDeValor("No hay un pedido de certificado en curso. Generá el pedido y subilo a ARCA.");
  auto i = certificados::inspeccionar(contenido, p->clave);
  // Because the key is passed to inspeccionar, coincide_clave is always set here; value_or treats
  // an unset value as a mismatch.
  if (!i.coincide_clave.value_or(false))
    throw ErrorDeValor(
        "Ese certificado no corresponde al pedido que generó la app. Suelen ser dos pedidos distintos: subí a ARCA "
        "el pedido que descargaste de acá.");
  const std::string cuit = cuit_configurado(config);
  if (i.cuit != cuit) throw ErrorDeValor("ARCA devolvió un certificado del CUIT " + i.cuit + ", no del " + cuit + ".");
  const std::string esperado = entorno_esperado(produccion);
  if (i.entorno != esperado)
    throw ErrorDeValor("El certificado recibido es de " + i.entorno + " y se esperaba de " + esperado + ".");
  // The pending pair is removed only after installing succeeds, so a failed install leaves the
  // request in place for another attempt.
  alta_arca::instalar_archivos(contenido, p->clave, produccion);
  borrar_pendiente(produccion);
  return i;
}

std::vector<fs::path> carpetas_de_descargas() {
  const fs::path casa = carpeta_personal();
  std::vector<fs::path> candidatas = carpetas_xdg(casa);
  if (!casa.empty())
    for (const char* c : CARPETAS_DE_DESCARGAS) candidatas.push_back(casa / c);
  std::vector<fs::path> r;
  std::vector<fs::path> vistas;
  for (const auto& c : candidatas) {
    std::error_code ec;
    if (!fs::is_directory(c, ec)) continue;
    // Deduplicates on the resolved path but returns the path as found: an XDG Descargas folder and
    // the fallback ~/Descargas are listed once.
    auto canonica = fs::weakly_canonical(c, ec);
    // Folders whose path cannot be resolved are skipped.
    if (ec) continue;
    if (std::find(vistas.begin(), vistas.end(), canonica) != vistas.end()) continue;
    vistas.push_back(canonica);
    r.push_back(c);
  }
  return r;
}

std::optional<Descargado> buscar_descargado(const Config& config, Instante ahora) {
  auto p = leer_pendiente(configuracion::es_produccion(config));
  if (!p) return std::nullopt;
  // For example, with ahora at 10:00, files modified before 10:00 three days earlier are ignored.
  const Instante desde = ahora - HORAS_DESCARGA;
  std::vector<std::pair<Instante, fs::path>> candidatos;
  for (const auto& carpeta : carpetas_de_descargas()) {
    std::error_code ec;
    // An error while listing ends that folder only; the other folders are still searched.
    for (fs::directory_iterator it(carpeta, ec), fin; !ec && it != fin; it.increment(ec)) {
      const fs::path& ruta = it->path();
      std::string ext = minusculas(ruta.extension().string());
      if (std::find(EXTENSIONES.begin(), EXTENSIONES.end(), ext) == EXTENSIONES.end()) continue;
      struct stat st {};
      // stat follows symbolic links, so a link to a regular certificate file is considered.
      if (::stat(ruta.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      // Modification time with nanosecond precision, so files changed within the same second still
      // sort correctly.
      Instante modificado = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec) +
                            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                std::chrono::nanoseconds(st.st_mtim.tv_nsec));
      if (modificado < desde) continue;
      candidatos.emplace_back(modificado, ruta);
    }
  }
  // Newest first; stable_sort keeps folder order among files with equal times.
  std::stable_sort(candidatos.begin(), candidatos.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  // The key is parsed once; each candidate only has its certificate read and compared.
  const certificados::ClavePrivada clave = certificados::leer_clave(p->clave);
  for (const auto& [modificado, ruta] : candidatos) {
    // The file is read again with a size cap, so a file that grew large after stat is skipped.
    auto contenido = leer_con_tope(ruta, MAXIMO_DESCARGADO);
    if (!contenido) continue;
    try {
      auto cert = certificados::leer_certificado(*contenido);
      const EVP_PKEY* publica = X509_get0_pubkey(cert.get());
      // Only a result of 1 counts as a match; a mismatch or an OpenSSL error both skip the file,
      // and the error queue is cleared so later calls do not see it.
      bool pareja = publica && EVP_PKEY_eq(publica, clave.get()) == 1;
      ERR_clear_error();
      if (!pareja) continue;
      // Full inspection only for the matching file, using ahora so dias_restantes agrees with the
      // search time.
      auto i = certificados::inspeccionar(*contenido, p->clave, ahora);
      return Descargado{ruta, ruta.filename().string(), std::move(*contenido), mtime_local_iso(modificado),
                        std::move(i)};
    } catch (const ErrorDeValor&) {
      continue;
    }
  }
  return std::nullopt;
}

// ---- services ----

std::vector<PasoServicio> comprobar_servicios(const Config& config, afipsdk::Cliente& cliente) {
  std::vector<PasoServicio> pasos;
  // k indexes alta_arca::SERVICIOS; steps 0, 1 and 2 are added on every path, so exactly three
  // steps are always returned.
  auto agregar = [&](std::size_t k, const char* estado, std::string detalle) {
    const auto& s = alta_arca::SERVICIOS[k];
    pasos.push_back(PasoServicio{s.id, s.titulo, estado, std::move(detalle), s.imprescindible});
  };

  const int pv = configuracion::punto_de_venta(config);
  // Falls back to 11 when the setting is missing, zero or negative.
  int tipo = static_cast<int>(entero_de(config, "tipo_de_comprobante", 11));
  if (tipo <= 0) tipo = 11;
  try {
    // Only whether ARCA answers matters; the returned number is discarded.
    cliente.ultimo_autorizado(pv, tipo);
    agregar(0, OK, "Autorizado: ARCA responde.");
  } catch (const std::exception& e) {
    const std::string t = e.what();
    // A missing authorization is checked first, so it is reported as pending rather than as an
    // error.
    if (alta_arca::sin_autorizacion(t))
      agregar(0, PENDIENTE, NO_AUTORIZADO);
    // ARCA refused the question itself, so it accepted the certificate for the service.
    else if (alta_arca::tiene_codigo_arca(t, 602) || alta_arca::tiene_codigo_arca(t, 10016))
      agregar(0, OK, "Autorizado: ARCA responde.");
    else
      agregar(0, ERROR, diagnostico::traducir_error(t));
  }

  // In homologation the padron services are not queried and are only flagged with an AVISO.
  if (!configuracion::es_produccion(config)) {
    agregar(1, AVISO, diagnostico::MENSAJE_PADRON_EN_PRUEBAS);
    agregar(2, AVISO, diagnostico::MENSAJE_PADRON_EN_PRUEBAS);
    return pasos;
  }

  const std::string cuit = cuit_configurado(config);
  try {
    Json r = padron::consultar(cliente, cuit);
    agregar(1, OK, "Autorizado: ARCA responde " + texto_de(r, "nombre") + ".");
  } catch (const ErrorDePermiso&) {
    agregar(1, PENDIENTE, NO_AUTORIZADO);
  } catch (const std::exception& e) {
    if (alta_arca::sin_autorizacion(e.what()))
      agregar(1, PENDIENTE, NO_AUTORIZADO);
    else
      agregar(1, AVISO, diagnostico::traducir_error(e.what()));
  }

  try {
    // An empty CUIT is sent as 0.
    Json r = cliente.a13(cuit.empty() ? 0 : std::stoll(cuit));
    // Null, or an empty object, array or string, counts as no data; numbers and booleans count as
    // data.
    bool vacio = r.is_null() || ((r.is_object() || r.is_array() || r.is_string()) && r.empty());
    if (vacio)
      agregar(2, AVISO, "ARCA no devolvió datos.");
    else
      agregar(2, OK, "Autorizado.");
  } catch (const std::exception& e) {
    if (alta_arca::sin_autorizacion(e.what()))
      agregar(2, PENDIENTE, NO_AUTORIZADO);
    else
      agregar(2, AVISO, diagnostico::traducir_error(e.what()));
  }
  return pasos;
}

// ---- wizard state ----

Json estado(const Config& config, afipsdk::Cliente* cliente) {
  const bool produccion = configuracion::es_produccion(config);
  const std::string cuit = cuit_configurado(config);
  const auto pendiente = leer_pendiente(produccion);
  // The certificate step is computed on every call whether or not a client is given.
  const estado::Paso certificado = diagnostico::verificar_certificado(config);
  const bool con_certificado = sirve(certificado.estado);
  const auto instalado = alta_arca::certificado_instalado(produccion);
  // A certificate of this CUIT, even expired: renewing it keeps its alias.
  const bool renovacion = instalado && !cuit.empty() && instalado->cuit == cuit;
  // The alias comes from the pending request first, then from the installed certificate when this
  // is a renewal, else it is empty.
  const std::string alias = pendiente ? pendiente->alias : renovacion ? instalado->alias : std::string();

  Json pasos = Json::array();
  Json paso_pedido{{"id", "pedido"}, {"titulo", "Pedido de certificado"}};
  // A usable certificate takes priority over a pending request when describing the request step.
  if (con_certificado) {
    paso_pedido["estado"] = OK;
    paso_pedido["detalle"] = "Ya no hace falta: el certificado «" + alias + "» está instalado.";
  } else if (pendiente) {
    paso_pedido["estado"] = OK;
    paso_pedido["detalle"] = "Pedido generado con el alias «" + alias + "».";
  } else {
    paso_pedido["estado"] = PENDIENTE;
    paso_pedido["detalle"] = "Se genera en la computadora, sin salir a internet.";
  }
  pasos.push_back(paso_pedido);
  pasos.push_back(paso_json(certificado));

  // ARCA is queried only with a client and a usable certificate; otherwise the services are not
  // checked at all.
  const bool comprobado = cliente != nullptr && con_certificado;
  std::string posicion;
  if (!con_certificado) {
    // Without a usable certificate, the position is the certificate upload if a request exists,
    // otherwise the request itself.
    posicion = pendiente ? "certificado" : "pedido";
  } else if (!comprobado) {
    posicion = "servicios";
  } else {
    auto servicios = comprobar_servicios(config, *cliente);
    bool imprescindible_en_error = false, imprescindible_pendiente = false;
    for (const auto& s : servicios) {
      pasos.push_back(paso_json(s));
      if (!s.imprescindible) continue;
      imprescindible_en_error = imprescindible_en_error || s.estado == ERROR;
      imprescindible_pendiente = imprescindible_pendiente || s.estado == PENDIENTE;
    }
    std::optional<estado::Paso> punto;
    // When an essential service is in error the point of sale is not checked, and punto stays
    // empty so punto_de_venta cannot be the position.
    if (!imprescindible_en_error) {
      punto = diagnostico::verificar_punto_de_venta(config, *cliente);
      pasos.push_back(paso_json(*punto));
    }
    const estado::Paso comercio = diagnostico::verificar_comercio(config);
    pasos.push_back(paso_json(comercio));
    // Priority: services, then point of sale, then business data, then done; for example, all
    // services OK with a point of sale in AVISO gives "punto_de_venta".
    if (imprescindible_en_error || imprescindible_pendiente)
      posicion = "servicios";
    else if (punto && punto->estado != OK)
      posicion = "punto_de_venta";
    else if (comercio.estado != OK)
      posicion = "datos";
    else
      posicion = "listo";
  }

  Json r = Json::object();
  r["paso"] = posicion;
  r["alias"] = alias;
  r["cuit"] = cuit;
  r["produccion"] = produccion;
  r["renovacion"] = renovacion;
  r["hay_pedido"] = pendiente.has_value();
  r["comprobado"] = comprobado;
  r["pasos"] = std::move(pasos);
  // listo is simply the position equal to "listo", so the two never disagree.
  r["listo"] = posicion == "listo";
  return r;
}

// ---- completing ----

Json completar(const Config& config, alta_arca::ContextoAlta& ctx) {
  Json r = Json::object();
  // The point of sale is chosen first; any state other than OK returns only punto_de_venta,
  // without a datos key.
  const auto punto = alta_arca::elegir_punto_de_venta(ctx);
  r["punto_de_venta"] = alta_arca::a_json(punto);
  if (punto.estado != OK) return r;
  // In production the business data are completed from the padron using the configured CUIT; in
  // homologation an AVISO with the padron message is returned instead.
  if (configuracion::es_produccion(config))
    r["datos"] = alta_arca::a_json(alta_arca::completar_datos(ctx, cuit_configurado(config)));
  else
    r["datos"] = alta_arca::a_json({AVISO, diagnostico::MENSAJE_PADRON_EN_PRUEBAS});
  return r;
}

}  // namespace tarvana::asistente_arca
