/*
 * Builds the export package: a ZIP with the stored PDF documents, one CSV per table plus the
 * business data and a data dictionary, a workbook with the same data, a README and a JSON summary.
 * armar starts Tablas::correr on a second thread, which reads every table in id pages inside one
 * read transaction and writes each CSV through Salida and each sheet through HojasDeTabla into a
 * Libro in a private scratch folder. Meanwhile armar adds the PDFs to a Paquete. The entries the
 * tables produce are Diferida sources that block on the shared future only when libzip reaches
 * them while closing, so gathering the PDFs overlaps with reading the tables. Every value passes
 * through Celda, converted by its column's declared type, so the CSV and the sheet show the same
 * data, and disk failures become ErrorDeDisco wherever they surface.
 */
#include "portability/exportacion.h"
#include "portability/exportacion_interna.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xlsxwriter.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <ctime>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "accounts/cuenta_corriente.h"
#include "common/carpeta_privada.h"
#include "common/dinero.h"
#include "common/fechas.h"
#include "common/texto.h"
#include "documents/carpeta.h"
#include "records/candados.h"
#include "records/database.h"
#include "records/models.h"
#include "sales/comprobante.h"
#include "shell/escritorio.h"
#include "shell/marca.h"
#include "shell/registros.h"
#include "shell/rutas.h"

namespace tarvana::exportacion {

namespace fs = std::filesystem;
using db::TipoColumna;

namespace detalle {

// ---- What the package holds ----

const char* const HOJA_COMERCIO = "Comercio";
const char* const HOJA_DICCIONARIO = "Diccionario de datos";
const char* const ENTRADA_PLANILLA = "Planillas/Datos del comercio.xlsx";
const char* const ORIGEN_CALCULADO = "Calculado al exportar (no se guarda)";
const char* const FALTANTES = "No se pudieron incluir estos comprobantes (pedíselos a tu proveedor):";
const char* const AVISOS = "Estos datos no entraron tal cual en la planilla de Excel:";
// Only the first 100 notices are kept in full; Avisos only counts the later ones, and the summary
// tells them as one closing line.
constexpr std::size_t MAXIMO_DE_AVISOS = 100;
// Rows asked for per query in Tablas::tabla. A page shorter than this ends the table, so a table
// of exactly 4096 rows costs one more, empty, query.
constexpr std::size_t FILAS_POR_PAGINA = 4096;
// Only the first 200 data rows of a table, counted across all its sheets, are measured for column
// widths; later rows never widen a column.
constexpr std::size_t FILAS_PARA_ANCHOS = 200;
constexpr std::size_t LARGO_MAXIMO_DE_CELDA = 32767;  // UTF-16 units, as the spreadsheet counts

// Spreadsheet titles for the column names that titulo's generic rule would not render well.
// Several names share a title: cliente and cliente_nombre both show as Cliente.
const std::unordered_map<std::string_view, const char*>& TITULOS() {
  static const std::unordered_map<std::string_view, const char*> t{
      {"id", "ID"},
      {"sku", "SKU"},
      {"cae", "CAE"},
      {"vencimiento_cae", "Vencimiento del CAE"},
      {"cantidad_stock", "Stock"},
      {"tipo_documento", "Tipo de documento"},
      {"numero_documento", "Número de documento"},
      {"condicion_iva_id", "Condición IVA (código)"},
      {"condicion_iva_desc", "Condición IVA"},
      {"cliente", "Cliente"},
      {"cliente_id", "ID del cliente"},
      {"venta_id", "ID de la venta"},
      {"recibo_id", "ID del recibo"},
      {"cliente_nombre", "Cliente"},
      {"cliente_tipo_documento", "Tipo de documento del cliente"},
      {"cliente_numero_documento", "Documento del cliente"},
      {"cliente_domicilio", "Domicilio del cliente"},
      {"cliente_condicion_iva_id", "Condición IVA del cliente (código)"},
      {"cliente_condicion_iva_desc", "Condición IVA del cliente"},
      {"numero_comprobante", "Número"},
      {"tipo_comprobante", "Tipo de comprobante (código)"},
      {"condicion_pago", "Condición de pago"},
      {"sku_producto", "SKU"},
      {"nombre_producto", "Producto"},
      {"cantidad_vendida", "Cantidad"},
      {"precio_unitario", "Precio unitario"},
      {"medio_pago", "Medio de pago"},
      {"motivo_anulacion", "Motivo de la anulación"},
      {"fecha_anulacion", "Fecha de la anulación"},
      {"devolvio_stock", "Devolvió stock"},
      {"email", "Email"},
      {"telefono", "Teléfono"},
      {"categoria", "Categoría"},
      {"cuit", "CUIT"},
      {"razon_social", "Razón social"},
      {"nombre_fantasia", "Nombre de fantasía"},
      {"condicion_iva_emisor", "Condición frente al IVA"},
      {"inicio_actividades", "Inicio de actividades"},
      {"tipo_de_comprobante", "Tipo de comprobante (código)"},
      {"production", "Facturación real (no de prueba)"},
      {"importe", "Importe"},
      {"observaciones", "Observaciones"},
      {"cliente_documento", "Documento del cliente"},
      {"numero", "Número"},
  };
  return t;
}

// MONEDA is matched against database column names, to round values to cents in convertir.
// TITULOS_DE_MONEDA is matched against the final titles, to pick the sheet's money format, and it
// also covers the computed columns Notas de crédito and Saldo pendiente.
const std::set<std::string_view> MONEDA{"total", "precio", "importe", "precio_unitario", "Notas de crédito",
                                        "Saldo pendiente"};
const std::set<std::string_view> TITULOS_DE_MONEDA{"Total",           "Precio",           "Importe",
                                                   "Precio unitario", "Notas de crédito", "Saldo pendiente"};

// Titles of the computed columns appended after a sheet's own columns, keyed by sheet name. Their
// counts must match the cells extras_de_fila pushes for the same table: four for ventas, one for
// recibos and one for notas_credito. Each row is resized to the title count afterwards, so a
// mismatch would shift or drop values.
const std::vector<const char*>& extras_de(std::string_view hoja) {
  static const std::vector<const char*> ventas{"Comprobante", "Notas de crédito", "Saldo pendiente", "Estado"};
  static const std::vector<const char*> recibos{"Recibo"};
  static const std::vector<const char*> notas{"Comprobante"};
  static const std::vector<const char*> ninguno;
  if (hoja == "Ventas") return ventas;
  if (hoja == "Recibos") return recibos;
  if (hoja == "Notas de crédito") return notas;
  return ninguno;
}

// Keys read from the configuration, in the order of the Comercio rows. Keys absent from TITULOS
// get the generic title, so punto_de_venta shows as Punto de venta.
const char* const DATOS_DEL_COMERCIO[] = {"cuit",           "razon_social",       "nombre_fantasia",
                                          "domicilio_comercial", "condicion_iva_emisor", "ingresos_brutos",
                                          "inicio_actividades",  "punto_de_venta",       "tipo_de_comprobante",
                                          "production"};

// Looks the column up in TITULOS first. Otherwise it turns underscores into spaces, lowercases
// ASCII letters and capitalizes the first one, leaving non-ASCII bytes untouched: punto_de_venta
// gives Punto de venta.
std::string titulo(std::string_view columna) {
  auto& t = TITULOS();
  if (auto it = t.find(columna); it != t.end()) return it->second;
  std::string r(columna);
  for (auto& c : r) {
    if (c == '_') c = ' ';
    else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  if (!r.empty() && r[0] >= 'a' && r[0] <= 'z') r[0] = static_cast<char>(r[0] - 32);
  return r;
}

// Every exported table must be declared in the records schema. A missing one is a programming
// error, so it is thrown as logic_error and not as a failure meant for the user.
const db::Tabla& tabla_declarada(std::string_view nombre) {
  auto t = db::tabla(nombre);
  if (!t) throw std::logic_error("tabla sin declarar: " + std::string(nombre));
  return *t;
}

// ---- Disk failures ----

bool es_codigo_de_disco(int e) { return e == ENOSPC || e == EDQUOT || e == EFBIG || e == EROFS || e == EIO; }

// Pairs the code with the user text of mensaje_de_disco, so a disk failure reaches the caller as
// ErrorDeDisco whichever layer found it.
[[noreturn]] void fallo_de_disco(int e) { throw ErrorDeDisco(e, mensaje_de_disco(e)); }

// The documents' producer reports its write failures in several shapes: typed, with an error
// code, or as the system's text inside its message.
std::optional<int> codigo_de_disco(std::exception_ptr error) {
  // Rethrows to sort the failure by type. An ErrorDeDisco gives its own code. A system_error
  // counts only in the generic or system category. Any other exception is matched by searching its
  // message for the system text of each disk code. Anything else gives no code.
  try {
    std::rethrow_exception(error);
  } catch (const ErrorDeDisco& x) {
    return x.codigo;
  } catch (const std::system_error& x) {
    int e = x.code().value();
    bool sistema = x.code().category() == std::generic_category() || x.code().category() == std::system_category();
    if (sistema && es_codigo_de_disco(e)) return e;
  } catch (const std::exception& x) {
    for (int e : {ENOSPC, EDQUOT, EFBIG, EROFS, EIO})
      if (contiene(x.what(), std::strerror(e))) return e;
  } catch (...) {
  }
  return std::nullopt;
}

// Reduces any failure to a text for the log; an exception not derived from std::exception has no
// message, so it gets a fixed text.
std::string texto_de_error(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "error desconocido";
  }
}

// ---- Files ----

// A write-only file with its own buffer; every failed write stops the export.
class Salida {
 public:
  // Opens with O_TRUNC and mode 0600, so an earlier file at the same path is emptied and only the
  // owner can read the scratch data. A failure to open is sorted the same way as a write failure.
  explicit Salida(const fs::path& ruta) : ruta_(ruta) {
    fd_ = ::open(ruta.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) fallo_de_disco_o(errno);
    buffer_.reserve(TAMANO);
  }
  // Closes only when cerrar has not, and ignores the result. Data still in the buffer is dropped
  // here, so a file is complete only after cerrar.
  ~Salida() {
    if (fd_ >= 0) ::close(fd_);
  }
  Salida(const Salida&) = delete;
  Salida& operator=(const Salida&) = delete;

