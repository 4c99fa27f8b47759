/*
 * Builds the readiness check as a list of step records and joins them into one JSON answer with
 * summary flags. Local steps read the configuration and the certificate files, and remote steps
 * ask ARCA through the client. locales runs the service, certificate and business steps once;
 * diagnosticar, configurado, primera_alerta, motivo_para_no_usar_arca and resumen_local all build
 * on its result. The certificate step is kept in one process-wide cache behind a mutex. Remote
 * steps run only when the local ones make the business connectable, and failures reach the user
 * through traducir_error.
 */
#include "arca/diagnostico.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <set>

#include "arca/afipsdk.h"
#include "arca/arca.h"
#include "arca/certificados.h"
#include "arca/padron.h"
#include "arca/servicio.h"
#include "common/documentos.h"
#include "common/errores.h"
#include "common/fechas.h"
#include "common/texto.h"
#include "portability/aceptacion.h"
#include "provider/reglas.h"
#include "safekeeping/secretos.h"
#include "shell/estado.h"
#include "shell/marca.h"
#include "shell/servicio.h"

namespace tarvana::diagnostico {

// traducir_error lowercases both sides and stops at the first match, so order decides ties. For
// example, a text containing both "timed out" and "10060" gets the timeout sentence.
const std::vector<Traduccion> TRADUCCIONES{
    {"cms.cert.untrusted",
     "ARCA no reconoce el certificado: es de otro entorno (pruebas o producción) o no lo emitió ARCA."},
    {"cms.cert.expired", "El certificado está vencido. Hay que generar uno nuevo."},
    {"notAuthorized", "El certificado no tiene autorizado este servicio en ARCA."},
    {"computador no autorizado", "El certificado no tiene autorizado este servicio en ARCA."},
    {"El campo Certificado es obligatorio", "La app no tiene el certificado cargado. Hacé la conexión con ARCA."},
    {"Unauthenticated", "El código de servicio de facturación (AfipSDK) no es válido."},
    {"Invalid token", "El código de servicio de facturación (AfipSDK) no es válido."},
    {"límite de CUITs",
     "La cuenta del servicio de facturación de tu proveedor llegó al límite de comercios de su plan. Avisale a tu "
     "proveedor: se resuelve de su lado."},
    {"getaddrinfo", "No hay conexión a internet."},
    {"timed out", "ARCA tardó demasiado en responder. Probá de nuevo en unos minutos."},
    {"10060", "No hay conexión a internet o ARCA no responde."},
};

namespace {

// These are the states a step can carry. sirve counts only "ok" and "aviso" as usable.
const char* const OK = "ok";
const char* const AVISO = "aviso";
const char* const PENDIENTE = "pendiente";
const char* const ERROR = "error";
const char* const OMITIDO = "omitido";

// Each title belongs to one step id and is repeated wherever that step is built, including the
// omitted placeholders in diagnosticar.
const char* const T_ACEPTACION = "Términos y condiciones";
const char* const T_ACTUALIZACION = "Versión del programa";
const char* const T_SERVICIO = "Servicio de facturación";
const char* const T_CERTIFICADO = "Certificado de ARCA";
const char* const T_COMERCIO = "Datos del comercio";
const char* const T_FACTURACION = "Prueba de facturación con ARCA";
const char* const T_PUNTO_DE_VENTA = "Punto de venta";
const char* const T_PADRON = "Búsqueda de clientes en ARCA";

// Certificate and key files are small; anything bigger is not one and is not read whole.
constexpr std::uintmax_t MAXIMO_ARCHIVO = 1 << 20;

// Builds a step in field order: id, titulo, estado, detalle, accion. accion stays empty when the
// user has nothing to do.
Paso paso(const char* id, const char* titulo, const char* estado, std::string detalle, std::string accion = "") {
  return Paso{id, titulo, estado, std::move(detalle), std::move(accion)};
}

// Pendiente, error and omitido all make a step unusable. This decides conectable, configurado and
// listo_para_facturar.
bool sirve(const Paso& p) { return p.estado == OK || p.estado == AVISO; }

// configuracion::cuit gives 0 when no CUIT is set. Here that becomes empty text, so messages and
// the check-digit test never see "0".
std::string cuit_texto(const Config& config) {
  long long c = configuracion::cuit(config);
  return c == 0 ? std::string() : std::to_string(c);
}

bool cuit_valido(const Config& config) { return digito_verificador_valido(cuit_texto(config)); }

// "2027-03-14..." → "14/03/2027"; anything else unchanged.
std::string dia_mes_anio(const std::string& iso) {
  // Only the first ten characters are read, so a date-time string is read as its date. Shorter
  // strings are passed whole.
  auto f = FechaHora::leer(iso.substr(0, std::min<std::size_t>(iso.size(), 10)));
  return f ? f->dia_mes_anio() : iso;
}

// Maps Inspeccion::entorno to the word shown to the user. "desconocido" and any other value become
// "origen desconocido".
std::string nombre_de_entorno(const std::string& entorno) {
  if (entorno == "produccion") return "producción";
  if (entorno == "homologacion") return "pruebas";
  return "origen desconocido";
}

// The whole file; a file too big to be a certificate comes back cut so that parsing refuses it.
std::string leer_certificado_de_disco(const std::filesystem::path& ruta) {
  std::ifstream f(ruta, std::ios::binary);
  if (!f) throw std::runtime_error("No se pudo leer " + ruta.filename().string() + ".");
  std::error_code ec;
  auto tam = std::filesystem::file_size(ruta, ec);
  // When the size is unknown or above the limit, the buffer holds MAXIMO_ARCHIVO + 1 bytes. A 5 MB
  // file then yields 1,048,577 bytes.
  std::string s(ec ? MAXIMO_ARCHIVO + 1 : std::min<std::uintmax_t>(tam, MAXIMO_ARCHIVO + 1), '\0');
  f.read(s.data(), static_cast<std::streamsize>(s.size()));
  // Reaching end of file early sets eof and fail but not bad, so only a real read error throws
  // here.
  if (f.bad()) throw std::runtime_error("No se pudo leer " + ruta.filename().string() + ".");
  // Shrinks to the bytes actually read. This covers a file that got shorter between the size query
  // and the read.
  s.resize(static_cast<std::size_t>(f.gcount()));
  return s;
}

}  // namespace

// All five members are always present, and accion may be "".
Json a_json(const Paso& p) {
  return Json{{"id", p.id}, {"titulo", p.titulo}, {"estado", p.estado}, {"detalle", p.detalle}, {"accion", p.accion}};
}

// ---- local steps ----

Paso verificar_comercio(const Config& config) {
  // The first failing check wins, in this order: no CUIT gives pendiente; a bad check digit gives
  // error; a non-monotributo condition gives error; missing fields give pendiente.
  const std::string cuit = cuit_texto(config);
  if (cuit.empty())
    return paso("comercio", T_COMERCIO, PENDIENTE, "Todavía no hay CUIT: se carga al conectar el comercio con ARCA.",
                "Hacé el paso 1: conexión con ARCA.");
  if (!digito_verificador_valido(cuit))
    return paso("comercio", T_COMERCIO, ERROR, "El CUIT " + cuit + " no es válido.", "Revisá que no haya un dígito mal.");
  const std::string condicion = recortar(texto_de(config, "condicion_iva_emisor"));
  // An empty condition passes. "Monotributista" passes once upper-cased, while "Responsable
  // Inscripto" fails.
  if (!condicion.empty() && !contiene(mayusculas(condicion), "MONOTRIBUT"))
    return paso("comercio", T_COMERCIO, ERROR,
                "El comercio figura como «" + condicion +
                    "». Este sistema emite Factura C, que es sólo para monotributistas.",
                "Si el comercio pasó a Responsable Inscripto, este sistema no le sirve todavía.");
  static const std::vector<std::pair<const char*, const char*>> obligatorios{
      {"razon_social", "la razón social"},
      {"domicilio_comercial", "el domicilio comercial"},
      {"ingresos_brutos", "el número de Ingresos Brutos"},
      {"inicio_actividades", "la fecha de inicio de actividades"}};
  // Every blank field is collected. With razon_social and ingresos_brutos blank, the detail reads
  // "Falta la razón social, el número de Ingresos Brutos."
  std::vector<std::string> faltan;
  for (auto& [clave, nombre] : obligatorios)
    if (recortar(texto_de(config, clave)).empty()) faltan.push_back(nombre);
  if (!faltan.empty())
    return paso("comercio", T_COMERCIO, PENDIENTE, "Falta " + unir(faltan, ", ") + ". Son obligatorios en la factura impresa.",
                "Completalos en el paso 2: datos de la factura.");
  // The shown name prefers nombre_fantasia and falls back to the razón social.
  std::string nombre = recortar(texto_de(config, "nombre_fantasia"));
  if (nombre.empty()) nombre = recortar(texto_de(config, "razon_social"));
  return paso("comercio", T_COMERCIO, OK, nombre + " · CUIT " + cuit);
}

Paso verificar_aceptacion(const Config& config) {
  const std::string version = marca::VERSION_LEGAL;
  if (aceptacion::hace_falta(config))
    return paso("aceptacion", T_ACEPTACION, PENDIENTE,
                "Faltan aceptar los términos y condiciones y la política de privacidad (versión " + version + ").",
                "Abrí el programa: la pantalla para leerlos y aceptarlos aparece apenas entrás.");
  std::string detalle = "Aceptados";
  // The date is added only when a current record has a non-empty fecha. Otherwise the detail is
  // just "Aceptados (versión …)."
  if (auto registro = aceptacion::vigente(config)) {
    std::string fecha = texto_de(*registro, "fecha");
    if (!fecha.empty()) detalle += " el " + dia_mes_anio(fecha);
  }
  return paso("aceptacion", T_ACEPTACION, OK, detalle + " (versión " + version + ").");
}

Paso verificar_servicio(const Config& config) {
  const std::string modo = arca::servicio_de_facturacion::modo(config);
  // Both "nube" and "propio" count as ready. Any other mode, empty included, is pending.
  if (modo == "nube") return paso("servicio", T_SERVICIO, OK, "Servicio del proveedor.");
  if (modo == "propio") return paso("servicio", T_SERVICIO, OK, "Código propio cargado.");
  return paso("servicio", T_SERVICIO, PENDIENTE, "Esta copia no tiene servicio de facturación.",
              "Pedile a tu proveedor la versión actualizada.");
}

// The checks run in order: files, CUIT, readable files, CUIT match, key pair, environment, expiry,
// warning window. Each returns at its first failure.
Paso verificar_certificado(const Config& config) {
  const auto par = configuracion::par_de_certificados(config);
  std::error_code ec;
  // The error_code overload returns false instead of throwing, so a missing or unreachable path
  // counts as not connected.
  if (!std::filesystem::is_regular_file(par.certificado, ec) || !std::filesystem::is_regular_file(par.clave, ec))
    return paso("certificado", T_CERTIFICADO, PENDIENTE, "Todavía no se conectó el comercio con ARCA.",
                "Conectalo en Configuración → paso 1: Conexión con ARCA.");
  // Without a valid CUIT, the owner comparison below has nothing to compare against, so the step
  // is skipped rather than failed.
  if (!cuit_valido(config))
    return paso("certificado", T_CERTIFICADO, OMITIDO, "No se puede comprobar de quién es el certificado sin un CUIT válido.");

  // This read sits outside the try, so an I/O failure propagates to the caller. Only content
  // problems become steps.
  const std::string cert = leer_certificado_de_disco(par.certificado);
  certificados::Inspeccion i;
  try {
    auto tam = std::filesystem::file_size(par.clave, ec);
    // An oversized key is refused by size before secretos::leer runs. When the size cannot be
    // known, the key is read anyway.
    if (!ec && tam > MAXIMO_ARCHIVO) throw ErrorDeValor(certificados::MENSAJE_CLAVE_INVALIDA);
    const std::string clave = secretos::leer(par.clave);
    // Passing the key fills coincide_clave.
    i = certificados::inspeccionar(cert, clave);
  } catch (const SecretoIlegible&) {
    return paso("certificado", T_CERTIFICADO, ERROR,
                "La clave del certificado está protegida para otra computadora u otro usuario de Windows (por ejemplo, "
                "porque se copiaron los datos o se reinstaló Windows) y no se puede usar acá.",
                "Volvé a hacer la conexión con ARCA: se genera un certificado nuevo y no se pierde ningún dato.");
  } catch (const ErrorDeValor& e) {
    return paso("certificado", T_CERTIFICADO, ERROR, e.what(), "Volvé a hacer la conexión con ARCA.");
  }

  const std::string cuit = cuit_texto(config);
  if (i.cuit != cuit)
    return paso("certificado", T_CERTIFICADO, ERROR,
                "El certificado es del CUIT " + i.cuit + ", pero el comercio es " + cuit + ".",
                "Volvé a hacer la conexión con ARCA con el CUIT correcto.");
  // A missing answer is treated as a mismatch.
  if (!i.coincide_clave.value_or(false))
    return paso("certificado", T_CERTIFICADO, ERROR,
                "El certificado y la clave privada no son pareja: vienen de pedidos distintos.",
                "Volvé a hacer la conexión con ARCA.");
  // "desconocido" equals neither value, so a certificate from an unknown issuer always fails here.
  const std::string activo = configuracion::es_produccion(config) ? "produccion" : "homologacion";
  if (i.entorno != activo)
    return paso("certificado", T_CERTIFICADO, ERROR,
                "El certificado es de " + nombre_de_entorno(i.entorno) + ", pero la app está en " +
                    nombre_de_entorno(activo) + ".",
                "Cargá el certificado que corresponde a este entorno.");
  const std::string vence = dia_mes_anio(i.vence);
  if (i.vencido)
    return paso("certificado", T_CERTIFICADO, ERROR,
                "El certificado de ARCA venció el " + vence +
                    ". Mientras no se renueve, ARCA no autoriza facturas ni consultas.",
                "Renovalo en Configuración → paso 1: Conexión con ARCA. Las autorizaciones y el punto de venta se "
                "conservan.");
  std::string detalle = "Válido hasta el " + vence + " (faltan " + std::to_string(i.dias_restantes) + " días).";
  // With DIAS_AVISO_VENCIMIENTO at 30, 30 days left gives "aviso" and 31 gives "ok".
  if (i.dias_restantes <= certificados::DIAS_AVISO_VENCIMIENTO)
    return paso("certificado", T_CERTIFICADO, AVISO, std::move(detalle),
                "Renovalo antes de que venza: sin certificado no se puede facturar.");
  return paso("certificado", T_CERTIFICADO, OK, std::move(detalle));
}

// ---- remote steps ----

Paso verificar_facturacion(const Config& config, afipsdk::Cliente& cliente) {
  const int pv = configuracion::punto_de_venta(config);
  // tipo_de_comprobante defaults to 11 when the configuration lacks it.
  const int tipo = static_cast<int>(entero_de(config, "tipo_de_comprobante", 11));
  try {
    // The last-authorized query is the connectivity probe. Any exception becomes an error step
    // with a translated text.
    long long ultimo = cliente.ultimo_autorizado(pv, tipo);
    return paso("facturacion", T_FACTURACION, OK,
                "ARCA responde. Último comprobante del punto de venta " + std::to_string(pv) + ": N° " +
                    std::to_string(ultimo) + ".");
  } catch (const std::exception& e) {
    return paso("facturacion", T_FACTURACION, ERROR, traducir_error(e.what()),
                "Revisá la conexión con ARCA y el punto de venta.");
  }
}

namespace {

// A member that ARCA writes as a number or as a text, as a whole number.
std::optional<long long> numero(const Json& v) {
  // Integer members are taken as they are. Floats count only when whole, at least 0 and below 1e9:
  // 4.0 gives 4, and -1.0 or 4.5 give nothing.
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (d >= 0 && d < 1e9 && d == static_cast<double>(static_cast<long long>(d))) return static_cast<long long>(d);
    return std::nullopt;
  }
  if (v.is_string()) {
    // Text must be 1 to 9 digits after trimming, so std::stoll cannot overflow. "0004" gives 4,
    // while "4.0" and "-4" give nothing.
    std::string t = recortar(v.get<std::string>());
    if (t.empty() || t.size() > 9 || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    return std::stoll(t);
  }
  return std::nullopt;
}

// Missing or null members get the default, and non-strings are dumped as text. An empty result
// after trimming also gets the default, so FchBaja "" counts as "NULL".
std::string texto_en_mayusculas(const Json& registro, const char* clave, const char* por_defecto) {
  auto it = registro.find(clave);
  if (it == registro.end() || it->is_null()) return por_defecto;
  std::string t = it->is_string() ? it->get<std::string>() : volcar(*it);
  t = mayusculas(recortar(t));
  return t.empty() ? por_defecto : t;
}

}  // namespace

Paso verificar_punto_de_venta(const Config& config, afipsdk::Cliente& cliente) {
  const int pv = configuracion::punto_de_venta(config);
  const std::string n = std::to_string(pv);
  if (!configuracion::es_produccion(config))
    return paso("punto_de_venta", T_PUNTO_DE_VENTA, OK,
                "Punto de venta " + n + " (en pruebas ARCA no publica la lista de puntos de venta).");
  Json lista = Json::array();
  try {
    // A failure whose text contains "602" falls through with an empty list, which leads to the
    // pending "no point of sale" step. Any other failure is an error.
    lista = afipsdk::como_lista(cliente.puntos_de_venta());
  } catch (const std::exception& e) {
    std::string texto = e.what();
    if (!contiene(texto, "602"))
      return paso("punto_de_venta", T_PUNTO_DE_VENTA, ERROR, traducir_error(texto));
  }
  // The set removes duplicates and sorts, so enabled numbers are listed in ascending order.
  std::set<long long> habilitados;
  for (const auto& r : lista) {
    if (!r.is_object()) continue;
    // Blocked or removed entries are skipped, and so are entries whose Nro cannot be read as a
    // number.
    if (texto_en_mayusculas(r, "Bloqueado", "N") != "N") continue;
    if (texto_en_mayusculas(r, "FchBaja", "NULL") != "NULL") continue;
    if (auto nro = numero(r.value("Nro", Json()))) habilitados.insert(*nro);
  }
  if (habilitados.empty())
    return paso("punto_de_venta", T_PUNTO_DE_VENTA, PENDIENTE,
                "El comercio no tiene ningún punto de venta para web services en ARCA.",
                "Creá un punto de venta desde la conexión con ARCA.");
  // For example, point 3 with enabled {1, 2} gives "Los habilitados son: 1, 2."
  if (!habilitados.count(pv)) {
    std::vector<std::string> numeros;
    for (long long h : habilitados) numeros.push_back(std::to_string(h));
    return paso("punto_de_venta", T_PUNTO_DE_VENTA, ERROR,
                "El punto de venta " + n + " no existe o no está habilitado para web services. Los habilitados son: " +
                    unir(numeros, ", ") + ".",
                "Elegí uno de los habilitados.");
  }
  return paso("punto_de_venta", T_PUNTO_DE_VENTA, OK, "Punto de venta " + n + " habilitado.");
}

Paso verificar_padron(const Config& config, afipsdk::Cliente& cliente) {
  // Outside production there is no query. The step is a warning carrying the text shared with the
  // frame.
  if (!configuracion::es_produccion(config)) return paso("padron", T_PADRON, AVISO, MENSAJE_PADRON_EN_PRUEBAS);
  Json r;
  try {
    r = padron::consultar(cliente, cuit_texto(config));
  } catch (const ErrorDePermiso&) {
    return paso("padron", T_PADRON, AVISO,
                "No está autorizada: se puede facturar igual, pero los datos de los clientes se cargan a mano.",
                "Autorizá el servicio de padrón desde la conexión con ARCA.");
  } catch (const std::exception& e) {
    return paso("padron", T_PADRON, AVISO, traducir_error(e.what()));
  }
  const std::string condicion = texto_de(r, "condicion_iva_desc");
  // Only a condition mismatch is an error here, and an empty or absent description also fails this
  // test.
  if (!contiene(mayusculas(condicion), "MONOTRIBUT"))
    return paso("padron", T_PADRON, ERROR, "Para ARCA, el comercio es «" + condicion + "», no monotributista.",
                "Este sistema emite Factura C, que es sólo para monotributistas.");
  return paso("padron", T_PADRON, OK, "Autorizada. ARCA identifica al comercio como " + texto_de(r, "nombre") + ".");
}

// ---- full check ----

namespace {

// The three local steps are computed once. conectable gates the remote steps, and configurado
// means all three are usable.
struct Locales {
  Paso servicio, certificado, comercio;
  bool conectable = false;
  bool configurado = false;
};

// Reading the certificate and decrypting its key costs more than the rest of a sale's local work,
// and the guard runs before every ARCA call: the step is kept while the five files (configuration,
// both pairs), the active pair's identity, the business and the day stay the same, and for ten
// minutes at most (an expiry during the day is seen by then).
struct CacheCertificado {
  // cuando uses the steady clock, so changes to the wall clock neither extend nor cut the ten
  // minutes. paso is empty until the first computation.
  std::mutex m;
  std::string clave;
  std::chrono::steady_clock::time_point cuando;
  std::optional<Paso> paso;
};

// The key joins the paths, CUIT, environment letter, today's date, the state marks, and the inode
// and size of each file stat can read. Replacing a file changes the key, and a file stat cannot
// read adds nothing.
std::string clave_del_certificado(const Config& config) {
  const auto par = configuracion::par_de_certificados(config);
  std::string k = par.certificado.string() + '\n' + par.clave.string() + '\n' + cuit_texto(config) + '\n' +
                  (configuracion::es_produccion(config) ? "p" : "h") + '\n' + FechaHora::ahora().fecha_iso() + '\n';
  for (long long marca : estado::firma_actual()) k += std::to_string(marca) + ',';
  for (const auto* ruta : {&par.certificado, &par.clave}) {
    struct stat st {};
    if (::stat(ruta->c_str(), &st) == 0)
      k += std::to_string(static_cast<unsigned long long>(st.st_ino)) + ':' + std::to_string(st.st_size) + ',';
  }
  return k;
}

Paso certificado_al_dia(const Config& config) {
  static CacheCertificado cache;
  constexpr auto VIDA = std::chrono::minutes(10);
  const std::string clave = clave_del_certificado(config);
  const auto ahora = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> l(cache.m);
    if (cache.paso && cache.clave == clave && ahora - cache.cuando < VIDA) return *cache.paso;
  }
  // If this throws, the cache is left as it was and the exception reaches the caller.
  Paso p = verificar_certificado(config);
  std::lock_guard<std::mutex> l(cache.m);
  cache.clave = clave;
  // The stored time is taken before the check started, so a slow check does not stretch the
  // ten-minute life.
  cache.cuando = ahora;
  cache.paso = p;
  return p;
}

Locales locales(const Config& config) {
  // Initializers follow the member order servicio, certificado, comercio. A pending business, such
  // as missing Ingresos Brutos, is still conectable but not configurado.
  Locales l{verificar_servicio(config), certificado_al_dia(config), verificar_comercio(config)};
  l.conectable = cuit_valido(config) && l.comercio.estado != ERROR && l.servicio.estado == OK && sirve(l.certificado);
  l.configurado = sirve(l.servicio) && sirve(l.certificado) && sirve(l.comercio);
  return l;
}

// Microseconds are zeroed so the timestamp has whole-second precision.
std::string ahora_iso_segundos() {
  auto f = FechaHora::ahora();
  f.micro = 0;
  return f.iso();
}

}  // namespace

