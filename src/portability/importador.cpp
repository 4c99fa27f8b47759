/*
 * Reads a products or customers spreadsheet, either an xlsx workbook or CSV text, and finds the
 * title row of each sheet. It maps those titles to fields, turns every data row into values with
 * errors and notes, and compares the rows with the stored records to mark each one new, update,
 * unchanged or error. vista_previa runs this read-and-classify path and returns it as JSON without
 * writing anything. importar runs the same path under the import lock, writes the inserts and
 * updates in one transaction, and logs the created keys and previous values in importaciones.
 * deshacer replays that log for the newest import still inside the undo window. The
 * Renglon.existente indices point into Guardados.registros, so the rows and the stored records
 * must come from the same call.
 */
#include "portability/importador.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "accounts/cuenta_corriente.h"
#include "common/dinero.h"
#include "common/documentos.h"
#include "common/fechas.h"
#include "common/json.h"
#include "common/texto.h"
#include "portability/csv_lector.h"
#include "portability/xlsx_lector.h"
#include "records/candados.h"
#include "records/database.h"
#include "sales/clientes.h"

namespace tarvana::importador {

// Thrown by decodificar_contenido when the encoded text has an impossible length or has data after
// its padding. It has external linkage, unlike the messages in the unnamed namespace below.
const char* const MENSAJE_BASE64 = "No se pudo leer el archivo. Probá elegirlo de nuevo.";

namespace {

using planilla::Celda;
using planilla::Fila;
using planilla::Hoja;
using planilla::TipoCelda;

const char* const VACIO = "El archivo está vacío.";
// Thrown whenever the content is longer than MAXIMO_BYTES; the size in the text is not computed
// from that constant.
const char* const MUY_GRANDE = "El archivo es muy grande (más de 4 MB). Partilo en dos.";
const char* const XLS_VIEJO =
    "Es un Excel viejo (.xls). Abrilo en Excel y guardalo como «Libro de Excel (.xlsx)» o como CSV.";
const char* const NO_ABRE = "No se pudo abrir el Excel. Probá guardarlo de nuevo como .xlsx o como CSV.";
const char* const SIN_DATOS = "El Excel no tiene datos.";
const char* const SOLO_TITULOS = "La planilla tiene los títulos pero ninguna fila con datos.";
// Thrown by tipo_de for any type other than the two exact lowercase words, including an empty one.
const char* const TIPO_DESCONOCIDO = "Elegí qué querés importar: productos o clientes.";
// Used for CSV text the reader could not parse, for a reader "too large" failure, and for sheets
// with rows the reader did not keep (filas_sin_guardar).
const char* const DEMASIADOS_DATOS =
    "La planilla tiene demasiados datos para leerla de una vez. Partila en varios archivos.";
// Name of the lock that importar and deshacer take first, so that one import or undo runs at a
// time.
const char* const CANDADO = "importacion";

// Only rows numbered 1 to 15 are tried as title rows. The separator trial also reads no more than
// this many rows per candidate.
constexpr uint32_t FILAS_DE_TITULOS = 15;
// 2^53: below it every whole number is exact in a double. It bounds the whole-number check in
// texto_de and the stock value.
constexpr double DOS_A_LA_53 = 9007199254740992.0;
// Beyond this a price no longer fits in whole cents exactly.
constexpr double TOPE_PRECIO = DOS_A_LA_53 / 100;
// Excel keeps 15 significant digits: a longer number typed as a code has lost its last ones.
constexpr double TOPE_CODIGO_NUMERICO = 1e15;

// Products are keyed by their code (SKU) and customers by the document digits; a row without a key
// falls back to its normalised name.
enum class Tipo { productos, clientes };

// Turns the request's type text into Tipo. Only "productos" and "clientes" are accepted; anything
// else is refused with TIPO_DESCONOCIDO.
Tipo tipo_de(const std::string& tipo) {
  if (tipo == "productos") return Tipo::productos;
  if (tipo == "clientes") return Tipo::clientes;
  throw ArchivoInvalido(TIPO_DESCONOCIDO);
}

// Inverse of tipo_de. Its text is stored in importaciones.tipo, and deshacer compares that stored
// value with "clientes".
const char* nombre_tipo(Tipo t) { return t == Tipo::productos ? "productos" : "clientes"; }

// ---- fields and the titles that name them ----

struct DefCampo {
  // Stored column name of the field.
  const char* clave;
  // Name shown to the user in the missing-column message and as the key of the preview's
  // "columnas" object.
  const char* visible;
  // Compared with titles after normalizar, so every entry must already be lower case, without
  // accents, with single spaces and no punctuation (for example "e mail", not "e-mail").
  std::vector<std::string_view> sinonimos;
};

// Field order matters: a column taken by an earlier field is not offered to a later one. The
// first synonyms of each list are the classic ones; the rest are titles met in real files.
const std::vector<DefCampo> CAMPOS_PRODUCTOS = {
    {"sku",
     "Código",
     {"sku", "codigo", "cod", "codigo interno", "codigo producto", "codigo articulo", "id", "codigo de barras",
      "cod barras", "ean", "barcode", "codigo de barra", "cod de barras", "codigo barras", "ean13", "ean 13",
      "cod articulo", "cod producto", "cod interno"}},
    {"nombre",
     "Nombre",
     {"nombre", "producto", "descripcion", "detalle", "articulo", "nombre producto", "item", "desc",
      "nombre del producto", "descripcion del articulo", "descripcion articulo"}},
    {"categoria", "Categoría", {"categoria", "rubro", "familia", "tipo", "linea", "seccion", "grupo", "departamento"}},
    {"cantidad_stock",
     "Stock",
     {"stock", "cantidad", "existencia", "existencias", "cant", "stock actual", "unidades", "disponible", "stk"}},
    {"precio",
     "Precio",
     {"precio", "precio venta", "precio de venta", "pvp", "precio unitario", "precio final", "precio publico", "valor",
      "importe", "precio lista", "precio de lista", "p venta", "p vta", "precio vta", "pcio venta", "pcio vta",
      "p unitario", "p unit", "precio unit", "precio al publico", "precio de venta al publico", "precio contado"}},
    {"unidad",
     "Unidad",
     {"unidad", "medida", "unidad de medida", "um", "presentacion", "venta por", "unidad de venta", "u m",
      "u medida", "unid", "se vende por"}},
};

// Same rules as the product list. The surname titles "apellido" and "apellidos" are absent on
// purpose: mapear handles them after all the fields have been matched.
const std::vector<DefCampo> CAMPOS_CLIENTES = {
    {"nombre",
     "Nombre",
     {"nombre", "razon social", "cliente", "apellido y nombre", "nombre y apellido", "denominacion", "nombre completo",
      "nombres", "apellido y nombres", "nombre o razon social", "razon social o nombre"}},
    {"numero_documento",
     "Documento",
     {"cuit", "cuil", "dni", "documento", "nro documento", "numero documento", "doc", "cuit cuil", "cuit dni",
      "nro de documento", "numero de documento", "identificacion", "no cuit", "n cuit", "nro cuit", "num cuit",
      "numero cuit", "nro de cuit", "numero de cuit", "no de cuit", "no documento", "n documento", "no doc",
      "nro doc", "n doc", "no dni", "nro dni", "n dni", "numero dni", "nro de dni", "cuit cuil dni", "cuil cuit",
      "dni cuit", "nro de doc", "numero doc"}},
    {"domicilio", "Domicilio", {"domicilio", "direccion", "calle", "domicilio fiscal", "direccion fiscal", "dir"}},
    {"email", "Mail", {"email", "mail", "correo", "e mail", "correo electronico", "correo e"}},
    {"telefono",
     "Teléfono",
     {"telefono", "tel", "celular", "cel", "whatsapp", "movil", "telefono celular", "telefonos",
      "nro de telefono", "numero de telefono", "wsp", "wpp", "tel fijo", "telefono fijo"}},
    {"condicion_iva",
     "Condición IVA",
     {"condicion iva", "condicion frente al iva", "iva", "condicion", "situacion iva", "categoria iva",
      "condicion fiscal", "cond iva", "cond frente al iva", "condicion ante el iva", "cond fiscal",
      "situacion fiscal", "situacion frente al iva", "tipo iva", "responsabilidad iva", "cat iva"}},
};

// Field positions used in the code.
enum CampoProducto { P_SKU, P_NOMBRE, P_CATEGORIA, P_STOCK, P_PRECIO, P_UNIDAD };
// These positions must follow the order of CAMPOS_PRODUCTOS and CAMPOS_CLIENTES. Mapa.columna and
// obligatorias index by them.
enum CampoCliente { C_NOMBRE, C_DOCUMENTO, C_DOMICILIO, C_EMAIL, C_TELEFONO, C_CONDICION };

// The row values, in the order they are shown and compared, with the stored column of each.
const std::vector<const char*> DATOS_PRODUCTOS = {"sku", "nombre", "categoria", "cantidad_stock", "precio", "unidad"};
// Indices into DATOS_PRODUCTOS. The same order is the column order of cargar's SELECT and of the
// product INSERT, so any change must be made in all of them.
enum DatoProducto { D_SKU, D_NOMBRE, D_CATEGORIA, D_STOCK, D_PRECIO, D_UNIDAD };
const std::vector<const char*> DATOS_CLIENTES = {"nombre", "tipo_documento", "numero_documento", "domicilio",
                                                 "email", "telefono", "condicion_iva_id", "condicion_iva_desc"};
// Customer rows hold eight values. The document type and the two condition values are derived from
// cells, not read directly from a column.
enum DatoCliente { E_NOMBRE, E_TIPO_DOC, E_NUMERO_DOC, E_DOMICILIO, E_EMAIL, E_TELEFONO, E_COND_ID, E_COND_DESC };

// Picks the field definitions for the import type; the vector is static and outlives every caller.
const std::vector<DefCampo>& campos(Tipo t) { return t == Tipo::productos ? CAMPOS_PRODUCTOS : CAMPOS_CLIENTES; }
// Picks the stored column list for the import type; Renglon.datos, Guardado.datos and the log's
// field names all follow this order.
const std::vector<const char*>& datos(Tipo t) { return t == Tipo::productos ? DATOS_PRODUCTOS : DATOS_CLIENTES; }

// Groups of which at least one member must be recognised.
std::vector<std::vector<int>> obligatorias(Tipo t) {
  // Products need a price column and at least one of name or code. Customers need a name or a
  // document column.
  if (t == Tipo::productos) return {{P_PRECIO}, {P_NOMBRE, P_SKU}};
  return {{C_NOMBRE, C_DOCUMENTO}};
}

// Whole-word search on a normalised title. "precio de costo" contains "costo" between spaces and
// gives true; "costos" in "precio costos" gives false and the search moves on past that hit.
bool tiene_palabra(std::string_view titulo, std::string_view palabra) {
  std::size_t i = 0;
  while ((i = titulo.find(palabra, i)) != std::string_view::npos) {
    bool antes = i == 0 || titulo[i - 1] == ' ';
    bool despues = i + palabra.size() == titulo.size() || titulo[i + palabra.size()] == ' ';
    if (antes && despues) return true;
    i += palabra.size();
  }
  return false;
}

// What a shop pays is never its selling price.
bool admite(Tipo t, int campo, std::string_view titulo) {
  // A prefix match would give "precio costo" to the price field. This check refuses it, so a cost
  // column is never read as the selling price.
  if (t == Tipo::productos && campo == P_PRECIO)
    return !tiene_palabra(titulo, "costo") && !tiene_palabra(titulo, "compra");
  return true;
}

// ---- reading cells ----

const Celda* celda(const Fila& f, int columna) {
  // An unmapped field (-1) yields null, which texto_de reads as "" and numero as no value. The
  // binary search requires f.celdas to be sorted by column.
  if (columna < 0) return nullptr;
  auto c = static_cast<uint32_t>(columna);
  auto it = std::lower_bound(f.celdas.begin(), f.celdas.end(), c,
                             [](const Celda& x, uint32_t col) { return x.columna < col; });
  return (it != f.celdas.end() && it->columna == c) ? &*it : nullptr;
}

// For example 7790001234567.0 gives true and prints as plain digits, while 12.5 or 1e20 give
// false.
bool es_entero_seguro(double x) { return std::fabs(x) < DOS_A_LA_53 && x == std::floor(x); }

// A cell as text: a whole number keeps its digits without a decimal part, so codes and
// documents typed as numbers read as typed.
std::string texto_de(const Celda* c) {
  // Boolean cells become "VERDADERO"/"FALSO". A whole number becomes int64 text, so 123 read from
  // a number cell is "123", not "123.0". Other numbers go through numero_py, and text cells are
  // trimmed.
  if (!c) return "";
  if (c->tipo == TipoCelda::booleano) return c->numero != 0 ? "VERDADERO" : "FALSO";
  if (c->tipo == TipoCelda::numero) {
    if (es_entero_seguro(c->numero)) return std::to_string(static_cast<int64_t>(c->numero));
    return numero_py(c->numero);
  }
  return recortar(c->texto);
}

// Reports whether position i starts a blank and sets largo to its byte length, so callers step
// over the whole character. ASCII blanks are space, tab through CR, and the control characters
// 0x1C–0x1F. Any other byte, including UTF-8 continuation bytes, returns false with largo 1.
bool es_blanco_ascii_o_unicode(std::string_view s, std::size_t i, std::size_t& largo) {
  auto b = static_cast<unsigned char>(s[i]);
  largo = 1;
  if (b == ' ' || (b >= 0x09 && b <= 0x0D) || (b >= 0x1C && b <= 0x1F)) return true;
  if (b < 0x80) return false;
  // The few non-ASCII blanks that reach spreadsheets: NBSP, the general-punctuation spaces,
  // the line and paragraph separators, the narrow and ideographic spaces.
  if (b == 0xC2 && i + 1 < s.size() && (static_cast<unsigned char>(s[i + 1]) == 0xA0 ||
                                         static_cast<unsigned char>(s[i + 1]) == 0x85)) {
    largo = 2;
    return true;
  }
  if (b == 0xE2 && i + 2 < s.size()) {
    auto b1 = static_cast<unsigned char>(s[i + 1]), b2 = static_cast<unsigned char>(s[i + 2]);
    if ((b1 == 0x80 && (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) || (b1 == 0x81 && b2 == 0x9F)) {
      largo = 3;
      return true;
    }
  }
  if (b == 0xE3 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
      static_cast<unsigned char>(s[i + 2]) == 0x80) {
    largo = 3;
    return true;
  }
  if (b == 0xE1 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x9A &&
      static_cast<unsigned char>(s[i + 2]) == 0x80) {
    largo = 3;
    return true;
  }
  return false;
}

// Removes every blank, not only the ones at the ends. A code typed as "779 000 123" becomes
// "779000123". Only codes go through it.
std::string sin_blancos(std::string_view s) {
  std::string r;
  r.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t largo = 1;
    if (!es_blanco_ascii_o_unicode(s, i, largo)) r.append(s.substr(i, largo));
    i += largo;
  }
  return r;
}

// An empty cell becomes null, so the value counts as "not given" rather than as an empty text.
std::optional<std::string> o_nulo(std::string s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// ---- matching titles ----

struct Mapa {
  // Sheet column number of each field, indexed by CampoProducto or CampoCliente; -1 means no title
  // matched it. It holds the column number, not a position in the title row.
  std::array<int, 6> columna{-1, -1, -1, -1, -1, -1};
  int apellido = -1;  // customers: a separate surname column, joined to the name
  // Number of fields matched, plus one when a surname column had to serve as the name.
  // buscar_titulos and elegir_separador choose by this count.
  int reconocidos = 0;
  // Sheet row number of the titles; only rows numbered after it are data.
  uint32_t fila_titulos = 1;
  // Points into the Hoja held by the same Lectura, so it stays valid only while that Lectura
  // lives. vista reads the original title texts through it.
  const Fila* titulos = nullptr;
};

// Fields are matched in list order, and a column taken by one field is not offered to a later one.
// Each field first tries exact equality with every synonym, then a prefix match where the title
// continues with a space: "precio venta con iva" takes "precio". Within a pass, synonyms are tried
// in list order and titles from left to right.
Mapa mapear(Tipo t, const Fila& fila) {
  Mapa m;
  m.fila_titulos = fila.numero;
  m.titulos = &fila;
  std::vector<std::pair<int, std::string>> titulos;
  // Titles are normalised before comparing: "Código de Barras" becomes "codigo de barras".
  for (auto& c : fila.celdas) titulos.emplace_back(static_cast<int>(c.columna), normalizar(texto_de(&c)));
  std::vector<bool> tomada(titulos.size(), false);
  auto buscar = [&](int campo, bool prefijo) -> int {
    for (auto sinonimo : campos(t)[static_cast<std::size_t>(campo)].sinonimos) {
      for (std::size_t i = 0; i < titulos.size(); ++i) {
        if (tomada[i]) continue;
        const std::string& x = titulos[i].second;
        bool igual = x == sinonimo;
        if (!igual && prefijo)
          igual = x.size() > sinonimo.size() && x.compare(0, sinonimo.size(), sinonimo) == 0 &&
                  x[sinonimo.size()] == ' ';
        if (igual && admite(t, campo, x)) {
          tomada[i] = true;
          return static_cast<int>(i);
        }
      }
    }
    return -1;
  };
  for (int campo = 0; campo < static_cast<int>(campos(t).size()); ++campo) {
    int i = buscar(campo, false);
    if (i < 0) i = buscar(campo, true);
    if (i < 0) continue;
    m.columna[static_cast<std::size_t>(campo)] = titulos[static_cast<std::size_t>(i)].first;
    ++m.reconocidos;
  }
  // Takes only the first free "apellido"/"apellidos" title. With no name column it becomes the
  // name; otherwise it is kept apart so that renglon_cliente can join it in front of the name.
  if (t == Tipo::clientes) {
    for (std::size_t i = 0; i < titulos.size(); ++i) {
      if (tomada[i] || (titulos[i].second != "apellido" && titulos[i].second != "apellidos")) continue;
      if (m.columna[C_NOMBRE] < 0) {
        m.columna[C_NOMBRE] = titulos[i].first;
        ++m.reconocidos;
      } else {
        m.apellido = titulos[i].first;
      }
      break;
    }
  }
  return m;
}

// The best title row among the first rows of the sheet; on a tie the earliest.
Mapa buscar_titulos(Tipo t, const Hoja& hoja) {
  // Starting at -1 lets the first row win even with zero matches, and the strict ">" keeps the
  // earliest row on a tie. If no row is numbered 15 or less, the result is a default Mapa: title
  // row 1 and no columns.
  Mapa mejor;
  mejor.reconocidos = -1;
  for (auto& f : hoja.filas) {
    if (f.numero > FILAS_DE_TITULOS) break;
    Mapa m = mapear(t, f);
    if (m.reconocidos > mejor.reconocidos) mejor = m;
  }
  // Turns a sheet without candidate rows back into an empty mapping, so callers never see a count
  // of -1.
  if (mejor.reconocidos < 0) mejor = Mapa{};
  return mejor;
}

// Names inside an unmet group are joined with " o " and the groups with " ni ". A product sheet
// with nothing matched gives "Precio ni Nombre o Código". The result is empty when every group has
// a column.
std::string faltantes(Tipo t, const Mapa& m) {
  std::vector<std::string> grupos;
  for (auto& grupo : obligatorias(t)) {
    bool alguno = false;
    std::vector<std::string> nombres;
    for (int campo : grupo) {
      alguno = alguno || m.columna[static_cast<std::size_t>(campo)] >= 0;
      nombres.push_back(campos(t)[static_cast<std::size_t>(campo)].visible);
    }
    if (!alguno) grupos.push_back(unir(nombres, " o "));
  }
  return unir(grupos, " ni ");
}

std::string mensaje_faltan(const std::string& faltan) {
  return "No encontré la columna " + faltan +
         ". La primera fila de la planilla tiene que tener los títulos (por ejemplo: Nombre, Precio, Stock). "
         "Bajá la planilla de ejemplo para ver cómo.";
}

// ---- the file ----

struct HojaUsada {
  // Name of the sheet, as later shown in messages and the preview.
  std::string nombre;
  // Title mapping of this sheet; each sheet is mapped on its own.
  Mapa mapa;
  // Data rows only, pointing into the Hoja kept in Lectura.hojas.
  std::vector<const Fila*> filas;
};

// The result of reading one file. libro marks a workbook and changes the error messages, the
// preview's sheet list and the CSV code check. omitidas records sheets skipped for missing
// columns, and filas also counts rows the reader did not keep.
struct Lectura {
  bool libro = false;
  std::vector<Hoja> hojas;
  std::vector<HojaUsada> usadas;
  Json omitidas = Json::array();
  std::size_t filas = 0;
};

// Checks a lowercased file name against an extension.
bool termina(const std::string& nombre, std::string_view fin) {
  return nombre.size() >= fin.size() && nombre.compare(nombre.size() - fin.size(), fin.size(), fin) == 0;
}

// Turns a reader failure into a user message. Too many columns names the column limit, and too
// large gives DEMASIADOS_DATOS. An unreadable workbook gives NO_ABRE, while unreadable CSV text
// also gets DEMASIADOS_DATOS.
[[noreturn]] void rechazar_planilla(const planilla::PlanillaIlegible& e, bool libro, const planilla::Limites& l) {
  switch (e.falla) {
    case planilla::Falla::muchas_columnas:
      throw ArchivoInvalido("La planilla tiene datos más allá de la columna " + std::to_string(l.columnas) +
                            ". Dejá sólo las columnas que querés importar.");
    case planilla::Falla::demasiado_grande:
      throw ArchivoInvalido(DEMASIADOS_DATOS);
    case planilla::Falla::ilegible:
      break;
  }
  throw ArchivoInvalido(libro ? NO_ABRE : DEMASIADOS_DATOS);
}

// The separator is chosen on the title line, counting outside quotes: the one that lets the
// most titles be recognised, then the one that splits that line most.
char elegir_separador(Tipo t, std::string_view texto, const planilla::Limites& limites) {
  char mejor = 0;
  int mejor_reconocidos = 0;
  std::size_t mejor_cuenta = 0;
  // Each candidate separator is tried by parsing only the first 15 rows. A parse failure or a
  // result with no recognised title drops that candidate.
  for (char s : planilla::SEPARADORES) {
    Hoja h;
    try {
      h = planilla::leer_csv(texto, s, limites, FILAS_DE_TITULOS);
    } catch (const planilla::PlanillaIlegible&) {
      continue;
    }
    Mapa m = buscar_titulos(t, h);
    if (m.reconocidos <= 0) continue;
    auto cuentas = planilla::separadores_por_registro(texto, s, m.fila_titulos);
    // The split count is taken on the title record itself (1-based row number, 0-based vector), or
    // 0 if the counts stop before it.
    std::size_t cuenta = m.fila_titulos <= cuentas.size() ? cuentas[m.fila_titulos - 1] : 0;
    // If "," and ";" both recognise two titles, the one that appears more often on the title line
    // wins. A later candidate replaces the current one only if it is strictly better.
    if (m.reconocidos > mejor_reconocidos || (m.reconocidos == mejor_reconocidos && cuenta > mejor_cuenta)) {
      mejor = s;
      mejor_reconocidos = m.reconocidos;
      mejor_cuenta = cuenta;
    }
  }
  if (mejor) return mejor;
  // No title anywhere: the most frequent separator at the start of the text decides.
  std::string_view inicio = texto.substr(0, 5000);
  mejor = ';';
  std::size_t mas = 0;
  for (char s : planilla::SEPARADORES) {
    auto n = static_cast<std::size_t>(std::count(inicio.begin(), inicio.end(), s));
    if (n > mas) {
      mas = n;
      mejor = s;
    }
  }
  return mejor;
}

// Checks size, picks a reader and reads all sheets. It then keeps only the sheets that have their
// required columns and enforces the row limits, so callers get a file with at least one data row.
Lectura leer_archivo(Tipo t, const std::string& nombre_archivo, std::string_view contenido) {
  // Emptiness is checked before size, and both before any parsing.
  if (contenido.empty()) throw ArchivoInvalido(VACIO);
  if (contenido.size() > MAXIMO_BYTES) throw ArchivoInvalido(MUY_GRANDE);
  std::string nombre = minusculas(nombre_archivo);
  Lectura l;
  planilla::Limites limites;
  // A name ending in .xlsx or .xlsm, or content starting with "PK", is read as a workbook,
  // whatever else the name says.
  if (termina(nombre, ".xlsx") || termina(nombre, ".xlsm") || contenido.substr(0, 2) == "PK") {
    l.libro = true;
    try {
      l.hojas = planilla::leer_xlsx(contenido, limites);
    } catch (const planilla::PlanillaIlegible& e) {
      rechazar_planilla(e, true, limites);
    }
  } else if (termina(nombre, ".xls") || contenido.substr(0, 4) == "\xD0\xCF\x11\xE0") {
    throw ArchivoInvalido(XLS_VIEJO);
  } else {
    // Anything else is CSV. The separator is chosen on the text first, and then the whole text is
    // read with no row cap.
    std::string texto = planilla::texto_csv(contenido);
    try {
      l.hojas.push_back(planilla::leer_csv(texto, elegir_separador(t, texto, limites), limites));
    } catch (const planilla::PlanillaIlegible& e) {
      rechazar_planilla(e, false, limites);
    }
  }

  // A sheet counts as having data if it has stored rows or rows the reader dropped. An empty CSV
  // passes here and is refused further down with a missing-column message.
  std::vector<const Hoja*> con_datos;
  for (auto& h : l.hojas)
    if (!h.filas.empty() || h.filas_sin_guardar) con_datos.push_back(&h);
  // Only a workbook with no data at all gets SIN_DATOS.
  if (l.libro && con_datos.empty()) throw ArchivoInvalido(SIN_DATOS);

  std::optional<std::string> primer_faltante;
  std::size_t sin_guardar = 0;
  // Each sheet is mapped on its own. A sheet missing required columns is listed in omitidas and
  // skipped. If none is usable, the message names what the first such sheet lacked, or the full
  // list when no sheet had data.
  for (auto* h : con_datos) {
    Mapa m = buscar_titulos(t, *h);
    std::string faltan = faltantes(t, m);
    if (!faltan.empty()) {
      if (!primer_faltante) primer_faltante = faltan;
      l.omitidas.push_back(Json{{"nombre", h->nombre}, {"motivo", "no tiene la columna " + faltan}});
      continue;
    }
    HojaUsada u;
    u.nombre = h->nombre;
    u.mapa = m;
    // Rows at or above the title row, such as a heading above the titles, are dropped.
    for (auto& f : h->filas)
      if (f.numero > m.fila_titulos) u.filas.push_back(&f);
    l.filas += u.filas.size() + h->filas_sin_guardar;
    sin_guardar += h->filas_sin_guardar;
    l.usadas.push_back(std::move(u));
  }
  if (l.usadas.empty()) throw ArchivoInvalido(mensaje_faltan(primer_faltante.value_or(faltantes(t, Mapa{}))));
  // The row count is checked before the unsaved rows. A file over MAXIMO_FILAS therefore gets the
  // count message rather than DEMASIADOS_DATOS.
  if (l.filas > static_cast<std::size_t>(MAXIMO_FILAS))
    throw ArchivoInvalido("Tiene " + std::to_string(l.filas) + " filas: el máximo es " + std::to_string(MAXIMO_FILAS) +
                          ". Partilo en varios archivos.");
  if (sin_guardar) throw ArchivoInvalido(DEMASIADOS_DATOS);
  // Only reached when the titles exist but no row follows them.
  if (l.filas == 0) throw ArchivoInvalido(SOLO_TITULOS);
  return l;
}

// ---- rows ----

enum class Estado { nuevo, actualiza, igual, error };

// Texts sent in the preview. The enum order nuevo, actualiza, igual, error is also the order of
// vista's counters.
const char* texto_estado(Estado e) {
  switch (e) {
    case Estado::nuevo:
      return "nuevo";
    case Estado::actualiza:
      return "actualiza";
    case Estado::igual:
      return "igual";
    default:
      return "error";
  }
}

// A field the import would change: dato is its index in DATOS_*, antes the stored value and
// despues the file's value.
struct Cambio {
  int dato;
  db::Valor antes, despues;
};

// One data row of the file. datos follows DATOS_*, and null means the file gave no value.
// existente indexes Guardados.registros, with -1 when nothing matched. hoja indexes
// Lectura.usadas.
struct Renglon {
  uint32_t fila = 0;
  uint32_t hoja = 0;
  std::vector<db::Valor> datos;
  std::vector<std::string> errores, notas;
  std::vector<Cambio> cambios;
  std::string clave;        // the code or the document digits
  std::string nombre_norm;  // for keyless matching and repeats
  bool falta_nombre = false;
  bool codigo_sin_ceros = false;  // a code that Excel may have stripped of leading zeros
  int existente = -1;
  Estado estado = Estado::nuevo;
};

// Text of a stored or new value. Numbers and null give "", so numeric ids never match text keys.
std::string texto_valor(const db::Valor& v) {
  if (auto p = std::get_if<std::string>(&v)) return *p;
  return "";
}

// Integers and doubles both become double, so iguales compares 5 and 5.0 as numbers.
std::optional<double> numero_valor(const db::Valor& v) {
  if (auto p = std::get_if<double>(&v)) return *p;
  if (auto p = std::get_if<int64_t>(&v)) return static_cast<double>(*p);
  return std::nullopt;
}

// At least one character, all ASCII digits. Used for code lengths and zero-stripped lookups.
bool solo_digitos(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "7,79E+12": a long number that Excel showed in scientific notation and saved that way.
bool es_cientifico(std::string_view s) {
  // Trace of "7,79E+12": digits "7", then "," and "79", then "E", "+" and "12", reaching the end,
  // so true. A text that does not start with a digit, or that has characters after the exponent,
  // gives false.
  std::size_t i = 0;
  auto digitos = [&] {
    std::size_t d = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++d;
    return d;
  };
  if (!digitos()) return false;
  if (i < s.size() && (s[i] == ',' || s[i] == '.')) {
    ++i;
    digitos();
  }
  if (i >= s.size() || (s[i] != 'E' && s[i] != 'e')) return false;
  ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  return digitos() > 0 && i == s.size();
}

// "12/03/2024", "1-3-24", "12-mar", "12-mar-24": a code that Excel took for a date.
bool parece_fecha(std::string_view s) {
  static const char* const MESES[] = {"ene", "feb", "mar", "abr", "may", "jun", "jul", "ago", "sep", "oct",
                                      "nov", "dic", "jan", "apr", "aug", "dec"};
  // Splits on "/" if present, else on "-". "12-mar" gives "12" and "mar": a day of at most two
  // digits and a month name, so true. "1-2" has two numbers and no name, so false. "12/03/2024"
  // has three parts and a year, so true. "1-2-345" is refused because its third part has three
  // digits.
  auto partes = partir(s, s.find('/') != std::string_view::npos ? '/' : '-');
  if (partes.size() < 2 || partes.size() > 3) return false;
  auto numero = [](const std::string& p, std::size_t maximo) { return solo_digitos(p) && p.size() <= maximo; };
  if (!numero(partes[0], 2)) return false;
  bool mes_texto = std::any_of(std::begin(MESES), std::end(MESES), [&](const char* m) {
    return minusculas(partes[1]) == m;
  });
  if (!numero(partes[1], 2) && !mes_texto) return false;
  if (partes.size() == 3 && !(numero(partes[2], 4) && partes[2].size() != 3)) return false;
  // "1-2" alone is a fine code; only a month name or a year makes it a date.
  return mes_texto || partes.size() == 3;
}

bool mail_valido(std::string_view m) {
  auto arroba = m.find('@');
  if (arroba == 0 || arroba == std::string_view::npos || m.find('@', arroba + 1) != std::string_view::npos) return false;
  for (std::size_t i = 0; i < m.size();) {
    std::size_t largo = 1;
    if (es_blanco_ascii_o_unicode(m, i, largo)) return false;
    i += largo;
  }
  std::string_view dominio = m.substr(arroba + 1);
  for (std::size_t i = 1; i + 1 < dominio.size(); ++i)
    if (dominio[i] == '.') return true;
  return false;
}

// Compared with the normalised unit text, so "X KG" arrives as "x kg". Any of these turns the
// product into one sold by weight.
bool es_unidad_kg(const std::string& u) {
  static const char* const KG[] = {"kg",  "kilo", "kilos", "kilogramo", "kilogramos", "x kg",    "por kg", "peso",
                                   "granel", "suelto", "kgs", "x kgs", "por kgs", "por kilo", "x kilo"};
  return std::any_of(std::begin(KG), std::end(KG), [&](const char* x) { return u == x; });
}

// Units already given in grams keep the price as typed and only set the unit to "g".
bool es_unidad_g(const std::string& u) {
  static const char* const G[] = {"g", "gr", "grs", "gramo", "gramos", "100 g", "100g", "100 gr", "x 100 g", "cada 100 g"};
  return std::any_of(std::begin(G), std::end(G), [&](const char* x) { return u == x; });
}

// Expects a normalised text. The order matters: the social monotributo form is tested before the
// plain one, and the negatives before "inscripto". Anything unrecognised, including an empty cell,
// falls to the last pair, which is also the default aplicar gives new customers.
std::pair<int, const char*> condicion_iva(const std::string& n) {
  auto es = [&](std::initializer_list<const char*> xs) {
    return std::any_of(xs.begin(), xs.end(), [&](const char* x) { return n == x; });
  };
  if (contiene(n, "monotributista social") || es({"ms"})) return {13, "Monotributista Social"};
  if (contiene(n, "monotrib") || es({"mt", "rm", "mono"})) return {6, "Responsable Monotributo"};
  // "No inscripto" contains "inscripto": the negative is tested first.
  bool negado = contiene(n, "no inscripto") || contiene(n, "no inscrito") || contiene(n, "no responsable");
  if (!negado && (contiene(n, "inscripto") || es({"ri", "resp insc", "r i"}))) return {1, "IVA Responsable Inscripto"};
  if (contiene(n, "exento") || es({"ex", "iva exento"})) return {4, "IVA Sujeto Exento"};
  if (contiene(n, "no categorizado")) return {7, "Sujeto No Categorizado"};
  return {5, "Consumidor Final"};
}

// Builds one product row. categoria_hoja is used only when the sheet has no category column. csv
// marks codes from text files as possibly stripped of leading zeros.
Renglon renglon_producto(const Fila& f, const Mapa& m, const std::string& categoria_hoja, bool csv) {
  Renglon r;
  r.fila = f.numero;
  r.datos.assign(DATOS_PRODUCTOS.size(), db::nulo());
  const Celda* c_sku = celda(f, m.columna[P_SKU]);
  // The code loses all blanks before being cut to 60, so spaces typed inside a code never split
  // one product into two.
  std::string sku = cortar_utf8(sin_blancos(texto_de(c_sku)), 60);
  std::string nombre = cortar_utf8(texto_de(celda(f, m.columna[P_NOMBRE])), 120);
  // D_SKU always holds a string, possibly empty. An empty key makes the row match by name, and
  // aplicar generates a code for it when it is new.
  r.datos[D_SKU] = sku;
  r.datos[D_NOMBRE] = db::v(o_nulo(nombre));
  if (m.columna[P_CATEGORIA] >= 0) r.datos[D_CATEGORIA] = cortar_utf8(texto_de(celda(f, m.columna[P_CATEGORIA])), 60);
  else if (!categoria_hoja.empty()) r.datos[D_CATEGORIA] = categoria_hoja;
  r.falta_nombre = nombre.empty();
  r.clave = sku;
  r.nombre_norm = normalizar(nombre);

  // A number cell is an error if Excel stored a date or a number of 15 digits or more. Any numeric
  // code is flagged as possibly stripped of zeros, even with an error. Text cells are checked for
  // date and scientific forms and for "/". In CSV every clean code is flagged too, since the file
  // may have passed through Excel.
  if (c_sku && c_sku->tipo == TipoCelda::numero) {
    if (c_sku->fecha)
      r.errores.push_back("el código " + sku +
                          " es una fecha para Excel (lo convirtió al cargarlo): poné la columna de códigos como texto");
    else if (std::fabs(c_sku->numero) >= TOPE_CODIGO_NUMERICO)
      r.errores.push_back("el código " + sku +
                          " tiene más de 15 cifras y Excel perdió las últimas: poné la columna de códigos como texto");
    r.codigo_sin_ceros = true;
  } else if (c_sku && (c_sku->fecha || parece_fecha(sku))) {
    r.errores.push_back("el código «" + sku +
                        "» es una fecha para Excel (lo convirtió al cargarlo): poné la columna de códigos como texto");
  } else if (es_cientifico(sku)) {
    r.errores.push_back("el código «" + sku +
                        "» quedó en notación científica y perdió cifras: poné la columna de códigos como texto");
  } else if (contiene(sku, "/")) {
    // The catalogue could never reach it again through its address.
    r.errores.push_back("el código «" + sku + "» tiene «/»: cambialo por otro, por ejemplo con un guion");
  } else if (csv) {
    r.codigo_sin_ceros = true;
  }

  // An empty or non-numeric price is an error, as are negative prices and prices at or above
  // TOPE_PRECIO.
  std::optional<double> precio = numero(celda(f, m.columna[P_PRECIO]));
  if (!precio) r.errores.push_back("el precio no es un número");
  else if (*precio < 0) r.errores.push_back("el precio es negativo");
  else if (*precio >= TOPE_PRECIO) r.errores.push_back("el precio es demasiado grande");

  // The stock is optional: an empty cell gives no value and no error, so an update keeps the
  // stored stock and a new product gets 0.
  std::optional<double> stock;
  if (m.columna[P_STOCK] >= 0) {
    const Celda* c = celda(f, m.columna[P_STOCK]);
    stock = numero(c);
    if (!stock && c) r.errores.push_back("el stock no es un número");
    else if (stock && std::fabs(*stock) >= DOS_A_LA_53) r.errores.push_back("el stock es demasiado grande");
  }

  // A kg unit converts the price to 100 g and the stock to grams. A price of 1500 per kg becomes
  // 150.00, and 2.5 kg becomes 2500 g. Any other text sets "g" or "un". With no unit column the
  // unit stays null.
  if (m.columna[P_UNIDAD] >= 0) {
    std::string u = normalizar(texto_de(celda(f, m.columna[P_UNIDAD])));
    if (es_unidad_kg(u)) {
      r.datos[D_UNIDAD] = "g";
      if (precio) precio = redondear2(*precio / 10);
      r.notas.push_back("precio por kg pasado a cada 100 g");
      // The stock of a product sold by weight is kept in grams, like its sales.
      if (stock) {
        stock = redondear(*stock * 1000, 6);
        r.notas.push_back("stock en kg pasado a gramos");
      }
    } else {
      r.datos[D_UNIDAD] = es_unidad_g(u) ? "g" : "un";
    }
  }
  // The price is stored rounded to cents, after any kg conversion.
  if (precio) r.datos[D_PRECIO] = redondear2(*precio);
  if (stock) r.datos[D_STOCK] = *stock;
  return r;
}

// Builds one customer row: the name (with surname), the document and its type, the optional
// contact fields and the tax condition, plus their errors and notes.
Renglon renglon_cliente(const Fila& f, const Mapa& m) {
  Renglon r;
  r.fila = f.numero;
  r.datos.assign(DATOS_CLIENTES.size(), db::nulo());
  std::string nombre = texto_de(celda(f, m.columna[C_NOMBRE]));
  // The surname goes first: "Pérez" and "Ana" give "Pérez Ana". If either one is empty, the other
  // is used alone.
  if (m.apellido >= 0) {
    std::string apellido = texto_de(celda(f, m.apellido));
    nombre = apellido.empty() ? nombre : nombre.empty() ? apellido : apellido + " " + nombre;
  }
  nombre = cortar_utf8(nombre, 120);
  r.datos[E_NOMBRE] = db::v(o_nulo(nombre));
  r.falta_nombre = nombre.empty();
  r.nombre_norm = normalizar(nombre);

  // An 11-character document is a CUIT checked with digito_verificador_valido. Lengths 6 to 8 are
  // taken as a DNI, and any other non-empty length is an error. An empty document still sets the
  // DNI type with an empty number.
  std::string texto_doc = texto_de(celda(f, m.columna[C_DOCUMENTO]));
  std::string doc = limpiar_documento(texto_doc);
  int tipo = DOC_DNI;
  if (doc.size() == 11) {
    tipo = DOC_CUIT;
    if (!digito_verificador_valido(doc)) r.errores.push_back("el CUIT " + doc + " no es válido (revisá los números)");
  } else if (!doc.empty() && (doc.size() < 6 || doc.size() > 8)) {
    r.errores.push_back("el documento «" + texto_doc + "» no parece ni DNI ni CUIT");
  }
  r.datos[E_TIPO_DOC] = db::v(tipo);
  r.datos[E_NUMERO_DOC] = doc;
  // documento_normalizado is the same normalisation cargar applies to stored numbers, so both
  // sides compare alike.
  r.clave = documento_normalizado(doc);

  // Writes a value only when the column is mapped. An empty cell is stored as "", but cambios
  // ignores empty texts for these fields, so it never erases a stored value.
  auto opcional = [&](int campo, int dato, std::size_t largo) {
    if (m.columna[static_cast<std::size_t>(campo)] < 0) return std::string();
    std::string x = cortar_utf8(texto_de(celda(f, m.columna[static_cast<std::size_t>(campo)])), largo);
    r.datos[static_cast<std::size_t>(dato)] = x;
    return x;
  };
  opcional(C_DOMICILIO, E_DOMICILIO, 160);
  std::string email = opcional(C_EMAIL, E_EMAIL, 120);
  opcional(C_TELEFONO, E_TELEFONO, 40);

  // Without a condition column both values stay null: an update keeps the stored condition and a
  // new customer gets the default.
  if (m.columna[C_CONDICION] >= 0) {
    auto [id, desc] = condicion_iva(normalizar(texto_de(celda(f, m.columna[C_CONDICION]))));
    r.datos[E_COND_ID] = db::v(id);
    r.datos[E_COND_DESC] = desc;
    // Only these four condition ids get the no-CUIT note, and only as a note, so the row stays
    // importable.
    if ((id == 1 || id == 4 || id == 6 || id == 13) && tipo != DOC_CUIT)
      r.notas.push_back(std::string("es ") + desc + " pero no tiene CUIT");
  }
  // A bad e-mail makes the whole row an error.
  if (!email.empty() && !mail_valido(email)) r.errores.push_back("el mail «" + email + "» no es válido");
  return r;
}

// Codes that Excel turned into numbers lose their leading zeros: a code shorter than most
// all-digit codes of the file is pointed out.
void notar_ceros_perdidos(std::vector<Renglon>& rs) {
  // Trace with keys "779001", "779002" and "123": lengths 6 (twice) and 3 (once), three keys in
  // total. The common length is 6, seen twice, and 2×2 > 3, so "123" gets the note if it was
  // flagged. A length must repeat and cover more than half the all-digit keys. On a tie the
  // shorter length wins, since the map runs in ascending order.
  std::map<std::size_t, std::size_t> por_largo;
  std::size_t total = 0;
  for (auto& r : rs)
    if (solo_digitos(r.clave)) ++por_largo[r.clave.size()], ++total;
  std::size_t largo = 0, veces = 0;
  for (auto [l, n] : por_largo)
    if (n > veces) largo = l, veces = n;
  if (veces < 2 || veces * 2 <= total) return;
  for (auto& r : rs)
    if (r.codigo_sin_ceros && solo_digitos(r.clave) && r.clave.size() < largo)
      r.notas.push_back("el código " + r.clave + " tiene menos cifras que los demás (" + std::to_string(largo) +
                        "): revisá si Excel le sacó ceros adelante");
}

// The file as read plus one Renglon per data row, in sheet order and then row order.
struct Planilla {
  Tipo tipo;
  Lectura lectura;
  std::vector<Renglon> renglones;
};

// Reads the file and builds the rows. Rows from all used sheets share one vector, with hoja
// recording where each came from.
Planilla leer_planilla(Tipo t, const std::string& nombre_archivo, std::string_view contenido) {
  Planilla p{t, leer_archivo(t, nombre_archivo, contenido), {}};
  p.renglones.reserve(p.lectura.filas);
  // With several sheets and no category column, each sheet's name becomes its rows' category. With
  // one sheet the name is ignored.
  bool varias = p.lectura.usadas.size() > 1;
  for (uint32_t h = 0; h < p.lectura.usadas.size(); ++h) {
    auto& u = p.lectura.usadas[h];
    // A workbook with one sheet per category: the sheet names the category of its rows.
    std::string categoria = (varias && t == Tipo::productos && u.mapa.columna[P_CATEGORIA] < 0)
                                ? cortar_utf8(recortar(u.nombre), 60)
                                : "";
    for (auto* f : u.filas) {
      Renglon r = t == Tipo::productos ? renglon_producto(*f, u.mapa, categoria, !p.lectura.libro)
                                       : renglon_cliente(*f, u.mapa);
      r.hoja = h;
      p.renglones.push_back(std::move(r));
    }
  }
  // The zero check needs every row, so it runs after all sheets are read.
  if (t == Tipo::productos) notar_ceros_perdidos(p.renglones);
  return p;
}

// ---- stored records ----

struct Guardado {
  db::Valor id;  // the SKU, or the customer's id
  std::vector<db::Valor> datos;
};

// Stored records in id order. por_clave maps a key to its index, and with repeated keys the later
// record wins. The two lazy maps are filled on first lookup and reused for the rest of the
// classification.
struct Guardados {
  Tipo tipo;
  std::vector<Guardado> registros;
  std::unordered_map<std::string, int> por_clave;
  std::unordered_map<std::string, int> por_nombre;  // built on first need
  bool con_nombres = false;
  std::unordered_map<std::string, int> sin_ceros;   // "00123" under "123"; built on first need
  bool con_sin_ceros = false;

  // Builds the name index on first use; as with por_clave, a later record with the same name
  // overwrites an earlier one.
  int buscar_nombre(const std::string& n) {
    if (!con_nombres) {
      for (int i = 0; i < static_cast<int>(registros.size()); ++i) {
        const auto& d = registros[static_cast<std::size_t>(i)].datos;
        std::string x = normalizar(texto_valor(tipo == Tipo::productos ? d[D_NOMBRE] : d[E_NOMBRE]));
        if (!x.empty()) por_nombre[x] = i;  // the last one read wins
      }
      con_nombres = true;
    }
    auto it = por_nombre.find(n);
    return it == por_nombre.end() ? -1 : it->second;
  }

  // Indexes stored all-digit codes that start with "0" under their form without those zeros, so
  // "00123" is found as "123". emplace keeps the first record for each form, and codes made only
  // of zeros are skipped.
  int buscar_sin_ceros(const std::string& codigo) {
    if (!con_sin_ceros) {
      for (int i = 0; i < static_cast<int>(registros.size()); ++i) {
        std::string sku = texto_valor(registros[static_cast<std::size_t>(i)].id);
        if (sku.size() < 2 || sku[0] != '0' || !solo_digitos(sku)) continue;
        auto primero = sku.find_first_not_of('0');
        if (primero != std::string::npos) sin_ceros.emplace(sku.substr(primero), i);
      }
      con_sin_ceros = true;
    }
    auto it = sin_ceros.find(codigo);
    return it == sin_ceros.end() ? -1 : it->second;
  }
};


// Reads every stored record of the type, ordered by id. Product ids are their SKUs; customers are
// keyed by normalised document, and records without a key go only into registros.
Guardados cargar(db::Sesion& s, Tipo t) {
  Guardados g;
  g.tipo = t;
  if (t == Tipo::productos) {
    auto filas = s.consultar("SELECT sku, nombre, categoria, cantidad_stock, precio, unidad FROM productos ORDER BY id");
    g.registros.reserve(filas.size());
    for (auto& f : filas) {
      Guardado r;
      r.id = f["sku"];
      for (auto* c : DATOS_PRODUCTOS) r.datos.push_back(f[c]);
      std::string sku = texto_valor(r.id);
      g.registros.push_back(std::move(r));
      if (!sku.empty()) g.por_clave[sku] = static_cast<int>(g.registros.size() - 1);
    }
  } else {
    auto filas = s.consultar(
        "SELECT id, nombre, tipo_documento, numero_documento, domicilio, email, telefono, condicion_iva_id, "
        "condicion_iva_desc FROM clientes ORDER BY id");
    g.registros.reserve(filas.size());
    for (auto& f : filas) {
      Guardado r;
      r.id = f["id"];
      for (auto* c : DATOS_CLIENTES) r.datos.push_back(f[c]);
      // Stored numbers may carry dashes or leading zeros from older versions.
      std::string doc = documento_normalizado(texto_valor(r.datos[E_NUMERO_DOC]));
      g.registros.push_back(std::move(r));
      if (!doc.empty()) g.por_clave[doc] = static_cast<int>(g.registros.size() - 1);
    }
  }
  return g;
}

// Numbers are equal within 0.005, so 10.004 and 10 match, and ints and doubles compare by value.
// Other values must be the same kind with the same content, so "" and null differ. Two nulls are
// equal.
bool iguales(const db::Valor& guardado, const db::Valor& nuevo) {
  auto a = numero_valor(guardado), b = numero_valor(nuevo);
  if (a && b) return std::fabs(*a - *b) < 0.005;
  if (guardado.index() != nuevo.index()) return false;
  if (auto x = std::get_if<std::string>(&guardado)) return *x == std::get<std::string>(nuevo);
  if (auto x = std::get_if<bool>(&guardado)) return *x == std::get<bool>(nuevo);
  if (auto x = std::get_if<db::Blob>(&guardado)) return x->bytes == std::get<db::Blob>(nuevo).bytes;
  return true;  // both empty
}

// Lists the fields the row would change. It skips null new values, the SKU (it is the key), empty
// optional texts and, for a customer row without a document, the document number and type. A file
// therefore never erases those stored values.
std::vector<Cambio> cambios(Tipo t, const Renglon& r, const Guardado& g) {
  std::vector<Cambio> c;
  const auto& nombres = datos(t);
  bool sin_documento = t == Tipo::clientes && texto_valor(r.datos[E_NUMERO_DOC]).empty();
  for (std::size_t i = 0; i < nombres.size(); ++i) {
    const db::Valor& nuevo = r.datos[i];
    if (std::holds_alternative<std::monostate>(nuevo)) continue;
    std::string_view campo = nombres[i];
    if (campo == "sku") continue;
    if (campo == "numero_documento" && sin_documento) continue;
    if ((campo == "domicilio" || campo == "email" || campo == "telefono" || campo == "categoria") &&
        texto_valor(nuevo).empty())
      continue;
    if (campo == "tipo_documento" && sin_documento) continue;
    if (iguales(g.datos[i], nuevo)) continue;
    c.push_back({static_cast<int>(i), g.datos[i], nuevo});
  }
  return c;
}

// For each row, in order: match by key, or by name when there is no key. A missing name is an
// error only for new records, and keys that lost their zeros are checked. A later row repeating an
// earlier key or name is an error naming the first row. Finally the state is set and, for matches,
// the changes.
void clasificar(Planilla& p, Guardados& g) {
  struct Primera {
    uint32_t fila, hoja;
  };
  std::unordered_map<std::string, Primera> vistas;
  vistas.reserve(p.renglones.size());
  for (auto& r : p.renglones) {
    if (!r.clave.empty()) {
      auto it = g.por_clave.find(r.clave);
      if (it != g.por_clave.end()) r.existente = it->second;
    } else if (!r.nombre_norm.empty()) {
      r.existente = g.buscar_nombre(r.nombre_norm);
    }
    // Inserted at the front so it is the first error shown.
    if (r.falta_nombre && r.existente < 0) r.errores.insert(r.errores.begin(), "falta el nombre");
    // Only unmatched products with all-digit codes are checked. A file code "123" with "00123"
    // stored is an error naming the stored code.
    if (p.tipo == Tipo::productos && r.existente < 0 && solo_digitos(r.clave)) {
      int con_ceros = g.buscar_sin_ceros(r.clave);
      if (con_ceros >= 0)
        r.errores.push_back("el código " + r.clave + " perdió los ceros de adelante: en el sistema está como " +
                            texto_valor(g.registros[static_cast<std::size_t>(con_ceros)].id));
    }
    // Repeats are detected by code or document, or by normalised name when the row has none. The
    // first row seen is never marked.
    const std::string& repetida = r.clave.empty() ? r.nombre_norm : r.clave;
    if (!repetida.empty()) {
      auto [it, nueva] = vistas.emplace(repetida, Primera{r.fila, r.hoja});
      if (!nueva) {
        std::string donde = std::to_string(it->second.fila);
        if (it->second.hoja != r.hoja) donde += " de la hoja " + p.lectura.usadas[it->second.hoja].nombre;
        r.errores.push_back("repetido en la planilla (igual que la fila " + donde + ")");
      }
    }
    // Any error, from reading or from these checks, makes the row an error whatever matched.
    if (!r.errores.empty()) {
      r.estado = Estado::error;
      continue;
    }
    if (r.existente < 0) {
      r.estado = Estado::nuevo;
      continue;
    }
    auto& guardado = g.registros[static_cast<std::size_t>(r.existente)];
    r.cambios = cambios(p.tipo, r, guardado);
    r.estado = r.cambios.empty() ? Estado::igual : Estado::actualiza;
    // Without a unit column the sheet's price is taken as the stored unit's; for a product sold
    // by weight that is per 100 g, and a per-kg price would be ten times too high.
    if (p.tipo == Tipo::productos && r.estado == Estado::actualiza && texto_valor(guardado.datos[D_UNIDAD]) == "g" &&
        std::holds_alternative<std::monostate>(r.datos[D_UNIDAD]) &&
        std::any_of(r.cambios.begin(), r.cambios.end(), [](const Cambio& c) { return c.dato == D_PRECIO; }))
      r.notas.push_back("se vende por peso: el precio se guarda por cada 100 g (revisá que no sea el precio por kg)");
  }
}

// ---- answers ----

Json a_json(const db::Valor& v) {
  if (auto p = std::get_if<int64_t>(&v)) return *p;
  if (auto p = std::get_if<double>(&v)) return std::isfinite(*p) ? Json(*p) : Json(numero_py(*p));
  if (auto p = std::get_if<std::string>(&v)) return *p;
  if (auto p = std::get_if<bool>(&v)) return *p;
  if (auto p = std::get_if<db::Blob>(&v)) return p->bytes;
  return nullptr;
}

// Inverse of a_json for the undo log: JSON integers stay int64, other numbers become double, and
// arrays, objects and null become null.
db::Valor de_json(const Json& j) {
  if (j.is_number_integer()) return j.get<int64_t>();
  if (j.is_number()) return j.get<double>();
  if (j.is_string()) return j.get<std::string>();
  if (j.is_boolean()) return j.get<bool>();
  return db::nulo();
}

// Builds the preview JSON: per used sheet the titles mapped to each field and the titles left
// unused, then one entry per row with its state, values, errors, notes, changes and matched record
// id, and a count per state.
Json vista(const Planilla& p, const Guardados& g) {
  const auto& nombres = datos(p.tipo);
  Json columnas = Json::object(), no_usadas = Json::array(), hojas = Json::array();
  for (auto& u : p.lectura.usadas) {
    std::vector<bool> usada(u.mapa.titulos ? u.mapa.titulos->celdas.size() : 0, false);
    for (std::size_t campo = 0; campo < campos(p.tipo).size(); ++campo) {
      int col = u.mapa.columna[campo];
      if (col < 0 || !u.mapa.titulos) continue;
      std::string titulo = texto_de(celda(*u.mapa.titulos, col));
      // Shows the joined name column as "surname title + name title".
      if (p.tipo == Tipo::clientes && campo == C_NOMBRE && u.mapa.apellido >= 0)
        titulo = texto_de(celda(*u.mapa.titulos, u.mapa.apellido)) + " + " + titulo;
      const char* visible = campos(p.tipo)[campo].visible;
      // With several sheets, the first sheet's title for a field is the one shown.
      if (!columnas.contains(visible)) columnas[visible] = titulo;
    }
    if (u.mapa.titulos) {
      for (auto& c : u.mapa.titulos->celdas) {
        int col = static_cast<int>(c.columna);
        bool tomada = col == u.mapa.apellido ||
                      std::find(u.mapa.columna.begin(), u.mapa.columna.end(), col) != u.mapa.columna.end();
        std::string titulo = texto_de(&c);
        // A title unused on one sheet is listed even if another sheet uses it; each text appears
        // once.
        if (!tomada && !titulo.empty() && std::find(no_usadas.begin(), no_usadas.end(), titulo) == no_usadas.end())
          no_usadas.push_back(titulo);
      }
    }
    // Sheet details are sent only for workbooks, with the category taken from the sheet name when
    // that rule applies.
    if (p.lectura.libro) {
      Json h{{"nombre", u.nombre}, {"filas", u.filas.size()}, {"fila_titulos", u.mapa.fila_titulos}};
      if (p.lectura.usadas.size() > 1 && p.tipo == Tipo::productos && u.mapa.columna[P_CATEGORIA] < 0)
        h["categoria"] = cortar_utf8(recortar(u.nombre), 60);
      hojas.push_back(std::move(h));
    }
  }
  // Indexed by the Estado value, which relies on the enum order nuevo, actualiza, igual, error.
  std::array<std::size_t, 4> cuenta{};
  Json filas = Json::array();
  for (auto& r : p.renglones) {
    ++cuenta[static_cast<std::size_t>(r.estado)];
    Json d = Json::object();
    for (std::size_t i = 0; i < nombres.size(); ++i) d[nombres[i]] = a_json(r.datos[i]);
    Json c = Json::object();
    for (auto& x : r.cambios) c[nombres[static_cast<std::size_t>(x.dato)]] = Json::array({a_json(x.antes), a_json(x.despues)});
    Json id = r.existente >= 0 ? a_json(g.registros[static_cast<std::size_t>(r.existente)].id) : Json(nullptr);
    filas.push_back(Json{{"fila", r.fila},
                         {"estado", texto_estado(r.estado)},
                         {"datos", std::move(d)},
                         {"errores", r.errores},
                         {"notas", r.notas},
                         {"cambios", std::move(c)},
                         {"id_existente", std::move(id)}});
  }
  return Json{{"tipo", nombre_tipo(p.tipo)},
              {"columnas", std::move(columnas)},
              {"columnas_no_usadas", std::move(no_usadas)},
              {"resumen",
               {{"nuevo", cuenta[0]}, {"actualiza", cuenta[1]}, {"igual", cuenta[2]}, {"error", cuenta[3]}}},
              {"filas", std::move(filas)},
              {"hojas", std::move(hojas)},
              {"hojas_omitidas", p.lectura.omitidas}};
}

// ---- writing ----

bool es_sqlite(db::Sesion& s) { return s.motor() == db::TipoMotor::sqlite; }

// "(?, ?, ?)" for n columns, with a cast after each mark when given.
std::string marcas(const std::vector<const char*>& tipos) {
  // {"varchar", "integer"} gives "(?::varchar, ?::integer)", and empty strings give plain "(?,
  // ?)". The casts give types to the PostgreSQL VALUES list that the batched updates join against.
  std::string r = "(";
  for (std::size_t i = 0; i < tipos.size(); ++i) {
    r += i ? ", ?" : "?";
    if (tipos[i] && *tipos[i]) r += std::string("::") + tipos[i];
  }
  return r + ")";
}

// Rows of `columnas` values each. SQLite runs one prepared statement per row (it is in-process,
// and the statement is parsed once per session); PostgreSQL gets them in batches, since every
// statement is a round trip.
void en_lotes(db::Sesion& s, const std::string& sql_sqlite, const std::string& antes_pg, const std::string& despues_pg,
              const std::string& marcas_pg, std::size_t columnas, const std::vector<db::Valor>& valores) {
  // Rows are values divided by columns; leftover values are ignored, and zero columns means
  // nothing is written.
  std::size_t filas = columnas ? valores.size() / columnas : 0;
  if (es_sqlite(s)) {
    db::Parametros p(columnas);
    for (std::size_t f = 0; f < filas; ++f) {
      std::copy_n(valores.begin() + static_cast<std::ptrdiff_t>(f * columnas), columnas, p.begin());
      s.ejecutar(sql_sqlite, p);
    }
    return;
  }
  // PostgreSQL batches hold up to 500 rows, so 1200 rows run as 500, 500 and 200.
  constexpr std::size_t LOTE = 500;
  for (std::size_t desde = 0; desde < filas; desde += LOTE) {
    std::size_t n = std::min(LOTE, filas - desde);
    std::string sql = antes_pg;
    // Each batch repeats the row marks and sends that slice of the values as one parameter list.
    for (std::size_t i = 0; i < n; ++i) sql += (i ? ", " : "") + marcas_pg;
    sql += despues_pg;
    db::Parametros p(valores.begin() + static_cast<std::ptrdiff_t>(desde * columnas),
                     valores.begin() + static_cast<std::ptrdiff_t>((desde + n) * columnas));
    s.ejecutar(sql, p);
  }
}

// SQLite forms, one row per statement. Values must follow the column order written here.
const char* const INSERTAR_PRODUCTO =
    "INSERT INTO productos (sku, nombre, categoria, cantidad_stock, precio, unidad) VALUES (?, ?, ?, ?, ?, ?)";
const char* const ACTUALIZAR_PRODUCTO =
    "UPDATE productos SET nombre = ?, categoria = ?, cantidad_stock = ?, precio = ?, unidad = ? WHERE sku = ?";
const char* const INSERTAR_CLIENTE =
    "INSERT INTO clientes (nombre, tipo_documento, numero_documento, domicilio, email, telefono, condicion_iva_id, "
    "condicion_iva_desc) VALUES (?, ?, ?, ?, ?, ?, ?, ?) RETURNING id";
const char* const ACTUALIZAR_CLIENTE =
    "UPDATE clientes SET nombre = ?, tipo_documento = ?, numero_documento = ?, domicilio = ?, email = ?, "
    "telefono = ?, condicion_iva_id = ?, condicion_iva_desc = ? WHERE id = ?";

// Values: six per product in DATOS_PRODUCTOS order, SKU first.
void insertar_productos(db::Sesion& s, const std::vector<db::Valor>& valores) {
  en_lotes(s, INSERTAR_PRODUCTO,
           "INSERT INTO productos (sku, nombre, categoria, cantidad_stock, precio, unidad) VALUES ", "",
           marcas({"", "", "", "", "", ""}), 6, valores);
}

// Values: the five columns after the SKU, then the SKU.
void actualizar_productos(db::Sesion& s, const std::vector<db::Valor>& valores) {
  // On PostgreSQL the rows are joined as v(...) and matched by SKU, so the value order must end
  // with the SKU.
  en_lotes(s, ACTUALIZAR_PRODUCTO,
           "UPDATE productos AS p SET nombre = v.nombre, categoria = v.categoria, cantidad_stock = v.cantidad_stock, "
           "precio = v.precio, unidad = v.unidad FROM (VALUES ",
           ") AS v(nombre, categoria, cantidad_stock, precio, unidad, sku) WHERE p.sku = v.sku",
           marcas({"varchar", "varchar", "double precision", "double precision", "varchar", "varchar"}), 6, valores);
}

// Values: the eight columns after the id, then the id.
void actualizar_clientes(db::Sesion& s, const std::vector<db::Valor>& valores) {
  en_lotes(s, ACTUALIZAR_CLIENTE,
           "UPDATE clientes AS c SET nombre = v.nombre, tipo_documento = v.tipo_documento, "
           "numero_documento = v.numero_documento, domicilio = v.domicilio, email = v.email, telefono = v.telefono, "
           "condicion_iva_id = v.condicion_iva_id, condicion_iva_desc = v.condicion_iva_desc FROM (VALUES ",
           ") AS v(nombre, tipo_documento, numero_documento, domicilio, email, telefono, condicion_iva_id, "
           "condicion_iva_desc, id) WHERE c.id = v.id",
           marcas({"varchar", "integer", "varchar", "varchar", "varchar", "varchar", "integer", "varchar", "integer"}), 9,
           valores);
}

// New customers, in order; their ids are needed for the log. PostgreSQL takes the ids from
// the sequence first, so the rows can go in batches.
std::vector<int64_t> insertar_clientes(db::Sesion& s, const std::vector<db::Valor>& valores) {
  std::size_t filas = valores.size() / 8;
  std::vector<int64_t> ids;
  ids.reserve(filas);
  if (es_sqlite(s)) {
    db::Parametros p(8);
    for (std::size_t f = 0; f < filas; ++f) {
      std::copy_n(valores.begin() + static_cast<std::ptrdiff_t>(f * 8), 8, p.begin());
      ids.push_back(s.consultar(INSERTAR_CLIENTE, p).front().entero("id"));
    }
    return ids;
  }
  // Without rows no sequence values are drawn.
  if (!filas) return ids;
  for (auto& f : s.consultar("SELECT nextval(pg_get_serial_sequence('clientes', 'id')) AS id "
                             "FROM generate_series(1, ?::integer)",
                             {static_cast<int64_t>(filas)}))
    ids.push_back(f.entero("id"));
  std::sort(ids.begin(), ids.end());
  std::vector<db::Valor> con_id;
  con_id.reserve(filas * 9);
  for (std::size_t f = 0; f < filas; ++f) {
    con_id.push_back(ids[f]);
    for (std::size_t c = 0; c < 8; ++c) con_id.push_back(valores[f * 8 + c]);
  }
  en_lotes(s, "", "INSERT INTO clientes (id, nombre, tipo_documento, numero_documento, domicilio, email, telefono, "
                  "condicion_iva_id, condicion_iva_desc) VALUES ",
           "", marcas({"", "", "", "", "", "", "", "", ""}), 9, con_id);
  return ids;
}

// "IMP-00001", "IMP-00002"...: the first codes that neither the catalogue nor the file uses.
class Generador {
 public:
  // Keeps every key of the file's rows, so a generated code never equals a code another row of the
  // same file brings.
  Generador(const Guardados& g, const std::vector<Renglon>& rs) : g_(g) {
    for (auto& r : rs)
      if (!r.clave.empty()) propios_.insert(r.clave);
  }
  // Counts up from the last number given. If IMP-00001 is already used, the first code given is
  // IMP-00002. Each call returns a different code.
  std::string siguiente() {
    for (;;) {
      char b[32];
      std::snprintf(b, sizeof b, "IMP-%05lld", static_cast<long long>(++n_));
      std::string codigo = b;
      if (!g_.por_clave.count(codigo) && !propios_.count(codigo)) return codigo;
    }
  }

 private:
  const Guardados& g_;
  std::unordered_set<std::string> propios_;
  int64_t n_ = 0;
};

// Goes through day numbers, so month and year borders come out right; the time of day is kept.
FechaHora hace_dias(const FechaHora& f, int dias) {
  int a = 0, m = 0, d = 0;
  civil_desde_dias(dias_desde_civil(f.anio, static_cast<unsigned>(f.mes), static_cast<unsigned>(f.dia)) - dias, a, m, d);
  FechaHora r = f;
  r.anio = a;
  r.mes = m;
  r.dia = d;
  return r;
}

// Details older than the undo window are emptied: stale copies of previous values are not kept.
void olvidar_viejas(db::Sesion& s) {
  // Imports older than the undo window get an empty detail and are marked undone, so ultima_fila
  // can never offer them. Rows already emptied are not rewritten.
  std::string limite = hace_dias(FechaHora::ahora(), DIAS_PARA_DESHACER).texto_db();
  s.ejecutar("UPDATE importaciones SET detalle = '{}', deshecha = ? WHERE fecha < ? AND "
             "(detalle IS NULL OR detalle <> '{}')",
             {db::v(true), limite});
}

// Collects new and changed rows first and writes them in batches at the end: products are inserted
// then updated, customers inserted (getting their ids) then updated. It then logs created keys and
// before/after values in importaciones and returns the counts and the log id.
Json aplicar(db::Sesion& s, Planilla& p, Guardados& g, const std::string& archivo) {
  Json creados = Json::array(), actualizados = Json::array();
  std::size_t con_error = 0, sin_cambios = 0, n_actualizados = 0;
  std::vector<db::Valor> nuevos, cambiados;
  Generador generador(g, p.renglones);
  const auto& nombres = datos(p.tipo);
  // A value of the row, or the default of a new record when the file left it out.
  auto o = [](const Renglon& r, int i, db::Valor defecto) {
    const db::Valor& x = r.datos[static_cast<std::size_t>(i)];
    return std::holds_alternative<std::monostate>(x) ? defecto : x;
  };
  for (auto& r : p.renglones) {
    if (r.estado == Estado::error) {
      ++con_error;
      continue;
    }
    if (r.estado == Estado::igual) {
      ++sin_cambios;
      continue;
    }
    if (r.estado == Estado::nuevo) {
      if (p.tipo == Tipo::productos) {
        std::string sku = r.clave.empty() ? generador.siguiente() : r.clave;
        // New products reaching here have a name and a price, since classification marked the
        // others as errors. Keyless rows get a generated code. Missing category, stock and unit
        // become "", 0 and "un".
        nuevos.insert(nuevos.end(), {sku, r.datos[D_NOMBRE], o(r, D_CATEGORIA, db::v("")), o(r, D_STOCK, 0.0),
                                     r.datos[D_PRECIO], o(r, D_UNIDAD, db::v("un"))});
        creados.push_back(sku);
      } else {
        // The condition defaults match condicion_iva's fallback, so an absent column and an
        // unknown text store the same.
        nuevos.insert(nuevos.end(), {r.datos[E_NOMBRE], r.datos[E_TIPO_DOC], r.datos[E_NUMERO_DOC], o(r, E_DOMICILIO, db::v("")),
                                     o(r, E_EMAIL, db::v("")), o(r, E_TELEFONO, db::v("")), o(r, E_COND_ID, db::v(5)),
                                     o(r, E_COND_DESC, db::v("Consumidor Final"))});
      }
      continue;
    }
    // An update: the stored row with its changed fields replaced. The stored values were read
    // in this same locked transaction, so writing them back changes nothing else.
    auto& guardado = g.registros[static_cast<std::size_t>(r.existente)];
    std::vector<db::Valor> fila = guardado.datos;
    Json antes = Json::object(), despues = Json::object();
    for (auto& c : r.cambios) {
      fila[static_cast<std::size_t>(c.dato)] = c.despues;
      antes[nombres[static_cast<std::size_t>(c.dato)]] = a_json(c.antes);
      despues[nombres[static_cast<std::size_t>(c.dato)]] = a_json(c.despues);
    }
    // Products drop the SKU from the front and append it as the match key, as ACTUALIZAR_PRODUCTO
    // expects. Customers send all eight values and then the id.
    if (p.tipo == Tipo::productos) cambiados.insert(cambiados.end(), fila.begin() + 1, fila.end());
    else cambiados.insert(cambiados.end(), fila.begin(), fila.end());
    // For products guardado.id is the SKU; for customers it is the numeric id.
    cambiados.push_back(guardado.id);
    actualizados.push_back(Json{{"id", a_json(guardado.id)}, {"antes", std::move(antes)}, {"despues", std::move(despues)}});
    ++n_actualizados;
  }
  std::size_t n_creados;
  if (p.tipo == Tipo::productos) {
    insertar_productos(s, nuevos);
    actualizar_productos(s, cambiados);
    n_creados = creados.size();
  } else {
    auto ids = insertar_clientes(s, nuevos);
    for (auto id : ids) creados.push_back(id);
    actualizar_clientes(s, cambiados);
    n_creados = ids.size();
  }
  Json detalle{{"creados", std::move(creados)}, {"actualizados", std::move(actualizados)}};
  // creados holds SKU strings for products and integer ids for customers; the undo functions pick
  // entries by these JSON types.
  int64_t id = s.insertar("importaciones", {{"fecha", FechaHora::ahora().texto_db()},
                                            {"tipo", nombre_tipo(p.tipo)},
                                            {"archivo", cortar_utf8(archivo, 120)},
                                            {"detalle", volcar(detalle)},
                                            {"deshecha", db::v(false)}});
  return Json{{"importacion", id},
              {"creados", n_creados},
              {"actualizados", n_actualizados},
              {"con_error", con_error},
              {"sin_cambios", sin_cambios}};
}

// ---- undo ----

// "value IN (...)" over a JSON array sent as one parameter: one statement whatever the size.
std::string en_lista(db::Sesion& s, bool enteros) {
  // SQLite reads the JSON array with json_each. PostgreSQL expands it as text, cast to integer
  // when ids are compared.
  if (es_sqlite(s)) return "(SELECT value FROM json_each(?))";
  return enteros ? "(SELECT (jsonb_array_elements_text(?::jsonb))::integer)" : "(SELECT jsonb_array_elements_text(?::jsonb))";
}

// Takes the newest import not marked undone. If its date does not parse or is older than the
// window, nothing is returned, and older imports are never considered instead.
std::optional<db::Fila> ultima_fila(db::Sesion& s) {
  auto f = s.una("SELECT id, fecha, tipo, archivo, detalle FROM importaciones WHERE deshecha = ? OR deshecha IS NULL "
                 "ORDER BY id DESC LIMIT 1",
                 {db::v(false)});
  if (!f) return std::nullopt;
  auto fecha = FechaHora::leer(f->texto("fecha"));
  if (!fecha || *fecha < hace_dias(FechaHora::ahora(), DIAS_PARA_DESHACER)) return std::nullopt;
  return f;
}

// A detail that does not parse, or lacks its arrays, yields empty lists, so undo still runs and
// changes nothing for the missing parts.
Json leer_detalle(const db::Fila& f) {
  Json d;
  if (!analizar(f.texto("detalle"), d) || !d.is_object()) d = Json::object();
  if (!d.contains("creados") || !d["creados"].is_array()) d["creados"] = Json::array();
  if (!d.contains("actualizados") || !d["actualizados"].is_array()) d["actualizados"] = Json::array();
  return d;
}

// The record as it should be after undoing one update: every changed field back to its
// previous value, except the stock, from which only the import's own difference is taken
// away so that the sales made since stay counted.
std::vector<db::Valor> restaurado(Tipo t, const db::Fila& actual, const Json& entrada) {
  // Starts from the record as stored now. Fields without a previous value keep today's value, and
  // the SKU is never changed.
  const auto& nombres = datos(t);
  std::vector<db::Valor> fila;
  for (auto* c : nombres) fila.push_back(actual[c]);
  const Json& antes = entrada.contains("antes") && entrada["antes"].is_object() ? entrada["antes"] : Json::object();
  const Json& despues =
      entrada.contains("despues") && entrada["despues"].is_object() ? entrada["despues"] : Json::object();
  for (std::size_t i = 0; i < nombres.size(); ++i) {
    auto it = antes.find(nombres[i]);
    if (it == antes.end() || nombres[i] == std::string_view("sku")) continue;
    db::Valor previo = de_json(*it);
    // Stock 10 before, 25 imported, 22 today (3 sold) gives 22 + 10 − 25 = 7. If today's or the
    // imported stock is not a number, the previous value is set as it was.
    if (nombres[i] == std::string_view("cantidad_stock") && despues.contains("cantidad_stock")) {
      auto hoy = numero_valor(fila[i]);
      auto importado = numero_valor(de_json(despues["cantidad_stock"]));
      if (hoy && importado) {
        double base = numero_valor(previo).value_or(0);
        previo = redondear(*hoy + base - *importado, 6);
      }
    }
    fila[i] = std::move(previo);
  }
  return fila;
}

// Created products that appear in sale lines are kept and their names reported; the rest are
// deleted. Updated products still present get their previous fields back, and missing ones are
// skipped.
Json deshacer_productos(db::Sesion& s, const Json& detalle) {
  Json creados = Json::array();
  for (auto& x : detalle["creados"])
    if (x.is_string()) creados.push_back(x);
  std::unordered_set<std::string> vendidos;
  if (!creados.empty())
    for (auto& f : s.consultar("SELECT DISTINCT sku_producto FROM detalle_ventas WHERE sku_producto IN " +
                                   en_lista(s, false),
                               {volcar(creados)}))
      vendidos.insert(f.texto("sku_producto"));
  Json borrar = Json::array(), quedan = Json::array();
  // A created SKU is deleted only if no sale line names it.
  for (auto& x : creados) (vendidos.count(x.get<std::string>()) ? quedan : borrar).push_back(x);
  Json conservados = Json::array();
  if (!quedan.empty()) {
    std::unordered_map<std::string, std::string> nombres;
    for (auto& f : s.consultar("SELECT sku, nombre FROM productos WHERE sku IN " + en_lista(s, false), {volcar(quedan)}))
      nombres[f.texto("sku")] = f.texto("nombre");
    for (auto& x : quedan) {
      auto it = nombres.find(x.get<std::string>());
      if (it != nombres.end()) conservados.push_back(it->second);
    }
  }
  int64_t borrados = borrar.empty() ? 0 : s.ejecutar("DELETE FROM productos WHERE sku IN " + en_lista(s, false), {volcar(borrar)});

  const Json& actualizados = detalle["actualizados"];
  Json skus = Json::array();
  for (auto& e : actualizados)
    if (e.is_object() && e.contains("id") && e["id"].is_string()) skus.push_back(e["id"]);
  if (!skus.empty()) {
    std::unordered_map<std::string, db::Fila> actuales;
    for (auto& f : s.consultar("SELECT sku, nombre, categoria, cantidad_stock, precio, unidad FROM productos "
                               "WHERE sku IN " + en_lista(s, false),
                               {volcar(skus)}))
      actuales.emplace(f.texto("sku"), f);
    std::vector<db::Valor> valores;
    for (auto& e : actualizados) {
      if (!e.is_object() || !e.contains("id") || !e["id"].is_string()) continue;
      auto it = actuales.find(e["id"].get<std::string>());
      if (it == actuales.end()) continue;
      auto fila = restaurado(Tipo::productos, it->second, e);
      // Same value layout as aplicar: the five fields after the SKU, then the SKU as key.
      valores.insert(valores.end(), fila.begin() + 1, fila.end());
      valores.push_back(it->first);
    }
    actualizar_productos(s, valores);
  }
  // "restaurados" counts log entries, including any skipped because the product no longer exists.
  return Json{{"borrados", borrados}, {"restaurados", actualizados.size()}, {"conservados", std::move(conservados)}};
}

// Created customers already deleted are skipped. Those with sales or current-account movements are
// kept and reported by name; the others are deleted. Updated customers get their previous fields
// back.
Json deshacer_clientes(db::Sesion& s, const Json& detalle) {
  Json creados = Json::array();
  for (auto& x : detalle["creados"])
    if (x.is_number_integer()) creados.push_back(x);
  Json conservados = Json::array(), borrar = Json::array();
  if (!creados.empty()) {
    std::unordered_set<int64_t> con_ventas;
    for (auto& f : s.consultar("SELECT DISTINCT cliente_id FROM ventas WHERE cliente_id IN " + en_lista(s, true),
                               {volcar(creados)}))
      con_ventas.insert(f.entero("cliente_id"));
    std::unordered_map<int64_t, std::string> existentes;
    for (auto& f : s.consultar("SELECT id, nombre FROM clientes WHERE id IN " + en_lista(s, true), {volcar(creados)}))
      existentes.emplace(f.entero("id"), f.texto("nombre"));
    for (auto& x : creados) {
      int64_t id = x.get<int64_t>();
      auto it = existentes.find(id);
      // Customers deleted since the import are neither kept nor deleted.
      if (it == existentes.end()) continue;
      // The customer book's rule: a customer with a current account (receipts included) stays.
      if (con_ventas.count(id) || cuenta_corriente::tiene_movimientos(s, id)) conservados.push_back(it->second);
      else borrar.push_back(id);
    }
  }
  int64_t borrados = borrar.empty() ? 0 : s.ejecutar("DELETE FROM clientes WHERE id IN " + en_lista(s, true), {volcar(borrar)});

  const Json& actualizados = detalle["actualizados"];
  Json ids = Json::array();
  for (auto& e : actualizados)
    if (e.is_object() && e.contains("id") && e["id"].is_number_integer()) ids.push_back(e["id"]);
  if (!ids.empty()) {
    std::unordered_map<int64_t, db::Fila> actuales;
    for (auto& f : s.consultar("SELECT id, nombre, tipo_documento, numero_documento, domicilio, email, telefono, "
                               "condicion_iva_id, condicion_iva_desc FROM clientes WHERE id IN " + en_lista(s, true),
                               {volcar(ids)}))
      actuales.emplace(f.entero("id"), f);
    std::vector<db::Valor> valores;
    for (auto& e : actualizados) {
      if (!e.is_object() || !e.contains("id") || !e["id"].is_number_integer()) continue;
      auto it = actuales.find(e["id"].get<int64_t>());
      if (it == actuales.end()) continue;
      auto fila = restaurado(Tipo::clientes, it->second, e);
      valores.insert(valores.end(), fila.begin(), fila.end());
      valores.push_back(it->first);
    }
    actualizar_clientes(s, valores);
  }
  return Json{{"borrados", borrados}, {"restaurados", actualizados.size()}, {"conservados", std::move(conservados)}};
}

// Base64 value of a character, -1 outside the alphabet.
int valor64(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

// ---- module operations ----

std::string normalizar(std::string_view texto) {
  // Accents are removed only when a non-ASCII byte is present. Letters are lowercased, and every
  // run of other characters becomes one space, with none at the ends: "  Código de  Barras!" gives
  // "codigo de barras" and "E-mail" gives "e mail".
  std::string plano;
  bool ascii = std::all_of(texto.begin(), texto.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) {
    plano = sin_acentos(texto);
    texto = plano;
  }
  std::string r;
  r.reserve(texto.size());
  bool hueco = false;
  for (char c : texto) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (hueco && !r.empty()) r += ' ';
      hueco = false;
      r += c;
    } else {
      hueco = true;
    }
  }
  return r;
}

// Keeps digits, commas, dots and dashes and drops everything else, so "$ 1.250,50" becomes
// "1.250,50". Text without any digit gives no value.
std::optional<double> numero(std::string_view texto) {
  std::string t;
  t.reserve(texto.size());
  bool digito = false;
  for (char c : texto) {
    if (c >= '0' && c <= '9') digito = true;
    if ((c >= '0' && c <= '9') || c == ',' || c == '.' || c == '-') t += c;
  }
  if (!digito) return std::nullopt;
  // "$ 1.250.-": a closing dash after the amount.
  if (t.back() == '-') {
    while (!t.empty() && t.back() == '-') t.pop_back();
    while (!t.empty() && (t.back() == '.' || t.back() == ',')) t.pop_back();
  }
  auto comas = std::count(t.begin(), t.end(), ','), puntos = std::count(t.begin(), t.end(), '.');
  // With both marks, the last one is the decimal: "1.250,50" and "1,250.50" both give 1250.5.
  if (comas && puntos) {
    if (t.rfind(',') > t.rfind('.')) {
      std::erase(t, '.');
      std::replace(t.begin(), t.end(), ',', '.');
    } else {
      std::erase(t, ',');
    }
  } else if (comas) {
    // A single comma is a decimal, so "12,5" is 12.5. Several commas are thousands, so "1,250,000"
    // is 1250000.
    if (comas > 1) std::erase(t, ',');
    else std::replace(t.begin(), t.end(), ',', '.');
  } else if (puntos) {
    auto punto = t.find('.');
    std::string antes = t.substr(0, punto);
    if (!antes.empty() && antes[0] == '-') antes.erase(0, 1);
    // Several dots are thousands. A single dot followed by exactly three digits, with an integer
    // part other than "0", is also thousands: "1.250" is 1250, while "0.250" and "12.5" keep the
    // dot.
    if (puntos > 1 || (t.size() - punto - 1 == 3 && !antes.empty() && antes != "0")) std::erase(t, '.');
  }
  double valor = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), valor);
  // The whole cleaned text must parse as one finite number; "1-2" fails and gives no value.
  if (r.ec != std::errc() || r.ptr != t.data() + t.size() || !std::isfinite(valor)) return std::nullopt;
  return valor;
}

std::optional<double> numero(const planilla::Celda* c) {
  if (!c) return std::nullopt;
  // Any cell that is not text returns its stored number without parsing.
  if (c->tipo != TipoCelda::texto) return c->numero;
  return numero(std::string_view(c->texto));
}

// Decodes base64 text, optionally behind a data: prefix, into the file bytes that the reader
// receives.
std::string decodificar_contenido(std::string_view texto) {
  // The prefix is removed only when the part before the comma declares base64.
  if (texto.substr(0, 5) == "data:") {
    auto coma = texto.find(',');
    if (coma != std::string_view::npos && texto.substr(0, coma).find(";base64") != std::string_view::npos)
      texto.remove_prefix(coma + 1);
  }
  std::string out;
  out.reserve(texto.size() / 4 * 3 + 3);
  uint32_t acumulado = 0;
  int bits = 0, datos = 0, relleno = 0;
  for (unsigned char c : texto) {
    if (c == '=') {
      ++relleno;
      continue;
    }
    int v = valor64(c);
    // Characters outside the alphabet, such as line breaks, are skipped.
    if (v < 0) continue;
    // Data after the padding would be a second file glued on: not accepted.
    if (relleno) throw ArchivoInvalido(MENSAJE_BASE64);
    // Each character adds six bits, and a byte is emitted whenever eight are available.
    acumulado = (acumulado << 6) | static_cast<uint32_t>(v);
    bits += 6;
    ++datos;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acumulado >> bits) & 0xFF);
    }
  }
  // A remainder of one character is impossible. Two data characters must be followed by two "=",
  // and three by one "=".
  int resto = datos % 4;
  if (resto == 1 || (resto == 2 && relleno < 2) || (resto == 3 && relleno < 1)) throw ArchivoInvalido(MENSAJE_BASE64);
  return out;
}