  // Appends to the buffer and writes only once the buffer reaches 64 KiB, so small cells do not
  // each cost a system call.
  void escribir(std::string_view s) {
    buffer_.append(s);
    if (buffer_.size() >= TAMANO) vaciar();
  }
  // Direct access lets fila_csv build a row in place. The caller must then call quizas_vaciar, or
  // the buffer keeps growing until the next escribir or cerrar.
  std::string& buffer() { return buffer_; }
  void quizas_vaciar() {
    if (buffer_.size() >= TAMANO) vaciar();
  }
  // Flushes, then closes. fd_ is cleared before close so the destructor never closes the
  // descriptor twice, even when close fails. close can report a write error too, so its result is
  // checked. If the flush throws, fd_ is still set and the destructor closes it.
  void cerrar() {
    vaciar();
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) fallo_de_disco_o(errno);
  }

 private:
  static constexpr std::size_t TAMANO = 1 << 16;
  // Disk codes become ErrorDeDisco; any other errno keeps its code in a system_error that names
  // the file.
  void fallo_de_disco_o(int e) {
    if (es_codigo_de_disco(e)) fallo_de_disco(e);
    throw std::system_error(e, std::generic_category(), "no se pudo escribir " + ruta_.string());
  }
  // Loops because write may take only part of the buffer. EINTR retries the same slice, and a
  // write that returns 0 is treated as EIO so the loop cannot spin without progress.
  void vaciar() {
    std::size_t hecho = 0;
    while (hecho < buffer_.size()) {
      ssize_t n = ::write(fd_, buffer_.data() + hecho, buffer_.size() - hecho);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) fallo_de_disco_o(n < 0 ? errno : EIO);
      hecho += static_cast<std::size_t>(n);
    }
    buffer_.clear();
  }
  fs::path ruta_;
  int fd_ = -1;
  std::string buffer_;
};

// The private scratch folder of an export; a full disk is told as such.
CarpetaPrivada carpeta_de_trabajo(const fs::path& dentro_de, const std::string& prefijo) {
  // CarpetaPrivada's system_error is rethrown unchanged unless its code is a disk code, which
  // becomes ErrorDeDisco.
  try {
    return CarpetaPrivada(prefijo, dentro_de);
  } catch (const std::system_error& e) {
    if (es_codigo_de_disco(e.code().value())) fallo_de_disco(e.code().value());
    throw;
  }
}

// ---- Values ----

enum class Clase { vacia, entero, real, texto, fecha, booleano };

// One value as the package shows it, converted by its column's declared type.
struct Celda {
  // Selects which of the fields below holds the value. vacia leaves the cell empty in both the CSV
  // and the sheet.
  Clase clase = Clase::vacia;
  int64_t entero = 0;
  double real = 0;
  bool si = false;
  FechaHora fecha;
  // Set when a date came from a trimmed text of at most 10 characters; the date is then shown
  // without its time.
  bool solo_fecha = false;
  bool reparado = false;  // invalid bytes were replaced

  // A text points into the row it came from, or is owned when it was made here.
  std::string_view texto() const { return es_propio ? std::string_view(propio) : ajeno; }
  // ver keeps only a view, so the cell must not outlive the text it points into. In Tablas::tabla
  // this holds because the cells are cleared for each row while the page holding that row is still
  // alive.
  void ver(std::string_view s) {
    clase = Clase::texto;
    ajeno = s;
    es_propio = false;
  }
  void poseer(std::string s) {
    clase = Clase::texto;
    propio = std::move(s);
    es_propio = true;
  }

 private:
  std::string_view ajeno;
  std::string propio;
  bool es_propio = false;
};

// The quick check: a text that passes is shown through a view, without a copy.
bool es_utf8_sin_nulos(std::string_view s) { return s.find('\0') == std::string_view::npos && es_utf8_valido(s); }

// Invalid bytes and nulls would corrupt the workbook or cut its text: replaced by U+FFFD.
std::string reparado(std::string_view s) {
  // After utf8_reparado, each null byte left in the text is replaced by the three bytes of the
  // same replacement character.
  std::string r;
  for (char ch : utf8_reparado(s)) {
    if (ch == '\0') r += "\xEF\xBF\xBD";
    else r += ch;
  }
  return r;
}

// Valid text is viewed in place. Only broken text is copied, and it is flagged so the sheet writer
// adds a notice for it.
void poner_texto(Celda& c, std::string_view s) {
  if (es_utf8_sin_nulos(s)) {
    c.ver(s);
    return;
  }
  c.poseer(reparado(s));
  c.reparado = true;
}

// The shortest text that reads back as the same double, used for numbers found in date or text
// columns.
std::string numero_corto(double x) {
  char b[64];
  auto r = std::to_chars(b, b + sizeof b, x);
  return std::string(b, r.ptr);
}

// Accepts only a whole string that is a decimal integer. " 12", "12a", "+12" and the empty text
// fail, and so does a value outside int64_t, because from_chars then reports an error.
std::optional<int64_t> entero_de_texto(std::string_view s) {
  int64_t r = 0;
  auto fin = s.data() + s.size();
  auto res = std::from_chars(s.data(), fin, r);
  if (res.ec != std::errc() || res.ptr != fin || s.empty()) return std::nullopt;
  return r;
}

// The same rule for decimals, using from_chars' general format: "1e3" reads as 1000, but "1,5"
// stops at the comma and stays text.
std::optional<double> real_de_texto(std::string_view s) {
  double r = 0;
  auto fin = s.data() + s.size();
  auto res = std::from_chars(s.data(), fin, r);
  if (res.ec != std::errc() || res.ptr != fin || s.empty()) return std::nullopt;
  return r;
}

// Converts by the declared column type, not by the alternative the value arrived in, since a
// column's value may come in another form. When the value does not fit the type, its text is kept
// as written so nothing is lost. Blobs become base64 text whatever the type.
Celda convertir(const db::Valor& valor, TipoColumna tipo, bool moneda) {
  Celda c;
  if (std::holds_alternative<std::monostate>(valor)) return c;
  const int64_t* e = std::get_if<int64_t>(&valor);
  const double* d = std::get_if<double>(&valor);
  const bool* b = std::get_if<bool>(&valor);
  const std::string* s = std::get_if<std::string>(&valor);
  if (const db::Blob* blob = std::get_if<db::Blob>(&valor)) {
    c.poseer(base64(blob->bytes));
    return c;
  }
  switch (tipo) {
    case TipoColumna::entero:
      // An integer column keeps a double as a real instead of truncating it, and reads a numeric
      // text as an integer; any other text stays text.
      if (e) {
        c.clase = Clase::entero;
        c.entero = *e;
      } else if (b) {
        c.clase = Clase::entero;
        c.entero = *b ? 1 : 0;
      } else if (d) {
        c.clase = Clase::real;
        c.real = *d;
      } else if (auto n = entero_de_texto(*s)) {
        c.clase = Clase::entero;
        c.entero = *n;
      } else {
        poner_texto(c, *s);
      }
      break;
    // Any numeric form, or a numeric text, becomes a real. Money columns are rounded only when the
    // value is finite, so NaN and infinities pass through unchanged.
    case TipoColumna::real: {
      std::optional<double> x;
      if (d) x = *d;
      else if (e) x = static_cast<double>(*e);
      else if (b) x = *b ? 1.0 : 0.0;
      else x = real_de_texto(*s);
      if (!x) {
        poner_texto(c, *s);
        break;
      }
      c.clase = Clase::real;
      c.real = moneda && std::isfinite(*x) ? redondear2(*x) : *x;
      break;
    }
    case TipoColumna::fecha_hora: {
      // A number in a date column is not read as a date; its digits are kept as text.
      if (!s) {
        c.poseer(e ? std::to_string(*e) : d ? numero_corto(*d) : std::string(*b ? "1" : "0"));
        break;
      }
      // The text is trimmed before parsing and measuring. A date with surrounding spaces still
      // parses, and a trimmed text of 10 characters or fewer counts as a date without time.
      auto limpio = recortar(*s);
      auto f = FechaHora::leer(limpio);
      if (!f) {
        poner_texto(c, *s);
        break;
      }
      c.clase = Clase::fecha;
      c.fecha = *f;
      c.solo_fecha = limpio.size() <= 10;
      break;
    }
    case TipoColumna::booleano:
      // The class is set first. poner_texto overrides it to texto when the string is none of 1,
      // true, t, 0, false or f, so "yes" or an empty text stays as written.
      c.clase = Clase::booleano;
      if (b) c.si = *b;
      else if (e) c.si = *e != 0;
      else if (d) c.si = *d != 0;
      else if (*s == "1" || *s == "true" || *s == "t") c.si = true;
      else if (*s == "0" || *s == "false" || *s == "f") c.si = false;
      else poner_texto(c, *s);
      break;
    // In a text column, numbers are shown by their digits and booleans as 1 or 0.
    case TipoColumna::texto:
    case TipoColumna::binario:
      if (s) poner_texto(c, *s);
      else c.poseer(e ? std::to_string(*e) : d ? numero_corto(*d) : std::string(*b ? "1" : "0"));
      break;
  }
  return c;
}

