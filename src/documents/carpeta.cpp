/*
 * Turns customer names and voucher identities into folder and file names under Comprobantes, and
 * finds a document's PDF among its possible places. When the PDF is elsewhere it moves it into
 * place without overwriting, and when it is missing it draws it from the database. Two static
 * striped lock tables are shared by every thread: a customer-folder table guards moves and a
 * per-file table guards writes. _pdf_de_la_venta takes the folder lock and then, through
 * dibujar_en, the file lock. Each write goes to a hidden temporary file that one rename puts in
 * place. acomodar_facturas recomputes balances and re-files each account invoice through
 * ruta_pdf_venta.
 */
#include "documents/carpeta.h"
#include "documents/carpeta_interna.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "accounts/cuenta_corriente.h"
#include "common/documentos.h"
#include "common/errores.h"
#include "common/fechas.h"
#include "common/texto.h"
#include "documents/archivo_pdf.h"
#include "documents/dibujo_pdf.h"
#include "documents/pdf_cuenta.h"
#include "sales/comprobante.h"
#include "shell/configuracion.h"
#include "shell/estado.h"
#include "shell/marca.h"
#include "shell/registros.h"
#include "shell/rutas.h"

namespace tarvana::carpeta {

namespace fs = std::filesystem;

// These strings are joined into paths by ubicaciones_de and subcarpeta_factura, so renaming one
// stops existing files from being found in their old place.
const char* const CONSUMIDOR_FINAL = "Consumidor Final";
const char* const CONTADO = "Contado";
const char* const CUENTA_CORRIENTE = "Cuenta Corriente";
const char* const PENDIENTES = "Pendientes";
const char* const CANCELADAS = "Canceladas";
const char* const NOTAS_DE_CREDITO = "Notas de Credito";
const char* const RECIBOS = "Recibos";
const char* const RESUMENES = "Resumenes de Cuenta";

namespace detalle {

// A value compared with numero_comprobante's result and with a record's numero; on a match the
// name falls back to sin_numero.
const char* const RAYA = "—";
// Longer "documents" are garbage; capping them keeps room for the name.
constexpr std::size_t DIGITOS_MAXIMOS = 32;

// ---- Names ----

// Cards keep the number as typed and sales store it read as an integer: compared digits only,
// without leading zeros.
std::string documento_para_comparar(std::string_view texto) {
  // Leading zeros are dropped after limpiar_documento, e.g. "00123" gives "123"; an empty or
  // all-zero result gives "", which adds no suffix to the folder name.
  auto d = limpiar_documento(texto);
  auto inicio = d.find_first_not_of('0');
  return inicio == std::string::npos ? "" : d.substr(inicio);
}

// The column name is pasted into the SQL text, not bound, so it must come from code. For column d
// the result is LTRIM(REPLACE(REPLACE(REPLACE(REPLACE(COALESCE(d, ''), '-', ''), '.', ''), ' ',
// ''), '/', ''), '0'), so NULL reads as an empty string.
std::string documento_para_comparar_sql(const char* columna) {
  std::string c = "COALESCE(" + std::string(columna) + ", '')";
  for (const char* separador : {"-", ".", " ", "/"}) c = "REPLACE(" + c + ", '" + separador + "', '')";
  return "LTRIM(" + c + ", '0')";
}

// Space and the control bytes 0x09 to 0x0D (tab, line feed, vertical tab, form feed, carriage
// return).
bool es_blanco_ascii(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Repeats until the last character is neither a space nor a dot, so a name made only of dots
// becomes empty.
void quitar_del_final(std::string& s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '.')) s.pop_back();
}

bool es_dispositivo(std::string_view tallo) {
  std::string t;
  // ASCII uppercase by subtracting 32, so "nul" and "Nul" both match; other bytes are kept as they
  // are.
  for (char c : tallo) t += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  if (t == "CON" || t == "PRN" || t == "AUX" || t == "NUL") return true;
  // Only COM1 to COM9 and LPT1 to LPT9 match; "COM0" and "COM10" do not.
  return t.size() == 4 && (t.compare(0, 3, "COM") == 0 || t.compare(0, 3, "LPT") == 0) && t[3] >= '1' && t[3] <= '9';
}

// The device-name test looks at what Windows looks at: the part before the first dot, without
// trailing blanks.
std::size_t largo_del_tallo_dispositivo(const std::string& nombre) {
  // For "NUL.txt" the stem is "NUL" and 3 is returned; for "Nul (123)" the whole string is the
  // stem, which is no device name, so 0 is returned and the caller's if is false.
  std::size_t fin = nombre.find('.');
  if (fin == std::string::npos) fin = nombre.size();
  while (fin > 0 && nombre[fin - 1] == ' ') --fin;
  return es_dispositivo(std::string_view(nombre).substr(0, fin)) ? fin : 0;
}

// Rows from partial SELECTs, such as the one in acomodar_facturas, lack some columns, so an absent
// column reads as nullopt or "" instead of failing.
std::optional<int64_t> entero_de_fila(const db::Fila& f, std::string_view c) {
  return f.tiene(c) ? f.entero_opt(c) : std::nullopt;
}
std::string texto_de_fila(const db::Fila& f, std::string_view c) { return f.tiene(c) ? f.texto(c) : ""; }

// A missing type, or one not in TIPOS_COMPROBANTE, gives the letter "C".
std::string letra_del_tipo(std::optional<int64_t> tipo) {
  if (tipo) {
    auto& tabla = comprobante::TIPOS_COMPROBANTE();
    auto it = tabla.find(static_cast<int>(*tipo));
    if (it != tabla.end()) return it->second.letra;
  }
  return "C";
}

// For example, sin_numero("venta", 15) gives "sin-numero (venta 15)"; without an id it gives
// "sin-numero".
std::string sin_numero(const char* clase, std::optional<int64_t> id) {
  if (!id) return "sin-numero";
  return "sin-numero (" + std::string(clase) + " " + std::to_string(*id) + ")";
}

// A record's letter and number go into a file name: anything unexpected is left out.
std::string letra_del_registro(const Json& comp) {
  auto l = texto_de(comp, "letra");
  // Only a single ASCII letter passes, so no separator or long text from the record reaches the
  // file name.
  if (l.size() == 1 && ((l[0] >= 'A' && l[0] <= 'Z') || (l[0] >= 'a' && l[0] <= 'z'))) return l;
  return "C";
}

std::optional<std::string> numero_del_registro(const Json& comp) {
  auto n = texto_de(comp, "numero");
  // Only digits and "-" pass: "0001-00000042" is kept, while "12/3" and "../x" give nullopt.
  if (n.empty() || n == RAYA) return std::nullopt;
  for (char c : n)
    if (!((c >= '0' && c <= '9') || c == '-')) return std::nullopt;
  return n;
}

std::optional<int64_t> id_del_registro(const Json& comp, const char* clave) {
  // A non-object record, a missing key or a non-integer value gives nullopt, and the name then has
  // no id in parentheses.
  if (!comp.is_object()) return std::nullopt;
  auto it = comp.find(clave);
  if (it == comp.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

std::string archivo_de_factura_del_registro(const Json& comp) {
  // Gives, for example, "Factura B 0001-00000042.pdf", or "Factura C sin-numero (venta 7).pdf"
  // when the number is unusable.
  auto numero = numero_del_registro(comp);
  return "Factura " + letra_del_registro(comp) + " " +
         (numero ? *numero : sin_numero("venta", id_del_registro(comp, "venta_id"))) + ".pdf";
}

// ---- Locks ----

// Striped so that the table stays small whatever the number of customers. A thread never holds
// two locks of one table, so a shared stripe cannot deadlock.
class Candados {
 public:
  std::mutex& de(const fs::path& p) {
    // The path is normalised so that "a/./b" and "a/b" share a mutex. Different paths may hash to
    // the same one of the 64 stripes, which only makes them wait for each other.
    return mutex_[std::hash<std::string>{}(p.lexically_normal().string()) % mutex_.size()];
  }

 private:
  std::array<std::mutex, 64> mutex_;
};

// Function-local statics are built once, even under concurrent first calls. Folder and file locks
// come from separate tables, so holding one of each never means two locks of one table.
Candados& candados_de_carpetas() {
  static Candados c;
  return c;
}
Candados& candados_de_archivos() {
  static Candados c;
  return c;
}

// The customer folder that holds `p` (the first level under Comprobantes), or its parent.
fs::path carpeta_que_contiene(const fs::path& p) {
  // With root R, the path R/Ana (1)/Contado/F.pdf yields R/Ana (1). A path outside R, or R itself,
  // falls back to the parent. The test is purely lexical, so symbolic links are not resolved.
  auto raiz = rutas::COMPROBANTES().lexically_normal();
  auto relativa = p.lexically_normal().lexically_relative(raiz);
  if (!relativa.empty() && relativa != "." && *relativa.begin() != "..") return raiz / *relativa.begin();
  return p.parent_path();
}

// ---- Moves ----

// Never replaces: a file already at `a` is another copy of the document and stays.
bool mover_sin_reemplazar(const fs::path& de, const fs::path& a, std::error_code& ec) {
  // RENAME_NOREPLACE makes the kernel refuse with EEXIST when the target exists, so checking and
  // moving happen in one step.
  if (::renameat2(AT_FDCWD, de.c_str(), AT_FDCWD, a.c_str(), RENAME_NOREPLACE) == 0) return true;
  int e = errno;
  if (e == EINVAL || e == ENOSYS || e == ENOTSUP) {
    // A file system without the flag: a hard link fails when the target exists.
    if (::link(de.c_str(), a.c_str()) == 0) {
      ::unlink(de.c_str());
      return true;
    }
    e = errno;
  }
  // On failure ec carries the errno of the last attempt, and the caller logs it.
  ec.assign(e, std::generic_category());
  return false;
}

// The caller must hold the folder lock of destino. Candidates are tried in order, so the first one
// that is an existing regular file wins; a candidate equal to destino is skipped.
fs::path ubicar_sin_candado(const fs::path& destino, const std::vector<fs::path>& candidatos) {
  std::error_code ec;
  if (fs::exists(destino, ec)) return destino;
  for (const auto& c : candidatos) {
    if (c.lexically_normal() == destino.lexically_normal()) continue;
    if (!fs::is_regular_file(c, ec)) continue;
    ec.clear();
    // If creating the folders fails, ec stays set, no move is tried, and the failure is logged
    // below.
    if (destino.has_parent_path()) fs::create_directories(destino.parent_path(), ec);
    if (!ec && mover_sin_reemplazar(c, destino, ec)) return destino;
    registros::log().aviso("no se pudo mover " + c.string() + " a " + destino.string() + ": " + ec.message());
    // Someone else may have moved it meanwhile: look again before anyone draws it anew.
    std::error_code ec2;
    if (fs::exists(destino, ec2)) return destino;
    if (fs::exists(c, ec2)) return c;
  }
  // When nothing exists, destino is returned even though it is absent; callers then draw the file
  // there.
  return destino;
}

// ---- Writing ----

std::string azar_hex() {
  // One generator per thread, so threads never share its state; the value is printed as 16 hex
  // digits.
  thread_local std::mt19937_64 generador{std::random_device{}()};
  char b[17];
  std::snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(generador()));
  return b;
}

std::string error_del_sistema(int e) { return std::strerror(e); }

// The caller must hold the file lock of destino, or two writers could interleave their renames.
void escribir_sin_candado(const fs::path& destino, std::string_view contenido) {
  fs::path carpeta = destino.parent_path();
  if (!carpeta.empty()) {
    std::error_code ec;
    fs::create_directories(carpeta, ec);
    if (ec) throw std::runtime_error("no se pudo crear la carpeta " + carpeta.string() + ": " + ec.message());
  }
  // Hidden and not ending in ".pdf": a half-written file is never taken for a document.
  fs::path temporal;
  int fd = -1;
  // O_EXCL makes a name clash fail with EEXIST, and a new random name is then tried. There are at
  // most 9 attempts, since the ninth failure throws.
  for (int intento = 0; fd < 0; ++intento) {
    temporal = carpeta / ("." + destino.filename().string() + "." + azar_hex() + ".tmp");
    fd = ::open(temporal.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && (errno != EEXIST || intento >= 8))
      throw std::runtime_error("no se pudo escribir en " + carpeta.string() + ": " + error_del_sistema(errno));
  }
  int error = 0;
  // Short writes continue from `hecho`, EINTR retries, and a zero-byte write is treated as EIO so
  // the loop cannot spin.
  for (std::size_t hecho = 0; hecho < contenido.size() && !error;) {
    ssize_t n = ::write(fd, contenido.data() + hecho, contenido.size() - hecho);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) error = n < 0 ? errno : EIO;
    else hecho += static_cast<std::size_t>(n);
  }
  // The cloud's scratch folder dies with the request: syncing it would only cost time.
  if (!error && !marca::en_la_nube() && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && !error) error = errno;
  // rename replaces any older destino in one step, so readers see either the old file or the
  // complete new one.
  if (!error && ::rename(temporal.c_str(), destino.c_str()) != 0) error = errno;
  // On any error the temporary file is removed and destino is left as it was.
  if (error) {
    ::unlink(temporal.c_str());
    throw std::runtime_error("no se pudo escribir " + destino.string() + ": " + error_del_sistema(error));
  }
}

// The shared_ptr goes into the caller's `guardada` so the returned reference stays valid while
// that variable lives. The built-in defaults are used when there is no configuration.
const Json& configuracion_vigente(std::shared_ptr<const configuracion::Config>& guardada) {
  guardada = estado::CONFIG();
  return guardada ? *guardada : configuracion::VALORES_POR_DEFECTO();
}

std::string condicion_de(const db::Fila& venta) {
  auto c = texto_de_fila(venta, "condicion_pago");
  // An empty condicion_pago counts as cash, so the invoice files under "Contado".
  return c.empty() ? std::string(cuenta_corriente::CONTADO) : c;
}

fs::path carpeta_de_la_venta(const db::Fila& venta) {
  return carpeta_del_cliente(texto_de_fila(venta, "cliente"), texto_de_fila(venta, "cliente_numero_documento"));
}

std::vector<fs::path> ubicaciones_de(const fs::path& carpeta, const std::string& archivo) {
  // The order decides which copy ubicar_sin_candado picks when several exist: Contado, then
  // Pendientes, then Canceladas, then the folder itself.
  return {carpeta / CONTADO / archivo, carpeta / CUENTA_CORRIENTE / PENDIENTES / archivo,
          carpeta / CUENTA_CORRIENTE / CANCELADAS / archivo, carpeta / archivo};
}

std::vector<fs::path> ubicaciones_de_la_venta(const db::Fila& venta) {
  return ubicaciones_de(carpeta_de_la_venta(venta), archivo_de_la_venta(venta));
}

db::Fila recibo_por_id(db::Sesion& db, int64_t recibo_id) {
  auto recibo = db.una("SELECT * FROM recibos WHERE id = ?", {db::v(recibo_id)});
  if (!recibo) throw ErrorDeBusqueda("Ese recibo no existe.");
  return *recibo;
}

// Statements already built, by customer: the balance after a receipt comes from the whole
// statement, which a zip of many receipts of one customer must build only once.
Json registro_de_recibo(db::Sesion& db, const db::Fila& recibo, const Json& config, Estados* estados) {
  auto r = cuenta_corriente::cargar_recibo(db, recibo.entero("id"));
  if (!r) throw ErrorDeBusqueda("Ese recibo no existe.");
  static const Json sin_cuenta = Json::object();
  if (!r->cliente_id) return comprobante::armar_recibo(db, recibo, cuenta_corriente::resumen_recibo(*r), sin_cuenta, config);
  Estados propios;
  if (!estados) estados = &propios;
  auto it = estados->find(*r->cliente_id);
  // The statement is built only the first time a customer is seen in the map.
  if (it == estados->end()) it = estados->emplace(*r->cliente_id, cuenta_corriente::estado_de_cuenta(db, *r->cliente_id)).first;
  return comprobante::armar_recibo(db, recibo, cuenta_corriente::resumen_recibo(*r), it->second, config);
}

// Uses the customer name and document stored in the receipt row, so the path follows the data of
// the receipt itself.
fs::path lugar_del_recibo(const db::Fila& recibo) {
  return carpeta_del_cliente(texto_de_fila(recibo, "cliente_nombre"), texto_de_fila(recibo, "cliente_numero_documento")) /
         RECIBOS / archivo_del_recibo(recibo);
}

// A voided receipt whose file was written before the voiding lacks its stamp: copies made from
// the listing (export, mirror) must not carry it that way.
bool recibo_sin_sello(const fs::path& archivo, const db::Fila& recibo) {
  // Receipts that are not voided, an unreadable fecha_anulacion, or a file that stat cannot read
  // all give false.
  if (!recibo.booleano("anulado")) return false;
  auto anulado = FechaHora::leer(recortar(texto_de_fila(recibo, "fecha_anulacion")));
  struct stat st {};
  if (!anulado || ::stat(archivo.c_str(), &st) != 0) return false;
  std::tm tm{};
  time_t segundos = st.st_mtim.tv_sec;
  // The modification time is turned into local broken-down time with microseconds before it is
  // compared with the stored voiding date.
  localtime_r(&segundos, &tm);
  FechaHora escrito{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                    static_cast<int>(st.st_mtim.tv_nsec / 1000)};
  return escrito < *anulado;
}

db::Fila venta_por_id(db::Sesion& db, int64_t venta_id) {
  auto venta = db.una("SELECT * FROM ventas WHERE id = ?", {db::v(venta_id)});
  if (!venta) throw ErrorDeBusqueda("Esa venta no existe.");
  return *venta;
}

}  // namespace detalle