// Reads and classifies the file against the records stored now, without a lock and without
// writing.
Json vista_previa(db::Sesion& s, const std::string& tipo, const std::string& nombre_archivo,
                  std::string_view contenido) {
  Tipo t = tipo_de(tipo);
  Planilla p = leer_planilla(t, nombre_archivo, contenido);
  Guardados g = cargar(s, t);
  clasificar(p, g);
  return vista(p, g);
}

Json importar(db::Sesion& s, const std::string& tipo, const std::string& nombre_archivo, std::string_view contenido) {
  Tipo t = tipo_de(tipo);
  // The file is read before any lock, so an unreadable file fails without waiting for other
  // imports.
  Planilla p = leer_planilla(t, nombre_archivo, contenido);
  try {
    // One import at a time per business, and the lock comes before the first read: a second
    // apply of the same file (a double click) then finds the first one's records.
    db::bloquear(s, CANDADO);
    // Customers also wait for the customer book's writers, which keep document numbers unique.
    if (t == Tipo::clientes) db::bloquear(s, clientes::CANDADO);
    // Runs in the same transaction, so expiring old logs commits or rolls back with the import.
    olvidar_viejas(s);
    Guardados g = cargar(s, t);
    clasificar(p, g);
    Json r = aplicar(s, p, g, nombre_archivo);
    s.confirmar();
    return r;
  } catch (const ErrorDeDuplicado&) {
    // The catalogue takes no lock: a product added meanwhile with one of the file's codes.
    s.deshacer();
    throw ErrorDeEstado("Mientras se importaba se cargó un producto con uno de los códigos de la planilla. Probá de "
                        "nuevo.");
  } catch (...) {
    s.deshacer();
    throw;
  }
}

