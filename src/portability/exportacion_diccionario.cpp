// The data dictionary and the README of the export package: what each column is, its unit and
// where the value comes from.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/texto.h"
#include "portability/exportacion.h"
#include "portability/exportacion_interna.h"
#include "records/models.h"
#include "shell/marca.h"

namespace tarvana::exportacion {

using db::TipoColumna;
using detalle::extras_de;
using detalle::MONEDA;
using detalle::ORIGEN_CALCULADO;
using detalle::tabla_declarada;
using detalle::titulo;

namespace {

struct Descripcion {
  const char* texto;
  const char* unidad;
};

// Keyed by (table, column) as string_views over string literals, which live for the whole program,
// so the keys never dangle. The map is built once, on the first call. An entry's text overrides
// the generic description, and its unit overrides the currency guess only when the unit is not
// empty.
const std::map<std::pair<std::string_view, std::string_view>, Descripcion>& DESCRIPCIONES() {
  static const std::map<std::pair<std::string_view, std::string_view>, Descripcion> d{
      {{"productos", "sku"}, {"Código único del producto, elegido por el comercio.", ""}},
      {{"productos", "cantidad_stock"}, {"Existencia actual.", "unidades o gramos, según «Unidad»"}},
      {{"productos", "precio"}, {"Precio de venta vigente.", "$ por unidad, o $ cada 100 g si «Unidad» es g"}},
      {{"productos", "unidad"}, {"Cómo se vende: un = por unidad; g = por peso.", ""}},
      {{"clientes", "tipo_documento"}, {"Código de ARCA: 80 CUIT, 86 CUIL, 96 DNI, 99 consumidor final.", ""}},
      {{"clientes", "condicion_iva_id"}, {"Código de ARCA de la condición frente al IVA (RG 5616).", ""}},
      {{"ventas", "fecha"}, {"Fecha y hora de la venta, hora de Argentina.", ""}},
      {{"ventas", "cliente"}, {"Nombre que figura en la factura.", ""}},
      {{"ventas", "total"}, {"Importe total de la factura.", "$"}},
      {{"ventas", "cae"}, {"Código de Autorización Electrónico: la prueba de que ARCA aprobó la factura.", ""}},
      {{"ventas", "vencimiento_cae"}, {"Fecha límite del CAE (AAAAMMDD), informada por ARCA.", ""}},
      {{"ventas", "punto_de_venta"}, {"Punto de venta de ARCA con el que se emitió.", ""}},
      {{"ventas", "numero_comprobante"}, {"Número de la factura dentro de su punto de venta, asignado en orden.", ""}},
      {{"ventas", "tipo_comprobante"}, {"Código de ARCA del comprobante: 11 = Factura C.", ""}},
      {{"ventas", "condicion_pago"},
       {"contado, o cuenta_corriente (queda como deuda hasta que la cancelen recibos).", ""}},
      {{"detalle_ventas", "cantidad_vendida"}, {"Cantidad del renglón.", "unidades o gramos, según «Unidad»"}},
      {{"detalle_ventas", "precio_unitario"},
       {"Precio del producto en el momento de la venta.", "$ por unidad, o $ cada 100 g"}},
      {{"detalle_ventas", "nombre_producto"}, {"Nombre del producto en el momento de la venta.", ""}},
      {{"bonificaciones", "motivo"}, {"Lo que se lee en la factura (por ejemplo, «Envío gratis»).", ""}},
      {{"bonificaciones", "tipo"}, {"porcentaje (sobre el subtotal de los productos) o monto (pesos).", ""}},
      {{"bonificaciones", "valor"}, {"El porcentaje o el monto, como se cargó.", "% o $, según «Tipo»"}},
      {{"bonificaciones", "importe"}, {"Lo que se restó del subtotal. El total de la venta ya lo descuenta.", "$"}},
      {{"recibos", "numero"}, {"Número correlativo del recibo.", ""}},
      {{"recibos", "importe"}, {"Importe cobrado.", "$"}},
      {{"recibos", "anulado"}, {"Un recibo equivocado no se borra: se anula y queda en el historial.", ""}},
      {{"imputaciones", "importe"}, {"Parte del recibo aplicada a esa factura.", "$"}},
      {{"imputaciones", "origen"},
       {"recibo: se aplicó al cobrar; factura: saldo a favor que tomó una factura posterior; nota de crédito: la "
        "factura se anuló o corrigió.",
        ""}},
      {{"notas_credito", "importe"}, {"Importe acreditado.", "$"}},
      {{"notas_credito", "alcance"}, {"total: anula la factura; parcial: descuenta un importe.", ""}},
      {{"notas_credito", "tipo_comprobante"}, {"Código de ARCA del comprobante: 13 = Nota de Crédito C.", ""}},
      {{"solicitudes_datos", "tipo"}, {"acceso (art. 14) o supresión (art. 16) de la ley 25.326.", ""}},
  };
  return d;
}

// Checked before every other rule in origen_de, so these entries win over the generic rules. For
// example, clientes.condicion_iva_id ends in "_id" and would otherwise be reported as "El
// sistema".
const std::map<std::pair<std::string_view, std::string_view>, const char*>& CALCULADOS() {
  static const std::map<std::pair<std::string_view, std::string_view>, const char*> c{
      {{"ventas", "total"}, "Calculado al vender (renglones menos bonificaciones)"},
      {{"bonificaciones", "importe"}, "Calculado al vender"},
      {{"imputaciones", "importe"}, "El sistema, al aplicar el pago"},
      {{"imputaciones", "origen"}, "El sistema"},
      {{"clientes", "condicion_iva_id"}, "El comercio o el padrón de ARCA"},
      {{"clientes", "condicion_iva_desc"}, "El comercio o el padrón de ARCA"},
  };
  return c;
}

// The switch has no default, so a new enumerator can be flagged where it is missing. The trailing
// return covers a value outside the listed enumerators.
const char* nombre_de_tipo(TipoColumna t) {
  switch (t) {
    case TipoColumna::entero:
      return "Entero";
    case TipoColumna::real:
      return "Decimal";
    case TipoColumna::texto:
      return "Texto";
    case TipoColumna::fecha_hora:
      return "Fecha y hora";
    case TipoColumna::booleano:
      return "Sí/No";
    case TipoColumna::binario:
      return "Archivo";
  }
  return "Texto";
}

// The rules are tried in order and the first match wins. For example, ventas.cliente_nombre gets
// the "copied from the client's card" text. ventas.cliente_id is excluded there, falls through to
// the "_id" rule and gives "El sistema". detalle_ventas.unidad is copied from the product, while
// productos.unidad reaches the end and gives "El comercio".
std::string origen_de(std::string_view tabla, std::string_view columna) {
  if (auto it = CALCULADOS().find({tabla, columna}); it != CALCULADOS().end()) return it->second;
  if (columna == "cae" || columna == "vencimiento_cae" || columna == "numero_comprobante")
    return "ARCA (al autorizar el comprobante)";
  if (empieza_con(columna, "cliente_") && columna != "cliente_id")
    return "Copiado de la ficha del cliente al emitir (no cambia si después se corrige la ficha)";
  if (tabla == "detalle_ventas" &&
      (columna == "nombre_producto" || columna == "precio_unitario" || columna == "unidad"))
    return "Copiado del producto al vender";
  if (termina_con(columna, "_id") || columna == "id" || columna == "fecha" || columna == "numero" ||
      columna == "punto_de_venta" || columna == "fecha_anulacion" || columna == "tipo_comprobante")
    return "El sistema";
  return "El comercio";
}

// A linear scan of the exported sheets. A table that is not exported comes back under its own
// table name.
std::string hoja_de_tabla(std::string_view tabla) {
  for (auto& h : TABLAS())
    if (tabla == h.tabla) return h.nombre;
  return std::string(tabla);
}

// The fallback chain is: an explicit text, then a reference, then "id", then any column starting
// with "fecha". Otherwise the result is an empty string, which leaves the dictionary cell blank.
std::string descripcion_de(std::string_view tabla, const db::Columna& c) {
  if (auto it = DESCRIPCIONES().find({tabla, c.nombre}); it != DESCRIPCIONES().end()) return it->second.texto;
  // The reference is read as "table.column" and only the part before the dot is kept. For
  // "ventas.id" that yields the sheet name of "ventas". With no dot, find gives npos and substr
  // keeps the whole reference.
  if (!c.referencia.empty())
    return "Relaciona con el «ID» de " + hoja_de_tabla(c.referencia.substr(0, c.referencia.find('.'))) + ".";
  if (c.nombre == "id") return "Identificador único de la fila.";
  if (empieza_con(c.nombre, "fecha")) return "Fecha y hora, en hora de Argentina.";
  return "";
}

// An explicit unit wins only when it is non-empty. For example, productos.sku has "" and so falls
// to the MONEDA test, where an amount column gets "$".
std::string unidad_de(std::string_view tabla, std::string_view columna) {
  if (auto it = DESCRIPCIONES().find({tabla, columna}); it != DESCRIPCIONES().end() && *it->second.unidad)
    return it->second.unidad;
  return MONEDA.count(columna) ? "$" : "";
}

}  // namespace

// The rows follow the sheet order of TABLAS. Each sheet lists its declared columns, with titled
// names, followed by its computed extra columns.
std::vector<std::vector<std::string>> diccionario() {
  std::vector<std::vector<std::string>> filas;
  for (const auto& h : TABLAS()) {
    const db::Tabla& t = tabla_declarada(h.tabla);
    for (const auto& c : t.columnas)
      filas.push_back({h.nombre, titulo(c.nombre), nombre_de_tipo(c.tipo), unidad_de(h.tabla, c.nombre),
                       origen_de(h.tabla, c.nombre), descripcion_de(h.tabla, c)});
    // Extras are looked up by sheet name, not by table, and their names are written as they stand.
    // An extra counted as currency is typed Decimal in "$", and every other extra is Text. All of
    // them are marked ORIGEN_CALCULADO and have no description.
    for (const char* e : extras_de(h.nombre)) {
      bool moneda = MONEDA.count(e) > 0;
      filas.push_back({h.nombre, e, moneda ? "Decimal" : "Texto", moneda ? "$" : "", ORIGEN_CALCULADO, ""});
    }
  }
  return filas;
}

// The result is built line by line through the linea lambda, which appends "\n" after each piece.
// The resumen's "fecha" and "tablas" fill the date and the counts. Turning the line ends into CR
// LF is left to the caller.
std::string leeme(const Json& resumen) {
  std::string producto = marca::NOMBRE;
  std::string r;
  auto linea = [&r](std::string_view s) {
    r += s;
    r += '\n';
  };
  linea("TUS DATOS - " + producto);
  linea("Exportados el " + texto_de(resumen, "fecha") + ".");
  linea("");
  linea("Qué hay en este paquete");
  // The underline lengths (23, 10 and 24) match the titles counted in characters, not UTF-8 bytes.
  // For example, "Qué hay en este paquete" is 23 characters even though "é" takes two bytes. A
  // reworded title needs its number changed too.
  linea(std::string(23, '-'));
  linea("Planillas/Datos del comercio.xlsx");
  linea("  Todo en un solo archivo de Excel, una hoja por tema. La hoja \"Comercio\" tiene los datos");
  linea("  con los que se factura.");
  linea("");
  linea("CSV/");
  linea("  Los mismos datos, un archivo por tabla. Sirven para cargarlos en otro programa.");
  linea("  Separador: punto y coma. Codificación: UTF-8. Fechas: AAAA-MM-DD HH:MM:SS. Decimales con punto.");
  linea("  Las columnas \"ID...\" relacionan las tablas entre sí (por ejemplo, \"ID de la venta\" en");
  linea("  \"Detalle de ventas\" es el \"ID\" de \"Ventas\"). Los importes van en pesos con dos decimales.");
  linea("  Un texto que empieza con =, +, -, @, una tabulación o un retorno de carro lleva un apóstrofo (')");
  linea("  adelante, para que ninguna planilla lo tome como una fórmula.");
  linea("");
  linea("Diccionario de datos");
  linea("  Hoja \"Diccionario de datos\" (y CSV/Diccionario de datos.csv): qué es cada columna, su tipo,");
  linea("  su unidad y de dónde sale el dato: ARCA, el comercio, el sistema o un cálculo.");
  linea("");
  linea("Comprobantes/");
  linea("  Los PDF de facturas, notas de crédito, recibos y resúmenes de cuenta, en una carpeta por cliente.");
  linea("");
  linea("Cantidades");
  linea(std::string(10, '-'));
  // A resumen that is not an object, or that lacks "tablas", gives an empty object, so every sheet
  // then reads 0 instead of failing.
  auto tablas = resumen.is_object() && resumen.contains("tablas") ? resumen["tablas"] : Json::object();
  for (const auto& h : TABLAS()) {
    // Counts are keyed by sheet name, the same key armar's summary is described as using. A
    // missing or non-integer count prints 0, and every exported sheet gets a line even when it is
    // empty.
    auto it = tablas.find(h.nombre);
    long long n = it != tablas.end() && it->is_number_integer() ? it->get<long long>() : 0;
    linea(std::string("  - ") + h.nombre + ": " + std::to_string(n));
  }
  linea("  - Comprobantes en PDF: " + std::to_string(entero_de(resumen, "comprobantes")));
  linea("");
  linea("Qué NO está, a propósito");
  linea(std::string(24, '-'));
  linea("- El certificado digital y su clave privada: son la firma del comercio ante ARCA y no deben");
  linea("  circular en un archivo. Si cambiás de sistema, generá uno nuevo desde ARCA.");
  linea("- Las contraseñas y los tokens de acceso.");
  linea("");
  linea("Guardá este archivo en un lugar seguro: contiene datos personales de tus clientes");
  linea("(nombres, documentos, domicilios, mails y teléfonos).");
  return r;
}

}  // namespace tarvana::exportacion