using namespace detalle;

// ---- Names ----

std::string nombre_de_carpeta(std::string_view cliente_nombre, std::string_view documento) {
  std::string limpio;
  // Accents are removed first, so the checks below see the ASCII result.
  for (char c : sin_acentos(cliente_nombre)) {
    // The '\0' guard is needed because strchr also finds the string's terminator; a NUL byte is
    // then dropped by the control-character test.
    if (c != '\0' && std::strchr("<>:\"/\\|?*", c)) continue;
    if (es_blanco_ascii(c)) {
      // Runs of blanks become one space, and no space is added at the start.
      if (!limpio.empty() && limpio.back() != ' ') limpio += ' ';
      continue;
    }
    // Control bytes and DEL are dropped; bytes of 0x80 and above are not removed here.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) continue;
    limpio += c;
  }
  std::size_t inicio = limpio.find_first_not_of(" .");
  std::string nombre = inicio == std::string::npos ? "" : limpio.substr(inicio);
  quitar_del_final(nombre);
  if (nombre.empty()) nombre = CONSUMIDOR_FINAL;

  std::string sufijo;
  // Sales keep the number without leading zeros and cards as typed: one person, one folder.
  auto digitos = documento_para_comparar(documento);
  // A document of more than 32 digits is cut to its first 32.
  if (digitos.size() > DIGITOS_MAXIMOS) digitos.resize(DIGITOS_MAXIMOS);
  if (!digitos.empty()) sufijo = " (" + digitos + ")";
  // The suffix is at most " (" plus 32 digits plus ")", 35 characters, so limite is at least 85
  // and cannot underflow.
  std::size_t limite = LARGO_MAXIMO - sufijo.size();
  auto cortar = [&] {
    if (nombre.size() > limite) nombre.resize(limite);
    // Cutting can leave a trailing space or dot, so they are removed again.
    quitar_del_final(nombre);
  };
  cortar();
  // "Con" without a document becomes "Con_", while "Con" with document 123 gives "Con (123)",
  // which is no device name. The second cut keeps the name within limite after the underscore.
  if (std::size_t tallo = largo_del_tallo_dispositivo(nombre + sufijo)) {
    nombre.insert(tallo, "_");
    cortar();
  }
  return nombre + sufijo;
}