// A cell that owns a computed text. Unlike poner_texto, it does not check the text for invalid
// bytes.
Celda celda_de_texto(std::string s) {
  Celda c;
  c.poseer(std::move(s));
  return c;
}

// Computed money, rounded the same way convertir rounds money columns.
Celda celda_de_pesos(double pesos) {
  Celda c;
  c.clase = Clase::real;
  c.real = redondear2(pesos);
  return c;
}

// Whole values as their digits, others with at most 3 decimals and no trailing zeros.
void agregar_numero(std::string& out, double x) {
  if (!std::isfinite(x)) {
    out += std::isnan(x) ? "nan" : x > 0 ? "inf" : "-inf";
    return;
  }
  // 400 bytes hold any double in fixed notation with 3 decimals; the largest has about 309 digits
  // before the point.
  char b[400];
  // Whole values are printed with no decimals; others are fixed to 3 decimals and then stripped.
  // 2.5 gives 2.500, then 2.5. -0.0004 gives -0.000, then -0, which the check below turns into 0,
  // as it does a negative zero.
  bool entero = x == std::trunc(x);
  auto r = std::to_chars(b, b + sizeof b, x, std::chars_format::fixed, entero ? 0 : 3);
  std::string_view t(b, static_cast<std::size_t>(r.ptr - b));
  if (!entero) {
    while (t.back() == '0') t.remove_suffix(1);
    if (t.back() == '.') t.remove_suffix(1);
  }
  if (t == "-0") t = "0";
  out += t;
}

// The year is printed with at least four digits and the other fields with two, ISO style; cells
// holding only a date drop the time.
void agregar_fecha(std::string& out, const FechaHora& f, bool solo_fecha) {
  char b[64];
  int n = solo_fecha ? std::snprintf(b, sizeof b, "%04d-%02d-%02d", f.anio, f.mes, f.dia)
                     : std::snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d:%02d", f.anio, f.mes, f.dia, f.hora,
                                     f.minuto, f.segundo);
  out.append(b, static_cast<std::size_t>(n));
}

// The value as the CSV shows it, before quoting.
void texto_de_celda(std::string& out, const Celda& c) {
  switch (c.clase) {
    case Clase::vacia:
      return;
    case Clase::entero:
      out += std::to_string(c.entero);
      return;
    case Clase::real:
      agregar_numero(out, c.real);
      return;
    case Clase::fecha:
      agregar_fecha(out, c.fecha, c.solo_fecha);
      return;
    // Booleans read as sí or no, the same words the sheet writes for them.
    case Clase::booleano:
      out += c.si ? "sí" : "no";
      return;
    case Clase::texto:
      out += c.texto();
      return;
  }
}

// A spreadsheet opening the CSV would run a text starting like a formula.
bool parece_formula(std::string_view s) {
  return !s.empty() && (s[0] == '=' || s[0] == '+' || s[0] == '-' || s[0] == '@' || s[0] == '\t' || s[0] == '\r');
}

// libre asks for the formula guard. A field holding a semicolon, quote, CR or LF is quoted, with
// inner quotes doubled, and the apostrophe goes inside the quotes: =A1;B1 becomes "'=A1;B1".
void agregar_campo(std::string& out, std::string_view s, bool libre) {
  bool apostrofo = libre && parece_formula(s);
  bool comillas = s.find_first_of(";\"\r\n") != std::string_view::npos;
  if (comillas) out += '"';
  if (apostrofo) out += '\'';
  if (comillas) {
    for (char ch : s) {
      if (ch == '"') out += '"';
      out += ch;
    }
    out += '"';
  } else {
    out += s;
  }
}

// Only texts get the formula guard, so a negative number such as -5 stays a number for the
// spreadsheet.
void agregar_celda_csv(std::string& out, const Celda& c) {
  if (c.clase == Clase::texto) {
    agregar_campo(out, c.texto(), true);
    return;
  }
  // Numbers, dates and booleans never hold the separator or a quote.
  texto_de_celda(out, c);
}

// Width measure for a column: texts by their own length, other classes by the text the CSV shows
// for them.
std::size_t largo_de_celda(const Celda& c) {
  if (c.clase == Clase::texto) return largo_utf8(c.texto());
  std::string t;
  texto_de_celda(t, c);
  return largo_utf8(t);
}

// ---- Workbook ----

[[noreturn]] void fallo_de_planilla(lxw_error rc, int error_del_sistema) {
  // Only the library's file and ZIP errors can come from the disk. For those, the errno the caller
  // captured decides whether the failure becomes ErrorDeDisco; other codes carry the library's own
  // text.
  bool de_archivo = rc == LXW_ERROR_CREATING_XLSX_FILE || rc == LXW_ERROR_CREATING_TMPFILE ||
                    rc == LXW_ERROR_READING_TMPFILE || rc == LXW_ERROR_ZIP_FILE_OPERATION ||
                    rc == LXW_ERROR_ZIP_FILE_ADD || rc == LXW_ERROR_ZIP_CLOSE;
  if (de_archivo && es_codigo_de_disco(error_del_sistema)) fallo_de_disco(error_del_sistema);
  throw std::runtime_error(std::string("no se pudo escribir la planilla: ") + lxw_strerror(rc));
}

// errno is read as the failing call left it, and it matters only for the file errors sorted by
// fallo_de_planilla.
void chequear(lxw_error rc) {
  if (rc != LXW_NO_ERROR) fallo_de_planilla(rc, errno);
}

class Libro {
 public:
  // constant_memory makes the library write each row as it arrives, keeping memory flat for large
  // tables, but rows must then come in order, which HojasDeTabla keeps. The library's temporary
  // files go into the scratch folder, whose path text lives in temporales_ as long as the
  // workbook.
  Libro(const fs::path& archivo, const fs::path& temporales) : temporales_(temporales.string()) {
    lxw_workbook_options o{};
    o.constant_memory = LXW_TRUE;
    o.tmpdir = temporales_.data();
    // errno is cleared first so that a failure which sets no errno is not blamed on an older
    // error.
    errno = 0;
    wb_ = workbook_new_opt(archivo.c_str(), &o);
    if (!wb_) fallo_de_planilla(LXW_ERROR_CREATING_XLSX_FILE, errno);
    // Three formats shared by every sheet: a bold header with fixed font and fill colours, a date
    // with time, and money with two decimals.
    encabezado = formato();
    format_set_bold(encabezado);
    format_set_font_color(encabezado, 0xFFFFFF);
    format_set_pattern(encabezado, LXW_PATTERN_SOLID);
    format_set_bg_color(encabezado, 0x0B1020);
    fecha = formato();
    format_set_num_format(fecha, "dd/mm/yyyy hh:mm");
    dinero = formato();
    format_set_num_format(dinero, "#,##0.00");
  }
  ~Libro() {
    if (wb_) lxw_workbook_free(wb_);
  }
  Libro(const Libro&) = delete;
  Libro& operator=(const Libro&) = delete;

  // Sheet names are cut to 31 characters, the spreadsheet's limit. Every sheet is remembered so
  // cerrar can check its temporary file.
  lxw_worksheet* hoja(const std::string& nombre) {
    errno = 0;
    lxw_worksheet* ws = workbook_add_worksheet(wb_, cortar_utf8(nombre, 31).c_str());
    if (!ws) fallo_de_planilla(LXW_ERROR_CREATING_TMPFILE, errno);
    worksheet_set_tab_color(ws, 0x10B981);
    hojas_.push_back(ws);
    return ws;
  }

  void cerrar() {
    // Rows of constant-memory sheets go through temporary files whose write errors the library
    // does not check: a full disk would otherwise leave rows out silently.
    for (auto* ws : hojas_) {
      // Sheets without a temporary file are skipped. A flush or stream error always ends as
      // ErrorDeDisco: with its own code when that is a disk code, otherwise with EIO.
      if (!ws->optimize_tmpfile) continue;
      errno = 0;
      if (std::fflush(ws->optimize_tmpfile) != 0 || std::ferror(ws->optimize_tmpfile)) {
        int e = errno ? errno : EIO;
        fallo_de_planilla(LXW_ERROR_CREATING_TMPFILE, es_codigo_de_disco(e) ? e : EIO);
      }
    }
    // workbook_close also frees the workbook, so wb_ is cleared first and the destructor does not
    // free it a second time.
    lxw_workbook* wb = wb_;
    wb_ = nullptr;
    errno = 0;
    lxw_error rc = workbook_close(wb);
    if (rc != LXW_NO_ERROR) fallo_de_planilla(rc, errno);
  }

  // Formats owned by the workbook; they stay valid until it is closed or freed.
  lxw_format* encabezado = nullptr;
  lxw_format* fecha = nullptr;
  lxw_format* dinero = nullptr;

 private:
  // A null format is taken as an allocation failure.
  lxw_format* formato() {
    lxw_format* f = workbook_add_format(wb_);
    if (!f) throw std::bad_alloc();
    return f;
  }
  std::string temporales_;
  lxw_workbook* wb_ = nullptr;
  std::vector<lxw_worksheet*> hojas_;
};

