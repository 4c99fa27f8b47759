#pragma once
// Brand settings compiled into the program. Renaming the product means changing this module.
#include <string>

namespace tarvana::marca {

extern const char* const NOMBRE;
extern const char* const NOMBRE_ARCHIVO;
extern const char* const CARPETA_DATOS;
extern const char* const ICONO;
extern const char* const VERSION;
extern const char* const VERSION_LEGAL;
extern const char* const VIGENCIA_LEGAL;
extern const char* const PROVEEDOR;
extern const char* const CONTACTO_SOPORTE;
extern const char* const INSTAGRAM;
extern const char* const TITULAR_LEGAL;
extern const char* const CUIL_TITULAR;
extern const char* const DOMICILIO_TITULAR;
extern const char* const CONTACTO_PRIVACIDAD;
extern const char* const REGISTRO_AAIP;
extern const char* const MUTEX;
extern const char* const PREFIJO_ALIAS;
extern const char* const CARPETAS_ANTERIORES[2];

// Endpoint addresses: the environment variable wins when present, even when empty.
// Trailing slashes are removed; empty means "not configured".
std::string URL_SERVICIO();      // APP_URL_SERVICIO
std::string URL_RESPALDOS();     // APP_URL_RESPALDOS
std::string URL_DESCARGAS();     // APP_URL_DESCARGAS
std::string URL_APP();           // APP_URL_APP
std::string URL_API_APP();       // APP_URL_API_APP
std::string URL_CUENTAS();       // APP_URL_CUENTAS (provider account service)

// "Tarvana/1.8.2"
std::string agente_de_usuario();

// APP_MODO == "nube"
bool en_la_nube();

}  // namespace tarvana::marca
