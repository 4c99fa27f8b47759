#pragma once
// Requests of a customer about their personal data (law 25.326): the report of what the
// business holds and why, and the erasure of what may be erased. Issued vouchers keep their
// printed data (commercial documentation is kept ten years) and a customer with a current
// account keeps the card that identifies the debt. Every request is logged as evidence.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace tarvana::db {
class Sesion;
class Fila;
}  // namespace tarvana::db

namespace tarvana::datos_personales {

// Request types.
inline constexpr const char* ACCESO = "acceso";
inline constexpr const char* SUPRESION = "supresion";
// Erasure modes.
inline constexpr const char* BORRAR_FICHA = "ficha";
inline constexpr const char* BORRAR_CONTACTO = "contacto";
inline constexpr const char* NADA = "nada";

extern const char* const PALABRA_DE_CONFIRMACION;  // "BORRAR"

// A document issued in the customer's name.
struct Comprobante {
  std::string tipo;    // "Factura C", "Nota de crédito C", "Recibo X", "Recibo X (anulado)"
  std::string numero;  // "0001-00000042"
  std::string fecha;   // "05/03/2026", "—" when absent
  double importe = 0;
};

// Whether a document number can identify a person: a CUIT or CUIL of 11 digits with a good
// check digit, or a DNI of 7 or 8 digits. Placeholders such as "0" or "1" cannot.
bool documento_plausible(std::optional<int64_t> tipo, const std::string& numero);

// Sales, their credit notes and receipts of the card, sorted by date (undated first). A sale
// counts when it is linked to the card, or when it has no living card and was issued to the
// same plausible document of the same type.
std::vector<Comprobante> comprobantes(db::Sesion& db, const db::Fila& cliente);

// `modo`, `se_borra`, `se_conserva`, `comprobantes`, `cuenta_corriente`. ErrorDeBusqueda
// "Ese cliente no existe." for an unknown id.
Json plan_de_borrado(db::Sesion& db, int64_t cliente_id);

// What the report shows: `nombre`, `ficha` (rows `dato`, `valor`), `usos`, `comprobantes`,
// `cuenta_corriente`, `emisor`, `fecha` (dd/mm/yyyy HH:MM) and `agencia` (the address printed
// after "Más información: ").
Json informe(db::Sesion& db, int64_t cliente_id, const Json& config);
// The report as PDF bytes.
std::string dibujar_informe(const Json& informe);
// "Datos personales - " + the customer's folder name + ".pdf".
std::string nombre_del_informe(const std::string& nombre, const std::string& documento);

// Logs a delivered report, once per day for the same name and document; commits.
void anotar_acceso(db::Sesion& db, const std::string& nombre, const std::optional<std::string>& documento);

// Erases by the plan, in one writing transaction, and commits: the plan's fields plus
// `mensaje`. ErrorDeValor when the confirmation is not BORRAR (nothing changes).
Json borrar(db::Sesion& db, int64_t cliente_id, const std::string& confirmacion);

// The request log, newest first (at most `limite`): `fecha` (ISO), `tipo`, `cliente_nombre`,
// `cliente_documento`, `resultado`. With `cliente_id`, only the requests of that card (same name
// and document); ErrorDeBusqueda for an unknown id.
Json pedidos(db::Sesion& db, std::optional<int64_t> cliente_id, int limite = 500);

void registrar_rutas();

}  // namespace tarvana::datos_personales
