/*
 * Looks up a CUIT or CUIL in ARCA's registry and turns the answer into one flat record for the
 * customer and business screens. consultar validates the number and asks for the inscription
 * proof. A registered taxpayer is read directly (name, VAT condition from tax codes, address,
 * fiscal data); an error block goes through persona_sin_constancia as Consumidor Final. Scope 13
 * fills in names and addresses the proof lacks. The readers at the top tolerate loose shapes: text
 * or numbers, one record or a list, missing members. The VAT-condition list is kept behind a mutex
 * until vaciar_condiciones_iva clears it.
 */
#include "arca/padron.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <exception>
#include <mutex>
#include <optional>

#include "arca/afipsdk.h"
#include "arca/arca.h"
#include "common/errores.h"
#include "common/texto.h"
#include "shell/estado.h"
#include "shell/registros.h"
#include "shell/servicio.h"

namespace tarvana::padron {

const std::array<Condicion, 6> CONDICIONES{{
    {"RESPONSABLE INSCRIPTO", 1, "IVA Responsable Inscripto"},
    {"RESPONSABLE MONOTRIBUTO", 6, "Responsable Monotributo"},
    {"MONOTRIBUTISTA SOCIAL", 13, "Monotributista Social"},
    {"EXENTO", 4, "IVA Sujeto Exento"},
    {"CONSUMIDOR FINAL", 5, "Consumidor Final"},
    {"NO CATEGORIZADO", 7, "Sujeto No Categorizado"},
}};

const std::vector<std::string> ERRORES_QUE_INVALIDAN{"FUE CANCELADA", "NO EXISTE", "INEXISTENTE",
                                                     "NO SE ENCUENTRA REGISTRAD"};
const std::vector<std::string> NOMBRES_VACIOS{"", "CUIT GENERICO", "CUIT", "GENERICO"};

namespace {

// Shown as estado_clave when ARCA gives no key state; consultar compares against it so the
// placeholder alone raises no warning.
const char* const SIN_DATO = "—";

// Registry members may come as text, number or null; null and records read as empty.
std::string texto(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer() || v.is_number_unsigned()) return v.dump();
  // A whole float such as 20123456789.0 becomes "20123456789", the same text an integer member
  // would give; fractions, infinities and values of 1e15 or more keep their JSON form.
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e15) return std::to_string(static_cast<long long>(d));
    return v.dump();
  }
  // Objects, arrays, booleans and null all read as empty, so callers can test the result with
  // empty() alone.
  return "";
}

// One shared null returned by reference, so lookups of absent members can hand back a reference
// without allocating.
const Json& vacio() {
  static const Json nada;
  return nada;
}

// A non-object registro or a missing member both yield null, which lets calls chain such as
// campo(campo(r, "a"), "b") without checks.
const Json& campo(const Json& registro, const char* nombre) {
  if (!registro.is_object()) return vacio();
  auto it = registro.find(nombre);
  return it == registro.end() ? vacio() : *it;
}

std::string texto_de_campo(const Json& registro, const char* nombre) { return recortar(texto(campo(registro, nombre))); }

// ARCA writes a repeated member as one record when there is one.
Json lista(const Json& v) {
  if (v.is_null()) return Json::array();
  if (v.is_array()) return v;
  return Json::array({v});
}

// A member that should be one record; the first one when a list came.
const Json& registro(const Json& v) {
  if (v.is_array()) return v.empty() ? vacio() : v.front();
  return v;
}

// Only plain digit strings of at most 18 characters are accepted, so std::stoll cannot overflow; "
// 030 " trims to 30, while "-5", "3.5" and "" give nullopt.
std::optional<long long> entero(const Json& v) {
  std::string t = recortar(texto(v));
  if (t.empty() || t.size() > 18 || !std::all_of(t.begin(), t.end(), [](unsigned char c) { return std::isdigit(c); }))
    return std::nullopt;
  return std::stoll(t);
}

// Both 30 and "30" match id 30; an unreadable idImpuesto gives nullopt, which never equals an int.
bool lista_impuesto(const Json& bloque, int id) {
  for (auto& imp : lista(campo(bloque, "impuesto")))
    if (entero(campo(imp, "idImpuesto")) == id) return true;
  return false;
}