Json diagnosticar(const Config& config, afipsdk::Cliente* cliente, bool remoto) {
  auto l = locales(config);
  std::vector<Paso> pasos{l.servicio, l.certificado, l.comercio};
  // ARCA is asked only when remoto is set, a client exists and the local steps are connectable.
  const bool preguntar = remoto && cliente && l.conectable;
  if (preguntar) {
    pasos.push_back(verificar_facturacion(config, *cliente));
    // Point of sale and padrón are asked only after the invoicing probe succeeds. Otherwise both
    // are reported as omitted with the same reason.
    if (pasos.back().estado == OK) {
      pasos.push_back(verificar_punto_de_venta(config, *cliente));
      pasos.push_back(verificar_padron(config, *cliente));
    } else {
      const char* motivo = "No se pudo comprobar: falla la prueba de facturación con ARCA.";
      pasos.push_back(paso("punto_de_venta", T_PUNTO_DE_VENTA, OMITIDO, motivo));
      pasos.push_back(paso("padron", T_PADRON, OMITIDO, motivo));
    }
  } else {
    const char* motivo = l.conectable ? "Se comprueba con «Verificar con ARCA»."
                                      : "No se puede comprobar hasta resolver los pasos de arriba.";
    pasos.push_back(paso("facturacion", T_FACTURACION, OMITIDO, motivo));
    pasos.push_back(paso("punto_de_venta", T_PUNTO_DE_VENTA, OMITIDO, motivo));
    pasos.push_back(paso("padron", T_PADRON, OMITIDO, motivo));
  }
  // Ready needs configurado, a remote run, and every step usable except padrón. A run without ARCA
  // is therefore never ready.
  bool listo = l.configurado && preguntar;
  for (const auto& p : pasos)
    if (p.id != "padron" && !sirve(p)) listo = false;

  Json r = Json::object();
  r["verificado"] = ahora_iso_segundos();
  r["remoto"] = preguntar;
  r["produccion"] = configuracion::es_produccion(config);
  r["conectable"] = l.conectable;
  r["configurado"] = l.configurado;
  r["listo_para_facturar"] = listo;
  Json lista = Json::array();
  for (const auto& p : pasos) lista.push_back(a_json(p));
  r["pasos"] = std::move(lista);
  return r;
}

