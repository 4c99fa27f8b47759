#include "documents/carpeta.h"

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

const char* const CONSUMIDOR_FINAL = "Consumidor Final";
const char* const CONTADO = "Contado";
const char* const CUENTA_CORRIENTE = "Cuenta Corriente";
const char* const PENDIENTES = "Pendientes";
const char* const CANCELADAS = "Canceladas";
const char* const NOTAS_DE_CREDITO = "Notas de Credito";
const char* const RECIBOS = "Recibos";
const char* const RESUMENES = "Resumenes de Cuenta";

namespace {

const char* const RAYA = "—";
// Longer "documents" are garbage; capping them keeps room for the name.
constexpr std::size_t DIGITOS_MAXIMOS = 32;

// ---- Names ----

// Cards keep the number as typed and sales store it read as an integer: compared digits only,
// without leading zeros.
std::string documento_para_comparar(std::string_view texto) {
  auto d = limpiar_documento(texto);
  auto inicio = d.find_first_not_of('0');
  return inicio == std::string::npos ? "" : d.substr(inicio);
}

std::string documento_para_comparar_sql(const char* columna) {
  std::string c = "COALESCE(" + std::string(columna) + ", '')";
  for (const char* separador : {"-", ".", " ", "/"}) c = "REPLACE(" + c + ", '" + separador + "', '')";
  return "LTRIM(" + c + ", '0')";
}

bool es_blanco_ascii(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

void quitar_del_final(std::string& s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '.')) s.pop_back();
}

bool es_dispositivo(std::string_view tallo) {
  std::string t;
  for (char c : tallo) t += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  if (t == "CON" || t == "PRN" || t == "AUX" || t == "NUL") return true;
  return t.size() == 4 && (t.compare(0, 3, "COM") == 0 || t.compare(0, 3, "LPT") == 0) && t[3] >= '1' && t[3] <= '9';
}

// The device-name test looks at what Windows looks at: the part before the first dot, without
// trailing blanks.
std::size_t largo_del_tallo_dispositivo(const std::string& nombre) {
  std::size_t fin = nombre.find('.');
  if (fin == std::string::npos) fin = nombre.size();
  while (fin > 0 && nombre[fin - 1] == ' ') --fin;
  return es_dispositivo(std::string_view(nombre).substr(0, fin)) ? fin : 0;
}

std::optional<int64_t> entero_de_fila(const db::Fila& f, std::string_view c) {
  return f.tiene(c) ? f.entero_opt(c) : std::nullopt;
}
std::string texto_de_fila(const db::Fila& f, std::string_view c) { return f.tiene(c) ? f.texto(c) : ""; }

std::string letra_del_tipo(std::optional<int64_t> tipo) {
  if (tipo) {
    auto& tabla = comprobante::TIPOS_COMPROBANTE();
    auto it = tabla.find(static_cast<int>(*tipo));
    if (it != tabla.end()) return it->second.letra;
  }
  return "C";
}

std::string sin_numero(const char* clase, std::optional<int64_t> id) {
  if (!id) return "sin-numero";
  return "sin-numero (" + std::string(clase) + " " + std::to_string(*id) + ")";
}

// A record's letter and number go into a file name: anything unexpected is left out.
std::string letra_del_registro(const Json& comp) {
  auto l = texto_de(comp, "letra");
  if (l.size() == 1 && ((l[0] >= 'A' && l[0] <= 'Z') || (l[0] >= 'a' && l[0] <= 'z'))) return l;
  return "C";
}

std::optional<std::string> numero_del_registro(const Json& comp) {
  auto n = texto_de(comp, "numero");
  if (n.empty() || n == RAYA) return std::nullopt;
  for (char c : n)
    if (!((c >= '0' && c <= '9') || c == '-')) return std::nullopt;
  return n;
}

std::optional<int64_t> id_del_registro(const Json& comp, const char* clave) {
  if (!comp.is_object()) return std::nullopt;
  auto it = comp.find(clave);
  if (it == comp.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

std::string archivo_de_factura_del_registro(const Json& comp) {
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
    return mutex_[std::hash<std::string>{}(p.lexically_normal().string()) % mutex_.size()];
  }

 private:
  std::array<std::mutex, 64> mutex_;
};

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
  auto raiz = rutas::COMPROBANTES().lexically_normal();
  auto relativa = p.lexically_normal().lexically_relative(raiz);
  if (!relativa.empty() && relativa != "." && *relativa.begin() != "..") return raiz / *relativa.begin();
  return p.parent_path();
}

// ---- Moves ----

// Never replaces: a file already at `a` is another copy of the document and stays.
bool mover_sin_reemplazar(const fs::path& de, const fs::path& a, std::error_code& ec) {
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
  ec.assign(e, std::generic_category());
  return false;
}

