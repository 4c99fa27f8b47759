#pragma once
// The customer book, a customer's history of invoices and receipts, and the list of the latest
// sales. A customer is known by its row id.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.h"
#include "records/database.h"

namespace tarvana::clientes {

// How many sales the general list shows.
inline constexpr int ULTIMAS_VENTAS = 300;
// Name of the lock every writer of the customer book takes (document numbers stay unique).
inline constexpr const char* CANDADO = "clientes";

// A document number as typed, reduced to its digits; blanks, hyphens, dots and slashes may
// separate them. Throws ErrorDeValor on any other character or more than 11 digits.
std::string documento_del_cliente(std::string_view texto);

// `id`, `tipo_documento`, `numero_documento`, `nombre`, `domicilio`, `condicion_iva_id`,
// `condicion_iva_desc`, `email`, `telefono`.
Json cliente(const db::Fila& fila);
// The card of a customer; ErrorDeBusqueda "Ese cliente no existe." when there is none.
Json leer(db::Sesion& db, int64_t cliente_id);

// Ordered by name, ignoring case and accents.
Json listar(db::Sesion& db);
// The body is a customer as the routes declare it; fields left out take their defaults. Each of
// these commits.
Json crear(db::Sesion& db, const Json& cuerpo);
Json actualizar(db::Sesion& db, int64_t cliente_id, const Json& cuerpo);
Json eliminar(db::Sesion& db, int64_t cliente_id);

// The invoices made to the customer (by id or by document number), their state and credit
// notes, the receipts, the account summary and the folder; as JSON text, since these lists run
// to thousands of entries.
std::string historial(db::Sesion& db, int64_t cliente_id);
// The latest sales, most recent first, with lines, discounts and credit notes; JSON text.
std::string ultimas_ventas(db::Sesion& db, int limite = ULTIMAS_VENTAS);

void registrar_rutas();

}  // namespace tarvana::clientes