// UTF-16 units of a valid UTF-8 text, and the longest prefix within `maximo` of them.
std::size_t unidades_utf16(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    // Counts each byte that starts a character, plus one more for a 4-byte lead. A two-byte ñ is 1
    // unit; a four-byte emoji is 2.
    if ((c & 0xC0) != 0x80) ++n;
    if ((c & 0xF8) == 0xF0) ++n;  // outside the basic plane: a surrogate pair
  }
  return n;
}

// Walks whole characters and stops before the one that would pass maximo. With maximo 3, "ab"
// followed by a two-unit emoji returns "ab", so a surrogate pair is never split. The text must be
// valid UTF-8, as cell texts are after poner_texto.
std::string_view prefijo_utf16(std::string_view s, std::size_t maximo) {
  std::size_t n = 0, i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t largo = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
    std::size_t unidades = largo == 4 ? 2 : 1;
    if (n + unidades > maximo) break;
    n += unidades;
    i += largo;
  }
  return s.substr(0, i);
}

// Notices about data changed on its way into the workbook. Past MAXIMO_DE_AVISOS only a count is
// kept, so a table full of broken texts cannot flood the README.
struct Avisos {
  std::vector<std::string> lista;
  std::size_t omitidos = 0;
  void agregar(std::string texto) {
    if (lista.size() < MAXIMO_DE_AVISOS) lista.push_back(std::move(texto));
    else ++omitidos;
  }
};

// The sheets of one table: a header row, rows up to the limit, then a sheet "Name (2)".
class HojasDeTabla {
 public:
  // Starts each column's width at its title's length and picks the money format by title. It then
  // opens the first sheet at once, so even an empty table gets a sheet with its header.
  HojasDeTabla(Libro& libro, std::string nombre, std::vector<std::string> titulos, int64_t filas_por_hoja,
               Avisos& avisos)
      : libro_(libro), nombre_(std::move(nombre)), titulos_(std::move(titulos)), limite_(filas_por_hoja),
        avisos_(avisos) {
    for (const auto& t : titulos_) anchos_.push_back(largo_utf8(t));
    for (const auto& t : titulos_) moneda_.push_back(TITULOS_DE_MONEDA.count(t) > 0);
    nueva_hoja();
  }

  // `id` names the row in notices.
  void fila(const std::vector<Celda>& celdas, const std::string& id) {
    // A full sheet is closed with its filter and a new one opened before the row is written. With
    // a limit of 2, the third row is the first data row of the second sheet.
    if (filas_ == limite_) {
      terminar_hoja();
      nueva_hoja();
    }
    // filas_ is the row on the current sheet, so the first data row lands on row 1, under the
    // header. escritas_ counts across sheets and is used for widths.
    ++filas_;
    ++escritas_;
    auto r = static_cast<lxw_row_t>(filas_);
    for (std::size_t i = 0; i < celdas.size(); ++i) {
      const Celda& c = celdas[i];
      if (escritas_ <= FILAS_PARA_ANCHOS && c.clase != Clase::vacia)
        anchos_[i] = std::max(anchos_[i], largo_de_celda(c));
      escribir(r, static_cast<lxw_col_t>(i), c, moneda_[i], id);
    }
  }

  // Sets the filter on the last sheet, then gives every sheet the same widths: the measured length
  // plus 2, kept between 8 and 45. A column titled ID holding short values gets 8. Call it once,
  // after the last row.
  void terminar() {
    terminar_hoja();
    for (auto* ws : hojas_)
      for (std::size_t i = 0; i < anchos_.size(); ++i) {
        double ancho = static_cast<double>(std::clamp<std::size_t>(anchos_[i] + 2, 8, 45));
        chequear(worksheet_set_column(ws, static_cast<lxw_col_t>(i), static_cast<lxw_col_t>(i), ancho, nullptr));
      }
  }

 private:
  // The first sheet keeps the table's name. Later ones get " (n)", with the name cut so the whole
  // fits 31 characters: Pedidos de datos personales is 27 characters, and with " (2)" it makes
  // exactly 31.
  void nueva_hoja() {
    std::string nombre = nombre_;
    if (!hojas_.empty()) {
      std::string sufijo = " (" + std::to_string(hojas_.size() + 1) + ")";
      nombre = cortar_utf8(nombre_, 31 - sufijo.size()) + sufijo;
    }
    ws_ = libro_.hoja(nombre);
    hojas_.push_back(ws_);
    worksheet_freeze_panes(ws_, 1, 0);
    for (std::size_t i = 0; i < titulos_.size(); ++i)
      chequear(worksheet_write_string(ws_, 0, static_cast<lxw_col_t>(i), titulos_[i].c_str(), libro_.encabezado));
    filas_ = 0;
  }

  // The filter runs from the header over the rows written; a sheet with no data row gets none.
  void terminar_hoja() {
    if (filas_ > 0 && !titulos_.empty())
      chequear(worksheet_autofilter(ws_, 0, 0, static_cast<lxw_row_t>(filas_),
                                    static_cast<lxw_col_t>(titulos_.size() - 1)));
  }

  // Finite numbers and dates in years 1900 to 9999 go in as spreadsheet values. Non-finite reals
  // and dates outside those years are written as the CSV's text, and booleans as sí or no.
  // Integers and reals get the money format only in money columns.
  void escribir(lxw_row_t r, lxw_col_t col, const Celda& c, bool moneda, const std::string& id) {
    switch (c.clase) {
      case Clase::vacia:
        return;
      case Clase::entero:
        chequear(worksheet_write_number(ws_, r, col, static_cast<double>(c.entero), moneda ? libro_.dinero : nullptr));
        return;
      case Clase::real:
        if (!std::isfinite(c.real)) {
          std::string t;
          agregar_numero(t, c.real);
          chequear(worksheet_write_string(ws_, r, col, t.c_str(), nullptr));
          return;
        }
        chequear(worksheet_write_number(ws_, r, col, c.real, moneda ? libro_.dinero : nullptr));
        return;
      case Clase::fecha: {
        const FechaHora& f = c.fecha;
        // Years outside 1900 to 9999 cannot be spreadsheet dates, so the CSV's text is written
        // instead.
        if (f.anio < 1900 || f.anio > 9999) {
          std::string t;
          agregar_fecha(t, f, c.solo_fecha);
          chequear(worksheet_write_string(ws_, r, col, t.c_str(), nullptr));
          return;
        }
        lxw_datetime dt{f.anio, f.mes, f.dia, f.hora, f.minuto, static_cast<double>(f.segundo)};
        chequear(worksheet_write_datetime(ws_, r, col, &dt, libro_.fecha));
        return;
      }
      case Clase::booleano:
        chequear(worksheet_write_string(ws_, r, col, c.si ? "sí" : "no", nullptr));
        return;
      case Clase::texto: {
        // The notice names the table, the row's id and the column, so the user can find the
        // changed value.
        if (c.reparado)
          avisos_.agregar(nombre_ + ", ID " + id + ", «" + titulos_[col] +
                          "»: tenía bytes que no son texto; se reemplazaron por «\xEF\xBF\xBD» (también en el CSV).");
        std::string_view t = c.texto();
        // The byte length is compared first. A text never has more UTF-16 units than bytes, so
        // only a text longer than the limit in bytes needs counting.
        if (t.size() > LARGO_MAXIMO_DE_CELDA && unidades_utf16(t) > LARGO_MAXIMO_DE_CELDA) {
          t = prefijo_utf16(t, LARGO_MAXIMO_DE_CELDA);
          avisos_.agregar(nombre_ + ", ID " + id + ", «" + titulos_[col] +
                          "»: el texto pasa los 32.767 caracteres que admite una celda; en la planilla quedó "
                          "cortado y el CSV lo tiene completo.");
        }
        std::string copia(t);  // the library needs the text ended by a null
        chequear(worksheet_write_string(ws_, r, col, copia.c_str(), nullptr));
        return;
      }
    }
  }

  Libro& libro_;
  std::string nombre_;
  std::vector<std::string> titulos_;
  int64_t limite_;
  Avisos& avisos_;
  // The widest length seen per column, in characters.
  std::vector<std::size_t> anchos_;
  std::vector<bool> moneda_;
  std::vector<lxw_worksheet*> hojas_;
  lxw_worksheet* ws_ = nullptr;
  // Rows on the current sheet, compared with limite_.
  int64_t filas_ = 0;
  std::size_t escritas_ = 0;
};

// ---- Computed columns ----

std::string nombre_de_comprobante(std::optional<int64_t> tipo, std::optional<int64_t> punto_de_venta,
                                  std::optional<int64_t> numero) {
  // A missing or unknown type gives Comprobante followed by the number. A known type rebuilds the
  // catalogue name with its letter last: NOTA DE CRÉDITO C gives the words "nota de crédito",
  // capitalized to "Nota de crédito", followed by the type's letter and the number.
  std::string n = comprobante::numero_comprobante(punto_de_venta, numero);
  const comprobante::TipoComprobante* t = nullptr;
  if (tipo) {
    auto& tipos = comprobante::TIPOS_COMPROBANTE();
    if (auto it = tipos.find(static_cast<int>(*tipo)); it != tipos.end()) t = &it->second;
  }
  if (!t) return "Comprobante " + n;
  std::string nombre = t->nombre;  // "NOTA DE CRÉDITO C": the words, then the letter
  auto espacio = nombre.rfind(' ');
  // The first character is cut as a whole UTF-8 character, so an accented initial is capitalized
  // intact.
  std::string palabras = minusculas(nombre.substr(0, espacio == std::string::npos ? nombre.size() : espacio));
  auto primera = cortar_utf8(palabras, 1);
  return mayusculas(primera) + palabras.substr(primera.size()) + " " + t->letra + " " + n;
}