// A company's razonSocial wins; otherwise surname and given name are joined, and limpiar_nombre
// receives the space even when one part is empty.
std::string nombre_de(const Json& r) {
  std::string razon = limpiar_nombre(texto(campo(r, "razonSocial")));
  if (!razon.empty()) return razon;
  return limpiar_nombre(texto(campo(r, "apellido")) + " " + texto(campo(r, "nombre")));
}

bool es_nombre_vacio(const std::string& nombre) {
  auto n = mayusculas(nombre);
  return std::find(NOMBRES_VACIOS.begin(), NOMBRES_VACIOS.end(), n) != NOMBRES_VACIOS.end();
}

// Bytes at 0x80 and above count as word characters, so a capital next to a byte of an accented
// letter is not taken as standing alone.
bool caracter_de_palabra(unsigned char c) { return std::isalnum(c) || c == '_' || c >= 0x80; }

// A capital letter A to Z standing alone as a word ("PEREZ J", "MU OZ"): ARCA dropped letters.
bool tiene_letra_suelta(const std::string& s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 'A' || c > 'Z') continue;
    bool antes = i > 0 && caracter_de_palabra(static_cast<unsigned char>(s[i - 1]));
    bool despues = i + 1 < s.size() && caracter_de_palabra(static_cast<unsigned char>(s[i + 1]));
    if (!antes && !despues) return true;
  }
  return false;
}

// Monotributo (tax 20) is checked first and overrides any VAT tax: a category description
// containing SOCIAL gives 13, any other gives 6. Then VAT 30 gives 1, VAT-exempt 32 gives 4, and
// no match gives POR_DEFECTO (5).
std::pair<int, std::string> condicion_por_impuestos(const Json& respuesta) {
  const Json& mono = campo(respuesta, "datosMonotributo");
  if (lista_impuesto(mono, IMPUESTO_MONOTRIBUTO)) {
    auto categoria = mayusculas(texto(campo(registro(campo(mono, "categoriaMonotributo")), "descripcionCategoria")));
    return contiene(categoria, "SOCIAL") ? std::make_pair(13, descripcion_condicion(13))
                                         : std::make_pair(6, descripcion_condicion(6));
  }
  // Only codes decide: a provincial gross-income tax in this block is not VAT.
  const Json& general = campo(respuesta, "datosRegimenGeneral");
  if (lista_impuesto(general, IMPUESTO_IVA)) return {1, descripcion_condicion(1)};
  if (lista_impuesto(general, IMPUESTO_IVA_EXENTO)) return {4, descripcion_condicion(4)};
  return {POR_DEFECTO, descripcion_condicion(POR_DEFECTO)};
}

// Matches the client's exception text for a certificate that is not allowed on this service;
// consultar turns that into ErrorDePermiso.
bool sin_autorizacion(const std::string& t) { return contiene(t, "notAuthorized") || contiene(t, "autorizar"); }

Json persona_sin_constancia(afipsdk::Cliente& cliente, const std::string& numero, const Json& error) {
  std::vector<std::string> textos;
  // Each error entry is read with texto, so non-string entries add empty pieces to the joined
  // message.
  for (auto& e : lista(campo(error, "error"))) textos.push_back(texto(e));
  std::string unidos = unir(textos, " ");
  auto en_mayusculas = mayusculas(unidos);
  // Any invalidating phrase found in the capitalised text rejects the CUIT with ARCA's own message
  // instead of loading it as Consumidor Final.
  for (auto& e : ERRORES_QUE_INVALIDAN)
    if (contiene(en_mayusculas, e)) throw ErrorDeBusqueda("ARCA rechazó el CUIT " + numero + ": " + unidos);

  std::string nombre = limpiar_nombre(texto(campo(error, "apellido")) + " " + texto(campo(error, "nombre")));
  // Placeholders like "CUIT GENERICO" are cleared so scope 13's name can replace them.
  if (es_nombre_vacio(nombre)) nombre.clear();
  auto a13 = consultar_a13(cliente, numero);
  if (nombre.empty()) nombre = a13.nombre;
  std::string dni = a13.numero_documento.empty() ? dni_desde_cuit(numero) : a13.numero_documento;
  // Scope 13's document type wins when known; otherwise DNI when a DNI could be read from it or
  // derived from the CUIT, else CUIT with the CUIT as number.
  int tipo = a13.tipo_documento ? a13.tipo_documento : (dni.empty() ? CUIT : DNI);

  std::string aviso =
      "ARCA no tiene a esta persona como contribuyente inscripto, así que la cargamos como Consumidor Final.";
  if (nombre.empty())
    aviso += " Tampoco informó el nombre: escribilo a mano.";
  else if (tiene_letra_suelta(nombre))
    aviso += " Revisá el nombre: ARCA lo devolvió con caracteres faltantes.";
  if (a13.domicilio.empty()) aviso += " El domicilio no figura en ARCA para quien no está inscripto.";

  // Always Consumidor Final and inscripto false, with no fiscales member, unlike the
  // registered-taxpayer record built by consultar.
  return Json{{"tipo_documento", tipo},
              {"numero_documento", dni.empty() ? numero : dni},
              {"nombre", nombre},
              {"domicilio", a13.domicilio},
              {"condicion_iva_id", POR_DEFECTO},
              {"condicion_iva_desc", descripcion_condicion(POR_DEFECTO)},
              {"estado_clave", a13.estado_clave.empty() ? std::string(SIN_DATO) : a13.estado_clave},
              {"inscripto", false},
              {"aviso", aviso}};
}