fs::path ubicar_sin_candado(const fs::path& destino, const std::vector<fs::path>& candidatos) {
  std::error_code ec;
  if (fs::exists(destino, ec)) return destino;
  for (const auto& c : candidatos) {
    if (c.lexically_normal() == destino.lexically_normal()) continue;
    if (!fs::is_regular_file(c, ec)) continue;
    ec.clear();
    if (destino.has_parent_path()) fs::create_directories(destino.parent_path(), ec);
    if (!ec && mover_sin_reemplazar(c, destino, ec)) return destino;
    registros::log().aviso("no se pudo mover " + c.string() + " a " + destino.string() + ": " + ec.message());
    // Someone else may have moved it meanwhile: look again before anyone draws it anew.
    std::error_code ec2;
    if (fs::exists(destino, ec2)) return destino;
    if (fs::exists(c, ec2)) return c;
  }
  return destino;
}

// ---- Writing ----

std::string azar_hex() {
  thread_local std::mt19937_64 generador{std::random_device{}()};
  char b[17];
  std::snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(generador()));
  return b;
}

std::string error_del_sistema(int e) { return std::strerror(e); }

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
  for (int intento = 0; fd < 0; ++intento) {
    temporal = carpeta / ("." + destino.filename().string() + "." + azar_hex() + ".tmp");
    fd = ::open(temporal.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && (errno != EEXIST || intento >= 8))
      throw std::runtime_error("no se pudo escribir en " + carpeta.string() + ": " + error_del_sistema(errno));
  }
  int error = 0;
  for (std::size_t hecho = 0; hecho < contenido.size() && !error;) {
    ssize_t n = ::write(fd, contenido.data() + hecho, contenido.size() - hecho);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) error = n < 0 ? errno : EIO;
    else hecho += static_cast<std::size_t>(n);
  }
  // The cloud's scratch folder dies with the request: syncing it would only cost time.
  if (!error && !marca::en_la_nube() && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && !error) error = errno;
  if (!error && ::rename(temporal.c_str(), destino.c_str()) != 0) error = errno;
  if (error) {
    ::unlink(temporal.c_str());
    throw std::runtime_error("no se pudo escribir " + destino.string() + ": " + error_del_sistema(error));
  }
}

const Json& configuracion_vigente(std::shared_ptr<const configuracion::Config>& guardada) {
  guardada = estado::CONFIG();
  return guardada ? *guardada : configuracion::VALORES_POR_DEFECTO();
}

std::string condicion_de(const db::Fila& venta) {
  auto c = texto_de_fila(venta, "condicion_pago");
  return c.empty() ? std::string(cuenta_corriente::CONTADO) : c;
}

fs::path carpeta_de_la_venta(const db::Fila& venta) {
  return carpeta_del_cliente(texto_de_fila(venta, "cliente"), texto_de_fila(venta, "cliente_numero_documento"));
}

std::vector<fs::path> ubicaciones_de(const fs::path& carpeta, const std::string& archivo) {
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
using Estados = std::unordered_map<int64_t, Json>;

Json registro_de_recibo(db::Sesion& db, const db::Fila& recibo, const Json& config, Estados* estados = nullptr) {
  auto r = cuenta_corriente::cargar_recibo(db, recibo.entero("id"));
  if (!r) throw ErrorDeBusqueda("Ese recibo no existe.");
  static const Json sin_cuenta = Json::object();
  if (!r->cliente_id) return comprobante::armar_recibo(db, recibo, cuenta_corriente::resumen_recibo(*r), sin_cuenta, config);
  Estados propios;
  if (!estados) estados = &propios;
  auto it = estados->find(*r->cliente_id);
  if (it == estados->end()) it = estados->emplace(*r->cliente_id, cuenta_corriente::estado_de_cuenta(db, *r->cliente_id)).first;
  return comprobante::armar_recibo(db, recibo, cuenta_corriente::resumen_recibo(*r), it->second, config);
}

fs::path lugar_del_recibo(const db::Fila& recibo) {
  return carpeta_del_cliente(texto_de_fila(recibo, "cliente_nombre"), texto_de_fila(recibo, "cliente_numero_documento")) /
         RECIBOS / archivo_del_recibo(recibo);
}

// A voided receipt whose file was written before the voiding lacks its stamp: copies made from
// the listing (export, mirror) must not carry it that way.
bool recibo_sin_sello(const fs::path& archivo, const db::Fila& recibo) {
  if (!recibo.booleano("anulado")) return false;
  auto anulado = FechaHora::leer(recortar(texto_de_fila(recibo, "fecha_anulacion")));
  struct stat st {};
  if (!anulado || ::stat(archivo.c_str(), &st) != 0) return false;
  std::tm tm{};
  time_t segundos = st.st_mtim.tv_sec;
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

// ---- Listing ----

std::string fecha_iso(const db::Fila& f, std::string_view columna) {
  auto texto = f.texto_opt(columna);
  if (!texto) return "";
  auto fecha = FechaHora::leer(recortar(*texto));
  return fecha ? fecha->iso() : *texto;
}

// Query-string form of a stored path: "/" stays readable, everything else outside the
// unreserved set is escaped.
std::string codificar_para_url(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string r;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || c == '/') {
      r += static_cast<char>(c);
    } else {
      r += '%';
      r += hex[c >> 4];
      r += hex[c & 15];
    }
  }
  return r;
}