std::optional<int64_t> entero_opcional(const db::Fila& f, std::string_view c) { return f.entero_opt(c); }

// Pushes the four computed ventas cells in the order of their titles: document name, amount
// credited, pending balance and state.
void extras_de_venta(const db::Fila& f, std::vector<Celda>& celdas) {
  celdas.push_back(celda_de_texto(nombre_de_comprobante(entero_opcional(f, "tipo_comprobante"),
                                                        entero_opcional(f, "punto_de_venta"),
                                                        entero_opcional(f, "numero_comprobante"))));
  // The sums come from the page query's _suma_notas and _suma_imputada columns, so no query runs
  // per row.
  cuenta_corriente::Factura factura;
  factura.total = f.real("total");
  factura.condicion_pago = f.texto("condicion_pago");
  factura.suma_notas = f.entero("_suma_notas");
  factura.suma_imputada = f.entero("_suma_imputada");
  int64_t acreditado = cuenta_corriente::acreditado(factura);
  celdas.push_back(celda_de_pesos(cuenta_corriente::a_pesos(acreditado)));
  // For a current-account sale the balance is never shown below zero, and the state comes from
  // cuenta_corriente.
  if (factura.condicion_pago == cuenta_corriente::CUENTA_CORRIENTE) {
    int64_t saldo = std::max<int64_t>(0, cuenta_corriente::saldo_factura(factura));
    celdas.push_back(celda_de_pesos(cuenta_corriente::a_pesos(saldo)));
    celdas.push_back(celda_de_texto(cuenta_corriente::estado_factura(factura)));
    return;
  }
  // A cash sale has no balance. It reads anulada once the credited amount, compared in cents,
  // reaches its total: a total of 100.00 is 10000 cents, and 10000 credited gives anulada. A sale
  // with nothing credited stays contado.
  celdas.push_back(celda_de_pesos(0));
  bool anulada = acreditado > 0 && acreditado >= cuenta_corriente::centavos_de(factura.total);
  celdas.push_back(celda_de_texto(anulada ? "anulada" : "contado"));
}

// Keyed by table name, while extras_de is keyed by sheet name; other tables add nothing.
void extras_de_fila(std::string_view tabla, const db::Fila& f, std::vector<Celda>& celdas) {
  if (tabla == "ventas") {
    extras_de_venta(f, celdas);
  } else if (tabla == "recibos") {
    celdas.push_back(celda_de_texto(
        "X " + cuenta_corriente::numero_recibo(entero_opcional(f, "punto_de_venta"), entero_opcional(f, "numero"))));
  } else if (tabla == "notas_credito") {
    celdas.push_back(celda_de_texto(nombre_de_comprobante(entero_opcional(f, "tipo_comprobante"),
                                                          entero_opcional(f, "punto_de_venta"),
                                                          entero_opcional(f, "numero_comprobante"))));
  }
}

// Keyset paging: each page asks for ids above the last one written, in id order, so no row is read
// twice and the cost does not grow with an offset. For ventas, two subqueries add the sum of
// credit notes and the sum imputed by receipts that are not annulled, both in cents.
std::string sql_de_pagina(const db::Tabla& t) {
  std::string sql = "SELECT ";
  for (std::size_t i = 0; i < t.columnas.size(); ++i) {
    if (i) sql += ", ";
    sql += "t." + t.columnas[i].nombre;
  }
  if (t.nombre == "ventas") {
    // The sums the balance and state need, for the whole page in the same statement.
    auto suma = [](const char* columna) {
      return "CAST(COALESCE(SUM(" + cuenta_corriente::centavos_sql(columna) + "), 0) AS BIGINT)";
    };
    sql += ", (SELECT " + suma("n.importe") + " FROM notas_credito n WHERE n.venta_id = t.id) AS _suma_notas";
    sql += ", (SELECT " + suma("i.importe") +
           " FROM imputaciones i LEFT JOIN recibos r ON r.id = i.recibo_id WHERE i.venta_id = t.id AND NOT "
           "COALESCE(r.anulado, FALSE)) AS _suma_imputada";
  }
  return sql + " FROM " + t.nombre + " t WHERE t.id > ? ORDER BY t.id LIMIT ?";
}

// ---- Tables, CSV files and the workbook ----

struct ArchivoCsv {
  std::string entrada;  // "CSV/Ventas.csv"
  fs::path ruta;
};

// The tables thread's result. csv comes in the fixed order armar relies on: each table in TABLAS
// order, then Comercio, then the dictionary. It also holds the workbook path, the row count per
// sheet name and the notices.
struct Planillas {
  std::vector<ArchivoCsv> csv;
  fs::path xlsx;
  std::vector<std::pair<std::string, int64_t>> cuentas;
  Avisos avisos;
};

// Rows are built straight into the output buffer, with fields separated by semicolons and each row
// ended by CRLF.
void fila_csv(Salida& salida, const std::vector<Celda>& celdas) {
  std::string& b = salida.buffer();
  for (std::size_t i = 0; i < celdas.size(); ++i) {
    if (i) b += ';';
    agregar_celda_csv(b, celdas[i]);
  }
  b += "\r\n";
  salida.quizas_vaciar();
}

// Each CSV starts with three fixed bytes, then the titles, quoted when needed. The first row's
// flush check also covers this buffer.
void encabezado_csv(Salida& salida, const std::vector<std::string>& titulos) {
  salida.escribir("\xEF\xBB\xBF");
  std::string& b = salida.buffer();
  for (std::size_t i = 0; i < titulos.size(); ++i) {
    if (i) b += ';';
    agregar_campo(b, titulos[i], true);
  }
  b += "\r\n";
}

// Turns configuration values into cells. Numbers keep their kind, strings are repaired when
// needed, arrays and objects are dumped as JSON text, and null gives an empty cell.
Celda celda_de_json(const Json& v) {
  Celda c;
  if (v.is_boolean()) {
    c.clase = Clase::booleano;
    c.si = v.get<bool>();
  } else if (v.is_number_integer()) {
    c.clase = Clase::entero;
    c.entero = v.get<int64_t>();
  } else if (v.is_number()) {
    c.clase = Clase::real;
    c.real = v.get<double>();
  } else if (v.is_string()) {
    const auto& t = v.get_ref<const std::string&>();
    c.poseer(es_utf8_sin_nulos(t) ? t : reparado(t));
  } else if (!v.is_null()) {
    c.poseer(volcar(v));
  }
  return c;
}

// Reads every table once, in pages by id inside one read transaction, writing its CSV file and
// its sheets as it goes; then the business data, the dictionary and the workbook's closing.
class Tablas {
 public:
  Tablas(db::Sesion& db, const Json& config, const fs::path& carpeta, const FechaHora& inicio, int64_t filas_por_hoja)
      : db_(db), config_(config), carpeta_(carpeta), inicio_(inicio), filas_por_hoja_(filas_por_hoja) {}

  // Checked between pages and before the workbook closes. armar sets it when it stops, so the
  // thread does not keep writing for an export that has already ended.
  std::atomic<bool> cancelar{false};

  // Order matters twice here. The Comercio sheet is added first so it is the workbook's first tab,
  // and the CSV entries are pushed in the order armar indexes them. Only the tables are read
  // inside Lectura; the business data comes from the configuration.
  Planillas correr() {
    Planillas p;
    p.xlsx = carpeta_ / "planilla.xlsx";
    Libro libro(p.xlsx, carpeta_);
    auto comercio = datos_del_comercio_en(config_, inicio_);
    hoja_comercio(libro, comercio);
    {
      Lectura lectura(db_);
      for (std::size_t i = 0; i < TABLAS().size(); ++i) {
        const auto& h = TABLAS()[i];
        // Scratch files are named by index, since sheet names contain spaces and accents; the
        // entry keeps the readable name.
        ArchivoCsv archivo{std::string("CSV/") + h.nombre + ".csv", carpeta_ / ("tabla-" + std::to_string(i) + ".csv")};
        p.cuentas.emplace_back(h.nombre, tabla(libro, h, archivo.ruta, p.avisos));
        p.csv.push_back(std::move(archivo));
      }
    }
    ArchivoCsv archivo_comercio{"CSV/Comercio.csv", carpeta_ / "comercio.csv"};
    csv_comercio(archivo_comercio.ruta, comercio);
    p.csv.push_back(std::move(archivo_comercio));
    auto filas = diccionario();
    ArchivoCsv archivo_diccionario{"CSV/Diccionario de datos.csv", carpeta_ / "diccionario.csv"};
    csv_diccionario(archivo_diccionario.ruta, filas);
    p.csv.push_back(std::move(archivo_diccionario));
    hoja_diccionario(libro, filas);
    // A cancelled export throws before closing, and Libro's destructor then frees the unclosed
    // workbook.
    if (cancelar) throw std::runtime_error("exportación cancelada");
    libro.cerrar();
    return p;
  }

  // Two fixed rows come first, then each configured key that exists, in DATOS_DEL_COMERCIO order.
  // A configuration that is not an object gives only the two fixed rows.
  static std::vector<std::pair<std::string, Json>> datos_del_comercio_en(const Json& config, const FechaHora& cuando) {
    std::vector<std::pair<std::string, Json>> r;
    r.emplace_back("Programa", std::string(marca::NOMBRE) + " " + marca::VERSION);
    r.emplace_back("Exportado el", cuando.dia_mes_anio_hora());
    if (!config.is_object()) return r;
    for (const char* clave : DATOS_DEL_COMERCIO) {
      auto it = config.find(clave);
      if (it == config.end()) continue;
      // The default CUIT is 0: no CUIT yet.
      if (std::string_view(clave) == "cuit" && cuit_en_digitos(*it).empty()) continue;
      r.emplace_back(titulo(clave), *it);
    }
    return r;
  }