// The kept VAT-condition list; null while not asked successfully.
std::mutex candado_condiciones;
Json condiciones_guardadas;

// The built-in fallback list, used whenever ARCA's list cannot be fetched; it is never stored, so
// the next call tries ARCA again.
Json tabla_de_condiciones() {
  Json r = Json::array();
  for (auto& c : CONDICIONES) r.push_back(Json{{"id", c.id}, {"desc", c.desc}});
  return r;
}

}  // namespace

int tipo_documento_arca(std::string_view nombre) {
  // Exact match after trimming and capitals, so "CI EXTRANJERA" and "CI" both give 91 while
  // "D.N.I." gives 0.
  static const std::vector<std::pair<std::string, int>> tabla{
      {"DNI", 96},         {"LE", 89},   {"LC", 90},   {"CI EXTRANJERA", 91},   {"CI", 91},
      {"EN TRAMITE", 92},  {"ACTA NACIMIENTO", 93},    {"PASAPORTE", 94},      {"CUIT", 80}, {"CUIL", 86}};
  auto n = mayusculas(recortar(nombre));
  for (auto& [k, v] : tabla)
    if (k == n) return v;
  return 0;
}

std::string descripcion_condicion(int id) {
  for (auto& c : CONDICIONES)
    if (c.id == id) return c.desc;
  // The recursion ends because POR_DEFECTO (5) is present in CONDICIONES.
  return descripcion_condicion(POR_DEFECTO);
}

std::string armar_domicilio(const Json& domicilio) {
  std::vector<std::string> partes;
  std::string provincia = texto_de_campo(domicilio, "descripcionProvincia");
  // Some records carry the province only as provincia; descripcionProvincia is preferred when
  // present.
  if (provincia.empty()) provincia = texto_de_campo(domicilio, "provincia");
  // Example: direccion "Calle 1 100", empty localidad and provincia "CORDOBA" give "Calle 1 100,
  // CORDOBA".
  for (auto& p : {texto_de_campo(domicilio, "direccion"), texto_de_campo(domicilio, "localidad"), provincia})
    if (!p.empty()) partes.push_back(p);
  return unir(partes, ", ");
}

DatosA13 consultar_a13(afipsdk::Cliente& cliente, const std::string& numero) {
  Json respuesta;
  try {
    // A bad number, a missing scope-13 authorisation or any network failure all end in an empty
    // DatosA13.
    respuesta = cliente.a13(std::stoll(numero));
  } catch (const std::exception&) {
    // Optional service: without it only the address is missing.
    return {};
  }
  if (!respuesta.is_object()) return {};
  // Accepts the person either nested under persona or as the whole answer.
  const Json& persona = respuesta.contains("persona") ? respuesta.at("persona") : respuesta;
  if (!persona.is_object()) return {};

  const Json* elegido = nullptr;
  auto domicilios = lista(campo(persona, "domicilio"));
  // A FISCAL address is preferred, then REAL (each matched as a substring of tipoDomicilio), then
  // the first object of any type.
  for (const char* tipo : {"FISCAL", "REAL"}) {
    for (auto& d : domicilios)
      if (d.is_object() && contiene(mayusculas(texto(campo(d, "tipoDomicilio"))), tipo)) {
        // elegido points into the local list domicilios, which lives until the function returns.
        elegido = &d;
        break;
      }
    if (elegido) break;
  }
  if (!elegido)
    for (auto& d : domicilios)
      if (d.is_object()) {
        elegido = &d;
        break;
      }

  DatosA13 r;
  r.nombre = nombre_de(persona);
  if (elegido) r.domicilio = armar_domicilio(*elegido);
  r.tipo_documento = tipo_documento_arca(texto(campo(persona, "tipoDocumento")));
  r.numero_documento = limpiar_documento(texto(campo(persona, "numeroDocumento")));
  r.estado_clave = texto_de_campo(persona, "estadoClave");
  return r;
}

