/*
 * Carries out the steps that enable ARCA billing: choosing a usable point of sale, filling
 * business data from the registry, and installing a new certificate and key pair. The first two
 * steps report back as a Resultado of status and detail. Steps reach the program through
 * ContextoAlta. Its ContextoDelPrograma version reads the live configuration, merges changes into
 * the stored one and reapplies it, and hands out the shared ARCA client. Two hooks, the wait
 * between retries and the cloud key store, sit behind one mutex and are copied out under it. ARCA
 * failures are recognised by searching their message text.
 */
#include "arca/alta_arca.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <mutex>
#include <set>
#include <thread>

#include "arca/afipsdk.h"
#include "arca/arca.h"
#include "arca/certificados.h"
#include "arca/padron.h"
#include "common/documentos.h"
#include "common/errores.h"
#include "common/texto.h"
#include "safekeeping/secretos.h"
#include "shell/estado.h"
#include "shell/marca.h"

namespace tarvana::alta_arca {

namespace fs = std::filesystem;

const std::array<Servicio, 3> SERVICIOS{{
    {afipsdk::WSFE, "Autorizar la factura electrónica", true},
    {afipsdk::CONSTANCIA, "Autorizar la búsqueda de clientes", false},
    {afipsdk::PADRON_A13, "Autorizar el padrón de domicilios", false},
}};

// The order must match the propuestos array in completar_datos. Index i pairs a configuration key
// with the registry value and with the name shown among the completed fields.
const std::array<NombreCampo, 5> NOMBRES_CAMPOS{{
    {"razon_social", "razón social"},
    {"domicilio_comercial", "domicilio"},
    {"condicion_iva_emisor", "condición frente al IVA"},
    {"inicio_actividades", "inicio de actividades"},
    {"ingresos_brutos", "Ingresos Brutos"},
}};

// Thrown by exigir_almacen_nube when the store or one of its functions is missing.
const char* const MENSAJE_ALMACEN_NUBE =
    "No se pudo usar el almacén de claves de la nube. Probá de nuevo en unos minutos; si sigue, avisale a tu "
    "proveedor.";

namespace {

// Certificates and keys are a few kilobytes; anything bigger is not one and is not read whole.
constexpr std::uintmax_t MAXIMO_ARCHIVO = 1 << 20;

// Guards both hook pointers. It is held only to copy or replace them, never while a hook runs.
std::mutex mutex_ganchos;
std::shared_ptr<const Espera> espera_actual;
std::shared_ptr<const AlmacenNube> almacen_actual;

std::tm hora_local(Instante t) {
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // localtime_r converts to the local zone without the shared buffer that std::localtime uses.
  localtime_r(&s, &tm);
  return tm;
}

std::string formatear(Instante t, const char* formato) {
  std::tm tm = hora_local(t);
  char b[64];
  // If the result does not fit in 64 bytes, strftime returns 0 and the text is empty.
  std::size_t n = std::strftime(b, sizeof b, formato, &tm);
  return std::string(b, n);
}

// The value of a configuration key as text; numbers written as they are.
std::string valor_de(const Config& c, const char* clave) {
  auto it = c.find(clave);
  // A missing or null key gives empty text. Numbers are serialised, so 3 gives "3".
  if (it == c.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return volcar(*it);
}

// A whole number as ARCA writes it (number or text).
std::optional<long long> numero(const Json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  // Only whole numbers are accepted. A float must be non-negative, below 1e9 and integral, so 3.5
  // gives nullopt. Text is trimmed and may have up to nine digits: "0004" gives 4, "10000000000"
  // gives nullopt.
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (d >= 0 && d < 1e9 && d == static_cast<double>(static_cast<long long>(d))) return static_cast<long long>(d);
    return std::nullopt;
  }
  if (!v.is_string()) return std::nullopt;
  std::string t = recortar(v.get<std::string>());
  if (t.empty() || t.size() > 9 || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::stoll(t);
}

std::string en_mayusculas(const Json& registro, const char* clave, const char* por_defecto) {
  auto it = registro.find(clave);
  if (it == registro.end() || it->is_null()) return por_defecto;
  // Null or blank gives the default. Values that are not text are serialised before being
  // upper-cased, so "s" becomes "S".
  std::string t = mayusculas(recortar(it->is_string() ? it->get<std::string>() : volcar(*it)));
  return t.empty() ? por_defecto : t;
}

// The records of a points-of-sale answer, whichever shape it came in.
Json registros_de_puntos(const Json& respuesta) {
  // An array is used as it is. An object is searched under the three keys in order, and an object
  // with none of them is taken as one record. Anything else gives no records.
  if (respuesta.is_array()) return respuesta;
  if (!respuesta.is_object()) return Json::array();
  for (const char* clave : {"points_of_sales", "puntos_de_venta", "PtoVenta"}) {
    auto it = respuesta.find(clave);
    if (it != respuesta.end()) return afipsdk::como_lista(*it);
  }
  return Json::array({respuesta});
}

std::vector<long long> puntos_utilizables(const Json& respuesta) {
  std::set<long long> numeros;
  for (const auto& r : registros_de_puntos(respuesta)) {
    if (!r.is_object()) continue;
    // A point counts only when Bloqueado is "N" or missing, and FchBaja is missing, null or the
    // text "NULL".
    if (en_mayusculas(r, "Bloqueado", "N") != "N") continue;
    if (en_mayusculas(r, "FchBaja", "NULL") != "NULL") continue;
    if (auto n = numero(r.value("Nro", Json()))) numeros.insert(*n);
  }
  // The set removes duplicates and sorts, so front() is the lowest usable number.
  return {numeros.begin(), numeros.end()};
}

std::string sin_punto_final(std::string s) {
  // Trims, then removes every trailing dot: "Timeout..." gives "Timeout". A sentence can then
  // follow without a doubled period.
  s = recortar(s);
  while (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// The dated name an existing file moves to; never one that is already taken.
fs::path nombre_anterior(const fs::path& ruta, Instante ahora) {
  // For example, "cert.pem" gives "cert.anterior-<date>-<time>.pem". symlink_status counts a
  // dangling link as taken, and clashes add "-2", "-3" and so on.
  const std::string base = ruta.stem().string() + ".anterior-" + formatear(ahora, "%Y%m%d-%H%M%S");
  const std::string ext = ruta.extension().string();
  fs::path candidato = ruta.parent_path() / (base + ext);
  std::error_code ec;
  for (int n = 2; fs::exists(fs::symlink_status(candidato, ec)); ++n)
    candidato = ruta.parent_path() / (base + "-" + std::to_string(n) + ext);
  return candidato;
}

}  // namespace

// ---- context ----

Config ContextoDelPrograma::config() { return *estado::CONFIG(); }

void ContextoDelPrograma::guardar(const Json& cambios) {
  // Starts from the stored configuration rather than the live copy, then writes and reapplies it.
  // Outside production, "punto_de_venta" goes to "punto_de_venta_homologacion", so a testing
  // choice does not overwrite punto_de_venta.
  Config c = configuracion::cargar();
  const bool produccion = configuracion::es_produccion(c);
  for (auto it = cambios.begin(); it != cambios.end(); ++it) {
    if (it.key() == "punto_de_venta" && !produccion)
      c["punto_de_venta_homologacion"] = it.value();
    else
      c[it.key()] = it.value();
  }
  configuracion::guardar(c);
  estado::aplicar_configuracion();
}

std::shared_ptr<afipsdk::Cliente> ContextoDelPrograma::cliente() {
  auto c = arca::cliente();
  // A client that is not ready yet throws a message asking the user to try again.
  if (!c) throw ErrorServidor("La conexión con ARCA todavía no está lista. Probá de nuevo en unos segundos.");
  return c;
}

// ---- hooks ----

void fijar_espera(Espera e) {
  std::lock_guard<std::mutex> l(mutex_ganchos);
  // An empty function clears the hook, so esperar falls back to sleeping.
  espera_actual = e ? std::make_shared<const Espera>(std::move(e)) : nullptr;
}

void esperar(std::chrono::seconds s) {
  // The hook is copied under the lock and called outside it, so a long wait does not block
  // fijar_espera or the store functions.
  std::shared_ptr<const Espera> e;
  {
    std::lock_guard<std::mutex> l(mutex_ganchos);
    e = espera_actual;
  }
  if (e) return (*e)(s);
  std::this_thread::sleep_for(s);
}

void fijar_almacen_nube(std::shared_ptr<const AlmacenNube> almacen) {
  std::lock_guard<std::mutex> l(mutex_ganchos);
  almacen_actual = std::move(almacen);
}

std::shared_ptr<const AlmacenNube> almacen_nube() {
  std::lock_guard<std::mutex> l(mutex_ganchos);
  return almacen_actual;
}

std::shared_ptr<const AlmacenNube> exigir_almacen_nube() {
  auto a = almacen_nube();
  // The store counts only when all four of its functions are set.
  if (!a || !a->traer_pendiente || !a->guardar_pendiente || !a->borrar_pendiente || !a->guardar_certificados)
    throw ErrorServidor(MENSAJE_ALMACEN_NUBE);
  return a;
}

// ---- alias and installed certificate ----

std::string nuevo_alias(Instante ahora) { return marca::PREFIJO_ALIAS + formatear(ahora, "%y%m%d%H%M"); }

std::optional<Instalado> certificado_instalado(bool produccion) {
  auto ruta = configuracion::par_de_certificados(produccion).certificado;
  std::error_code ec;
  // A missing file, a file that is too large, or a read or parse failure all give nullopt. Callers
  // then treat an unreadable certificate as none installed.
  if (!fs::is_regular_file(ruta, ec)) return std::nullopt;
  try {
    auto i = certificados::inspeccionar(leer_archivo_pequeno(ruta));
    return Instalado{i.cuit, i.alias};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> alias_actual(bool produccion, const std::string& cuit) {
  auto i = certificado_instalado(produccion);
  // Returns the alias only when the certificate's CUIT equals the given one after
  // limpiar_documento, and the alias is not empty.
  if (!i || i->alias.empty() || i->cuit != limpiar_documento(cuit)) return std::nullopt;
  return i->alias;
}

std::optional<std::string> cuit_del_certificado(bool produccion) {
  auto i = certificado_instalado(produccion);
  if (!i || i->cuit.empty()) return std::nullopt;
  return i->cuit;
}

std::string leer_archivo_pequeno(const fs::path& ruta) {
  std::error_code ec;
  // A size error, or more than MAXIMO_ARCHIVO bytes, throws before anything is read.
  auto tam = fs::file_size(ruta, ec);
  if (ec) throw secretos::ErrorDeArchivo("No se pudo leer " + ruta.filename().string() + ".");
  if (tam > MAXIMO_ARCHIVO) throw secretos::ErrorDeArchivo("El archivo " + ruta.filename().string() + " es demasiado grande.");
  return secretos::leer(ruta);
}

// ---- ARCA failures ----

bool sin_autorizacion(const std::string& error) {
  // Matching ignores case; any one phrase is enough.
  const std::string t = minusculas(error);
  for (const char* p : {"notauthorized", "no autorizado", "computador no autorizado", "no aparecio cuit"})
    if (contiene(t, p)) return true;
  return false;
}

bool tiene_codigo_arca(const std::string& error, int codigo) {
  // Matches the "(code)" form in which ARCA codes appear in failure texts, such as "(602)".
  return contiene(error, "(" + std::to_string(codigo) + ")");
}

Json a_json(const Resultado& r) { return Json{{"estado", r.estado}, {"detalle", r.detalle}}; }

// ---- point of sale ----

Resultado elegir_punto_de_venta(ContextoAlta& ctx) {
  // Starts as an empty list, so a 602 answer leaves no usable points.
  Json respuesta = Json::array();
  try {
    respuesta = ctx.cliente()->puntos_de_venta();
  } catch (const std::exception& e) {
    // ARCA answers "none found" as an error.
    if (!tiene_codigo_arca(e.what(), 602)) throw;
  }
  const auto utilizables = puntos_utilizables(respuesta);
  const Config config = ctx.config();
  const long long configurado = configuracion::punto_de_venta(config);
  if (utilizables.empty()) {
    // The testing environment publishes no points of sale: the configured one is all there is.
    if (!configuracion::es_produccion(config)) {
      ctx.guardar(Json{{"punto_de_venta", configurado}});
      return {"ok", "Se usa el punto de venta " + std::to_string(configurado) +
                        " (en pruebas ARCA no publica la lista de puntos de venta)."};
    }
    return {"error",
            "Todavía no hay un punto de venta para web services. Creálo en ARCA como «Factura Electrónica - "
            "Monotributo - Web Services»."};
  }
  const bool sirve = std::find(utilizables.begin(), utilizables.end(), configurado) != utilizables.end();
  // The configured point is kept when usable; otherwise the lowest usable one is saved. For
  // example, configured 1 with usable {2, 5} saves 2.
  const long long elegido = sirve ? configurado : utilizables.front();
  ctx.guardar(Json{{"punto_de_venta", elegido}});
  return {"ok", "Se usa el punto de venta " + std::to_string(elegido) + ", habilitado para web services."};
}

// ---- business data ----

Resultado completar_datos(ContextoAlta& ctx, const std::string& cuit) {
  Json r;
  bool encontrado = false;
  // Permission errors and not-authorised messages retry, with esperar between tries but not after
  // the last. Any other failure returns an "aviso" at once.
  for (int intento = 1; intento <= REINTENTOS_PADRON && !encontrado; ++intento) {
    try {
      r = padron::consultar(*ctx.cliente(), cuit);
      encontrado = true;
    } catch (const ErrorDePermiso&) {
      // Not enabled yet: ARCA can take minutes after the authorisation.
    } catch (const std::exception& e) {
      if (!sin_autorizacion(e.what()))
        return {"aviso", "No se pudieron traer los datos: " + sin_punto_final(e.what()) +
                             ". Tocá «Actualizar datos desde ARCA» más tarde."};
    }
    if (!encontrado && intento < REINTENTOS_PADRON) esperar(ESPERA_REINTENTO_PADRON);
  }
  if (!encontrado)
    return {"aviso",
            "ARCA todavía no habilitó la consulta del padrón (a veces tarda unos minutos). Tocá «Actualizar datos "
            "desde ARCA» en un rato y se completan solos."};

  const std::string condicion = texto_de(r, "condicion_iva_desc");
  // Anything other than a monotributo condition ends with an error, and nothing is saved.
  if (!contiene(mayusculas(condicion), "MONOTRIBUT"))
    return {"error", "Para ARCA el CUIT " + formatear_cuit(limpiar_documento(cuit)) + " es «" + condicion +
                         "». Este sistema emite Factura C, que es sólo para monotributistas."};

  const Json fiscales = r.value("fiscales", Json::object());
  const std::string propuestos[] = {texto_de(r, "nombre"), texto_de(r, "domicilio"), condicion,
                                    texto_de(fiscales, "inicio_actividades"), texto_de(fiscales, "ingresos_brutos")};
  const Config config = ctx.config();
  Json cambios = Json::object();
  std::vector<std::string> completados;
  for (std::size_t i = 0; i < NOMBRES_CAMPOS.size(); ++i) {
    const auto& campo = NOMBRES_CAMPOS[i];
    const std::string& valor = propuestos[i];
    if (recortar(valor).empty()) continue;
    const std::string actual = valor_de(config, campo.clave);
    // The condition has a default and no one types it: the registry's word is the one that counts.
    const bool es_condicion = std::string(campo.clave) == "condicion_iva_emisor";
    // Blank registry values are skipped. Other fields are filled only when empty in the
    // configuration, while the condition is replaced whenever it differs.
    if (es_condicion ? actual == valor : !recortar(actual).empty()) continue;
    cambios[campo.clave] = valor;
    completados.push_back(campo.nombre);
  }
  if (!cambios.empty()) ctx.guardar(cambios);

  std::string detalle = texto_de(r, "nombre") + ". Se completó: " +
                        (completados.empty() ? std::string("nada (ya estaban cargados)") : unir(completados, ", ")) + ".";
  // Warns when Ingresos Brutos was filled in from the registry but the registry does not mark it
  // as informed.
  if (cambios.contains("ingresos_brutos") && !booleano_de(fiscales, "ingresos_brutos_informado"))
    return {"aviso", detalle +
                         " ARCA no informa el régimen de Ingresos Brutos: se cargó el CUIT como número; si el comercio "
                         "está en Convenio Multilateral, corregilo."};
  return {"ok", detalle};
}

// ---- installation ----

void instalar_archivos(const std::string& cert_pem, const std::string& clave_pem, bool produccion, Instante ahora) {
  const bool nube = marca::en_la_nube();
  // Checked before anything moves: a pair that cannot reach the store would vanish with the instance.
  if (nube) exigir_almacen_nube();
  // Existing files are moved to dated names first, so the previous pair stays on disk. The key is
  // written before the certificate, and the cloud copy is made last.
  const auto par = configuracion::par_de_certificados(produccion);
  fs::create_directories(par.certificado.parent_path());
  for (const auto& ruta : {par.certificado, par.clave}) {
    std::error_code ec;
    // symlink_status lets a dangling link be moved aside too.
    if (!fs::exists(fs::symlink_status(ruta, ec))) continue;
    fs::rename(ruta, nombre_anterior(ruta, ahora));
  }
  secretos::escribir(par.clave, clave_pem);
  escribir_archivo_atomico(par.certificado, cert_pem);
  // The store is fetched again here.
  if (nube) exigir_almacen_nube()->guardar_certificados(produccion);
}

}  // namespace tarvana::alta_arca