  // Keeps only the digits of a string or integer. No digits, or only zeros, gives empty, so 0 and
  // "00-0" count as no CUIT, while "12-3" gives 123. Other JSON types give empty.
  static std::string cuit_en_digitos(const Json& v) {
    std::string texto = v.is_string() ? v.get<std::string>() : v.is_number_integer() ? std::to_string(v.get<int64_t>()) : "";
    std::string digitos;
    for (char c : texto)
      if (c >= '0' && c <= '9') digitos += c;
    if (digitos.find_first_not_of('0') == std::string::npos) return "";
    return digitos;
  }

 private:
  // One read transaction for every table: on PostgreSQL a repeatable-read snapshot, since each
  // statement of a read-committed transaction would see later commits.
  class Lectura {
   public:
    // When the session is already inside a transaction, that transaction is used as it is and left
    // open. Otherwise, on PostgreSQL, the session defaults become repeatable read and read only,
    // and they are committed so that the next transaction takes them.
    explicit Lectura(db::Sesion& db) : db_(db), propia_(!db.en_transaccion()) {
      if (!propia_) return;
      if (db_.motor() == db::TipoMotor::postgres) {
        db_.ejecutar("SET default_transaction_isolation TO 'repeatable read'");
        db_.ejecutar("SET default_transaction_read_only TO on");
        db_.confirmar();
        restaurar_ = true;
      }
    }
    // The rollback ends the read transaction, which changed nothing; the defaults are then reset
    // and committed. A failure here is only logged, since a destructor must not throw, least of
    // all while an export failure is unwinding.
    ~Lectura() {
      if (!propia_) return;
      try {
        db_.deshacer();
        if (restaurar_) {
          db_.ejecutar("RESET default_transaction_read_only");
          db_.ejecutar("RESET default_transaction_isolation");
          db_.confirmar();
        }
      } catch (...) {
        registros::log().excepcion("no se pudo cerrar la lectura de la exportación");
      }
    }

   private:
    db::Sesion& db_;
    bool propia_;
    bool restaurar_ = false;
  };

  // Writes one table to its CSV and its sheets, row by row, and returns the row count. Conversion
  // uses the declared column types and the money set by column name; the computed columns follow
  // the declared ones.
  int64_t tabla(Libro& libro, const Hoja& h, const fs::path& ruta, Avisos& avisos) {
    const db::Tabla& t = tabla_declarada(h.tabla);
    std::vector<std::string> titulos;
    std::vector<bool> moneda;
    for (const auto& c : t.columnas) {
      titulos.push_back(titulo(c.nombre));
      moneda.push_back(MONEDA.count(c.nombre) > 0);
    }
    for (const char* e : extras_de(h.nombre)) titulos.push_back(e);

    Salida salida(ruta);
    encabezado_csv(salida, titulos);
    HojasDeTabla hojas(libro, h.nombre, titulos, filas_por_hoja_, avisos);
    std::string sql = sql_de_pagina(t);
    std::vector<Celda> celdas;
    // ultimo starts at 0, so the first page takes the ids above 0.
    int64_t filas = 0, ultimo = 0;
    while (true) {
      // Cancellation is checked once per page, so at most one more page is written after armar
      // stops.
      if (cancelar) throw std::runtime_error("exportación cancelada");
      auto pagina =
          db_.consultar(sql, {db::v(ultimo), db::v(static_cast<int64_t>(FILAS_POR_PAGINA))});
      for (const auto& f : pagina) {
        celdas.clear();
        for (std::size_t i = 0; i < t.columnas.size(); ++i)
          celdas.push_back(convertir(f.en(i), t.columnas[i].tipo, moneda[i]));
        // A failing computation is logged and its cells dropped. The resize that follows pads the
        // row to the title count, so every CSV line and sheet row keeps the same columns.
        std::size_t antes = celdas.size();
        try {
          extras_de_fila(t.nombre, f, celdas);
        } catch (const std::exception& x) {
          // A computation that fails leaves its cells empty.
          registros::log().aviso("exportación: no se pudo calcular una columna de " + std::string(h.nombre) + " " +
                                 std::to_string(f.entero("id")) + ": " + x.what());
          celdas.resize(antes);
        }
        celdas.resize(titulos.size());
        // The last id read is the next page's lower bound, and it also names the row in notices.
        ultimo = f.entero("id");
        fila_csv(salida, celdas);
        hojas.fila(celdas, std::to_string(ultimo));
        ++filas;
      }
      // A short page is the last one.
      if (pagina.size() < FILAS_POR_PAGINA) break;
    }
    hojas.terminar();
    salida.cerrar();
    return filas;
  }

  // Writes Dato and Valor rows. Numbers stay numbers; every other value is shown as the CSV shows
  // it, cut to the cell limit without a notice.
  void hoja_comercio(Libro& libro, const std::vector<std::pair<std::string, Json>>& datos) {
    lxw_worksheet* ws = libro.hoja(HOJA_COMERCIO);
    chequear(worksheet_write_string(ws, 0, 0, "Dato", libro.encabezado));
    chequear(worksheet_write_string(ws, 0, 1, "Valor", libro.encabezado));
    lxw_row_t r = 1;
    for (const auto& [dato, valor] : datos) {
      Celda c = celda_de_json(valor);
      chequear(worksheet_write_string(ws, r, 0, dato.c_str(), nullptr));
      if (c.clase == Clase::entero)
        chequear(worksheet_write_number(ws, r, 1, static_cast<double>(c.entero), nullptr));
      else if (c.clase == Clase::real)
        chequear(worksheet_write_number(ws, r, 1, c.real, nullptr));
      else if (c.clase != Clase::vacia) {
        std::string t;
        texto_de_celda(t, c);
        chequear(worksheet_write_string(ws, r, 1, std::string(prefijo_utf16(t, LARGO_MAXIMO_DE_CELDA)).c_str(),
                                        nullptr));
      }
      ++r;
    }
    chequear(worksheet_set_column(ws, 0, 0, 26, nullptr));
    chequear(worksheet_set_column(ws, 1, 1, 50, nullptr));
  }

  // The same rows as the sheet: the label as text and the value converted the same way.
  void csv_comercio(const fs::path& ruta, const std::vector<std::pair<std::string, Json>>& datos) {
    Salida salida(ruta);
    encabezado_csv(salida, {"Dato", "Valor"});
    for (const auto& [dato, valor] : datos) {
      std::vector<Celda> celdas{celda_de_texto(dato), celda_de_json(valor)};
      fila_csv(salida, celdas);
    }
    salida.cerrar();
  }

  // Every dictionary field is text.
  void csv_diccionario(const fs::path& ruta, const std::vector<std::vector<std::string>>& filas) {
    Salida salida(ruta);
    encabezado_csv(salida, {"Hoja", "Columna", "Tipo", "Unidad", "Origen del dato", "Descripción"});
    std::vector<Celda> celdas;
    for (const auto& f : filas) {
      celdas.clear();
      for (const auto& t : f) celdas.push_back(celda_de_texto(t));
      fila_csv(salida, celdas);
    }
    salida.cerrar();
  }

  // Fixed titles and widths for the six dictionary columns. The filter spans the header and the
  // rows written, or only the header when there are no rows.
  void hoja_diccionario(Libro& libro, const std::vector<std::vector<std::string>>& filas) {
    lxw_worksheet* ws = libro.hoja(HOJA_DICCIONARIO);
    const char* titulos[] = {"Hoja", "Columna", "Tipo", "Unidad", "Origen del dato", "Descripción"};
    const double anchos[] = {20, 30, 13, 28, 44, 70};
    worksheet_freeze_panes(ws, 1, 0);
    for (lxw_col_t i = 0; i < 6; ++i) {
      chequear(worksheet_write_string(ws, 0, i, titulos[i], libro.encabezado));
      chequear(worksheet_set_column(ws, i, i, anchos[i], nullptr));
    }
    lxw_row_t r = 1;
    for (const auto& f : filas) {
      for (lxw_col_t i = 0; i < f.size(); ++i) chequear(worksheet_write_string(ws, r, i, f[i].c_str(), nullptr));
      ++r;
    }
    chequear(worksheet_autofilter(ws, 0, 0, r - 1, 5));
  }

  // db_ and config_ are references, so the caller's session and configuration must outlive the
  // thread that runs correr.
  db::Sesion& db_;
  const Json& config_;
  fs::path carpeta_;
  FechaHora inicio_;
  int64_t filas_por_hoja_;
};

// ---- ZIP ----

struct CerrarZip {
  // zip_discard drops an archive that was never written. After a successful zip_close, Paquete
  // releases the pointer, so this does not run.
  void operator()(zip_t* z) const {
    if (z) zip_discard(z);
  }
};

// An entry whose content exists only once the tables' thread is done: the ZIP asks for it when
// it reaches the entry, and waits then.
struct Diferida {
  std::function<void(Diferida&)> preparar;  // fills ruta or bytes
  // Points to Paquete's error_de_fuente_. The first failure of any entry is kept there so cerrar
  // can throw it instead of libzip's generic error.
  std::exception_ptr* error_compartido = nullptr;
  bool preparada = false;
  bool es_archivo = false;
  fs::path ruta;
  std::string bytes;
  // The size reported to the ZIP's stat; for a file, it is read from the file system when the
  // entry is prepared.
  uint64_t tamano = 0;
  FILE* archivo = nullptr;
  std::size_t leidos = 0;
  zip_error_t error;