std::string archivo_factura(std::optional<int64_t> tipo, std::optional<int64_t> punto_de_venta,
                            std::optional<int64_t> numero, int64_t venta_id) {
  auto n = comprobante::numero_comprobante(punto_de_venta, numero);
  // A voucher without point of sale or number is named after its row id, e.g. "Factura C
  // sin-numero (venta 15).pdf".
  if (n == RAYA) n = sin_numero("venta", venta_id);
  return "Factura " + letra_del_tipo(tipo) + " " + n + ".pdf";
}

std::string archivo_nota_credito(std::optional<int64_t> tipo, std::optional<int64_t> punto_de_venta,
                                 std::optional<int64_t> numero, int64_t nota_id) {
  auto n = comprobante::numero_comprobante(punto_de_venta, numero);
  if (n == RAYA) n = sin_numero("nota", nota_id);
  return "Nota de Credito " + letra_del_tipo(tipo) + " " + n + ".pdf";
}

std::string archivo_recibo(std::optional<int64_t> punto_de_venta, std::optional<int64_t> numero) {
  // Receipts always take the letter "X".
  return "Recibo X " + cuenta_corriente::numero_recibo(punto_de_venta, numero) + ".pdf";
}

std::string archivo_de_la_venta(const db::Fila& venta) {
  // A missing id becomes 0 in a "sin-numero" name.
  return archivo_factura(entero_de_fila(venta, "tipo_comprobante"), entero_de_fila(venta, "punto_de_venta"),
                         entero_de_fila(venta, "numero_comprobante"), entero_de_fila(venta, "id").value_or(0));
}