// This still runs all three local steps, including the cached certificate step, to return one
// flag.
bool configurado(const Config& config) { return locales(config).configurado; }


namespace {

// Priority order is acceptance, version block, CUIT, business error, service, certificate. The
// first blocker found is the one reported.
std::optional<Paso> motivo_con(const Config& config, const Locales& l) {
  auto acept = verificar_aceptacion(config);
  if (acept.estado != OK) return acept;
  if (auto b = reglas::bloqueo_por_version()) return paso("actualizacion", T_ACTUALIZACION, ERROR, b->detalle, b->accion);
  // With no valid CUIT, a pending certificate (not connected yet) is shown first. Otherwise the
  // business step is shown, since it explains the CUIT problem.
  if (!cuit_valido(config)) return l.certificado.estado == PENDIENTE ? l.certificado : l.comercio;
  // A pending business with missing fields does not stop ARCA use. Only an error does.
  if (l.comercio.estado == ERROR) return l.comercio;
  if (!sirve(l.servicio)) return l.servicio;
  if (!sirve(l.certificado)) return l.certificado;
  return std::nullopt;
}

std::optional<Paso> alerta_de(const Locales& l) {
  // Steps are scanned in the order service, certificate, business. Pendiente and omitido are not
  // alerts.
  for (const Paso* p : {&l.servicio, &l.certificado, &l.comercio})
    if (p->estado == AVISO || p->estado == ERROR) return *p;
  return std::nullopt;
}

}  // namespace

