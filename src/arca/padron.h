#pragma once
// Taxpayer registry lookup: name, address and VAT condition of a CUIT or CUIL from ARCA's
// inscription proof (main source) and registry scope 13 (addresses of people who are not
// registered taxpayers), plus the ARCA code tables that customers and invoices use.
//
// `consultar` fails only with four kinds, each carrying the user's message: ErrorDeValor (bad
// input), ErrorDePermiso (service not authorised for the certificate), ErrorDeBusqueda (nobody
// found, or a CUIT that ARCA rejects) and ErrorServidor (any other failure).
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "common/documentos.h"
#include "common/json.h"

namespace tarvana::afipsdk {
class Cliente;
}

namespace tarvana::padron {

// ARCA's document-type codes ("DocTipo").
inline constexpr int CUIT = DOC_CUIT;
inline constexpr int CUIL = DOC_CUIL;
inline constexpr int DNI = DOC_DNI;
inline constexpr int CONSUMIDOR_FINAL = DOC_CONSUMIDOR_FINAL;

// Code of a document-type name as the registry writes it ("DNI", "PASAPORTE"...), looked up in
// capitals; 0 when the name is not known.
int tipo_documento_arca(std::string_view nombre);

struct Condicion {
  const char* clave;
  int id;
  const char* desc;
};
// VAT conditions in the order the screens list them.
extern const std::array<Condicion, 6> CONDICIONES;
inline constexpr int POR_DEFECTO = 5;
// Description of a VAT condition id; the default's for an unknown id.
std::string descripcion_condicion(int id);

inline constexpr int IMPUESTO_MONOTRIBUTO = 20;
inline constexpr int IMPUESTO_IVA = 30;
inline constexpr int IMPUESTO_IVA_EXENTO = 32;

// Texts in ARCA's errors that make a CUIT unusable (searched in capitals).
extern const std::vector<std::string> ERRORES_QUE_INVALIDAN;
// Names that mean there is no name (compared in capitals).
extern const std::vector<std::string> NOMBRES_VACIOS;

// The lookup result: tipo_documento, numero_documento, nombre, domicilio, condicion_iva_id,
// condicion_iva_desc, estado_clave, inscripto, aviso, and for a registered taxpayer fiscales.
Json consultar(afipsdk::Cliente& cliente, const std::string& documento);

// The business data of an inscription proof record: inicio_actividades, ingresos_brutos,
// ingresos_brutos_informado, regimen_ingresos_brutos, actividad, categoria.
Json datos_fiscales_del_emisor(const Json& respuesta, const std::string& numero);

// What the registry scope 13 says of a CUIT; all empty (type 0) when it cannot tell.
struct DatosA13 {
  std::string nombre, domicilio;
  int tipo_documento = 0;
  std::string numero_documento, estado_clave;
};
DatosA13 consultar_a13(afipsdk::Cliente& cliente, const std::string& numero);

// "direccion, localidad, provincia" of an address record, empty parts left out.
std::string armar_domicilio(const Json& domicilio);

// The VAT conditions as records {id, desc}: ARCA's list, asked once per process (kept until the
// configuration changes), or the table when ARCA cannot be asked or fails.
Json ver_condiciones_iva();
void vaciar_condiciones_iva();

// The three routes of the registry and the hook that empties the kept list on every reload.
void registrar_rutas_padron();

}  // namespace tarvana::padron