std::string archivo_de_la_nota(const db::Fila& nota) {
  return archivo_nota_credito(entero_de_fila(nota, "tipo_comprobante"), entero_de_fila(nota, "punto_de_venta"),
                              entero_de_fila(nota, "numero_comprobante"), entero_de_fila(nota, "id").value_or(0));
}

std::string archivo_del_recibo(const db::Fila& recibo) {
  return archivo_recibo(entero_de_fila(recibo, "punto_de_venta"), entero_de_fila(recibo, "numero"));
}

// ---- Paths ----

fs::path carpeta_del_cliente(std::string_view cliente_nombre, std::string_view documento) {
  return rutas::COMPROBANTES() / nombre_de_carpeta(cliente_nombre, documento);
}

fs::path subcarpeta_factura(std::string_view condicion_pago, bool cancelada) {
  // Any condition other than CUENTA_CORRIENTE, including an empty or unknown one, files under
  // "Contado".
  if (condicion_pago != cuenta_corriente::CUENTA_CORRIENTE) return CONTADO;
  return fs::path(CUENTA_CORRIENTE) / (cancelada ? CANCELADAS : PENDIENTES);
}

fs::path ruta_del_pdf(const Json& comp, std::string_view cliente_nombre, std::string_view documento,
                      std::string_view condicion_pago, bool cancelada) {
  return carpeta_del_cliente(cliente_nombre, documento) / subcarpeta_factura(condicion_pago, cancelada) /
         archivo_de_factura_del_registro(comp);
}