Json datos_fiscales_del_emisor(const Json& respuesta, const std::string& numero) {
  // Takes the earliest period among monotributo taxes, activities and the monotributo activity.
  const Json& mono = campo(respuesta, "datosMonotributo");
  const Json& actividad = registro(campo(mono, "actividadMonotributista"));
  std::vector<Json> con_periodo;
  for (auto& r : lista(campo(mono, "impuesto"))) con_periodo.push_back(r);
  for (auto& r : lista(campo(mono, "actividad"))) con_periodo.push_back(r);
  con_periodo.push_back(actividad);
  std::string inicio;
  for (auto& r : con_periodo) {
    auto p = texto_de_campo(r, "periodo");
    // Only six-digit yyyymm periods are kept, so string order equals date order.
    if (p.size() != 6 || !std::all_of(p.begin(), p.end(), [](unsigned char c) { return std::isdigit(c); })) continue;
    if (inicio.empty() || p < inicio) inicio = p;
  }

  std::vector<std::string> iibb;
  for (auto& imp : lista(campo(campo(respuesta, "datosRegimenGeneral"), "impuesto"))) {
    auto desc = texto_de_campo(imp, "descripcionImpuesto");
    // Only gross-income taxes whose state is "AC" count; the first one becomes
    // regimen_ingresos_brutos.
    if (contiene(mayusculas(desc), "IIBB") && mayusculas(texto_de_campo(imp, "estadoImpuesto")) == "AC")
      iibb.push_back(desc);
  }

  // "201903" is shown as "03/2019"; ingresos_brutos is filled with the formatted CUIT.
  return Json{{"inicio_actividades", inicio.empty() ? "" : inicio.substr(4, 2) + "/" + inicio.substr(0, 4)},
              {"ingresos_brutos", formatear_cuit(numero)},
              {"ingresos_brutos_informado", !iibb.empty()},
              {"regimen_ingresos_brutos", iibb.empty() ? "" : iibb.front()},
              {"actividad", texto_de_campo(actividad, "descripcionActividad")},
              {"categoria", texto_de_campo(registro(campo(mono, "categoriaMonotributo")), "descripcionCategoria")}};
}

