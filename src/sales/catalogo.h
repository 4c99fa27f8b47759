#pragma once
// The product catalogue. A product is known to the programming interface by its code (`sku`);
// its row id never leaves the database.
#include <string>
#include <string_view>

#include "common/json.h"
#include "records/database.h"

namespace tarvana::catalogo {

// Throws ErrorDeValor when a code could be stored but never reached again through
// "/api/stock/{sku}": empty, or holding "/" (the path is decoded before it is matched).
void validar_sku(std::string_view sku);

// `sku`, `nombre`, `categoria`, `cantidad_stock`, `precio`, `unidad`.
Json producto(const db::Fila& fila);

// The whole catalogue as JSON text (tens of thousands of products).
std::string listar(db::Sesion& db);
// The body is a product as the routes declare it; each of these commits.
Json crear(db::Sesion& db, const Json& cuerpo);
Json actualizar(db::Sesion& db, const std::string& sku, const Json& cuerpo);
Json eliminar(db::Sesion& db, const std::string& sku);

// Products, customers and the lists of sales.
void registrar_rutas();

}  // namespace tarvana::catalogo
