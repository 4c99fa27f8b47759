/*
 * Issues credit notes against authorised invoices and serves their PDFs and printed records.
 * emitir_nota_credito fingerprints the normalised request and first hands a retry the note ARCA
 * already authorised for it. Otherwise it takes the invoice's cross-process lock, checks the
 * invoice and the amount, and passes the request built by solicitud_de to autorizacion::emitir,
 * with a callback that checks the amount again. guardar, registered for the class "nota_credito",
 * stores the authorised note, returns stock and updates the current account. respuesta then reads
 * everything back and archivar files the PDF; archivar_recuperada files the notes that a recovery
 * stored.
 */
#include "sales/notas_credito.h"

#include <cmath>
#include <iostream>

#include "accounts/cuenta_corriente.h"
#include "common/dinero.h"
#include "common/documentos.h"
#include "common/errores.h"
#include "common/fechas.h"
#include "common/texto.h"
#include "documents/archivo_pdf.h"
#include "documents/carpeta.h"
#include "documents/rutas_documents.h"
#include "records/database.h"
#include "sales/comprobante.h"
#include "sales/resumen_notas.h"
#include "shell/configuracion.h"
#include "shell/estado.h"
#include "shell/registros.h"
#include "shell/servicio.h"

namespace tarvana::notas_credito {

const char* const MENSAJE_AUTORIZADA = "Nota de crédito autorizada por ARCA";

// The key autorizacion::Exclusivo holds in emitir_nota_credito. Its prefix differs from the notes
// key, which is taken as a transaction lock.
std::string clave_de_la_factura(int64_t venta_id) { return "nota-venta-" + std::to_string(venta_id); }

namespace {

// Filing failures leave the document in the database: the line goes to standard output, as
// before, and to the application log, where the person's support can read it.
void avisar_archivo(const std::string& linea) {
  std::cout << "[aviso] " << linea << std::endl;
  registros::log().aviso(linea);
}


namespace cc = cuenta_corriente;

// The notes of one invoice as a transaction sees them. Not the key held across the issue: on
// PostgreSQL a transaction lock on that same key would wait for our own session lock.
std::string clave_de_las_notas(int64_t venta_id) { return "notas-venta-" + std::to_string(venta_id); }
using servicio::Campo;
using servicio::Modo;
using servicio::Pedido;
using servicio::Respuesta;
using servicio::TipoCampo;

// Beyond ARCA's 13 whole digits an amount is only a typing error (and cents would overflow).
constexpr double IMPORTE_MAXIMO = 1e13;

// Built once on first use and returned by reference, so emitir and repetido get the same texts on
// every call.
const autorizacion::Textos& textos() {
  static const autorizacion::Textos t{
      "la nota de crédito",
      "ARCA no autorizó la nota de crédito",
      "No se registró nada: la factura, el stock y la cuenta quedaron como estaban. Probá de nuevo en un momento; si "
      "se repite, revisá Configuración → Verificar con ARCA.",
      "No se sabe todavía si ARCA autorizó la nota de crédito",
      "No devuelvas el dinero todavía. Emití la misma nota otra vez en un momento: si ARCA la había autorizado, se "
      "guarda esa misma nota y no se hace otra."};
  return t;
}

// Throws ErrorDeBusqueda when no row has that id, so callers get a row and need no empty check.
db::Fila venta_de(db::Sesion& db, int64_t venta_id) {
  auto v = db.una("SELECT * FROM ventas WHERE id = ?", {venta_id});
  if (!v) throw ErrorDeBusqueda("Esa venta no existe.");
  return *v;
}

db::Fila nota_de(db::Sesion& db, int64_t nota_id) {
  auto n = db.una("SELECT * FROM notas_credito WHERE id = ?", {nota_id});
  if (!n) throw ErrorDeBusqueda("Esa nota de crédito no existe.");
  return *n;
}

// The request as checked.
struct Pedida {
  // "total" or "parcial" once importe_segun_lo_disponible has accepted it.
  std::string alcance;
  std::string motivo;
  // The whole invoice total for a total note, or the accepted partial amount.
  int64_t importe = 0;  // cents
  bool devolver_stock = true;
};

// Blank runs are collapsed first. Under 3 characters is refused; over 120 is cut, not refused.
std::string motivo_de(const Json& cuerpo) {
  std::string motivo = colapsar_blancos(texto_de(cuerpo, "motivo"));
  if (largo_utf8(motivo) < 3) throw ErrorDeValor("Escribí el motivo de la nota de crédito: va impreso en el comprobante.");
  return cortar_utf8(motivo, 120);
}

bool devolver_de(const Json& cuerpo) {
  auto it = cuerpo.find("devolver_stock");
  // Absent or null means true; any other value is read with get<bool>.
  return it == cuerpo.end() || it->is_null() ? true : it->get<bool>();
}

// The amount of a partial note in cents; absent counts as 0.
int64_t importe_parcial(const Json& cuerpo) {
  auto it = cuerpo.find("importe");
  // A non-number counts as absent, so the caller rejects it as not greater than zero.
  if (it == cuerpo.end() || !it->is_number()) return 0;
  double pesos = it->get<double>();
  if (!std::isfinite(pesos)) return 0;
  // A huge positive amount becomes INT64_MAX so the check against what is available rejects it; a
  // huge negative one becomes 0 and is rejected as not positive.
  if (std::fabs(pesos) >= IMPORTE_MAXIMO) return pesos > 0 ? INT64_MAX : 0;
  return tarvana::a_centavos(pesos);
}

// The amount checks against the invoice as it stands (steps run again under the invoice's lock).
int64_t importe_segun_lo_disponible(db::Sesion& db, const db::Fila& venta, const Json& cuerpo,
                                    const std::string& alcance) {
  auto notas = resumen_notas::notas_de_la_venta(db, venta.entero("id"));
  const int64_t total = cc::centavos_de(venta.real("total"));
  const int64_t acreditado = resumen_notas::acreditado(notas);
  // Example: a total of 1000.00 is 100000 cents; notes for 300.00 leave 70000, so a total note is
  // refused and a partial one of up to 700.00 passes.
  const int64_t disponible = total - acreditado;
  if (disponible <= 0) throw ErrorDeEstado("Esta factura ya está anulada por completo con notas de crédito.");
  if (alcance == "total") {
    if (acreditado > 0)
      throw ErrorDeEstado(
          "Esta factura ya tiene una nota de crédito parcial. Para anular lo que queda, hacé otra parcial por " +
          texto_plata(cc::a_pesos(disponible)) + ".");
    // A total note credits the full total, which is allowed only while nothing has been credited
    // yet.
    return total;
  }
  if (alcance == "parcial") {
    int64_t importe = importe_parcial(cuerpo);
    if (importe <= 0) throw ErrorDeValor("El importe de la nota de crédito tiene que ser mayor que cero.");
    if (importe > disponible)
      throw ErrorDeValor("El importe supera lo que se puede acreditar de esta factura (" +
                         texto_plata(cc::a_pesos(disponible)) + ").");
    return importe;
  }
  // Reached for any other alcance, the empty one included.
  throw ErrorDeValor("Elegí si la nota de crédito es total o parcial.");
}

// Holds only what changes the note, shaped the way it is checked. The importe is in cents for
// partial notes and null otherwise, so a stray importe on a total note leaves the fingerprint
// unchanged. The motivo is collapsed and cut as motivo_de does. Sending the same request twice
// therefore gives the same huella.
Json pedido_normalizado(int64_t venta_id, const Json& cuerpo) {
  std::string alcance = texto_de(cuerpo, "alcance");
  return Json{{"venta_id", venta_id},
              {"alcance", alcance},
              {"importe", alcance == "parcial" ? Json(importe_parcial(cuerpo)) : Json()},
              {"motivo", cortar_utf8(colapsar_blancos(texto_de(cuerpo, "motivo")), 120)},
              {"devolver_stock", devolver_de(cuerpo)}};
}

// "yyyymmdd" of the invoice's date, today when it has none.
std::string fecha_de_la_factura(const db::Fila& venta) {
  auto f = FechaHora::leer(venta.texto("fecha"));
  auto d = f ? *f : FechaHora::ahora();
  char b[16];
  std::snprintf(b, sizeof b, "%04d%02d%02d", d.anio, d.mes, d.dia);
  return b;
}

autorizacion::Solicitud solicitud_de(const db::Fila& venta, const Pedida& p, const Json& config,
                                     const std::string& huella) {
  autorizacion::Solicitud s;
  s.clase = "nota_credito";
  // Without it a retry after a lost answer could not claim the note ARCA authorised then.
  s.huella = huella;
  s.punto_de_venta = configuracion::punto_de_venta(config);
  // at() throws for a type with no credit-note type; emitir_nota_credito calls admite_nota_credito
  // before this, and that check looks the type up in the same map.
  s.tipo = comprobante::NOTA_DE_CREDITO_DE().at(static_cast<int>(venta.entero("tipo_comprobante")));
  s.total = p.importe;
  // The buyer of the invoice, always.
  int tipo = static_cast<int>(venta.entero("cliente_tipo_documento", DOC_CONSUMIDOR_FINAL));
  std::string digitos = limpiar_documento(venta.texto("cliente_numero_documento"));
  while (digitos.size() > 1 && digitos[0] == '0') digitos.erase(0, 1);
  // More than 18 digits is taken as no number, which keeps stoll within long long.
  long long numero = digitos.empty() || digitos.size() > 18 ? 0 : std::stoll(digitos);
  // A consumer, or a document with no number, goes out as the consumer type with number 0.
  if (tipo == DOC_CONSUMIDOR_FINAL || numero == 0) {
    tipo = DOC_CONSUMIDOR_FINAL;
    numero = 0;
  }
  s.documento_tipo = tipo;
  s.documento_numero = numero;
  s.condicion_iva = static_cast<int>(
      venta.entero("cliente_condicion_iva_id", entero_de(config, "condicion_iva_receptor", 5)));
  // The invoice being credited, with the issuer's CUIT and the invoice's date.
  s.asociados = Json::array({Json{{"Tipo", venta.entero("tipo_comprobante")},
                                  {"PtoVta", venta.entero("punto_de_venta")},
                                  {"Nro", venta.entero("numero_comprobante")},
                                  {"Cuit", configuracion::cuit(config)},
                                  {"CbteFch", fecha_de_la_factura(venta)}}});
  // guardar reads these back from the intent. devolvio_stock is true only for a total note that
  // asked for stock back, so a partial note never returns stock.
  s.datos = Json{{"venta_id", venta.entero("id")},
                 {"alcance", p.alcance},
                 {"motivo", p.motivo},
                 {"devolvio_stock", p.alcance == "total" && p.devolver_stock}};
  return s;
}

// The note's PDF, drawn on issue even when a file of that name exists (a stale one from a restored
// copy or from testing numbers must not stand for this note). Then the customer's account invoices
// are re-filed. The two failures are told apart.
Json archivar(db::Sesion& db, const db::Fila& nota, const db::Fila& venta, const Json& registro) {
  // Stays null in the answer when the PDF could not be drawn.
  Json archivo = nullptr;
  try {
    auto destino = carpeta::carpeta_del_cliente(venta.texto("cliente"), venta.texto("cliente_numero_documento")) /
                   carpeta::NOTAS_DE_CREDITO / carpeta::archivo_de_la_nota(nota);
    archivo = carpeta::dibujar_en(destino, [&] { return archivo_pdf::dibujar(registro); }).string();
  } catch (const std::exception& e) {
    avisar_archivo(std::string("no se pudo archivar el PDF de la nota de crédito: ") + e.what());
  }
  // Only current-account invoices with a client have account invoices to re-file.
  if (venta.texto("condicion_pago") == cc::CUENTA_CORRIENTE && !venta.nulo("cliente_id")) {
    try {
      carpeta::acomodar_facturas(db, venta.entero("cliente_id"));
    } catch (const std::exception& e) {
      avisar_archivo(std::string("no se pudieron acomodar las facturas del cliente tras la nota de crédito: ") + e.what());
    }
  }
  return archivo;
}

// Opens its own session and reads the stored note and invoice back, so a new note and a repeated
// one produce the same answer.
Json respuesta(const autorizacion::Emitido& e, const Json& config) {
  auto s = db::sesion();
  auto nota = nota_de(*s, e.registro_id);
  auto venta = venta_de(*s, nota.entero("venta_id"));
  // Only a newly issued note is logged; a repeated one is not logged again.
  if (!e.repetido)
    registros::log().info("nota de crédito " +
                          cc::numero_factura(nota.entero_opt("punto_de_venta"), nota.entero_opt("numero_comprobante")) +
                          " sobre la venta " + std::to_string(venta.entero("id")) + " (" + nota.texto("alcance") + ")");
  auto registro = comprobante::armar_nota_credito(*s, nota, venta, comprobante::detalles_de(*s, venta.entero("id")),
                                                  config);
  Json factura{{"venta_id", venta.entero("id")}};
  resumen_notas::agregar(factura, resumen_notas::factura_de(venta),
                         resumen_notas::notas_de_la_venta(*s, venta.entero("id")));
  Json cuenta = nullptr;
  if (venta.texto("condicion_pago") == cc::CUENTA_CORRIENTE && !venta.nulo("cliente_id"))
    cuenta = cc::resumen_cuenta(*s, venta.entero("cliente_id"));
  // The reads are committed before any file is drawn; the second commit keeps what archivar wrote
  // through the session.
  s->confirmar();
  Json archivo = archivar(*s, nota, venta, registro);
  s->confirmar();
  Json r;
  r["mensaje"] = MENSAJE_AUTORIZADA;
  r["nota"] = Json{{"id", nota.entero("id")},
                   {"numero", cc::numero_factura(nota.entero_opt("punto_de_venta"), nota.entero_opt("numero_comprobante"))},
                   {"importe", nota.real("importe")},
                   {"cae", nota.texto("cae")},
                   {"vencimiento_cae", nota.texto("vencimiento_cae")},
                   {"alcance", nota.texto("alcance")},
                   {"devolvio_stock", nota.booleano("devolvio_stock")}};
  r["factura"] = std::move(factura);
  r["cuenta"] = std::move(cuenta);
  r["archivo_pdf"] = std::move(archivo);
  return r;
}

Respuesta emitir_nota_credito(Pedido& p) {
  const Json& config = *p.config;
  const int64_t venta_id = p.parametro_entero("venta_id");
  // Taken from the raw body, before any check.
  const std::string huella = autorizacion::huella(pedido_normalizado(venta_id, p.cuerpo));
  {
    auto s = db::sesion();
    // An unknown sale fails here, before any claim is looked up.
    venta_de(*s, venta_id);
    if (autorizacion::por_reclamar(*s, "nota_credito", huella)) {
      // A retry after an answer that never arrived gets the note ARCA authorised then.
      s.reset();
      if (auto r = autorizacion::repetido("nota_credito", huella, textos()))
        return Respuesta::json(respuesta(*r, config));
    }
  }
  // One note at a time per invoice, in every process, from the check of what is still available
  // until the note is stored: two notes at once never credit more than the invoice.
  autorizacion::Exclusivo factura(clave_de_la_factura(venta_id));
  Pedida pedida;
  std::optional<db::Fila> venta;
  {
    auto s = db::sesion();
    venta = venta_de(*s, venta_id);
    // Checked before the motivo and the amount, so an invoice that cannot take a note reports that
    // first.
    if (!resumen_notas::admite_nota_credito(resumen_notas::factura_de(*venta)))
      throw ErrorDeValor(
          "Esta venta no tiene una factura electrónica identificada: no se le puede hacer nota de crédito desde el "
          "sistema.");
    pedida.motivo = motivo_de(p.cuerpo);
    pedida.alcance = texto_de(p.cuerpo, "alcance");
    pedida.devolver_stock = devolver_de(p.cuerpo);
    // The result of this first check is the amount sent to ARCA.
    pedida.importe = importe_segun_lo_disponible(*s, *venta, p.cuerpo, pedida.alcance);
  }
  servicio::exigir_arca("emitir la nota de crédito");

  // The callback's result is discarded. It matters only when it throws, which stops the store
  // because the amount no longer fits.
  auto emitido = autorizacion::emitir(solicitud_de(*venta, pedida, config, huella), textos(), [&](db::Sesion& s) {
    // Notes stored meanwhile (a recovered one) count: read again with the invoice's notes locked.
    db::bloquear(s, clave_de_las_notas(venta_id));
    importe_segun_lo_disponible(s, *venta, p.cuerpo, pedida.alcance);
  });
  return Respuesta::json(respuesta(emitido, config));
}

// ---- the note's documents and the invoice's record ----

std::filesystem::path pdf_de_la_nota(Pedido& p) {
  auto s = db::sesion();
  auto nota = nota_de(*s, p.parametro_entero("nota_id"));
  return documents::pdf_o_error([&] { return carpeta::pdf_nota_credito(nota, *s); });
}

Respuesta descargar_pdf_nota_credito(Pedido& p) {
  // Read from the "ver" query field registered with this route.
  bool ver = documents::ver_de(p);
  return documents::entregar_pdf(pdf_de_la_nota(p), ver);
}

Respuesta guardar_pdf_nota_credito(Pedido& p) { return documents::guardar_copia(pdf_de_la_nota(p)); }

Respuesta abrir_pdf_nota_credito(Pedido& p) { return documents::abrir_pdf(pdf_de_la_nota(p)); }

Respuesta ver_nota_credito(Pedido& p) {
  auto s = db::sesion();
  auto nota = nota_de(*s, p.parametro_entero("nota_id"));
  auto venta = venta_de(*s, nota.entero("venta_id"));
  return Respuesta::json(
      comprobante::armar_nota_credito(*s, nota, venta, comprobante::detalles_de(*s, venta.entero("id")), *p.config));
}

Respuesta ver_comprobante(Pedido& p) {
  auto s = db::sesion();
  auto venta = venta_de(*s, p.parametro_entero("venta_id"));
  auto detalles = comprobante::detalles_de(*s, venta.entero("id"));
  return Respuesta::json(
      comprobante::armar(*s, venta, detalles, comprobante::nombres_del_catalogo(*s, detalles), *p.config));
}

// For routes without a JSON body; by default they work in both modes and take no query fields.
void ruta(const char* metodo, const char* patron, const char* operacion, servicio::Manejador m, const char* resumen,
          Modo modo = Modo::ambos, std::vector<Campo> consulta = {}) {
  servicio::Ruta r;
  r.metodo = metodo;
  r.patron = patron;
  r.operacion = operacion;
  r.manejador = std::move(m);
  r.resumen = resumen;
  r.modo = modo;
  r.consulta = std::move(consulta);
  servicio::registrar(std::move(r));
}

// Files the PDF of a note stored by a recovery (the request that asked for it never got it).
void archivar_recuperada(int64_t nota_id) {
  // Every failure, lookup included, ends as a warning because no request waits for this result.
  try {
    auto s = db::sesion();
    auto nota = nota_de(*s, nota_id);
    auto venta = venta_de(*s, nota.entero("venta_id"));
    // The global configuration, since there is no request to take it from.
    auto registro = comprobante::armar_nota_credito(*s, nota, venta, comprobante::detalles_de(*s, venta.entero("id")),
                                                    *estado::CONFIG());
    s->confirmar();
    archivar(*s, nota, venta, registro);
  } catch (const std::exception& e) {
    avisar_archivo(std::string("no se pudo archivar el PDF de la nota de crédito: ") + e.what());
  }
}

}  // namespace

int64_t guardar(db::Sesion& db, const autorizacion::Intencion& i, const autorizacion::Autorizacion& a) {
  const Json& d = i.datos;
  // Without these members the note goes to sale 0, and no stock is returned.
  const int64_t venta_id = d.value("venta_id", int64_t{0});
  const bool devolvio = d.value("devolvio_stock", false);
  // A note stored by a recovery and the check of a new one on the same invoice take turns.
  db::bloquear(db, clave_de_las_notas(venta_id));
  int64_t id = db.insertar("notas_credito", {{"venta_id", venta_id},
                                             {"fecha", i.fecha},
                                             {"punto_de_venta", i.punto_de_venta},
                                             {"numero_comprobante", static_cast<int64_t>(i.numero)},
                                             {"tipo_comprobante", i.tipo},
                                             {"cae", a.cae},
                                             {"vencimiento_cae", a.vencimiento},
                                             {"importe", tarvana::a_pesos(i.total)},
                                             {"alcance", texto_de(d, "alcance")},
                                             {"motivo", texto_de(d, "motivo")},
                                             {"devolvio_stock", devolvio}});
  // Each detail line of the invoice is returned in full, in detail id order. A null stock counts
  // as 0, and a sku no longer in productos updates nothing.
  if (devolvio)
    for (auto& l : db.consultar("SELECT sku_producto, cantidad_vendida FROM detalle_ventas WHERE venta_id = ? ORDER BY id",
                                {venta_id}))
      db.ejecutar("UPDATE productos SET cantidad_stock = COALESCE(cantidad_stock, 0) + ? WHERE sku = ?",
                  {l.real("cantidad_vendida"), l.texto("sku_producto")});
  // Runs after the insert, so the account sees the new note.
  cc::aplicar_nota_de_credito(db, venta_id);
  return id;
}

void registrar_rutas() {
  // guardar stores authorised notes of this class, and archivar_recuperada files the ones a
  // recovery stored.
  autorizacion::registrar_clase("nota_credito", guardar, archivar_recuperada);
  // Built by hand rather than through ruta because it takes a JSON body, with alcance and motivo
  // required.
  servicio::Ruta r;
  r.metodo = "POST";
  r.patron = "/api/ventas/{venta_id}/notas-credito";
  r.operacion = "emitir_nota_credito";
  r.cuerpo_json = true;
  r.cuerpo = {Campo{"alcance", TipoCampo::texto, true}, Campo{"importe", TipoCampo::numero},
              Campo{"motivo", TipoCampo::texto, true}, Campo{"devolver_stock", TipoCampo::booleano}};
  r.manejador = emitir_nota_credito;
  r.resumen = "Emite una nota de crédito total o parcial de una factura, autorizada por ARCA";
  servicio::registrar(std::move(r));
  const Campo ver{"ver", TipoCampo::booleano};
  ruta("GET", "/api/notas-credito/{nota_id}/pdf", "descargar_pdf_nota_credito", descargar_pdf_nota_credito,
       "PDF de la nota de crédito", Modo::ambos, {ver});
  ruta("POST", "/api/notas-credito/{nota_id}/guardar-pdf", "guardar_pdf_nota_credito", guardar_pdf_nota_credito,
       "Guarda una copia del PDF de la nota de crédito donde elijas", Modo::solo_escritorio);
  ruta("POST", "/api/notas-credito/{nota_id}/abrir-pdf", "abrir_pdf_nota_credito", abrir_pdf_nota_credito,
       "Abre el PDF de la nota de crédito con el visor de la computadora", Modo::solo_escritorio);
  ruta("GET", "/api/notas-credito/{nota_id}/comprobante", "ver_nota_credito", ver_nota_credito,
       "Datos impresos de la nota de crédito");
  ruta("GET", "/api/ventas/{venta_id}/comprobante", "ver_comprobante", ver_comprobante,
       "Datos impresos de la factura, para reimprimirla");
}

}  // namespace tarvana::notas_credito
