/*
 * Turns a POST body into a stored, ARCA-authorised sale. registrar_venta first checks JSON types,
 * then fingerprints the request with pedido_normalizado; a retry of a request still awaiting
 * reclaim is answered with the sale stored earlier. Otherwise validar builds a Venta from the
 * catalogue and the customer book, and autorizacion::emitir obtains the authorisation, given
 * revisar_stock as a callback. guardar, registered for the class "venta", inserts the sale, its
 * lines and discounts and lowers stock. respuesta reloads the stored row, builds the invoice and
 * files its PDF. Venta amounts are cents; the database gets pesos through a_pesos.
 */
#include "sales/venta.h"

#include <cmath>
#include <iostream>
#include <map>

#include "accounts/cuenta_corriente.h"
#include "common/dinero.h"
#include "common/documentos.h"
#include "common/errores.h"
#include "common/texto.h"
#include "documents/archivo_pdf.h"
#include "documents/carpeta.h"
#include "provider/reglas.h"
#include "records/database.h"
#include "sales/comprobante.h"
#include "shell/configuracion.h"
#include "shell/estado.h"
#include "shell/registros.h"
#include "shell/servicio.h"

namespace tarvana::venta {

const char* const MENSAJE_REGISTRADA = "Venta registrada, stock descontado y factura autorizada por ARCA con éxito";

namespace {

// Filing failures leave the document in the database: the line goes to standard output, as
// before, and to the application log, where the person's support can read it.
void avisar_archivo(const std::string& linea) {
  std::cout << "[aviso] " << linea << std::endl;
  registros::log().aviso(linea);
}


// Used as the printed name and IVA description of an unidentified buyer, and as guardar's fallback
// for both.
const char* const CONSUMIDOR_FINAL = "Consumidor Final";
// ARCA takes amounts of up to 13 whole digits.
constexpr double IMPORTE_MAXIMO = 1e13;

// Built once and shared by repetido and emitir: the document's name, then the headline and advice
// for a refusal, then for an outcome that is still unknown.
const autorizacion::Textos& textos() {
  static const autorizacion::Textos t{
      "la factura",
      "ARCA no autorizó la factura",
      "La venta NO se registró y el stock quedó intacto. Probá de nuevo en un momento; si se repite, revisá "
      "Configuración → Verificar con ARCA.",
      "No se sabe todavía si ARCA autorizó la factura",
      "No cobres de nuevo todavía. Registrá la misma venta otra vez en un momento: si ARCA la había autorizado, "
      "se guarda esa misma factura y no se hace otra."};
  return t;
}

// ---- typed reading of the body (422 like the frame's own checks) ----

Json error_de_campo(const Json& loc, const std::string& mensaje, const std::string& tipo) {
  // One entry of a 422 detail: the path to the bad value, the message and an error kind.
  return Json{{"loc", loc}, {"msg", mensaje}, {"type", tipo}};
}

// Collects every mismatch in both lists before throwing, so one 422 reports them all. A missing or
// non-array list is skipped here; validar rejects a basket without items. Example: items [{"sku":
// 5}] yields string_type at ["body","items",0,"sku"] and missing at
// ["body","items",0,"cantidad_vendida"].
void revisar_tipos(const Json& cuerpo) {
  Json errores = Json::array();
  // Each tuple is (field, must be a string rather than a number, required). A null value counts as
  // absent.
  auto revisar_lista = [&](const char* nombre, const std::vector<std::tuple<const char*, bool, bool>>& campos) {
    auto it = cuerpo.find(nombre);
    if (it == cuerpo.end() || !it->is_array()) return;
    for (std::size_t k = 0; k < it->size(); ++k) {
      const Json& item = (*it)[k];
      if (!item.is_object()) {
        errores.push_back(error_de_campo(Json::array({"body", nombre, k}), "Se esperaba un objeto.", "model_type"));
        continue;
      }
      for (auto& [campo, es_texto, requerido] : campos) {
        auto c = item.find(campo);
        bool falta = c == item.end() || c->is_null();
        if (falta) {
          if (requerido)
            errores.push_back(error_de_campo(Json::array({"body", nombre, k, campo}), "Falta este dato.", "missing"));
          continue;
        }
        if (es_texto ? !c->is_string() : !c->is_number())
          errores.push_back(error_de_campo(Json::array({"body", nombre, k, campo}),
                                           es_texto ? "Tipo de dato incorrecto (se esperaba string)."
                                                    : "Tipo de dato incorrecto (se esperaba number).",
                                           es_texto ? "string_type" : "number_type"));
      }
    }
  };
  revisar_lista("items", {{"sku", true, true}, {"cantidad_vendida", false, true}});
  // "tipo" may be left out; validar then takes "monto".
  revisar_lista("bonificaciones", {{"motivo", true, true}, {"tipo", true, false}, {"valor", false, true}});
  if (!errores.empty()) throw ErrorHttp(422, errores);
}

std::string condicion_de(const Json& cuerpo) { return texto_de(cuerpo, "condicion_pago", "contado"); }

// A non-numeric cliente_id counts as no customer, the same as an absent one.
std::optional<int64_t> cliente_id_de(const Json& cuerpo) {
  auto it = cuerpo.find("cliente_id");
  if (it == cuerpo.end() || !it->is_number()) return std::nullopt;
  auto id = static_cast<int64_t>(it->get<double>());
  if (id == 0) return std::nullopt;  // 0 counts as none
  return id;
}

// ---- products and stock ----

struct Producto {
  std::string nombre, unidad;
  double stock = 0, precio = 0;
};

// Empty optional when the SKU is not in the catalogue; "un" is the unit fallback for the row.
std::optional<Producto> producto(db::Sesion& db, const std::string& sku) {
  auto f = db.una("SELECT nombre, cantidad_stock, precio, unidad FROM productos WHERE sku = ?", {sku});
  if (!f) return std::nullopt;
  return Producto{f->texto("nombre"), f->texto("unidad", "un"), f->real("cantidad_stock"), f->real("precio")};
}

[[noreturn]] void sin_producto(const std::string& sku) {
  throw ErrorDeBusqueda("El producto con SKU '" + sku + "' no existe.");
}

// Several lines of one product together must fit its stock, not each one alone.
void exigir_stock(const std::string& nombre, double stock, double pedido) {
  // The relative margin absorbs floating sums: with stock 0.3, lines of 0.1 and 0.2 add to
  // 0.30000000000000004, which stays within 1e-9 and passes.
  if (pedido > stock + 1e-9 * std::max(1.0, std::fabs(stock)))
    throw ErrorDeValor("Stock insuficiente para '" + nombre + "'. Stock actual: " + numero_py(stock));
}

// A "g" product's price covers 100 units: 250 g at 1500 gives 375000 / 100 = 3750.
double subtotal_de(const Renglon& r) {
  double s = r.precio * r.cantidad;
  return r.unidad == "g" ? s / 100.0 : s;
}

// The stock again, under the numbering lock: another sale may have taken the last units after
// this one was checked.
void revisar_stock(db::Sesion& db, const Venta& v) {
  // Quantities add up per SKU, so repeated lines of one product are checked against its stock
  // together.
  std::map<std::string, double> pedido;
  for (auto& r : v.renglones) {
    auto p = producto(db, r.sku);
    if (!p) sin_producto(r.sku);
    exigir_stock(p->nombre, p->stock, pedido[r.sku] += r.cantidad);
  }
}

// Leading zeros go but one digit stays, so "000" reads as 0, and so does a text with no digits.
// More than 18 digits gives no value, which keeps stoll within int64.
std::optional<long long> numero_de_documento(const std::string& texto) {
  std::string digitos = limpiar_documento(texto);
  while (digitos.size() > 1 && digitos[0] == '0') digitos.erase(0, 1);
  if (digitos.empty()) return 0;
  if (digitos.size() > 18) return std::nullopt;
  return std::stoll(digitos);
}

// Without a customer the buyer is the anonymous final consumer, and current account is refused.
// With one, the card is read; a zero number or final-consumer type resets both to the unidentified
// pair, so a document type never travels without its number. The IVA condition falls back to the
// configured condicion_iva_receptor, 5 if unset.
void poner_comprador(db::Sesion& db, Venta& v, const Json& cuerpo, const Json& config) {
  const int condicion_defecto = static_cast<int>(entero_de(config, "condicion_iva_receptor", 5));
  v.cliente_id = cliente_id_de(cuerpo);
  if (!v.cliente_id) {
    if (v.condicion_pago == cuenta_corriente::CUENTA_CORRIENTE)
      throw ErrorDeValor("Para vender en cuenta corriente hay que elegir un cliente de la agenda.");
    std::string nombre = recortar(texto_de(cuerpo, "cliente"));
    // Only the typed name is kept; an empty or blank one prints as the final consumer.
    v.cliente = nombre.empty() ? CONSUMIDOR_FINAL : nombre;
    v.tipo_documento = DOC_CONSUMIDOR_FINAL;
    v.numero_documento = 0;
    v.condicion_iva_id = condicion_defecto;
    v.condicion_iva_desc = CONSUMIDOR_FINAL;
    return;
  }
  auto c = db.una(
      "SELECT nombre, tipo_documento, numero_documento, domicilio, condicion_iva_id, condicion_iva_desc "
      "FROM clientes WHERE id = ?",
      {*v.cliente_id});
  if (!c) throw ErrorDeBusqueda("El cliente elegido no existe.");
  auto numero = numero_de_documento(c->texto("numero_documento"));
  if (!numero)
    throw ErrorDeValor("El documento del cliente no es un número válido. Corregilo en la agenda y volvé a cobrar.");
  v.tipo_documento = static_cast<int>(c->entero("tipo_documento", DOC_CONSUMIDOR_FINAL));
  v.numero_documento = *numero;
  if (v.numero_documento == 0 || v.tipo_documento == DOC_CONSUMIDOR_FINAL) {
    v.tipo_documento = DOC_CONSUMIDOR_FINAL;
    v.numero_documento = 0;
  }
  v.cliente = c->texto("nombre");
  v.domicilio = c->texto("domicilio");
  v.condicion_iva_id = static_cast<int>(c->entero("condicion_iva_id", condicion_defecto));
  v.condicion_iva_desc = c->texto("condicion_iva_desc");
}

// ---- answer ----

// The invoice's PDF drawn where the customer folder keeps it. A failure never undoes the sale: the
// answer says null and the PDF is drawn again when asked for.
Json archivar(db::Sesion& db, const db::Fila& venta, const Json& registro) {
  // The session is committed before the PDF is drawn, and any exception, from the path or the
  // drawing, becomes a logged warning and a null answer.
  try {
    auto destino = carpeta::ruta_pdf_venta(db, venta);
    db.confirmar();
    return carpeta::dibujar_en(destino, [&] { return archivo_pdf::dibujar(registro); }).string();
  } catch (const std::exception& e) {
    avisar_archivo(std::string("no se pudo archivar el PDF: ") + e.what());
    return nullptr;
  }
}

// Files the PDF of a sale stored by a recovery (the request that asked for it never got it).
void archivar_recuperada(int64_t venta_id) {
  // Uses its own session and swallows every error, since a recovered sale must stay stored
  // whatever happens to its PDF. A sale row that is gone is skipped.
  try {
    auto s = db::sesion();
    auto venta = s->una("SELECT * FROM ventas WHERE id = ?", {venta_id});
    if (!venta) return;
    auto registro = comprobante::armar(*s, *venta, comprobante::detalles_de(*s, venta_id), {}, *estado::CONFIG());
    archivar(*s, *venta, registro);
  } catch (const std::exception& e) {
    avisar_archivo(std::string("no se pudo archivar el PDF: ") + e.what());
  }
}

// Answers from the stored row, so a fresh sale and a recognised retry give the same reply. A
// missing row is an internal error. The account summary is added only for current account with a
// linked customer.
Json respuesta(const autorizacion::Emitido& e, const Json& config) {
  auto s = db::sesion();
  auto venta = s->una("SELECT * FROM ventas WHERE id = ?", {e.registro_id});
  if (!venta) throw std::runtime_error("la venta " + std::to_string(e.registro_id) + " no se encontró al responder");
  auto detalles = comprobante::detalles_de(*s, e.registro_id);
  Json comp = comprobante::armar(*s, *venta, detalles, {}, config);
  std::string condicion = venta->texto("condicion_pago", "contado");
  Json cuenta = nullptr;
  if (condicion == cuenta_corriente::CUENTA_CORRIENTE && !venta->nulo("cliente_id"))
    cuenta = cuenta_corriente::resumen_cuenta(*s, venta->entero("cliente_id"));
  Json archivo = archivar(*s, *venta, comp);
  s->confirmar();
  Json r;
  r["mensaje"] = MENSAJE_REGISTRADA;
  r["venta_id"] = e.registro_id;
  r["cae"] = venta->texto("cae");
  r["vencimiento_cae"] = venta->texto("vencimiento_cae");
  r["total"] = venta->real("total");
  r["comprobante"] = std::move(comp);
  r["condicion_pago"] = condicion;
  r["cuenta"] = std::move(cuenta);
  r["archivo_pdf"] = std::move(archivo);
  return r;
}

servicio::Respuesta registrar_venta(servicio::Pedido& p) {
  revisar_tipos(p.cuerpo);
  const Json& config = *p.config;
  // The fingerprint comes from the normalised body, so bodies differing only in ignored fields or
  // spacing match.
  const std::string huella = autorizacion::huella(pedido_normalizado(p.cuerpo));
  Venta v;
  {
    auto s = db::sesion();
    if (autorizacion::por_reclamar(*s, "venta", huella)) {
      // A retry after an answer that never arrived gets the sale ARCA authorised then.
      s.reset();
      // The session is released before repetido and reopened only when it returns nothing; the
      // request then goes on to a normal validation.
      if (auto r = autorizacion::repetido("venta", huella, textos()))
        return servicio::Respuesta::json(respuesta(*r, config));
      s = db::sesion();
    }
    // Validation runs inside this scope, so its session closes before the ARCA check and the
    // authorisation.
    v = validar(*s, p.cuerpo, config);
  }
  // Placed after validar, so basket and buyer errors are reported before any ARCA availability
  // check.
  servicio::exigir_arca("facturar");

  autorizacion::Solicitud sol;
  sol.clase = "venta";
  sol.punto_de_venta = configuracion::punto_de_venta(config);
  // Invoice type from configuration, 11 when unset.
  sol.tipo = static_cast<int>(entero_de(config, "tipo_de_comprobante", 11));
  sol.total = v.total;
  sol.documento_tipo = v.tipo_documento;
  sol.documento_numero = v.numero_documento;
  sol.condicion_iva = v.condicion_iva_id;
  sol.datos = datos_de(v);
  sol.huella = huella;
  // The callback re-checks stock with the session emitir passes in, against the quantities
  // validated above.
  auto emitido = autorizacion::emitir(sol, textos(), [&v](db::Sesion& s) { revisar_stock(s, v); });
  return servicio::Respuesta::json(respuesta(emitido, config));
}

}  // namespace

// Keeps only what defines the sale, in a fixed shape: raw quantities and values,
// whitespace-collapsed motives, tipo defaulted to "monto", and the typed name only when no
// customer id is given. A name sent along with an id, or differing only in outer spaces, gives the
// same fingerprint.
Json pedido_normalizado(const Json& cuerpo) {
  Json items = Json::array();
  if (auto it = cuerpo.find("items"); it != cuerpo.end() && it->is_array())
    for (auto& i : *it) items.push_back(Json::array({texto_de(i, "sku"), i.value("cantidad_vendida", Json())}));
  Json bonificaciones = Json::array();
  if (auto it = cuerpo.find("bonificaciones"); it != cuerpo.end() && it->is_array())
    for (auto& b : *it)
      bonificaciones.push_back(Json::array({colapsar_blancos(texto_de(b, "motivo")), texto_de(b, "tipo", "monto"),
                                            b.value("valor", Json())}));
  auto id = cliente_id_de(cuerpo);
  return Json{{"condicion_pago", condicion_de(cuerpo)},
              {"cliente_id", id ? Json(*id) : Json()},
              {"cliente", id ? "" : recortar(texto_de(cuerpo, "cliente"))},
              {"items", items},
              {"bonificaciones", bonificaciones}};
}

// Checks follow the order of refusals: payment condition, items and stock, subtotal, discounts,
// buyer, identification threshold. Nothing is written.
Venta validar(db::Sesion& db, const Json& cuerpo, const Json& config) {
  Venta v;
  v.condicion_pago = condicion_de(cuerpo);
  if (!cuenta_corriente::es_clave(cuenta_corriente::CONDICIONES_PAGO, v.condicion_pago))
    throw ErrorDeValor("Condición de pago desconocida: " + v.condicion_pago + ".");

  const Json items = cuerpo.value("items", Json::array());
  if (!items.is_array() || items.empty())
    throw ErrorDeValor("La venta no tiene productos: agregá al menos uno antes de cobrar.");
  std::map<std::string, double> pedido;
  double suma = 0;
  for (auto& item : items) {
    Renglon r;
    r.sku = texto_de(item, "sku");
    // revisar_tipos has already made this a number.
    r.cantidad = item["cantidad_vendida"].get<double>();
    auto p = producto(db, r.sku);
    if (!p) sin_producto(r.sku);
    // Written as !(x > 0) so NaN is refused along with zero and negatives.
    if (!(r.cantidad > 0)) throw ErrorDeValor("La cantidad de '" + p->nombre + "' tiene que ser mayor que cero.");
    exigir_stock(p->nombre, p->stock, pedido[r.sku] += r.cantidad);
    r.nombre = p->nombre;
    r.precio = p->precio;
    r.unidad = p->unidad.empty() ? "un" : p->unidad;
    suma += subtotal_de(r);
    v.renglones.push_back(std::move(r));
  }
  // Rounded to cents before the bound check; a sum at or above 1e13 pesos, or not finite, is
  // refused.
  const double subtotal = redondear2(suma);
  if (!std::isfinite(subtotal) || std::fabs(subtotal) >= IMPORTE_MAXIMO)
    throw ErrorDeValor("El importe de la venta es demasiado grande: revisá las cantidades.");
  v.subtotal = tarvana::a_centavos(subtotal);

  int64_t descuentos = 0;
  const Json bonificaciones = cuerpo.value("bonificaciones", Json::array());
  // A non-array "bonificaciones" is read as no discounts.
  for (auto& b : bonificaciones.is_array() ? bonificaciones : Json::array()) {
    Bonificacion x;
    x.motivo = colapsar_blancos(texto_de(b, "motivo"));
    // Counted in UTF-8 characters, so accented letters count once.
    auto largo = largo_utf8(x.motivo);
    if (largo < 3 || largo > 80)
      throw ErrorDeValor(
          "Cada bonificación necesita un motivo (de 3 a 80 letras): es lo que se lee en la factura.");
    x.tipo = texto_de(b, "tipo", "monto");
    if (x.tipo != "porcentaje" && x.tipo != "monto")
      throw ErrorDeValor("La bonificación es un porcentaje o un monto en pesos.");
    // Judged as it is stored and printed: 99.999 % would print as 100 %.
    double crudo = b["valor"].get<double>();
    x.valor = std::isfinite(crudo) ? redondear2(crudo) : crudo;
    // NaN fails here. An infinite percentage fails the 100 % check; an infinite amount is capped
    // below and then fails the subtotal check.
    if (!(x.valor > 0)) throw ErrorDeValor("La bonificación «" + x.motivo + "» tiene que ser mayor que cero.");
    if (x.tipo == "porcentaje" && x.valor >= 100)
      throw ErrorDeValor("La bonificación «" + x.motivo + "» no puede ser del 100 % o más.");
    // A percentage is taken from the rounded subtotal and rounded again: 10 % of 1234.50 is
    // 123.45.
    double importe = x.tipo == "porcentaje" ? redondear2(subtotal * x.valor / 100.0) : x.valor;
    // Caps a runaway discount at 1e13 pesos, which is already past any allowed subtotal, so the
    // check below refuses it.
    if (!std::isfinite(importe) || importe >= IMPORTE_MAXIMO) importe = IMPORTE_MAXIMO;
    x.importe = tarvana::a_centavos(importe);
    descuentos += x.importe;
    v.bonificaciones.push_back(std::move(x));
  }
  // The total must stay above zero once any discount exists; without discounts the subtotal stands
  // as is.
  if (!v.bonificaciones.empty() && v.subtotal - descuentos <= 0)
    throw ErrorDeValor(
        "Las bonificaciones no pueden igualar ni superar el subtotal de la compra: ARCA no autoriza una factura en "
        "cero.");
  v.total = v.subtotal - descuentos;

  poner_comprador(db, v, cuerpo, config);

  // An absent or zero threshold disables the rule. Only unidentified buyers are stopped, and the
  // comparison is in cents.
  if (auto tope = reglas::tope_identificacion(); tope && *tope != 0 && v.tipo_documento == DOC_CONSUMIDOR_FINAL &&
                                                  v.total >= tarvana::a_centavos(*tope))
    throw ErrorHttp(400, detalle_estructurado("Hay que identificar al comprador",
                                              "ARCA exige el DNI o CUIT del comprador en ventas desde $ " +
                                                  texto_cifra(redondear(*tope, 0), 0),
                                              "Elegí o cargá el cliente con su documento y volvé a cobrar.",
                                              "comprador"));
  return v;
}

// guardar later reads exactly these keys, so both must change together. Discount amounts go back
// to pesos; quantities and prices stay as validated.
Json datos_de(const Venta& v) {
  Json renglones = Json::array();
  for (auto& r : v.renglones)
    renglones.push_back(
        {{"sku", r.sku}, {"nombre", r.nombre}, {"cantidad", r.cantidad}, {"precio", r.precio}, {"unidad", r.unidad}});
  Json bonificaciones = Json::array();
  for (auto& b : v.bonificaciones)
    bonificaciones.push_back(
        {{"motivo", b.motivo}, {"tipo", b.tipo}, {"valor", b.valor}, {"importe", tarvana::a_pesos(b.importe)}});
  return Json{{"condicion_pago", v.condicion_pago},
              {"cliente", v.cliente},
              {"cliente_id", v.cliente_id ? Json(*v.cliente_id) : Json()},
              {"domicilio", v.domicilio},
              {"condicion_iva_id", v.condicion_iva_id},
              {"condicion_iva_desc", v.condicion_iva_desc},
              {"renglones", renglones},
              {"bonificaciones", bonificaciones}};
}

// Works only from the stored intent and the authorisation, not from a Venta, so a sale recovered
// later is stored the same way.
int64_t guardar(db::Sesion& db, const autorizacion::Intencion& i, const autorizacion::Autorizacion& a) {
  const Json& d = i.datos;
  const std::string condicion = texto_de(d, "condicion_pago", "contado");
  // A customer deleted after the check keeps the printed data, not the link. On PostgreSQL the
  // row lock waits for an erasure of the card still in progress and then finds it gone; a plain
  // read would see the card and the insert would fail on its reference after the CAE.
  std::optional<int64_t> cliente_id;
  // datos_de writes the id as an integer; anything else leaves the sale without a customer link.
  if (auto c = d.find("cliente_id"); c != d.end() && c->is_number_integer()) {
    std::string sql = "SELECT id FROM clientes WHERE id = ?";
    if (db.motor() == db::TipoMotor::postgres) sql += " FOR KEY SHARE";
    if (db.una(sql, {c->get<int64_t>()})) cliente_id = c->get<int64_t>();
  }
  // A zero document number is stored as an empty text; the IVA condition falls back to 5 and the
  // final-consumer description.
  int64_t venta_id = db.insertar(
      "ventas", {{"fecha", i.fecha},
                 {"cliente", texto_de(d, "cliente", CONSUMIDOR_FINAL)},
                 {"total", tarvana::a_pesos(i.total)},
                 {"cae", a.cae},
                 {"vencimiento_cae", a.vencimiento},
                 {"cliente_id", db::v(cliente_id)},
                 {"cliente_tipo_documento", i.documento_tipo},
                 {"cliente_numero_documento", i.documento_numero ? std::to_string(i.documento_numero) : ""},
                 {"cliente_domicilio", texto_de(d, "domicilio")},
                 {"cliente_condicion_iva_id", static_cast<int64_t>(entero_de(d, "condicion_iva_id", 5))},
                 {"cliente_condicion_iva_desc", texto_de(d, "condicion_iva_desc", CONSUMIDOR_FINAL)},
                 {"punto_de_venta", i.punto_de_venta},
                 {"numero_comprobante", static_cast<int64_t>(i.numero)},
                 {"tipo_comprobante", i.tipo},
                 {"condicion_pago", condicion}});
  for (auto& r : d.value("renglones", Json::array())) {
    const std::string sku = texto_de(r, "sku");
    const double cantidad = r.value("cantidad", 0.0);
    // Relative, so a stock edited meanwhile is not overwritten; a deleted product is skipped.
    db.ejecutar("UPDATE productos SET cantidad_stock = COALESCE(cantidad_stock, 0) - ? WHERE sku = ?", {cantidad, sku});
    db.insertar("detalle_ventas", {{"venta_id", venta_id},
                                   {"sku_producto", sku},
                                   {"nombre_producto", texto_de(r, "nombre")},
                                   {"cantidad_vendida", cantidad},
                                   {"precio_unitario", r.value("precio", 0.0)},
                                   {"unidad", texto_de(r, "unidad", "un")}});
  }
  // "importe" is already in pesos, as datos_de wrote it.
  for (auto& b : d.value("bonificaciones", Json::array()))
    db.insertar("bonificaciones", {{"venta_id", venta_id},
                                   {"motivo", texto_de(b, "motivo")},
                                   {"tipo", texto_de(b, "tipo")},
                                   {"valor", b.value("valor", 0.0)},
                                   {"importe", b.value("importe", 0.0)}});
  // Reconciles only when the customer link survived the check above.
  if (condicion == cuenta_corriente::CUENTA_CORRIENTE && cliente_id) cuenta_corriente::conciliar(db, *cliente_id);
  return venta_id;
}

// Registers "venta" with autorizacion, storing through guardar and archiving recovered sales, then
// declares POST /api/ventas with "items" as its only required field.
void registrar_rutas() {
  autorizacion::registrar_clase("venta", guardar, archivar_recuperada);
  using servicio::Campo;
  using servicio::TipoCampo;
  servicio::Ruta r;
  r.metodo = "POST";
  r.patron = "/api/ventas";
  r.operacion = "registrar_venta";
  r.cuerpo_json = true;
  r.cuerpo = {Campo{"cliente", TipoCampo::texto}, Campo{"cliente_id", TipoCampo::entero},
              Campo{"condicion_pago", TipoCampo::texto}, Campo{"items", TipoCampo::lista, true},
              Campo{"bonificaciones", TipoCampo::lista}};
  r.manejador = registrar_venta;
  r.resumen = "Registra una venta con su factura autorizada por ARCA";
  servicio::registrar(std::move(r));
}

}  // namespace tarvana::venta
