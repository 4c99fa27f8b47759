/*
 * Loads and saves the JSON configuration in the data folder. cargar lays the file over the
 * defaults, drops obsolete keys and decrypts secrets through the resguardo hook; guardar encrypts
 * them when protection is available, writes atomically and, in cloud mode, mirrors the settings
 * and keeps the access token out of the file. The remaining functions read values tolerantly, pick
 * the certificate pair for the environment, build the client options, and report what is missing
 * or whether the CUIT may change.
 */
#include "shell/configuracion.h"

#include <fstream>
#include <mutex>
#include <sstream>

#include "common/documentos.h"
#include "common/errores.h"
#include "common/texto.h"
#include "records/database.h"
#include "shell/ganchos.h"
#include "shell/marca.h"
#include "shell/rutas.h"

namespace tarvana::configuracion {

// Marks a secret already encrypted: guardar does not encrypt it again, and tokens_en_claro treats
// any secret without it as plain.
const char* const PREFIJO_TEXTO_PROTEGIDO = "dpapi1:";

// Built once; cargar copies it first, so keys absent from the file take these values.
const Config& VALORES_POR_DEFECTO() {
  static const Config d = [] {
    Config c = Config::object();
    c["cuit"] = 0;
    c["access_token"] = "";
    c["production"] = true;
    c["punto_de_venta"] = 1;
    c["punto_de_venta_homologacion"] = 1;
    c["tipo_de_comprobante"] = 11;
    c["condicion_iva_receptor"] = 5;
    c["razon_social"] = "";
    c["nombre_fantasia"] = "";
    c["domicilio_comercial"] = "";
    c["condicion_iva_emisor"] = "Responsable Monotributo";
    c["ingresos_brutos"] = "";
    c["inicio_actividades"] = "";
    c["legal_aceptaciones"] = Json::array();
    return c;
  }();
  return d;
}

const std::vector<std::string> DATOS_DEL_COMERCIO{"cuit",           "razon_social",         "nombre_fantasia",
                                                  "domicilio_comercial", "condicion_iva_emisor", "ingresos_brutos",
                                                  "inicio_actividades"};
const std::vector<std::string> IDENTIDAD_FISCAL{"cuit"};
const std::vector<std::string> SECRETOS{"access_token"};
const std::vector<std::string> OBSOLETOS{"access_token_alta"};

namespace {

bool hay_proteccion() { return ganchos::resguardo()->proteccion_disponible(); }

// Absent or null reads as ""; a non-string value comes back as its JSON text, so 123 reads as
// "123".
std::string texto_o_vacio(const Config& c, const char* k) {
  auto it = c.find(k);
  if (it == c.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

}  // namespace

std::filesystem::path archivo() { return rutas::DATOS() / "configuracion.json"; }

Config cargar() {
  std::filesystem::create_directories(rutas::DATOS());
  auto ruta = archivo();
  Config config;
  if (!std::filesystem::exists(ruta)) {
    // On first run the defaults are written, so a file exists from then on.
    guardar(VALORES_POR_DEFECTO());
    config = VALORES_POR_DEFECTO();
  } else {
    Json leido = leer_json(ruta);
    if (!leido.is_object())
      throw ErrorDeValor("El archivo " + ruta.string() + " no tiene el formato esperado (un objeto JSON).");
    config = VALORES_POR_DEFECTO();
    for (auto it = leido.begin(); it != leido.end(); ++it) {
      if (std::find(OBSOLETOS.begin(), OBSOLETOS.end(), it.key()) != OBSOLETOS.end()) continue;
      config[it.key()] = it.value();
    }
    auto p = ganchos::resguardo();
    for (auto& k : SECRETOS) {
      std::string valor = texto_o_vacio(config, k.c_str());
      if (valor.empty()) continue;
      // A secret that cannot be decrypted reads as empty, so loading still succeeds and the secret
      // counts as unset.
      try {
        config[k] = p->descifrar_texto(valor);
      } catch (const SecretoIlegible&) {
        config[k] = "";
      }
    }
  }
  if (marca::en_la_nube()) {
    // In cloud mode the provider's token replaces whatever the file held.
    if (auto token = ganchos::nube()->token_del_proveedor()) config["access_token"] = *token;
  }
  return config;
}

void guardar(const Config& config) {
  // Several routes save the file; one writer at a time keeps the temporary name private.
  static std::mutex mutex_guardar;
  std::lock_guard<std::mutex> candado(mutex_guardar);
  std::filesystem::create_directories(rutas::DATOS());
  // A non-object config is saved as an empty object.
  Config copia = config.is_object() ? config : Config::object();
  for (auto& k : OBSOLETOS) copia.erase(k);
  bool nube_activa = marca::en_la_nube();
  if (nube_activa) copia.erase("access_token");
  auto p = ganchos::resguardo();
  bool disponible = p->proteccion_disponible();
  for (auto& k : SECRETOS) {
    if (!copia.contains(k)) continue;
    std::string valor = texto_o_vacio(copia, k.c_str());
    // Empty values stay empty, values stay plain without protection, and values already prefixed
    // are not encrypted twice.
    if (valor.empty() || !disponible || empieza_con(valor, PREFIJO_TEXTO_PROTEGIDO)) continue;
    copia[k] = p->cifrar_texto(valor);
  }
  escribir_json_atomico(archivo(), copia);
  if (nube_activa) ganchos::nube()->guardar_ajustes(copia);
}

Json publica(const Config& config) {
  Json r = Json::object();
  for (auto it = config.begin(); it != config.end(); ++it) {
    if (std::find(SECRETOS.begin(), SECRETOS.end(), it.key()) != SECRETOS.end()) continue;
    r[it.key()] = it.value();
  }
  // Secrets are left out; clients only learn whether a token is set.
  r["tiene_access_token"] = !texto_o_vacio(config, "access_token").empty();
  return r;
}

// Production unless "production" is false or a zero number; strings and other types also count as
// production.
bool es_produccion(const Config& config) {
  auto it = config.find("production");
  if (it == config.end() || it->is_null()) return true;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  return true;
}

// Floats are truncated; strings are reduced with limpiar_documento and read only when 1 to 18
// characters long; anything else gives 0.
long long cuit(const Config& config) {
  auto it = config.find("cuit");
  if (it == config.end()) return 0;
  if (it->is_number_integer()) return it->get<long long>();
  if (it->is_number_float()) return static_cast<long long>(it->get<double>());
  if (it->is_string()) {
    auto d = limpiar_documento(it->get<std::string>());
    if (!d.empty() && d.size() < 19) return std::stoll(d);
  }
  return 0;
}

int punto_de_venta(const Config& config) {
  const char* clave = es_produccion(config) ? "punto_de_venta" : "punto_de_venta_homologacion";
  // The homologation point of sale applies only outside production; 1 when unset.
  return static_cast<int>(entero_de(config, clave, 1));
}

ParCertificados par_de_certificados(bool produccion) {
  auto d = rutas::DATOS();
  if (produccion) return {d / "certificado.crt", d / "clave_privada.key"};
  return {d / "certificado_homologacion.crt", d / "clave_privada_homologacion.key"};
}

ParCertificados par_de_certificados(const Config& config) { return par_de_certificados(es_produccion(config)); }

Json opciones_afip(const Config& config) {
  Json o = Json::object();
  o["CUIT"] = cuit(config);
  o["production"] = es_produccion(config);
  std::string token = texto_o_vacio(config, "access_token");
  if (!token.empty()) o["access_token"] = token;
  auto par = par_de_certificados(config);
  auto p = ganchos::resguardo();
  std::error_code ec;
  // The error_code keeps exists from throwing. Certificate and key are added only when both files
  // exist and both read as non-empty.
  if (std::filesystem::exists(par.certificado, ec) && std::filesystem::exists(par.clave, ec)) {
    auto cert = p->leer_archivo(par.certificado);
    auto clave = p->leer_archivo(par.clave);
    if (cert && clave && !cert->empty() && !clave->empty()) {
      o["cert"] = *cert;
      o["key"] = *clave;
    }
  }
  return o;
}

// True only when protection is available and the saved file holds a non-empty secret without the
// prefix; an unreadable or malformed file gives false.
bool tokens_en_claro() {
  if (!hay_proteccion()) return false;
  auto ruta = archivo();
  if (!std::filesystem::exists(ruta)) return false;
  Json leido;
  try {
    leido = leer_json(ruta);
  } catch (...) {
    return false;
  }
  if (!leido.is_object()) return false;
  for (auto& k : SECRETOS) {
    std::string v = texto_o_vacio(leido, k.c_str());
    if (!v.empty() && !empieza_con(v, PREFIJO_TEXTO_PROTEGIDO)) return true;
  }
  return false;
}

std::vector<std::string> falta_configurar(const Config& config) {
  std::vector<std::string> faltan;
  if (cuit(config) == 0) faltan.push_back("el CUIT");
  // The service counts as configured by a token, a built-in service URL or cloud mode.
  bool hay_servicio = !texto_o_vacio(config, "access_token").empty() || !marca::URL_SERVICIO().empty() ||
                      marca::en_la_nube();
  if (!hay_servicio) faltan.push_back("el servicio de facturación");
  bool prod = es_produccion(config);
  auto par = par_de_certificados(prod);
  std::error_code ec;
  if (!std::filesystem::exists(par.certificado, ec))
    faltan.push_back(prod ? "el certificado de producción (certificado.crt)"
                          : "el certificado de pruebas (certificado_homologacion.crt)");
  if (!std::filesystem::exists(par.clave, ec))
    faltan.push_back(prod ? "la clave privada de producción (clave_privada.key)"
                          : "la clave privada de pruebas (clave_privada_homologacion.key)");
  return faltan;
}

std::optional<std::string> bloqueo_identidad(db::Sesion& sesion) {
  auto cantidad = sesion.escalar("SELECT COUNT(*) FROM ventas");
  // Any stored sale fixes the CUIT; an empty table allows a change.
  if (cantidad <= 0) return std::nullopt;
  return "Ya hay " + std::to_string(cantidad) +
         " factura(s) emitida(s) con este CUIT. Para facturar con otro CUIT hace falta una instalación nueva del "
         "sistema.";
}

std::string validar_cambio_de_cuit(db::Sesion& sesion, const Config& config, const std::string& cuit_nuevo) {
  std::string digitos = limpiar_documento(cuit_nuevo);
  if (!digito_verificador_valido(digitos))
    throw ErrorDeValor("El CUIT " + digitos + " no es válido. Revisá los dígitos.");
  // The same CUIT is always accepted, even after sales; only a different one checks for issued
  // invoices.
  if (digitos != std::to_string(cuit(config))) {
    if (auto motivo = bloqueo_identidad(sesion)) throw ErrorDeValor(*motivo);
  }
  return digitos;
}

}  // namespace tarvana::configuracion