Json entrada(std::string clave, const char* tipo, std::string ruta, Json anteriores, std::string version,
             std::string url, std::string fecha) {
  Json e = Json::object();
  e["clave"] = std::move(clave);
  e["tipo"] = tipo;
  e["ruta"] = std::move(ruta);
  e["anteriores"] = std::move(anteriores);
  e["version"] = std::move(version);
  e["url"] = std::move(url);
  e["fecha"] = std::move(fecha);
  return e;
}

// Folder names repeat across thousands of documents; each is worked out once per listing.
class NombresDeCarpetas {
 public:
  const std::string& de(const std::string& nombre, const std::string& documento) {
    std::string clave = nombre;
    clave += '\x1f';
    clave += documento;
    auto it = cache_.find(clave);
    if (it == cache_.end()) it = cache_.emplace(std::move(clave), nombre_de_carpeta(nombre, documento)).first;
    return it->second;
  }

 private:
  std::unordered_map<std::string, std::string> cache_;
};

const char* const SUBCARPETAS_FACTURA[] = {"Contado", "Cuenta Corriente/Pendientes", "Cuenta Corriente/Canceladas", ""};

std::string relativa(const std::string& carpeta, const char* sub, const std::string& archivo) {
  std::string r = carpeta;
  r += '/';
  if (*sub) {
    r += sub;
    r += '/';
  }
  r += archivo;
  return r;
}

std::optional<int64_t> id_de_clave(const std::string& clave, std::string_view prefijo) {
  if (!empieza_con(clave, prefijo)) return std::nullopt;
  auto digitos = std::string_view(clave).substr(prefijo.size());
  if (digitos.empty() || digitos.size() > 18) return std::nullopt;
  for (char c : digitos)
    if (c < '0' || c > '9') return std::nullopt;
  return std::stoll(std::string(digitos));
}

const char* const PREFIJO_ARCHIVO = "archivo-";

// ---- Stored files ----

std::string leer_todo(const fs::path& ruta) {
  FILE* f = std::fopen(ruta.c_str(), "rb");
  if (!f) throw std::runtime_error("no se pudo leer " + ruta.string() + ": " + error_del_sistema(errno));
  std::string s;
  char b[65536];
  std::size_t n;
  while ((n = std::fread(b, 1, sizeof b, f)) > 0) s.append(b, n);
  bool error = std::ferror(f);
  std::fclose(f);
  if (error) throw std::runtime_error("no se pudo leer " + ruta.string());
  return s;
}

bool dentro_de(const fs::path& carpeta_real, const fs::path& raiz_real) {
  auto r = carpeta_real.lexically_relative(raiz_real);
  return !r.empty() && *r.begin() != "..";
}

// Where a stored path goes on disk; refused when a link inside the folder would lead out of it.
fs::path lugar_de_lo_guardado(const std::string& ruta) {
  if (!ruta_guardada_valida(ruta)) throw ErrorDeValor("La ruta del archivo guardado no es válida.");
  auto raiz = rutas::COMPROBANTES();
  fs::create_directories(raiz);
  auto raiz_real = fs::canonical(raiz);
  auto destino = raiz / fs::path(ruta);
  auto existente = destino.parent_path();
  std::error_code ec;
  while (!fs::exists(existente, ec) && existente != raiz) existente = existente.parent_path();
  if (!dentro_de(fs::canonical(existente), raiz_real))
    throw ErrorDeValor("La ruta del archivo guardado sale de la carpeta de comprobantes.");
  fs::create_directories(destino.parent_path());
  if (!dentro_de(fs::canonical(destino.parent_path()), raiz_real))
    throw ErrorDeValor("La ruta del archivo guardado sale de la carpeta de comprobantes.");
  return destino;
}

std::string contenido_guardado(db::Sesion& db, const std::string& ruta) {
  auto fila = db.una("SELECT contenido FROM archivos WHERE ruta = ?", {db::v(ruta)});
  if (!fila) throw ErrorDeBusqueda("Ese archivo no existe.");
  return fila->bytes("contenido");
}

