// Routes of the documents subsystem and the delivery steps the other document routes share.
#include "documents/rutas_documents.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <utility>

#include "common/carpeta_privada.h"
#include "common/errores.h"
#include "common/texto.h"
#include "documents/carpeta.h"
#include "platform/abrir.h"
#include "records/database.h"
#include "shell/escritorio.h"
#include "shell/estado.h"
#include "shell/marca.h"
#include "shell/registros.h"

namespace tarvana::documents {

namespace fs = std::filesystem;
using servicio::Campo;
using servicio::Modo;
using servicio::Pedido;
using servicio::Respuesta;
using servicio::TipoCampo;

namespace {

// Builds a one-element array shaped like a validation error: location ["query", campo], message
// and type. It serves the 422 answers for `ver` and for a missing `cliente_id`.
Json error_de_consulta(const std::string& campo, const std::string& mensaje, const std::string& tipo) {
  return Json::array({Json{{"loc", Json::array({"query", campo})}, {"msg", mensaje}, {"type", tipo}}});
}

// Reads the whole file in binary in 64 KiB chunks. An open failure throws with the system reason;
// a read failure throws without one.
std::string leer_todo(const fs::path& ruta) {
  std::FILE* f = std::fopen(ruta.c_str(), "rb");
  if (!f) throw std::runtime_error("no se pudo leer " + ruta.string() + ": " + std::strerror(errno));
  std::string s;
  char b[65536];
  std::size_t n;
  while ((n = std::fread(b, 1, sizeof b, f)) > 0) s.append(b, n);
  // End of file and a read error both end the loop, so ferror tells them apart. It must be queried
  // before fclose.
  bool error = std::ferror(f);
  std::fclose(f);
  if (error) throw std::runtime_error("no se pudo leer " + ruta.string());
  return s;
}

// The sale comes from the path parameter venta_id; a missing row becomes ErrorDeBusqueda, which
// stays a typed refusal through pdf_o_error.
db::Fila venta_del_pedido(Pedido& p) {
  auto venta = p.db().una("SELECT * FROM ventas WHERE id = ?", {db::v(static_cast<int64_t>(p.parametro_entero("venta_id")))});
  if (!venta) throw ErrorDeBusqueda("Esa venta no existe.");
  return *venta;
}

// Only the name and document number are selected besides the id, which is all the folder helpers
// below need.
db::Fila cliente_por_id(db::Sesion& db, int64_t id) {
  auto cliente = db.una("SELECT id, nombre, numero_documento FROM clientes WHERE id = ?", {db::v(id)});
  if (!cliente) throw ErrorDeBusqueda("Ese cliente no existe.");
  return *cliente;
}

// The sale is looked up before pdf_o_error, so a missing sale is refused before any drawing
// starts.
fs::path pdf_de_la_venta(Pedido& p) {
  auto venta = venta_del_pedido(p);
  return pdf_o_error([&] { return carpeta::_pdf_de_la_venta(venta, p.db()); });
}

// `ver` is read first, so a malformed value answers 422 without producing the PDF.
Respuesta descargar_pdf(Pedido& p) {
  bool ver = ver_de(p);
  return entregar_pdf(pdf_de_la_venta(p), ver);
}

Respuesta guardar_pdf_factura(Pedido& p) { return guardar_copia(pdf_de_la_venta(p)); }

Respuesta abrir_pdf_factura(Pedido& p) { return abrir_pdf(pdf_de_la_venta(p)); }

Respuesta abrir_carpeta_cliente(Pedido& p) {
  auto cliente = cliente_por_id(p.db(), p.parametro_entero("cliente_id"));
  return abrir_carpeta(carpeta::carpeta_del_cliente(cliente.texto("nombre"), cliente.texto("numero_documento")));
}

// An absent cliente_id yields nullopt. ver_carpeta passes it to the listing as is; carpeta_en_zip
// answers 422.
std::optional<int64_t> cliente_de_la_consulta(const Pedido& p) {
  auto v = p.valor_consulta("cliente_id");
  if (!v) return std::nullopt;
  return std::stoll(*v);  // validated as an integer by the frame
}

// Without cliente_id the answer's folder name stays empty while the listing is still requested.
Respuesta ver_carpeta(Pedido& p) {
  auto id = cliente_de_la_consulta(p);
  std::string nombre;
  if (id) {
    auto cliente = cliente_por_id(p.db(), *id);
    nombre = carpeta::nombre_de_carpeta(cliente.texto("nombre"), cliente.texto("numero_documento"));
  }
  return Respuesta::json(Json{{"carpeta", nombre}, {"archivos", carpeta::archivos_de_la_carpeta(p.db(), id)}});
}

Respuesta bajar_archivo_guardado(Pedido& p) {
  bool ver = ver_de(p);
  auto ruta = p.valor_consulta("ruta").value_or("");
  // A path that could never have been stored names nothing.
  if (!carpeta::ruta_guardada_valida(ruta)) throw ErrorDeBusqueda("Ese archivo no existe.");
  auto fila = p.db().una("SELECT contenido FROM archivos WHERE ruta = ?", {db::v(ruta)});
  if (!fila) throw ErrorDeBusqueda("Ese archivo no existe.");
  // The download name is the text after the last '/'. With no '/', rfind gives npos and npos + 1
  // wraps to 0, so the whole path is the name.
  return Respuesta::archivo(fila->bytes("contenido"), "application/pdf", ruta.substr(ruta.rfind('/') + 1), !ver);
}


// Refused outside the cloud. Lists the customer's stored files, builds the zip in a private work
// folder, then publishes it and answers its address with the counts.
Respuesta carpeta_en_zip(Pedido& p) {
  if (!marca::en_la_nube()) throw ErrorHttp(404, "En la computadora, abrí la carpeta del cliente.");
  auto id = cliente_de_la_consulta(p);
  if (!id) throw ErrorHttp(422, error_de_consulta("cliente_id", "Falta este dato.", "missing"));
  auto& db = p.db();
  auto cliente = cliente_por_id(db, *id);
  auto listado = carpeta::archivos_de_la_carpeta(db, *id);
  if (listado.empty()) throw ErrorHttp(404, "Este cliente todavía no tiene comprobantes.");

  CarpetaPrivada trabajo("tarvana-zip-");
  auto nombre = carpeta::nombre_de_carpeta(cliente.texto("nombre"), cliente.texto("numero_documento")) + ".zip";
  auto zip = trabajo.ruta() / nombre;
  auto armado = carpeta::armar_zip(db, listado, zip);
  // Done before the zero-files check too, so the rollback happens whether the upload runs or not.
  db.deshacer();  // nothing stays open across the upload
  // Zero files added means every file failed; only the first error is reported.
  if (armado.agregados == 0) throw ErrorHttp(500, "No se pudo generar el PDF: " + armado.primer_error);
  std::string url;
  // Typed errors from the publisher keep their status; any other std::exception becomes 500 with
  // its text.
  try {
    url = ganchos::nube()->publicar_zip(zip.string(), *id, nombre);
  } catch (const ErrorTarvana&) {
    throw;
  } catch (const ErrorHttp&) {
    throw;
  } catch (const std::exception& e) {
    throw ErrorHttp(500, "No se pudo publicar el zip: " + std::string(e.what()));
  }
  return Respuesta::json(Json{{"url", url}, {"archivos", armado.agregados}, {"faltantes", armado.faltantes}});
}

// Fills a servicio::Ruta and registers it. By default the route serves both modes and declares no
// query fields.
void ruta(const char* metodo, const char* patron, const char* operacion, servicio::Manejador manejador,
          const char* resumen, Modo modo = Modo::ambos, std::vector<Campo> consulta = {}) {
  servicio::Ruta r;
  r.metodo = metodo;
  r.patron = patron;
  r.operacion = operacion;
  r.manejador = std::move(manejador);
  r.resumen = resumen;
  r.modo = modo;
  r.consulta = std::move(consulta);
  servicio::registrar(std::move(r));
}

}  // namespace

// The value is trimmed and lowercased before matching, so " SI " becomes "si" and is true. An
// empty value counts as false; anything else answers 422.
bool ver_de(const Pedido& p) {
  auto v = p.valor_consulta("ver");
  if (!v) return false;
  auto t = minusculas(recortar(*v));
  if (t == "true" || t == "1" || t == "yes" || t == "on" || t == "si" || t == "sí") return true;
  if (t.empty() || t == "false" || t == "0" || t == "no" || t == "off") return false;
  throw ErrorHttp(422, error_de_consulta("ver", "Tiene que ser verdadero o falso.", "bool_parsing"));
}

// ErrorTarvana and ErrorHttp are rethrown unchanged so refusals such as 404 keep their status.
// Exceptions not derived from std::exception pass through untouched.
fs::path pdf_o_error(const std::function<fs::path()>& producir) {
  try {
    return producir();
  } catch (const ErrorTarvana&) {
    throw;
  } catch (const ErrorHttp&) {
    throw;
  } catch (const std::exception& e) {
    throw ErrorHttp(500, "No se pudo generar el PDF: " + std::string(e.what()));
  }
}

// A read failure is reported as a failure to generate the PDF, with status 500.
Respuesta entregar_pdf(const fs::path& archivo, bool ver) {
  std::string bytes;
  try {
    bytes = leer_todo(archivo);
  } catch (const std::exception& e) {
    throw ErrorHttp(500, "No se pudo generar el PDF: " + std::string(e.what()));
  }
  // The file's own name is the download name; !ver selects a download over inline display.
  return Respuesta::archivo(std::move(bytes), "application/pdf", archivo.filename().string(), !ver);
}

// Whatever escritorio::ofrecer_copia returns is the JSON answer as is.
Respuesta guardar_copia(const fs::path& archivo) { return Respuesta::json(escritorio::ofrecer_copia(archivo)); }

Respuesta abrir_pdf(const fs::path& archivo) {
  try {
    abrir::con_programa_predeterminado(archivo.string());
  } catch (const std::exception& e) {
    throw ErrorHttp(500, "No se pudo abrir el PDF: " + std::string(e.what()));
  }
  return Respuesta::json(Json{{"archivo", archivo.string()}});
}

// create_directories is called with an error_code, so its failure turns into a message; a folder
// that already exists is not an error.
Respuesta abrir_carpeta(const fs::path& carpeta) {
  try {
    std::error_code ec;
    fs::create_directories(carpeta, ec);
    if (ec) throw std::runtime_error("no se pudo crear la carpeta: " + ec.message());
    abrir::con_programa_predeterminado(carpeta.string());
  } catch (const std::exception& e) {
    throw ErrorHttp(500, "No se pudo abrir la carpeta: " + std::string(e.what()));
  }
  return Respuesta::json(Json{{"carpeta", carpeta.string()}});
}

void registrar_rutas() {
  // These fields are declared so the frame validates the query before a handler runs, which
  // cliente_de_la_consulta relies on.
  const Campo ver{"ver", TipoCampo::booleano};
  const Campo cliente{"cliente_id", TipoCampo::entero};
  ruta("GET", "/api/ventas/{venta_id}/pdf", "descargar_pdf", descargar_pdf, "PDF de la factura", Modo::ambos, {ver});
  // Saving, opening the PDF and opening the folder all act on the local computer, so they are
  // registered only for the desktop.
  ruta("POST", "/api/ventas/{venta_id}/guardar-pdf", "guardar_pdf_factura", guardar_pdf_factura,
       "Guarda una copia del PDF de la factura donde elijas", Modo::solo_escritorio);
  ruta("POST", "/api/ventas/{venta_id}/abrir-pdf", "abrir_pdf", abrir_pdf_factura,
       "Abre el PDF de la factura con el visor de la computadora", Modo::solo_escritorio);
  ruta("POST", "/api/clientes/{cliente_id}/abrir-carpeta", "abrir_carpeta_cliente", abrir_carpeta_cliente,
       "Abre la carpeta de comprobantes del cliente", Modo::solo_escritorio);
  ruta("GET", "/api/carpeta", "ver_carpeta", ver_carpeta, "Lista de comprobantes de la carpeta", Modo::ambos,
       {cliente});
  ruta("GET", "/api/carpeta/archivo", "bajar_archivo_guardado", bajar_archivo_guardado, "Un PDF guardado en la base",
       Modo::ambos, {Campo{"ruta", TipoCampo::texto, true}, ver});
  // Registered in both modes: on the desktop it answers what to do instead.
  ruta("POST", "/api/carpeta/zip", "carpeta_en_zip", carpeta_en_zip, "Zip de la carpeta de un cliente (nube)",
       Modo::ambos, {cliente});
}

}  // namespace tarvana::documents