fs::path ruta_nota_credito(const Json& comp, std::string_view cliente_nombre, std::string_view documento) {
  auto numero = numero_del_registro(comp);
  return carpeta_del_cliente(cliente_nombre, documento) / NOTAS_DE_CREDITO /
         ("Nota de Credito " + letra_del_registro(comp) + " " +
          (numero ? *numero : sin_numero("nota", id_del_registro(comp, "nota_id"))) + ".pdf");
}

fs::path ruta_recibo(const Json& comp, std::string_view cliente_nombre, std::string_view documento) {
  auto numero = numero_del_registro(comp);
  // A receipt record without a usable number gets the all-zero number in its file name.
  return carpeta_del_cliente(cliente_nombre, documento) / RECIBOS /
         ("Recibo X " + numero.value_or("0000-00000000") + ".pdf");
}

fs::path ruta_resumen(std::string_view cliente_nombre, std::string_view documento, const Json& comp) {
  bool periodo = booleano_de(comp, "filtrado");
  return carpeta_del_cliente(cliente_nombre, documento) / RESUMENES /
         ("Resumen de cuenta " + FechaHora::ahora().fecha_iso() + (periodo ? " (periodo)" : "") + ".pdf");
}

std::vector<fs::path> ubicaciones_posibles(const Json& comp, std::string_view cliente_nombre,
                                           std::string_view documento) {
  return ubicaciones_de(carpeta_del_cliente(cliente_nombre, documento), archivo_de_factura_del_registro(comp));
}