// ---- Zip ----

using Dibujo = std::function<std::string()>;

// Reads what a listing entry needs from the database now; the returned step draws it without
// the database, so that drawings can run side by side.
Dibujo preparar_en_memoria(const Json& e, db::Sesion& db, const Json& config,
                           const std::shared_ptr<const dibujo_pdf::Personalizacion>& personalizacion,
                           Estados& estados) {
  auto clave = texto_de(e, "clave");
  if (auto id = id_de_clave(clave, "factura-")) {
    auto venta = venta_por_id(db, *id);
    auto detalles = comprobante::detalles_de(db, *id);
    auto comp = comprobante::armar(db, venta, detalles, comprobante::nombres_del_catalogo(db, detalles), config);
    return [comp = std::move(comp), personalizacion] { return archivo_pdf::dibujar(comp, *personalizacion); };
  }
  if (auto id = id_de_clave(clave, "nota-")) {
    auto nota = db.una("SELECT * FROM notas_credito WHERE id = ?", {db::v(*id)});
    if (!nota) throw ErrorDeBusqueda("Esa nota de crédito no existe.");
    auto venta = venta_por_id(db, nota->entero("venta_id"));
    auto comp = comprobante::armar_nota_credito(db, *nota, venta, comprobante::detalles_de(db, venta.entero("id")),
                                                config);
    return [comp = std::move(comp), personalizacion] { return archivo_pdf::dibujar(comp, *personalizacion); };
  }
  if (auto id = id_de_clave(clave, "recibo-")) {
    auto comp = registro_de_recibo(db, recibo_por_id(db, *id), config, &estados);
    return [comp = std::move(comp), personalizacion] { return pdf_cuenta::dibujar_recibo(comp, *personalizacion); };
  }
  if (empieza_con(clave, PREFIJO_ARCHIVO)) {
    auto bytes = std::make_shared<const std::string>(contenido_guardado(db, clave.substr(std::strlen(PREFIJO_ARCHIVO))));
    return [bytes] { return *bytes; };
  }
  throw ErrorDeValor("No se reconoce el comprobante " + clave + ".");
}

struct CerrarZip {
  void operator()(zip_t* z) const {
    if (z) zip_discard(z);
  }
};

}  // namespace

// ---- Names ----