std::optional<Paso> primera_alerta(const Config& config) { return alerta_de(locales(config)); }

std::optional<Paso> motivo_para_no_usar_arca(const Config& config) { return motivo_con(config, locales(config)); }

estado::ResumenLocal resumen_local(const Config& config) {
  auto l = locales(config);
  // One locales pass feeds all three parts, so the certificate cache is consulted once.
  return estado::ResumenLocal{l.configurado, alerta_de(l), motivo_con(config, l)};
}

// ---- translation ----

std::string traducir_error(const std::string& error) {
  // The order is: relay message, published rules, built-in table, then the raw text.
  std::string relevo = arca::servicio_de_facturacion::mensaje_del_servidor(error);
  if (!relevo.empty()) return relevo;
  if (auto publicada = reglas::traducir(error)) return *publicada;
  // The lowercased patterns are built once, on the first call, and share their index with
  // TRADUCCIONES.
  static const std::vector<std::string> patrones = [] {
    std::vector<std::string> v;
    for (const auto& t : TRADUCCIONES) v.push_back(minusculas(t.patron));
    return v;
  }();
  const std::string texto = minusculas(error);
  for (std::size_t k = 0; k < TRADUCCIONES.size(); ++k)
    if (contiene(texto, patrones[k])) return TRADUCCIONES[k].explicacion;
  // Texts already starting with "ARCA" pass unchanged. Others get a prefix: "Error 500" becomes
  // "ARCA respondió: Error 500".
  if (empieza_con(error, "ARCA")) return error;
  return "ARCA respondió: " + error;
}