fs::path ubicar(const fs::path& destino, const std::vector<fs::path>& candidatos) {
  // Only the folder lock is taken; moves within other customer folders run in parallel.
  std::lock_guard<std::mutex> l(candados_de_carpetas().de(carpeta_que_contiene(destino)));
  return ubicar_sin_candado(destino, candidatos);
}

// ---- Writing PDFs ----

void escribir_pdf(const fs::path& destino, std::string_view contenido) {
  // Takes only the file lock; a caller that also needs the folder lock must take it first.
  std::lock_guard<std::mutex> l(candados_de_archivos().de(destino));
  escribir_sin_candado(destino, contenido);
}

fs::path dibujar_en(const fs::path& destino, const std::function<std::string()>& dibujar, bool solo_si_falta) {
  std::lock_guard<std::mutex> l(candados_de_archivos().de(destino));
  std::error_code ec;
  // The existence check happens under the lock, so concurrent callers with solo_si_falta draw the
  // file once. An error while checking counts as absent.
  if (solo_si_falta && fs::exists(destino, ec)) return destino;
  escribir_sin_candado(destino, dibujar());
  return destino;
}

// ---- Stored documents ----

bool factura_cancelada(db::Sesion& db, const db::Fila& venta) {
  // Returns false for sales that are not on account, rows without an id, and invoices
  // cuenta_corriente cannot load.
  if (condicion_de(venta) != cuenta_corriente::CUENTA_CORRIENTE) return false;
  auto id = entero_de_fila(venta, "id");
  if (!id) return false;
  auto factura = cuenta_corriente::cargar_factura(db, *id);
  return factura && cuenta_corriente::saldo_factura(*factura) <= 0;
}