  // Runs preparar on the first STAT or OPEN, and that is where an entry waits for the tables
  // thread. A failure is stored and reported to libzip as an internal error. preparada stays
  // false, so a later request runs preparar again.
  bool asegurar() {
    if (preparada) return true;
    try {
      preparar(*this);
      if (es_archivo) {
        struct stat st {};
        if (::stat(ruta.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), ruta.string());
        tamano = static_cast<uint64_t>(st.st_size);
      } else {
        tamano = bytes.size();
      }
      preparada = true;
      return true;
    } catch (...) {
      if (error_compartido && !*error_compartido) *error_compartido = std::current_exception();
      zip_error_set(&error, ZIP_ER_INTERNAL, 0);
      return false;
    }
  }
};

// libzip callback for a Diferida. The state pointer is the Diferida, which the FREE command
// deletes, so once the source is created libzip owns it.
zip_int64_t fuente_diferida(void* estado, void* datos, zip_uint64_t largo, zip_source_cmd_t orden) {
  auto* d = static_cast<Diferida*>(estado);
  switch (orden) {
    case ZIP_SOURCE_SUPPORTS:
      // Only these commands are declared, with no seek, so libzip reads each entry straight
      // through from its start.
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    case ZIP_SOURCE_STAT: {
      if (!d->asegurar()) return -1;
      auto* st = static_cast<zip_stat_t*>(datos);
      zip_stat_init(st);
      // The modification time is the moment of packing, not the file's own.
      st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
      st->size = d->tamano;
      st->mtime = std::time(nullptr);
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_OPEN:
      if (!d->asegurar()) return -1;
      d->leidos = 0;
      if (d->es_archivo) {
        d->archivo = std::fopen(d->ruta.c_str(), "rb");
        if (!d->archivo) {
          zip_error_set(&d->error, ZIP_ER_OPEN, errno);
          return -1;
        }
      }
      return 0;
    case ZIP_SOURCE_READ: {
      if (!d->es_archivo) {
        // Memory entries copy what is left of bytes; returning 0 marks the end.
        std::size_t n = std::min<std::size_t>(largo, d->bytes.size() - d->leidos);
        std::memcpy(datos, d->bytes.data() + d->leidos, n);
        d->leidos += n;
        return static_cast<zip_int64_t>(n);
      }
      // A short read is fine; 0 with no stream error marks the end of the file.
      std::size_t n = std::fread(datos, 1, largo, d->archivo);
      if (n == 0 && std::ferror(d->archivo)) {
        zip_error_set(&d->error, ZIP_ER_READ, errno);
        return -1;
      }
      return static_cast<zip_int64_t>(n);
    }
    // The file is closed after each read pass; FREE closes it again only if it is still open.
    case ZIP_SOURCE_CLOSE:
      if (d->archivo) std::fclose(d->archivo);
      d->archivo = nullptr;
      return 0;
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&d->error, datos, largo);
    case ZIP_SOURCE_FREE:
      if (d->archivo) std::fclose(d->archivo);
      zip_error_fini(&d->error);
      delete d;
      return 0;
    default:
      zip_error_set(&d->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

class Paquete {
 public:
  // zip_open only prepares the archive; with ZIP_TRUNCATE, an existing file's contents are
  // ignored, and the archive is written only when zip_close runs.
  explicit Paquete(const fs::path& destino) {
    int error = 0;
    zip_.reset(zip_open(destino.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error));
    if (!zip_) {
      zip_error_t e;
      zip_error_init_with_code(&e, error);
      std::string m = zip_error_strerror(&e);
      zip_error_fini(&e);
      throw std::runtime_error("no se pudo crear " + destino.string() + ": " + m);
    }
  }

  // PDFs are compressed already: stored as they are, which costs only their copy.
  void archivo(const std::string& entrada, const fs::path& ruta) {
    // zip_source_file reads the PDF when the archive is written, not now, so the file must still
    // exist at zip_close.
    zip_source_t* fuente = zip_source_file(zip_.get(), ruta.c_str(), 0, 0);
    if (!fuente) fallar("no se pudo leer " + ruta.string());
    agregar(entrada, fuente, ZIP_CM_STORE);
  }

  // The Diferida is owned here until zip_source_function takes it; if creating the source fails,
  // it is deleted here.
  void diferida(const std::string& entrada, std::function<void(Diferida&)> preparar, bool comprimir) {
    auto* d = new Diferida;
    zip_error_init(&d->error);
    d->preparar = std::move(preparar);
    d->error_compartido = &error_de_fuente_;
    zip_source_t* fuente = zip_source_function(zip_.get(), fuente_diferida, d);
    if (!fuente) {
      zip_error_fini(&d->error);
      delete d;
      fallar("no se pudo agregar " + entrada);
    }
    agregar(entrada, fuente, comprimir ? ZIP_CM_DEFLATE : ZIP_CM_STORE);
  }

  // Writes the archive (libzip writes everything here, into a temporary file it renames).
  void cerrar(const Etapa& etapa, std::function<bool()> cancelado) {
    // Progress is reported in thousandths, at every 0.1% of the work. The cancel callback stops
    // the write when cancelado returns true. Both callbacks hold this pointer, so the Paquete must
    // outlive the close.
    etapa_ = etapa;
    cancelado_ = std::move(cancelado);
    if (etapa_)
      zip_register_progress_callback_with_state(
          zip_.get(), 0.001,
          [](zip_t*, double avance, void* yo) {
            auto* p = static_cast<Paquete*>(yo);
            p->etapa_("empaquetando", static_cast<int64_t>(avance * 1000), 1000);
          },
          nullptr, this);
    zip_register_cancel_callback_with_state(
        zip_.get(), [](zip_t*, void* yo) { return static_cast<Paquete*>(yo)->cancelado_() ? 1 : 0; }, nullptr, this);
    // zip_close frees the archive on success, so the pointer is released. On failure the archive
    // remains and CerrarZip discards it. An entry's own failure is rethrown first, since libzip
    // knows it only as an internal error.
    if (zip_close(zip_.get()) == 0) {
      zip_.release();
      return;
    }
    if (error_de_fuente_) std::rethrow_exception(error_de_fuente_);
    fallar("no se pudo escribir el paquete");
  }

 private:
  // A rejected add frees the source, which deletes a Diferida through its FREE command. Deflate
  // uses level 1; stored entries pass 0.
  void agregar(const std::string& entrada, zip_source_t* fuente, zip_int32_t metodo) {
    zip_int64_t i = zip_file_add(zip_.get(), entrada.c_str(), fuente, ZIP_FL_ENC_UTF_8);
    if (i < 0) {
      zip_source_free(fuente);
      fallar("no se pudo agregar " + entrada);
    }
    if (zip_set_file_compression(zip_.get(), static_cast<zip_uint64_t>(i), metodo, metodo == ZIP_CM_STORE ? 0 : 1) != 0)
      fallar("no se pudo agregar " + entrada);
  }

  // System errors with a disk code become ErrorDeDisco; others are thrown with libzip's text.
  [[noreturn]] void fallar(const std::string& que) {
    zip_error_t* e = zip_get_error(zip_.get());
    if (zip_error_system_type(e) == ZIP_ET_SYS && es_codigo_de_disco(zip_error_code_system(e)))
      fallo_de_disco(zip_error_code_system(e));
    throw std::runtime_error(que + ": " + zip_error_strerror(e));
  }

  std::unique_ptr<zip_t, CerrarZip> zip_;
  std::exception_ptr error_de_fuente_;
  Etapa etapa_;
  std::function<bool()> cancelado_;
};

// Control characters of a refused name must not break the README's lines.
std::string para_leer(std::string_view s) {
  std::string r;
  // Invalid bytes are repaired first, then each control byte, DEL included, becomes a question
  // mark.
  for (char c : utf8_reparado(s)) r += (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? '?' : c;
  return r;
}

// Adds the three fixed leading bytes, then turns CR, LF and CRLF each into CRLF: a CRLF b LF c
// gives a CRLF b CRLF c. The reserve allows for about one line break per 40 characters.
std::string con_crlf(std::string_view texto) {
  std::string r = "\xEF\xBB\xBF";
  r.reserve(texto.size() + texto.size() / 40 + 3);
  for (std::size_t i = 0; i < texto.size(); ++i) {
    char c = texto[i];
    if (c == '\r') {
      r += "\r\n";
      if (i + 1 < texto.size() && texto[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      r += "\r\n";
    } else {
      r += c;
    }
  }
  return r;
}

}  // namespace detalle

using namespace detalle;

// ---- Public ----

const std::vector<Hoja>& TABLAS() {
  // This order fixes the order of the table sheets after Comercio and the indexes armar uses to
  // find each CSV. Each pair is the sheet name, then the table name.
  static const std::vector<Hoja> t{{"Productos", "productos"},
                                   {"Clientes", "clientes"},
                                   {"Ventas", "ventas"},
                                   {"Detalle de ventas", "detalle_ventas"},
                                   {"Bonificaciones", "bonificaciones"},
                                   {"Recibos", "recibos"},
                                   {"Imputaciones", "imputaciones"},
                                   {"Notas de crédito", "notas_credito"},
                                   {"Pedidos de datos personales", "solicitudes_datos"}};
  return t;
}

// An exceeded quota gets the same words as a full disk; unknown codes show the system's text.
std::string mensaje_de_disco(int codigo) {
  switch (codigo) {
    case ENOSPC:
    case EDQUOT:
      return "No queda espacio en el disco. Liberá espacio y probá de nuevo.";
    case EFBIG:
      return "El paquete es más grande de lo que admite el disco. Liberá espacio o usá otro disco y probá de nuevo.";
    case EROFS:
      return "El disco no permite guardar archivos. Revisá el disco y probá de nuevo.";
    case EIO:
      return "El disco falló al escribir. Revisá el disco y probá de nuevo.";
    default:
      return std::string("No se pudo escribir en el disco (") + std::strerror(codigo) + "). Probá de nuevo.";
  }
}

// The name holds the brand, the CUIT digits (or comercio when there is none) and the ISO date. The
// CUIT follows the same all-zero rule as the Comercio rows.
std::string nombre_del_paquete(const Json& config) {
  auto it = config.is_object() ? config.find("cuit") : config.end();
  std::string cuit = it != config.end() ? Tablas::cuit_en_digitos(*it) : "";
  return std::string("Mis datos - ") + marca::NOMBRE + " - " + (cuit.empty() ? "comercio" : cuit) + " - " +
         FechaHora::ahora().fecha_iso() + ".zip";
}

// The business rows, stamped with the present time, for use outside an export.
std::vector<std::pair<std::string, Json>> datos_del_comercio(const Json& config) {
  return Tablas::datos_del_comercio_en(config, FechaHora::ahora());
}

// Builds the package at destino and returns its summary: the row count per sheet, the documents
// added, the missing paths and the notices. pdf_de maps a listed document to its file, sueltos
// gives extra files by relative path, and avance and extras.etapa report progress.
Json armar(db::Sesion& db, const fs::path& destino, const Json& config, const Json& archivos, const PdfDe& pdf_de,
           const Avance& avance, const Sueltos& sueltos, const Extras& extras) {
  auto inicio = FechaHora::ahora();
  std::error_code ec;
  // A previous package at the same path is removed first, ignoring errors; on any failure the
  // catch below removes the path again, so no stale package is left there.
  fs::remove(destino, ec);
  auto padre = destino.has_parent_path() ? destino.parent_path() : fs::path(".");
  // The scratch folder is made beside the destination. It is declared before the thread and its
  // guards, so it is destroyed only after the thread has been joined.
  auto trabajo = carpeta_de_trabajo(padre, ".exportacion-");

  // The tables go on their own thread while this one gathers the documents; the ZIP waits for
  // the tables only when it reaches their entries, after the PDFs.
  Tablas tablas(db, config, trabajo.ruta(), inicio, std::max<int64_t>(1, extras.filas_por_hoja));
  std::promise<Planillas> promesa;
  std::shared_future<Planillas> planillas = promesa.get_future().share();
  // The thread captures by reference. AlSalir is declared after everything the thread uses, so on
  // every way out it cancels and joins before those locals are destroyed; a std::thread still
  // joinable when destroyed would end the program.
  std::thread hilo([&] {
    try {
      promesa.set_value(tablas.correr());
    } catch (...) {
      promesa.set_exception(std::current_exception());
    }
  });
  auto terminar_tablas = [&] {
    tablas.cancelar = true;
    if (hilo.joinable()) hilo.join();
  };
  struct AlSalir {
    std::function<void()> f;
    ~AlSalir() { f(); }
  } al_salir{terminar_tablas};
  // The tables' failure, once they are done.
  auto fallo_de_tablas = [&]() -> std::exception_ptr {
    // Never blocks: a thread still running counts as no failure yet.
    if (planillas.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return nullptr;
    try {
      planillas.get();
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  };

  try {
    Paquete zip(destino);
    std::unordered_set<std::string> escritos;
    Json faltantes = Json::array();
    int64_t comprobantes = 0;
    auto agregar_pdf = [&](const std::string& entrada, const fs::path& archivo) {
      zip.archivo(entrada, archivo);
      escritos.insert(entrada);
      ++comprobantes;
    };

    // A list that is not an array counts as no documents.
    std::size_t total = archivos.is_array() ? archivos.size() : 0;
    if (extras.etapa) extras.etapa("comprobantes", 0, static_cast<int64_t>(total));
    for (std::size_t i = 0; i < total; ++i) {
      const Json& e = archivos[i];
      if (avance) avance(i + 1, total);
      // The tables' failure is checked every 256 documents (at 0, 256, 512 and so on), so a broken
      // export stops early instead of gathering every PDF first.
      if (i % 256 == 0)
        if (auto error = fallo_de_tablas()) std::rethrow_exception(error);
      std::string ruta = e.is_object() ? texto_de(e, "ruta") : "";
      // An invalid stored path is not added; it is only logged and listed as missing.
      if (!carpeta::ruta_guardada_valida(ruta)) {
        registros::log().aviso("exportación: se omite un comprobante con un nombre no válido: " + volcar(Json(ruta)));
        faltantes.push_back(ruta);
        continue;
      }
      std::string entrada = "Comprobantes/" + ruta;
      // A path listed twice is added once and not counted again.
      if (escritos.count(entrada)) continue;
      fs::path archivo;
      try {
        archivo = pdf_de(e);
        // pdf_de may throw or return a path that is not a regular file. Either way the document
        // counts as missing, unless the failure is a disk failure.
        struct stat st {};
        if (::stat(archivo.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
          throw std::runtime_error("no existe " + archivo.string());
      } catch (...) {
        auto error = std::current_exception();
        // A full disk is not a missing document: every later one would fail the same way.
        if (auto codigo = codigo_de_disco(error)) fallo_de_disco(*codigo);
        registros::log().aviso("exportación: falta " + ruta + ": " + texto_de_error(error));
        faltantes.push_back(ruta);
        continue;
      }
      agregar_pdf(entrada, archivo);
    }
    // Extra files on disk that are not in the list. Each is skipped silently when its path is
    // invalid, already added or missing, and otherwise counted with the rest.
    if (sueltos) {
      for (auto& [relativa, archivo] : sueltos()) {
        if (!carpeta::ruta_guardada_valida(relativa)) continue;
        std::string entrada = "Comprobantes/" + relativa;
        struct stat st {};
        if (escritos.count(entrada) || ::stat(archivo.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        agregar_pdf(entrada, archivo);
      }
    }

    Json resumen = Json::object();
    resumen["fecha"] = inicio.dia_mes_anio_hora();
    resumen["tablas"] = Json::object();
    resumen["comprobantes"] = comprobantes;
    resumen["faltantes"] = faltantes;
    // The counts exist once the tables are done: filled when the ZIP reaches the summary.
    bool completo = false;
    auto completar = [&] {
      if (completo) return;
      const Planillas& p = planillas.get();
      for (const auto& [hoja, n] : p.cuentas) resumen["tablas"][hoja] = n;
      if (!p.avisos.lista.empty()) {
        Json avisos = p.avisos.lista;
        if (p.avisos.omitidos) avisos.push_back("… y " + std::to_string(p.avisos.omitidos) + " más.");
        resumen["avisos"] = avisos;
      }
      completo = true;
    };

    // The CSV entries: each table, then Comercio, then the dictionary, in the same order correr
    // fills Planillas::csv, since each preparer finds its file by the index i.
    const std::size_t n_csv = TABLAS().size() + 2;
    for (std::size_t i = 0; i < n_csv; ++i) {
      std::string nombre = i < TABLAS().size() ? TABLAS()[i].nombre
                           : i == TABLAS().size() ? "Comercio"
                                                  : "Diccionario de datos";
      zip.diferida(
          "CSV/" + nombre + ".csv",
          [&planillas, i](Diferida& d) {
            d.es_archivo = true;
            d.ruta = planillas.get().csv.at(i).ruta;
          },
          true);
    }
    // Already compressed inside: stored.
    zip.diferida(
        ENTRADA_PLANILLA,
        [&planillas](Diferida& d) {
          d.es_archivo = true;
          d.ruta = planillas.get().xlsx;
        },
        false);
    zip.diferida(
        "LEEME.txt",
        [&](Diferida& d) {
          completar();
          std::string texto = leeme(resumen);
          if (!resumen["faltantes"].empty()) {
            texto += "\n";
            texto += FALTANTES;
            texto += "\n";
            for (const auto& f : resumen["faltantes"]) texto += "  - " + para_leer(f.get<std::string>()) + "\n";
          }
          if (resumen.contains("avisos")) {
            texto += "\n";
            texto += AVISOS;
            texto += "\n";
            for (const auto& a : resumen["avisos"]) texto += "  - " + a.get<std::string>() + "\n";
          }
          d.bytes = con_crlf(texto);
        },
        true);
    zip.diferida(
        "resumen.json",
        [&](Diferida& d) {
          completar();
          d.bytes = volcar(resumen, 2);
        },
        true);

    try {
      // Stops the write once the tables have failed.
      zip.cerrar(extras.etapa, [&] { return fallo_de_tablas() != nullptr; });
    } catch (...) {
      // A ZIP that stopped because the tables failed: their failure is the one to tell.
      if (auto error = fallo_de_tablas()) std::rethrow_exception(error);
      throw;
    }
    // Does nothing when an entry already ran it; otherwise it fills the summary before it is
    // returned.
    completar();
    return resumen;
  } catch (...) {
    // Any failure removes the partial package, then the error goes on. AlSalir then stops and
    // joins the tables thread.
    std::error_code ec2;
    fs::remove(destino, ec2);
    throw;
  }
}

}  // namespace tarvana::exportacion
