/*
 * Defines the brand constants and works out each endpoint address. Each host comes from a
 * build-time macro when the build defines one, otherwise from the default below. Each URL_*
 * function then lets an environment variable override that value at run time, and it reads the
 * environment again on every call.
 */
#include "shell/marca.h"

#include <cstdlib>

#ifndef TARVANA_HOST_PROVEEDOR
#define TARVANA_HOST_PROVEEDOR "https://servicios.tarvana.com.ar"
#endif
#ifndef TARVANA_HOST_DESCARGAS
#define TARVANA_HOST_DESCARGAS "https://descargas.tarvana.com.ar"
#endif
#ifndef TARVANA_HOST_APP
#define TARVANA_HOST_APP "https://app.tarvana.com.ar"
#endif
#ifndef TARVANA_HOST_API_APP
#define TARVANA_HOST_API_APP "https://api.tarvana.com.ar"
#endif

namespace tarvana::marca {

const char* const NOMBRE = "Tarvana";
const char* const NOMBRE_ARCHIVO = "Tarvana";
const char* const CARPETA_DATOS = "Tarvana";
const char* const ICONO = "";
const char* const VERSION = "1.8.2";
const char* const VERSION_LEGAL = "1.2";
const char* const VIGENCIA_LEGAL = "15/10/2026";
const char* const PROVEEDOR = "Tarvana Software";
const char* const CONTACTO_SOPORTE = "soporte@tarvana.com.ar";
const char* const INSTAGRAM = "@tarvana.ar";
// Legal holder data must come from the real provider; "PENDIENTE" keeps the texts a draft.
const char* const TITULAR_LEGAL = "PENDIENTE: nombre del titular";
const char* const CUIL_TITULAR = "PENDIENTE: CUIT/CUIL del titular";
const char* const DOMICILIO_TITULAR = "PENDIENTE: domicilio legal del titular";
const char* const CONTACTO_PRIVACIDAD = "PENDIENTE: correo o domicilio para consultas de privacidad";
const char* const REGISTRO_AAIP = "PENDIENTE: inscripción de la base de datos ante la AAIP";
const char* const MUTEX = "MolveraApp";
const char* const PREFIJO_ALIAS = "tarvana";
const char* const CARPETAS_ANTERIORES[2] = {"MolveraDatos", "FervalData"};

namespace {

// Example: "abc//" becomes "abc", and a string made only of slashes becomes empty.
std::string sin_barras_finales(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string leer(const char* variable, const std::string& por_defecto) {
  // Only an unset variable falls back to the default.
  const char* v = std::getenv(variable);
  return sin_barras_finales(v ? std::string(v) : por_defecto);
}

}  // namespace

// Adjacent string literals join the host and the path at compile time.
std::string URL_SERVICIO() { return leer("APP_URL_SERVICIO", TARVANA_HOST_PROVEEDOR "/v1/afipsdk"); }
std::string URL_RESPALDOS() { return leer("APP_URL_RESPALDOS", TARVANA_HOST_PROVEEDOR "/v1/respaldos"); }
std::string URL_DESCARGAS() { return leer("APP_URL_DESCARGAS", TARVANA_HOST_DESCARGAS); }
std::string URL_APP() { return leer("APP_URL_APP", TARVANA_HOST_APP); }
std::string URL_API_APP() { return leer("APP_URL_API_APP", TARVANA_HOST_API_APP); }
std::string URL_CUENTAS() { return leer("APP_URL_CUENTAS", TARVANA_HOST_PROVEEDOR "/v1/cuentas"); }

// Built from NOMBRE_ARCHIVO and VERSION, so it follows either one when it changes.
std::string agente_de_usuario() { return std::string(NOMBRE_ARCHIVO) + "/" + VERSION; }

bool en_la_nube() {
  const char* m = std::getenv("APP_MODO");
  // An exact, case-sensitive match: an unset variable or "Nube" both answer false.
  return m && std::string(m) == "nube";
}

}  // namespace tarvana::marca