fs::path destino_de_la_venta(const db::Fila& venta, bool cancelada) {
  return carpeta_de_la_venta(venta) / subcarpeta_factura(condicion_de(venta), cancelada) /
         archivo_de_la_venta(venta);
}

fs::path ruta_pdf_venta(const db::Fila& venta, bool cancelada) {
  // Moves a copy found in another candidate place into destino under the folder lock.
  return ubicar(destino_de_la_venta(venta, cancelada), ubicaciones_de_la_venta(venta));
}

fs::path ruta_pdf_venta(db::Sesion& db, const db::Fila& venta) {
  return ruta_pdf_venta(venta, factura_cancelada(db, venta));
}

fs::path _pdf_de_la_venta(const db::Fila& venta, db::Sesion& db, const Json* registro) {
  auto destino = destino_de_la_venta(venta, factura_cancelada(db, venta));
  // The folder stays locked until the file exists, so that a re-filing cannot move an older
  // copy in while this one is being drawn.
  std::lock_guard<std::mutex> l(candados_de_carpetas().de(carpeta_que_contiene(destino)));
  auto ruta = ubicar_sin_candado(destino, ubicaciones_de_la_venta(venta));
  std::error_code ec;
  // This may be a candidate place whose move failed; that existing file is returned instead of
  // being drawn again.
  if (fs::exists(ruta, ec)) return ruta;
  return dibujar_en(
      ruta,
      [&] {
        if (registro) return archivo_pdf::dibujar(*registro);
        auto detalles = comprobante::detalles_de(db, venta.entero("id"));
        // `config` keeps the configuration alive while comprobante::armar reads the reference.
        std::shared_ptr<const configuracion::Config> config;
        auto comp = comprobante::armar(db, venta, detalles, comprobante::nombres_del_catalogo(db, detalles),
                                       configuracion_vigente(config));
        return archivo_pdf::dibujar(comp);
      },
      true);
}

