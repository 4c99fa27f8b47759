// The customer folder as a list: every document where the folder keeps it, the stored files
// and the loose PDFs, and the folder as one ZIP.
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
using namespace detalle;

namespace {

// ---- Listing ----

std::string fecha_iso(const db::Fila& f, std::string_view columna) {
  // A null column gives "". A value FechaHora can parse is rewritten in ISO form. Anything else is
  // returned as stored, without the trimming used for parsing.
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
  // Each byte outside the kept set becomes "%" plus two uppercase hex digits, so multibyte UTF-8
  // is escaped byte by byte: "a b/ñ.pdf" gives "a%20b/%C3%B1.pdf".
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

// One listing entry. The version and url are what clients compare and fetch, and anteriores lists
// other paths where the same document may already sit.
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
  // The 0x1F separator keeps ("ab", "c") and ("a", "bc") on different keys. The returned reference
  // points into an unordered_map, whose mapped values stay in place when later inserts rehash it,
  // so callers can keep it while more names are added.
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

// Indexed by the placement chosen in archivos_de_la_carpeta: 0 cash sale, 1 pending account
// invoice, 2 cancelled account invoice. Index 3, the empty string, is the customer folder itself
// and is never chosen as a placement.
const char* const SUBCARPETAS_FACTURA[] = {"Contado", "Cuenta Corriente/Pendientes", "Cuenta Corriente/Canceladas", ""};

// An empty sub leaves out the middle part: ("Ana", "", "f.pdf") gives "Ana/f.pdf", and ("Ana",
// "Contado", "f.pdf") gives "Ana/Contado/f.pdf".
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

// Accepts only the prefix followed by 1 to 18 decimal digits, with no sign or spaces, so stoll can
// never overflow int64. "factura-42" gives 42. "factura-", "factura-4a" and "factura--1" give
// nullopt.
std::optional<int64_t> id_de_clave(const std::string& clave, std::string_view prefijo) {
  if (!empieza_con(clave, prefijo)) return std::nullopt;
  auto digitos = std::string_view(clave).substr(prefijo.size());
  if (digitos.empty() || digitos.size() > 18) return std::nullopt;
  for (char c : digitos)
    if (c < '0' || c > '9') return std::nullopt;
  return std::stoll(std::string(digitos));
}

// The rest of a key with this prefix is the stored path relative to the receipts folder.
const char* const PREFIJO_ARCHIVO = "archivo-";

// ---- Stored files ----

std::string leer_todo(const fs::path& ruta) {
  // Reads in 64 KiB chunks until fread returns 0. A read error is told apart from end of file by
  // ferror, which is checked before the handle is closed.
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

// Both paths are expected canonical. lexically_relative gives an empty path when no relative form
// exists, and a first part of ".." when the folder lies outside. The root itself gives "." and so
// counts as inside.
bool dentro_de(const fs::path& carpeta_real, const fs::path& raiz_real) {
  auto r = carpeta_real.lexically_relative(raiz_real);
  return !r.empty() && *r.begin() != "..";
}

// Where a stored path goes on disk; refused when a link inside the folder would lead out of it.
fs::path lugar_de_lo_guardado(const std::string& ruta) {
  // The nearest existing ancestor is checked before any directory is created, so no directories
  // are made through a link that leads out of the root. The walk also stops at the root itself.
  // After the directories are created, the full parent is checked again now that it can be
  // canonicalised.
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

// Throws ErrorDeBusqueda when the path has no row.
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
  // Keys are checked in the same order as in pdf_segun_la_lista. All database reads happen here on
  // the calling thread, and the returned step captures only data already built plus the shared
  // personalization. Stored-file bytes are held in a shared_ptr, so copying the std::function does
  // not copy the contents. An unknown key throws.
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
  // Used as the deleter: an archive not released after a successful zip_close is discarded without
  // being written.
  void operator()(zip_t* z) const {
    if (z) zip_discard(z);
  }
};

}  // namespace

// ---- Listing, stored PDFs, loose files ----

bool ruta_guardada_valida(std::string_view ruta) {
  // A valid path is non-empty, at most 1024 bytes, ends in ".pdf", is valid UTF-8, and has no
  // control byte, DEL, ':' or '\\'. Every slash-separated part must be non-empty and not "." or
  // "..". So "Ana/x.pdf" passes, while "/x.pdf", "a//x.pdf" and "a/../x.pdf" fail.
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

// Without cliente_id, every sale, note, receipt and stored file is listed. With one, the customer
// must exist or ErrorDeBusqueda is thrown.
Json archivos_de_la_carpeta(db::Sesion& db, std::optional<int64_t> cliente_id) {
  std::string filtro_ventas, filtro_recibos;
  db::Parametros params_ventas, params_recibos;
  std::set<std::string> carpetas;  // the customer's folder names, for its stored files
  if (cliente_id) {
    auto c = db.una("SELECT nombre, numero_documento FROM clientes WHERE id = ?", {db::v(*cliente_id)});
    if (!c) throw ErrorDeBusqueda("Ese cliente no existe.");
    auto documento = documento_para_comparar(c->texto("numero_documento"));
    carpetas.insert(nombre_de_carpeta(c->texto("nombre"), documento));
    // Kept in parentheses because the notes query appends the same filter after its JOIN and
    // reuses params_ventas.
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

  // Balance by invoice id, for the account invoices of this customer or of all customers.
  std::unordered_map<int64_t, int64_t> saldos;
  for (const auto& f : cliente_id ? cuenta_corriente::facturas_en_cuenta(db, *cliente_id)
                                  : cuenta_corriente::facturas_en_cuenta_de_todos(db))
    saldos.emplace(f.id, cuenta_corriente::saldo_factura(f));
  // Pointers into the notas vector, which stays unchanged for the rest of the function.
  std::unordered_map<int64_t, std::vector<const db::Fila*>> notas_de;
  for (const auto& n : notas) notas_de[n.entero("venta_id")].push_back(&n);

  NombresDeCarpetas nombres;
  Json lista = Json::array();
  for (const auto& v : ventas) {
    int64_t id = v.entero("id");
    const auto& carpeta = nombres.de(v.texto("cliente"), v.texto("cliente_numero_documento"));
    if (cliente_id) carpetas.insert(carpeta);
    // Cash sales stay at 0. Account invoices go to 1, or to 2 when their balance is 0 or less: a
    // balance of 0 places the invoice under "Cuenta Corriente/Canceladas". An invoice
    // cargar_factura cannot find stays pending.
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
    // Index 3 never equals lugar, so the customer folder root is always among the three other
    // paths listed.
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
    // The first path part must match one of the customer's folder names exactly, whatever the SQL
    // filter let through.
    if (cliente_id && !carpetas.count(ruta.substr(0, ruta.find('/')))) continue;
    if (!ruta_guardada_valida(ruta)) {
      registros::log().aviso("se omite un archivo guardado con una ruta no válida: " + volcar(Json(ruta)));
      continue;
    }
    rutas_guardadas.emplace_back(std::move(ruta), fecha_iso(g, "actualizado"));
  }
  // Sorted by path, so the stored files appear in the same order on every listing.
  std::sort(rutas_guardadas.begin(), rutas_guardadas.end());
  for (auto& [ruta, actualizado] : rutas_guardadas) {
    // The update time doubles as the version, so a stored file that is saved again gets a new
    // version.
    auto url = "/api/carpeta/archivo?ruta=" + codificar_para_url(ruta);
    lista.push_back(entrada(PREFIJO_ARCHIVO + ruta, "resumen", ruta, Json::array(), actualizado, std::move(url),
                            actualizado));
  }
  return lista;
}

// Returns the file on disk for one listing entry. Invoices, notes and receipts come from their own
// writers. A stored file is written from the database to its resolved place under the receipts
// folder.
fs::path pdf_segun_la_lista(const Json& archivo, db::Sesion& db) {
  auto clave = texto_de(archivo, "clave");
  if (auto id = id_de_clave(clave, "factura-")) return _pdf_de_la_venta(*id, db);
  if (auto id = id_de_clave(clave, "nota-")) return pdf_nota_credito(*id, db);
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
  // Both paths are normalised lexically and no links are resolved. A file outside the receipts
  // folder gives a key starting with "..", which fails validation: "<root>/Ana/x.pdf" gives
  // "Ana/x.pdf".
  auto relativa_a_raiz = ruta.lexically_normal().lexically_relative(rutas::COMPROBANTES().lexically_normal());
  auto clave = relativa_a_raiz.generic_string();
  if (!ruta_guardada_valida(clave))
    throw ErrorDeValor("El archivo no está en la carpeta de comprobantes: " + ruta.string());
  auto contenido = leer_todo(ruta);
  auto s = db::sesion();
  s->escribir();
  // The upsert replaces the contents and the time of an existing row with the same path, so each
  // path keeps a single row.
  s->ejecutar(
      "INSERT INTO archivos (ruta, contenido, actualizado) VALUES (?, ?, ?) ON CONFLICT (ruta) DO UPDATE SET "
      "contenido = excluded.contenido, actualizado = excluded.actualizado",
      {db::v(clave), db::Blob{std::move(contenido)}, db::v(ahora_db())});
  s->confirmar();
}

// Returns (path relative to the receipts folder, full path), sorted by relative path. A missing
// folder gives an empty list. Folders that deny permission are skipped. Any other iteration error
// ends the walk early, and what was found so far is still returned after a warning.
std::vector<std::pair<std::string, fs::path>> pdf_sueltos() {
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
  // One task per listing entry at the same index: the output path, then either drawn bytes or an
  // error text.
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
  // Takes the next prepared index under the lock. It returns once every prepared task has been
  // taken and preparation has ended. Each index is taken once, so no two threads touch the same
  // task. The lock around preparadas also makes the task's fields visible before a worker reads
  // them.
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
      // Entries that failed preparation have no step and keep their error.
      if (!t.dibujar) continue;
      try {
        t.bytes = t.dibujar();
      } catch (const std::exception& x) {
        t.error = x.what();
      }
      // Frees the captured document data as soon as it is drawn.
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
      // This read sits outside the inner try, so a failure here reaches the outer handler and
      // aborts the whole ZIP.
      t.ruta = texto_de(e, "ruta");
      try {
        // Errors for a single entry are stored in the task and the loop goes on.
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
      // An unexpected failure stops the workers before the tasks not yet taken, waits for them to
      // finish, and rethrows.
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
  // The current thread joins the drawing once everything is prepared.
  dibujar();
  for (auto& h : hilos) h.join();

  ZipDeCarpeta resultado;
  int error = 0;
  // ZIP_TRUNCATE makes the archive start empty even when the file already exists.
  std::unique_ptr<zip_t, CerrarZip> zip(zip_open(destino.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error));
  if (!zip) throw std::runtime_error("no se pudo crear " + destino.string() + " (libzip " + std::to_string(error) + ")");
  for (auto& t : tareas) {
    if (t.error.empty()) {
      // With freep 0, libzip neither copies nor frees the bytes, so tareas must outlive zip_close,
      // which happens inside this function. When zip_file_add fails, libzip has not taken the
      // source and it is freed here.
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
    // A valid path is logged as it is; any other is logged as a JSON string, so control bytes
    // never reach the log.
    registros::log().aviso("no entró al zip " + (ruta_guardada_valida(t.ruta) ? t.ruta : volcar(Json(t.ruta))) + ": " +
                           t.error);
    resultado.faltantes.push_back(t.ruta);
    if (resultado.primer_error.empty()) resultado.primer_error = t.error;
  }
  // With nothing added, the archive is not closed and the deleter discards it unwritten; callers
  // see agregados == 0.
  if (resultado.agregados == 0) return resultado;
  // On success zip_close frees the handle, so it is released from the deleter. On failure the
  // handle is still open and the deleter discards it.
  if (zip_close(zip.get()) != 0) throw std::runtime_error("no se pudo escribir el zip: " + std::string(zip_strerror(zip.get())));
  zip.release();
  return resultado;
}

}  // namespace tarvana::carpeta