// Summary of the import that can be undone, or JSON null if there is none. ultima_fila returns a
// row only when its date parses, so fecha holds a value here.
Json ultima(db::Sesion& s) {
  auto f = ultima_fila(s);
  if (!f) return nullptr;
  Json d = leer_detalle(*f);
  auto fecha = FechaHora::leer(f->texto("fecha"));
  char b[32];
  std::snprintf(b, sizeof b, "%04d-%02d-%02dT%02d:%02d", fecha->anio, fecha->mes, fecha->dia, fecha->hora,
                fecha->minuto);
  return Json{{"id", f->entero("id")},
              {"tipo", f->texto("tipo")},
              {"archivo", f->texto("archivo")},
              {"fecha", b},
              {"creados", d["creados"].size()},
              {"actualizados", d["actualizados"].size()}};
}

// Undoes an import only if it is the newest undoable one. The lock comes first, so the check and
// the undo see the same state. Every error rolls the whole undo back.
Json deshacer(db::Sesion& s, int64_t importacion_id) {
  try {
    db::bloquear(s, CANDADO);
    auto f = ultima_fila(s);
    if (!f || f->entero("id") != importacion_id)
      throw ArchivoInvalido("Sólo se puede deshacer la última importación, y dentro de los " +
                            std::to_string(DIAS_PARA_DESHACER) + " días.");
    Json detalle = leer_detalle(*f);
    bool de_clientes = f->texto("tipo") == "clientes";
    // The customer book's lock is taken only for customer imports, after the import lock, in the
    // same order importar takes them.
    if (de_clientes) db::bloquear(s, clientes::CANDADO);
    Json r = de_clientes ? deshacer_clientes(s, detalle) : deshacer_productos(s, detalle);
    // Marking the import as undone makes ultima_fila skip it, so the same import cannot be undone
    // twice.
    s.ejecutar("UPDATE importaciones SET deshecha = ? WHERE id = ?", {db::v(true), importacion_id});
    s.confirmar();
    return r;
  } catch (...) {
    s.deshacer();
    throw;
  }
}

}  // namespace tarvana::importador