// ---- route and hooks ----

namespace {

servicio::Respuesta verificar_configuracion(servicio::Pedido& p) {
  // If the client pointer is empty, diagnosticar skips ARCA and reports the remote steps as
  // omitted.
  auto cliente = arca::cliente();
  return servicio::Respuesta::json(diagnosticar(*p.config, cliente.get(), true));
}

}  // namespace

namespace {

class PreparacionArca : public ganchos::Preparacion {
 public:
  // The local check passes no client, so it never calls ARCA.
  Json diagnostico_local(const Config& config) override { return diagnosticar(config); }
  std::optional<Paso> motivo_para_no_usar_arca(const Config& config) override {
    return diagnostico::motivo_para_no_usar_arca(config);
  }
  estado::ResumenLocal resumen_local(const Config& config) override { return diagnostico::resumen_local(config); }
  std::string traducir_error(const std::string& texto) override { return diagnostico::traducir_error(texto); }
};

}  // namespace

void registrar() {
  servicio::Ruta ruta;
  ruta.metodo = "POST";
  ruta.patron = "/api/configuracion/verificar";
  ruta.operacion = "verificar_configuracion";
  ruta.manejador = verificar_configuracion;
  ruta.resumen = "Verifica con ARCA que todo esté listo para facturar";
  servicio::registrar(std::move(ruta));
  // The hooks object is shared with the frame, which calls back into this module's functions.
  ganchos::instalar(std::make_shared<PreparacionArca>());
}

}  // namespace tarvana::diagnostico
