/*
 * Keeps the products table behind four HTTP routes: list, create, update and delete by SKU. Each
 * handler passes the request's session and JSON body to a function here. The writing functions
 * open a write transaction, read the row back with leer inside it and then commit, so the answer
 * shows what was stored. registrar_rutas also registers the customer routes.
 */
#include "sales/catalogo.h"

#include <utility>

#include "common/errores.h"
#include "common/texto.h"
#include "sales/clientes.h"
#include "sales/salida_json.h"
#include "shell/servicio.h"

namespace tarvana::catalogo {

namespace {

// resto is appended as it stands, so it needs its leading space, as in " WHERE sku = ?".
std::string sql_productos(std::string_view resto) {
  std::string s = "SELECT id, sku, nombre, categoria, cantidad_stock, precio, unidad FROM productos";
  s += resto;
  return s;
}
// Both the look-up and the insert's duplicate error answer with this text.
const char* const SKU_REPETIDO = "Este código SKU ya existe.";

// A NULL column becomes JSON null instead of an empty string or zero.
Json texto_o_nulo(const db::Fila& f, const char* columna) {
  auto t = f.texto_opt(columna);
  return t ? Json(*t) : Json(nullptr);
}

Json numero_o_nulo(const db::Fila& f, const char* columna) {
  auto x = f.real_opt(columna);
  return x ? Json(*x) : Json(nullptr);
}

// Any value other than "g" is sold by the unit; an absent one is "un".
std::string unidad_de(const Json& cuerpo) {
  auto it = cuerpo.find("unidad");
  // A missing key and an explicit null both fall back to "un".
  if (it == cuerpo.end() || it->is_null()) return "un";
  return it->get<std::string>();
}

// Looked up again by SKU, so the answer carries what the database stored.
Json leer(db::Sesion& db, const std::string& sku) {
  auto f = db.una(sql_productos(" WHERE sku = ?"), {sku});
  if (!f) throw ErrorDeBusqueda("Producto no encontrado.");
  return producto(*f);
}

}  // namespace

void validar_sku(std::string_view sku) {
  if (sku.empty()) throw ErrorDeValor("Escribí el código SKU del producto.");
  // The SKU travels as the {sku} segment of /api/stock/{sku}, so a slash would split the path.
  if (contiene(sku, "/"))
    throw ErrorDeValor("El código SKU no puede tener «/». Elegí otro código, por ejemplo con un guion.");
}

// Absent values come out as null, except unidad, which defaults to "un".
Json producto(const db::Fila& f) {
  Json j = Json::object();
  j["sku"] = texto_o_nulo(f, "sku");
  j["nombre"] = texto_o_nulo(f, "nombre");
  j["categoria"] = texto_o_nulo(f, "categoria");
  j["cantidad_stock"] = numero_o_nulo(f, "cantidad_stock");
  j["precio"] = numero_o_nulo(f, "precio");
  j["unidad"] = f.texto("unidad", "un");
  return j;
}

// Writes the JSON text directly with the same fields as producto, and the route sends it as an
// application/json file response.
std::string listar(db::Sesion& db) {
  EscritorJson w;
  w.lista();
  for (auto& f : db.consultar(sql_productos(" ORDER BY id"))) {
    w.objeto()
        .campo("sku", f.texto_opt("sku"))
        .campo("nombre", f.texto_opt("nombre"))
        .campo("categoria", f.texto_opt("categoria"))
        .campo("cantidad_stock", f.real_opt("cantidad_stock"))
        .campo("precio", f.real_opt("precio"))
        .campo("unidad", f.texto("unidad", "un"))
        .fin_objeto();
  }
  w.fin_lista();
  return w.tomar();
}

Json crear(db::Sesion& db, const Json& c) {
  std::string sku = c.at("sku").get<std::string>();
  validar_sku(sku);
  db.escribir();
  // Checked inside the write transaction. A concurrent insert is still caught below as a
  // duplicate.
  if (db.una("SELECT id FROM productos WHERE sku = ?", {sku})) throw ErrorDeValor(SKU_REPETIDO);
  try {
    db.insertar("productos", {{"sku", sku},
                              {"nombre", c.at("nombre").get<std::string>()},
                              {"categoria", c.at("categoria").get<std::string>()},
                              {"cantidad_stock", c.at("cantidad_stock").get<double>()},
                              {"precio", c.at("precio").get<double>()},
                              {"unidad", unidad_de(c)}});
  } catch (const ErrorDeDuplicado&) {
    // Another process stored the same code after our look (PostgreSQL reads do not block).
    throw ErrorDeValor(SKU_REPETIDO);
  }
  // Read back before confirmar, inside the same transaction.
  Json r = leer(db, sku);
  db.confirmar();
  return r;
}

Json actualizar(db::Sesion& db, const std::string& sku, const Json& c) {
  db.escribir();
  int64_t filas = db.ejecutar(
      "UPDATE productos SET nombre = ?, categoria = ?, cantidad_stock = ?, precio = ?, unidad = ? WHERE sku = ?",
      {c.at("nombre").get<std::string>(), c.at("categoria").get<std::string>(), c.at("cantidad_stock").get<double>(),
       c.at("precio").get<double>(), unidad_de(c), sku});
  // No row matched: it throws before confirmar, so nothing is committed.
  if (filas == 0) throw ErrorDeBusqueda("Producto no encontrado. Verificá el SKU.");
  Json r = leer(db, sku);
  db.confirmar();
  return r;
}

Json eliminar(db::Sesion& db, const std::string& sku) {
  db.escribir();
  // Past sales keep the code, name and price of their lines: nothing else is touched.
  if (db.ejecutar("DELETE FROM productos WHERE sku = ?", {sku}) == 0)
    throw ErrorDeBusqueda("Producto no encontrado.");
  // Committed only when one or more rows were deleted.
  db.confirmar();
  return Json{{"mensaje", "El producto " + sku + " fue eliminado exitosamente."}};
}

// ---- Routes ----

namespace {

using servicio::Campo;
using servicio::Pedido;
using servicio::Respuesta;
using servicio::Ruta;
using servicio::TipoCampo;

std::vector<Campo> campos_producto() {
  // unidad is the only optional field. The other five are required for both create and update.
  return {{"sku", TipoCampo::texto, true},          {"nombre", TipoCampo::texto, true},
          {"categoria", TipoCampo::texto, true},    {"cantidad_stock", TipoCampo::numero, true},
          {"precio", TipoCampo::numero, true},      {"unidad", TipoCampo::texto, false}};
}

void registrar(std::string metodo, std::string patron, std::string operacion, servicio::Manejador m,
               std::string resumen, bool con_cuerpo) {
  Ruta r;
  r.metodo = std::move(metodo);
  r.patron = std::move(patron);
  r.operacion = std::move(operacion);
  r.manejador = std::move(m);
  r.resumen = std::move(resumen);
  // Only routes that take a body declare it as JSON with the product fields.
  if (con_cuerpo) {
    r.cuerpo_json = true;
    r.cuerpo = campos_producto();
  }
  servicio::registrar(std::move(r));
}

}  // namespace

void registrar_rutas() {
  registrar("GET", "/api/stock", "ver_stock",
            [](Pedido& p) { return Respuesta::archivo(listar(p.db()), "application/json"); },
            "El catálogo completo", false);
  registrar("POST", "/api/stock", "ingresar_producto",
            [](Pedido& p) { return Respuesta::json(crear(p.db(), p.cuerpo)); }, "Agrega un producto", true);
  registrar("PUT", "/api/stock/{sku}", "actualizar_stock",
            [](Pedido& p) { return Respuesta::json(actualizar(p.db(), p.parametro("sku"), p.cuerpo)); },
            "Cambia nombre, categoría, stock, precio y unidad de un producto", true);
  registrar("DELETE", "/api/stock/{sku}", "eliminar_producto",
            [](Pedido& p) { return Respuesta::json(eliminar(p.db(), p.parametro("sku"))); }, "Borra un producto",
            false);
  clientes::registrar_rutas();
}

}  // namespace tarvana::catalogo