Json consultar(afipsdk::Cliente& cliente, const std::string& documento) {
  // Checks run cheapest first: empty or zero, then length, then check digit, all before any call
  // to ARCA.
  std::string numero = limpiar_documento(documento);
  if (numero.empty() || numero == "0") throw ErrorDeValor("Falta el CUIT o CUIL a buscar.");
  if (numero.size() != 11)
    throw ErrorDeValor("«" + documento + "» tiene " + std::to_string(numero.size()) +
                       " dígitos, y un CUIT o CUIL tiene 11 (por ejemplo 20-12345678-9).");
  if (!digito_verificador_valido(numero))
    throw ErrorDeValor("El número " + numero + " no es un CUIT/CUIL válido. Revisá si hay un dígito mal.");

  Json respuesta;
  try {
    respuesta = cliente.constancia(std::stoll(numero));
  } catch (const std::exception& e) {
    std::string t = e.what();
    // Classification of the failure text: a permission problem, an unknown person (treated as
    // nobody found), or ErrorServidor for anything else.
    if (sin_autorizacion(t))
      throw ErrorDePermiso(
          "El certificado todavía no está autorizado para consultar el padrón de ARCA. Hay que habilitar el web "
          "service 'ws_sr_constancia_inscripcion'.");
    // ARCA answers an unknown CUIT with a fault; that is nobody found, not a failed lookup.
    if (!contiene(t, "No existe persona")) throw ErrorServidor("ARCA no respondió la consulta: " + t);
    // Clearing the answer sends the unknown-person fault into the same ErrorDeBusqueda as an empty
    // answer just below.
    respuesta = nullptr;
  }
  if (!respuesta.is_object() || respuesta.empty())
    throw ErrorDeBusqueda("ARCA no encontró ningún contribuyente con el CUIT " + numero + ".");

  const Json& error = campo(respuesta, "errorConstancia");
  // An error block means the CUIT exists without an inscription proof; that record is built by
  // persona_sin_constancia, which may still throw ErrorDeBusqueda.
  if (!error.is_null()) return persona_sin_constancia(cliente, numero, error);

  const Json& generales = campo(respuesta, "datosGenerales");
  if (!generales.is_object() || generales.empty())
    throw ErrorDeBusqueda("ARCA no devolvió datos para el CUIT " + numero + ".");

  std::string nombre = nombre_de(generales);
  auto [condicion_id, condicion_desc] = condicion_por_impuestos(respuesta);

  std::string estado_clave = texto_de_campo(generales, "estadoClave");
  if (estado_clave.empty()) estado_clave = SIN_DATO;
  std::string aviso;
  auto estado_may = mayusculas(estado_clave);
  // Any state other than ACTIVO or the placeholder, such as INACTIVO, adds a warning but still
  // returns the taxpayer.
  if (estado_may != "ACTIVO" && estado_may != SIN_DATO)
    aviso = "Atención: la clave de este CUIT figura como " + estado_clave + " en ARCA.";

  std::string domicilio = armar_domicilio(registro(campo(generales, "domicilioFiscal")));
  // Scope 13 is asked only when the proof has no fiscal address, so a second network call happens
  // only then.
  if (domicilio.empty()) domicilio = consultar_a13(cliente, numero).domicilio;
  if (domicilio.empty()) aviso += (aviso.empty() ? "" : " ") + std::string("ARCA no informó el domicilio.");

  return Json{{"tipo_documento", CUIT},
              {"numero_documento", numero},
              {"nombre", nombre.empty() ? "CUIT " + numero : nombre},
              {"domicilio", domicilio},
              {"condicion_iva_id", condicion_id},
              {"condicion_iva_desc", condicion_desc},
              {"estado_clave", estado_clave},
              {"inscripto", true},
              {"aviso", aviso},
              {"fiscales", datos_fiscales_del_emisor(respuesta, numero)}};
}

Json ver_condiciones_iva() {
  {
    std::lock_guard<std::mutex> l(candado_condiciones);
    if (!condiciones_guardadas.is_null()) return condiciones_guardadas;
  }
  auto config = estado::CONFIG();
  // When the configuration gives a reason not to use ARCA, or no client exists yet, the fixed
  // table is returned and nothing is stored.
  if (config && ganchos::preparacion()->motivo_para_no_usar_arca(*config)) return tabla_de_condiciones();
  auto cliente = arca::cliente();
  if (!cliente) return tabla_de_condiciones();
  Json r = Json::array();
  try {
    Json resultado = cliente->metodo_wsfe("FEParamGetCondicionIvaReceptor");
    for (auto& c : lista(campo(campo(resultado, "ResultGet"), "CondicionIvaReceptor"))) {
      auto id = entero(campo(c, "Id"));
      // Entries without a readable numeric Id are skipped rather than failing the whole list.
      if (!id) continue;
      r.push_back(Json{{"id", *id}, {"desc", texto(campo(c, "Desc"))}});
    }
  } catch (const std::exception& e) {
    registros::log().aviso(std::string("no se pudieron traer las condiciones de IVA de ARCA: ") + e.what());
    return tabla_de_condiciones();
  }
  // An empty list would leave the customer card without choices; ask again next time.
  if (r.empty()) return tabla_de_condiciones();
  // Only a non-empty list from ARCA is stored, so failures and fallbacks are retried on the next
  // call.
  std::lock_guard<std::mutex> l(candado_condiciones);
  condiciones_guardadas = r;
  return r;
}

void vaciar_condiciones_iva() {
  std::lock_guard<std::mutex> l(candado_condiciones);
  // Setting null makes the next ver_condiciones_iva call ask ARCA again.
  condiciones_guardadas = nullptr;
}

// ---- routes ----

namespace {

using servicio::Pedido;
using servicio::Respuesta;

std::shared_ptr<arca::AfipMedido> cliente_actual() {
  auto c = arca::cliente();
  // ErrorServidor is not one of the user errors below, so in the routes this message reaches the
  // caller as a 502.
  if (!c) throw ErrorServidor("La conexión con ARCA todavía no está lista. Probá de nuevo en unos segundos.");
  return c;
}

// Classifies by rethrowing: ErrorDeValor, ErrorDePermiso and ErrorDeBusqueda pass through with
// their own status, while anything else, ErrorServidor included, becomes 502.
bool es_error_para_el_usuario(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const ErrorDeValor&) {
    return true;
  } catch (const ErrorDePermiso&) {
    return true;
  } catch (const ErrorDeBusqueda&) {
    return true;
  } catch (...) {
    return false;
  }
}