std::string nombre_de_carpeta(std::string_view cliente_nombre, std::string_view documento) {
  std::string limpio;
  for (char c : sin_acentos(cliente_nombre)) {
    if (c != '\0' && std::strchr("<>:\"/\\|?*", c)) continue;
    if (es_blanco_ascii(c)) {
      if (!limpio.empty() && limpio.back() != ' ') limpio += ' ';
      continue;
    }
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
  if (digitos.size() > DIGITOS_MAXIMOS) digitos.resize(DIGITOS_MAXIMOS);
  if (!digitos.empty()) sufijo = " (" + digitos + ")";
  std::size_t limite = LARGO_MAXIMO - sufijo.size();
  auto cortar = [&] {
    if (nombre.size() > limite) nombre.resize(limite);
    quitar_del_final(nombre);
  };
  cortar();
  if (std::size_t tallo = largo_del_tallo_dispositivo(nombre + sufijo)) {
    nombre.insert(tallo, "_");
    cortar();
  }
  return nombre + sufijo;
}

std::string archivo_factura(std::optional<int64_t> tipo, std::optional<int64_t> punto_de_venta,
                            std::optional<int64_t> numero, int64_t venta_id) {
  auto n = comprobante::numero_comprobante(punto_de_venta, numero);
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
  return "Recibo X " + cuenta_corriente::numero_recibo(punto_de_venta, numero) + ".pdf";
}

std::string archivo_de_la_venta(const db::Fila& venta) {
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
  std::lock_guard<std::mutex> l(candados_de_carpetas().de(carpeta_que_contiene(destino)));
  return ubicar_sin_candado(destino, candidatos);
}

// ---- Writing PDFs ----

void escribir_pdf(const fs::path& destino, std::string_view contenido) {
  std::lock_guard<std::mutex> l(candados_de_archivos().de(destino));
  escribir_sin_candado(destino, contenido);
}

fs::path dibujar_en(const fs::path& destino, const std::function<std::string()>& dibujar, bool solo_si_falta) {
  std::lock_guard<std::mutex> l(candados_de_archivos().de(destino));
  std::error_code ec;
  if (solo_si_falta && fs::exists(destino, ec)) return destino;
  escribir_sin_candado(destino, dibujar());
  return destino;
}

// ---- Stored documents ----

bool factura_cancelada(db::Sesion& db, const db::Fila& venta) {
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

fs::path _ruta_pdf_venta(const db::Fila& venta, bool cancelada) {
  return ubicar(destino_de_la_venta(venta, cancelada), ubicaciones_de_la_venta(venta));
}

fs::path _ruta_pdf_venta(db::Sesion& db, const db::Fila& venta) {
  return _ruta_pdf_venta(venta, factura_cancelada(db, venta));
}

fs::path _pdf_de_la_venta(const db::Fila& venta, db::Sesion& db, const Json* registro) {
  auto destino = destino_de_la_venta(venta, factura_cancelada(db, venta));
  // The folder stays locked until the file exists, so that a re-filing cannot move an older
  // copy in while this one is being drawn.
  std::lock_guard<std::mutex> l(candados_de_carpetas().de(carpeta_que_contiene(destino)));
  auto ruta = ubicar_sin_candado(destino, ubicaciones_de_la_venta(venta));
  std::error_code ec;
  if (fs::exists(ruta, ec)) return ruta;
  return dibujar_en(
      ruta,
      [&] {
        if (registro) return archivo_pdf::dibujar(*registro);
        auto detalles = comprobante::detalles_de(db, venta.entero("id"));
        std::shared_ptr<const configuracion::Config> config;
        auto comp = comprobante::armar(db, venta, detalles, comprobante::nombres_del_catalogo(db, detalles),
                                       configuracion_vigente(config));
        return archivo_pdf::dibujar(comp);
      },
      true);
}

fs::path _pdf_de_la_venta(int64_t venta_id, db::Sesion& db) { return _pdf_de_la_venta(venta_por_id(db, venta_id), db); }

fs::path _pdf_nota_credito(const db::Fila& nota, db::Sesion& db, const Json* registro) {
  auto venta = venta_por_id(db, nota.entero("venta_id"));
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

fs::path _pdf_nota_credito(int64_t nota_id, db::Sesion& db) {
  auto nota = db.una("SELECT * FROM notas_credito WHERE id = ?", {db::v(nota_id)});
  if (!nota) throw ErrorDeBusqueda("Esa nota de crédito no existe.");
  return _pdf_nota_credito(*nota, db);
}

Json registro_del_recibo(db::Sesion& db, const db::Fila& recibo) {
  std::shared_ptr<const configuracion::Config> config;
  return registro_de_recibo(db, recibo, configuracion_vigente(config));
}

fs::path _pdf_del_recibo(const db::Fila& recibo, db::Sesion& db, bool regenerar) {
  return dibujar_en(
      lugar_del_recibo(recibo), [&] { return pdf_cuenta::dibujar_recibo(registro_del_recibo(db, recibo)); },
      !regenerar);
}

fs::path _pdf_del_recibo(int64_t recibo_id, db::Sesion& db, bool regenerar) {
  return _pdf_del_recibo(recibo_por_id(db, recibo_id), db, regenerar);
}

void _acomodar_facturas(db::Sesion& db, int64_t cliente_id) {
  std::unordered_map<int64_t, int64_t> saldos;
  for (const auto& f : cuenta_corriente::facturas_en_cuenta(db, cliente_id))
    saldos[f.id] = cuenta_corriente::saldo_factura(f);
  auto ventas = db.consultar(
      "SELECT id, cliente, cliente_numero_documento, tipo_comprobante, punto_de_venta, numero_comprobante, "
      "condicion_pago FROM ventas WHERE cliente_id = ? AND condicion_pago = ? ORDER BY id",
      {db::v(cliente_id), db::v(std::string(cuenta_corriente::CUENTA_CORRIENTE))});
  for (const auto& venta : ventas) {
    auto saldo = saldos.find(venta.entero("id"));
    _ruta_pdf_venta(venta, saldo != saldos.end() && saldo->second <= 0);
  }
}

// ---- Listing, stored PDFs, loose files ----

bool ruta_guardada_valida(std::string_view ruta) {
  if (ruta.empty() || ruta.size() > 1024 || !termina_con(ruta, ".pdf") || !es_utf8_valido(ruta)) return false;
  for (char c : ruta) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || c == ':' || c == '\\') return false;
  }
  for (std::size_t i = 0;;) {
    auto j = ruta.find('/', i);
    auto parte = ruta.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (parte.empty() || parte == "." || parte == "..") return false;
    if (j == std::string_view::npos) return true;
    i = j + 1;
  }
}

Json archivos_de_la_carpeta(db::Sesion& db, std::optional<int64_t> cliente_id) {
  std::string filtro_ventas, filtro_recibos;
  db::Parametros params_ventas, params_recibos;
  std::set<std::string> carpetas;  // the customer's folder names, for its stored files
  if (cliente_id) {
    auto c = db.una("SELECT nombre, numero_documento FROM clientes WHERE id = ?", {db::v(*cliente_id)});
    if (!c) throw ErrorDeBusqueda("Ese cliente no existe.");
    auto documento = documento_para_comparar(c->texto("numero_documento"));
    carpetas.insert(nombre_de_carpeta(c->texto("nombre"), documento));
    filtro_ventas = " WHERE (v.cliente_id = ?";
    params_ventas = {db::v(*cliente_id)};
    if (!documento.empty()) {
      // A card deleted and created again still sees the invoices made to its document.
      filtro_ventas += " OR " + documento_para_comparar_sql("v.cliente_numero_documento") + " = ?";
      params_ventas.push_back(db::v(documento));
    }
    filtro_ventas += ")";
    filtro_recibos = " WHERE r.cliente_id = ?";
    params_recibos = {db::v(*cliente_id)};
  }

  auto ventas = db.consultar(
      "SELECT v.id, v.fecha, v.cliente, v.cliente_numero_documento, v.tipo_comprobante, v.punto_de_venta, "
      "v.numero_comprobante, v.condicion_pago FROM ventas v" +
          filtro_ventas + " ORDER BY v.id",
      params_ventas);
  auto notas = db.consultar(
      "SELECT n.id, n.venta_id, n.fecha, n.tipo_comprobante, n.punto_de_venta, n.numero_comprobante "
      "FROM notas_credito n" +
          (cliente_id ? " JOIN ventas v ON v.id = n.venta_id" + filtro_ventas : std::string()) + " ORDER BY n.id",
      params_ventas);
  auto recibos = db.consultar(
      "SELECT r.id, r.fecha, r.numero, r.punto_de_venta, r.cliente_nombre, r.cliente_numero_documento, r.anulado "
      "FROM recibos r" +
          filtro_recibos + " ORDER BY r.id",
      params_recibos);

  std::unordered_map<int64_t, int64_t> saldos;
  for (const auto& f : cliente_id ? cuenta_corriente::facturas_en_cuenta(db, *cliente_id)
                                  : cuenta_corriente::facturas_en_cuenta_de_todos(db))
    saldos.emplace(f.id, cuenta_corriente::saldo_factura(f));
  std::unordered_map<int64_t, std::vector<const db::Fila*>> notas_de;
  for (const auto& n : notas) notas_de[n.entero("venta_id")].push_back(&n);

  NombresDeCarpetas nombres;
  Json lista = Json::array();
  for (const auto& v : ventas) {
    int64_t id = v.entero("id");
    const auto& carpeta = nombres.de(v.texto("cliente"), v.texto("cliente_numero_documento"));
    if (cliente_id) carpetas.insert(carpeta);
    int lugar = 0;
    if (condicion_de(v) == cuenta_corriente::CUENTA_CORRIENTE) {
      auto saldo = saldos.find(id);
      bool cancelada;
      if (saldo != saldos.end()) {
        cancelada = saldo->second <= 0;
      } else {
        // An invoice of an earlier card of the same person.
        auto f = cuenta_corriente::cargar_factura(db, id);
        cancelada = f && cuenta_corriente::saldo_factura(*f) <= 0;
      }
      lugar = cancelada ? 2 : 1;
    }
    auto archivo = archivo_de_la_venta(v);
    Json anteriores = Json::array();
    for (int i = 0; i < 4; ++i)
      if (i != lugar) anteriores.push_back(relativa(carpeta, SUBCARPETAS_FACTURA[i], archivo));
    auto sid = std::to_string(id);
    lista.push_back(entrada("factura-" + sid, "factura", relativa(carpeta, SUBCARPETAS_FACTURA[lugar], archivo),
                            std::move(anteriores), "1", "/api/ventas/" + sid + "/pdf", fecha_iso(v, "fecha")));
    auto ns = notas_de.find(id);
    if (ns == notas_de.end()) continue;
    for (const db::Fila* n : ns->second) {
      auto nid = std::to_string(n->entero("id"));
      lista.push_back(entrada("nota-" + nid, "nota_credito", relativa(carpeta, NOTAS_DE_CREDITO, archivo_de_la_nota(*n)),
                              Json::array(), "1", "/api/notas-credito/" + nid + "/pdf", fecha_iso(*n, "fecha")));
    }
  }

  for (const auto& r : recibos) {
    const auto& carpeta = nombres.de(r.texto("cliente_nombre"), r.texto("cliente_numero_documento"));
    if (cliente_id) carpetas.insert(carpeta);
    auto rid = std::to_string(r.entero("id"));
    // A voided receipt is drawn again with its stamp: copies must fetch it again.
    lista.push_back(entrada("recibo-" + rid, "recibo", relativa(carpeta, RECIBOS, archivo_del_recibo(r)),
                            Json::array(), r.booleano("anulado") ? "anulado" : "1", "/api/recibos/" + rid + "/pdf",
                            fecha_iso(r, "fecha")));
  }

  // Stored files: an exact comparison of the first part of the path (LIKE would be
  // case-insensitive on SQLite and take "_" and "%" as wildcards). The SQL only narrows the rows.
  std::string filtro_archivos;
  db::Parametros params_archivos;
  if (cliente_id && carpetas.size() <= 50) {
    for (const auto& c : carpetas) {
      filtro_archivos += filtro_archivos.empty() ? " WHERE " : " OR ";
      filtro_archivos += "substr(ruta, 1, ?) = ?";
      params_archivos.push_back(db::v(static_cast<int64_t>(c.size() + 1)));
      params_archivos.push_back(db::v(c + "/"));
    }
  }
  auto guardados = db.consultar("SELECT ruta, actualizado FROM archivos" + filtro_archivos, params_archivos);
  std::vector<std::pair<std::string, std::string>> rutas_guardadas;
  for (const auto& g : guardados) {
    auto ruta = g.texto("ruta");
    if (cliente_id && !carpetas.count(ruta.substr(0, ruta.find('/')))) continue;
    if (!ruta_guardada_valida(ruta)) {
      registros::log().aviso("se omite un archivo guardado con una ruta no válida: " + volcar(Json(ruta)));
      continue;
    }
    rutas_guardadas.emplace_back(std::move(ruta), fecha_iso(g, "actualizado"));
  }
  std::sort(rutas_guardadas.begin(), rutas_guardadas.end());
  for (auto& [ruta, actualizado] : rutas_guardadas) {
    auto url = "/api/carpeta/archivo?ruta=" + codificar_para_url(ruta);
    lista.push_back(entrada(PREFIJO_ARCHIVO + ruta, "resumen", ruta, Json::array(), actualizado, std::move(url),
                            actualizado));
  }
  return lista;
}

fs::path _pdf_segun_la_lista(const Json& archivo, db::Sesion& db) {
  auto clave = texto_de(archivo, "clave");
  if (auto id = id_de_clave(clave, "factura-")) return _pdf_de_la_venta(*id, db);
  if (auto id = id_de_clave(clave, "nota-")) return _pdf_nota_credito(*id, db);
  if (auto id = id_de_clave(clave, "recibo-")) {
    auto recibo = recibo_por_id(db, *id);
    return _pdf_del_recibo(recibo, db, recibo_sin_sello(lugar_del_recibo(recibo), recibo));
  }
  if (empieza_con(clave, PREFIJO_ARCHIVO)) {
    auto ruta = clave.substr(std::strlen(PREFIJO_ARCHIVO));
    auto destino = lugar_de_lo_guardado(ruta);
    escribir_pdf(destino, contenido_guardado(db, ruta));
    return destino;
  }
  throw ErrorDeValor("No se reconoce el comprobante " + clave + ".");
}

void guardar_en_la_base(const fs::path& ruta) {
  auto relativa_a_raiz = ruta.lexically_normal().lexically_relative(rutas::COMPROBANTES().lexically_normal());
  auto clave = relativa_a_raiz.generic_string();
  if (!ruta_guardada_valida(clave))
    throw ErrorDeValor("El archivo no está en la carpeta de comprobantes: " + ruta.string());
  auto contenido = leer_todo(ruta);
  auto s = db::sesion();
  s->escribir();
  s->ejecutar(
      "INSERT INTO archivos (ruta, contenido, actualizado) VALUES (?, ?, ?) ON CONFLICT (ruta) DO UPDATE SET "
      "contenido = excluded.contenido, actualizado = excluded.actualizado",
      {db::v(clave), db::Blob{std::move(contenido)}, db::v(ahora_db())});
  s->confirmar();
}

std::vector<std::pair<std::string, fs::path>> _pdf_sueltos() {
  std::vector<std::pair<std::string, fs::path>> r;
  auto raiz = rutas::COMPROBANTES();
  std::error_code ec;
  if (!fs::is_directory(raiz, ec)) return r;
  fs::recursive_directory_iterator it(raiz, fs::directory_options::skip_permission_denied, ec), fin;
  for (; !ec && it != fin; it.increment(ec)) {
    // Links are neither followed nor taken: the export copies only what lives in the folder.
    auto estado = it->symlink_status(ec);
    if (ec) break;
    if (!fs::is_regular_file(estado) || !termina_con(it->path().filename().native(), ".pdf")) continue;
    auto relativa_a_raiz = it->path().lexically_relative(raiz).generic_string();
    if (!ruta_guardada_valida(relativa_a_raiz)) {
      registros::log().aviso("se omite un PDF con un nombre no válido: " + volcar(Json(relativa_a_raiz)));
      continue;
    }
    r.emplace_back(std::move(relativa_a_raiz), it->path());
  }
  if (ec) registros::log().aviso("no se pudo recorrer toda la carpeta de comprobantes: " + ec.message());
  std::sort(r.begin(), r.end());
  return r;
}

ZipDeCarpeta armar_zip(db::Sesion& db, const Json& listado, const fs::path& destino) {
  struct Tarea {
    std::string ruta, bytes, error;
    Dibujo dibujar;
  };
  std::shared_ptr<const configuracion::Config> guardada;
  const Json& config = configuracion_vigente(guardada);
  auto personalizacion = std::make_shared<const dibujo_pdf::Personalizacion>(dibujo_pdf::personalizacion_actual());

  // Reading and drawing overlap: this thread reads each entry's data while the others draw the
  // entries already read, then it draws too. Drawing needs no database.
  std::vector<Tarea> tareas(listado.size());
  std::mutex m;
  std::condition_variable hay_trabajo;
  std::size_t preparadas = 0, siguiente = 0;
  bool todo_preparado = false;
  auto dibujar = [&] {
    while (true) {
      std::size_t i;
      {
        std::unique_lock<std::mutex> l(m);
        hay_trabajo.wait(l, [&] { return siguiente < preparadas || todo_preparado; });
        if (siguiente >= preparadas) return;
        i = siguiente++;
      }
      auto& t = tareas[i];
      if (!t.dibujar) continue;
      try {
        t.bytes = t.dibujar();
      } catch (const std::exception& x) {
        t.error = x.what();
      }
      t.dibujar = nullptr;
    }
  };
  unsigned cantidad = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  std::vector<std::thread> hilos;
  for (unsigned i = 1; i < cantidad; ++i) hilos.emplace_back(dibujar);
  Estados estados;
  try {
    for (std::size_t i = 0; i < listado.size(); ++i) {
      const auto& e = listado[i];
      auto& t = tareas[i];
      t.ruta = texto_de(e, "ruta");
      try {
        if (!ruta_guardada_valida(t.ruta)) throw ErrorDeValor("la ruta no es válida");
        t.dibujar = preparar_en_memoria(e, db, config, personalizacion, estados);
      } catch (const std::exception& x) {
        t.error = x.what();
      }
      {
        std::lock_guard<std::mutex> l(m);
        preparadas = i + 1;
      }
      hay_trabajo.notify_one();
    }
  } catch (...) {
    {
      std::lock_guard<std::mutex> l(m);
      todo_preparado = true;
      siguiente = preparadas;  // nothing more is drawn
    }
    hay_trabajo.notify_all();
    for (auto& h : hilos) h.join();
    throw;
  }
  {
    std::lock_guard<std::mutex> l(m);
    todo_preparado = true;
  }
  hay_trabajo.notify_all();
  dibujar();
  for (auto& h : hilos) h.join();

  ZipDeCarpeta resultado;
  int error = 0;
  std::unique_ptr<zip_t, CerrarZip> zip(zip_open(destino.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error));
  if (!zip) throw std::runtime_error("no se pudo crear " + destino.string() + " (libzip " + std::to_string(error) + ")");
  for (auto& t : tareas) {
    if (t.error.empty()) {
      zip_source_t* fuente = zip_source_buffer(zip.get(), t.bytes.data(), t.bytes.size(), 0);
      zip_int64_t i = fuente ? zip_file_add(zip.get(), t.ruta.c_str(), fuente, ZIP_FL_ENC_UTF_8) : -1;
      if (i < 0) {
        if (fuente) zip_source_free(fuente);
        t.error = zip_strerror(zip.get());
      } else {
        // PDFs are compressed already: the lowest level only costs time.
        zip_set_file_compression(zip.get(), static_cast<zip_uint64_t>(i), ZIP_CM_DEFLATE, 1);
        ++resultado.agregados;
        continue;
      }
    }
    registros::log().aviso("no entró al zip " + (ruta_guardada_valida(t.ruta) ? t.ruta : volcar(Json(t.ruta))) + ": " +
                           t.error);
    resultado.faltantes.push_back(t.ruta);
    if (resultado.primer_error.empty()) resultado.primer_error = t.error;
  }
  if (resultado.agregados == 0) return resultado;
  if (zip_close(zip.get()) != 0) throw std::runtime_error("no se pudo escribir el zip: " + std::string(zip_strerror(zip.get())));
  zip.release();
  return resultado;
}

}  // namespace tarvana::carpeta