fs::path _pdf_de_la_venta(int64_t venta_id, db::Sesion& db) { return _pdf_de_la_venta(venta_por_id(db, venta_id), db); }

fs::path pdf_nota_credito(const db::Fila& nota, db::Sesion& db, const Json* registro) {
  auto venta = venta_por_id(db, nota.entero("venta_id"));
  // The credit note takes the customer data stored on its sale and has a single place, so no
  // folder lock or ubicar is needed.
  auto destino = carpeta_de_la_venta(venta) / NOTAS_DE_CREDITO / archivo_de_la_nota(nota);
  return dibujar_en(
      destino,
      [&] {
        if (registro) return archivo_pdf::dibujar(*registro);
        std::shared_ptr<const configuracion::Config> config;
        auto comp = comprobante::armar_nota_credito(db, nota, venta, comprobante::detalles_de(db, venta.entero("id")),
                                                    configuracion_vigente(config));
        return archivo_pdf::dibujar(comp);
      },
      true);
}

fs::path pdf_nota_credito(int64_t nota_id, db::Sesion& db) {
  auto nota = db.una("SELECT * FROM notas_credito WHERE id = ?", {db::v(nota_id)});
  if (!nota) throw ErrorDeBusqueda("Esa nota de crédito no existe.");
  return pdf_nota_credito(*nota, db);
}

Json registro_del_recibo(db::Sesion& db, const db::Fila& recibo) {
  std::shared_ptr<const configuracion::Config> config;
  return registro_de_recibo(db, recibo, configuracion_vigente(config));
}

fs::path _pdf_del_recibo(const db::Fila& recibo, db::Sesion& db, bool regenerar) {
  // regenerar turns solo_si_falta off, so the file is drawn again and replaces the old one.
  return dibujar_en(
      lugar_del_recibo(recibo), [&] { return pdf_cuenta::dibujar_recibo(registro_del_recibo(db, recibo)); },
      !regenerar);
}

fs::path _pdf_del_recibo(int64_t recibo_id, db::Sesion& db, bool regenerar) {
  return _pdf_del_recibo(recibo_por_id(db, recibo_id), db, regenerar);
}

void acomodar_facturas(db::Sesion& db, int64_t cliente_id) {
  std::unordered_map<int64_t, int64_t> saldos;
  // Balances are keyed by sale id, for the invoices cuenta_corriente lists for this customer.
  for (const auto& f : cuenta_corriente::facturas_en_cuenta(db, cliente_id))
    saldos[f.id] = cuenta_corriente::saldo_factura(f);
  auto ventas = db.consultar(
      "SELECT id, cliente, cliente_numero_documento, tipo_comprobante, punto_de_venta, numero_comprobante, "
      "condicion_pago FROM ventas WHERE cliente_id = ? AND condicion_pago = ? ORDER BY id",
      {db::v(cliente_id), db::v(std::string(cuenta_corriente::CUENTA_CORRIENTE))});
  for (const auto& venta : ventas) {
    auto saldo = saldos.find(venta.entero("id"));
    // An invoice with no balance entry counts as unpaid and goes to "Pendientes". Each call takes
    // and releases the folder lock on its own.
    ruta_pdf_venta(venta, saldo != saldos.end() && saldo->second <= 0);
  }
}

}  // namespace tarvana::carpeta