Respuesta buscar_en_padron(Pedido& p) {
  servicio::exigir_arca("buscar en ARCA");
  servicio::exigir_padron_real("buscar en ARCA");
  try {
    return Respuesta::json(consultar(*cliente_actual(), p.parametro("documento")));
  } catch (const std::exception& e) {
    if (es_error_para_el_usuario(std::current_exception())) throw;
    // Upstream failures keep their raw message.
    throw ErrorHttp(502, std::string(e.what()));
  }
}

Respuesta ver_condiciones(Pedido&) { return Respuesta::json(ver_condiciones_iva()); }

// Any failure inside the translation hook falls back to the untranslated text, so error reporting
// cannot itself throw a new error.
std::string traducir(const std::string& texto) {
  try {
    return ganchos::preparacion()->traducir_error(texto);
  } catch (...) {
    return texto;
  }
}

Respuesta datos_del_comercio_en_arca(Pedido& p) {
  auto escrito = p.valor_consulta("cuit");
  std::string numero = escrito ? limpiar_documento(*escrito) : "";
  // A cuit query value wins; a missing, empty or zero one falls back to the configured CUIT, and a
  // configured value of 0 or less leaves the number empty.
  bool del_pedido = !numero.empty() && numero != "0";
  if (!del_pedido) {
    long long configurado = configuracion::cuit(*p.config);
    numero = configurado > 0 ? std::to_string(configurado) : "";
  }
  if (numero.empty() || numero == "0") throw ErrorDeValor("Escribí el CUIT del comercio.");
  if (!digito_verificador_valido(numero))
    throw ErrorDeValor("El CUIT " + (del_pedido ? *escrito : numero) + " no es válido. Revisá los dígitos.");

  servicio::exigir_arca("traer los datos de ARCA");
  servicio::exigir_padron_real("traer los datos de ARCA");
  Json r;
  try {
    r = consultar(*cliente_actual(), numero);
  } catch (const std::exception& e) {
    if (es_error_para_el_usuario(std::current_exception())) throw;
    throw ErrorHttp(502, traducir(e.what()));
  }
  const Json& f = campo(r, "fiscales");
  // Missing fiscales, as for a non-registered person, give "" for every fiscal field instead of
  // null.
  auto fiscal = [&](const char* clave) -> Json {
    if (!f.is_object() || !f.contains(clave)) return "";
    return f[clave];
  };
  return Respuesta::json(Json{{"razon_social", r["nombre"]},
                              {"domicilio_comercial", r["domicilio"]},
                              {"condicion_iva_emisor", r["condicion_iva_desc"]},
                              {"estado_clave", r["estado_clave"]},
                              {"aviso", r["aviso"]},
                              {"inicio_actividades", fiscal("inicio_actividades")},
                              {"ingresos_brutos", fiscal("ingresos_brutos")},
                              {"ingresos_brutos_informado", fiscal("ingresos_brutos_informado")},
                              {"regimen_ingresos_brutos", fiscal("regimen_ingresos_brutos")},
                              {"actividad", fiscal("actividad")},
                              {"categoria", fiscal("categoria")}});
}

}  // namespace

void registrar_rutas_padron() {
  // Every registry route is GET; only the business-data route declares a query field.
  auto ruta = [](const char* patron, const char* operacion, servicio::Manejador m) {
    servicio::Ruta r;
    r.metodo = "GET";
    r.patron = patron;
    r.operacion = operacion;
    r.manejador = std::move(m);
    return r;
  };
  servicio::registrar(ruta("/api/padron/{documento}", "buscar_en_padron", buscar_en_padron));
  servicio::registrar(ruta("/api/condiciones-iva", "ver_condiciones_iva", ver_condiciones));
  auto datos = ruta("/api/configuracion/datos-arca", "datos_del_comercio_en_arca", datos_del_comercio_en_arca);
  datos.consulta = {servicio::Campo{"cuit", servicio::TipoCampo::texto, false}};
  servicio::registrar(std::move(datos));
}

}  // namespace tarvana::padron
