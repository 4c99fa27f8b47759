/*
 * Builds the JSON records that printed vouchers show (invoices, credit notes, receipts and account
 * statements) from database rows and the business configuration, plus the fiscal QR address and
 * its PNG image. The row readers txt, ent, num and verdadero let every builder accept rows from
 * queries that left columns out, falling back to empty, absent, zero or false. armar and
 * armar_nota_credito take a sale's lines read beforehand with detalles_de (and, for armar, names
 * from nombres_del_catalogo), turn them into items, sum subtotals in cents and attach a QR made by
 * datos_qr and then qr_como_imagen. The personalization source is shared state behind a mutex, set
 * with fijar_fuente_personalizacion and read by armar on each call.
 */
#include "sales/comprobante.h"

#include <png.h>
#include <qrencode.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "common/dinero.h"
#include "common/documentos.h"
#include "common/fechas.h"
#include "common/texto.h"
#include "sales/letras.h"
#include "shell/configuracion.h"
#include "shell/marca.h"
#include "shell/registros.h"

namespace tarvana::comprobante {

const char* const LEYENDA_NO_FISCAL = "Documento no válido como factura";
const char* const SERVIDOR_QR_POR_DEFECTO = "https://www.afip.gob.ar";
const char* const CLAVE_SERVIDOR_QR = "servidor_qr";

namespace {

const char* const RAYA = "—";
const char* const CONSUMIDOR_FINAL = "Consumidor Final";

// Row readers that tolerate a column the caller's query did not select.
std::string txt(const db::Fila& f, std::string_view c) { return f.tiene(c) ? f.texto(c) : ""; }
// A column absent from the row yields nullopt, so callers choose their own fallback with value_or
// or a null check.
std::optional<int64_t> ent(const db::Fila& f, std::string_view c) {
  return f.tiene(c) ? f.entero_opt(c) : std::nullopt;
}
// An absent column reads as 0.0, so sums, subtotals and QR amounts treat it as zero.
double num(const db::Fila& f, std::string_view c) { return f.tiene(c) ? f.real(c) : 0.0; }
// An absent column counts as false, so a receipt row without `anulado` prints as in force.
bool verdadero(const db::Fila& f, std::string_view c) { return f.tiene(c) && f.booleano(c); }
// Trims before testing, so a text made only of blanks also takes the default.
std::string o_por_defecto(const std::string& valor, const std::string& por_defecto) {
  auto limpio = recortar(valor);
  return limpio.empty() ? por_defecto : limpio;
}

// Trims before parsing; nullopt for an empty or unreadable text, which callers replace with the
// dash or with today.
std::optional<FechaHora> fecha_de(const std::string& texto) { return FechaHora::leer(recortar(texto)); }
std::string dia_o_raya(const std::string& texto) {
  auto f = fecha_de(texto);
  return f ? f->dia_mes_anio() : RAYA;
}
// An empty or unreadable date prints today's day, so every record shows an issue date.
std::string dia_o_hoy(const std::string& texto) {
  return fecha_de(texto).value_or(FechaHora::ahora()).dia_mes_anio();
}

// Pads to 4 and 8 digits: point 3 and number 17 give "0003-00000017". The 48-byte buffer holds two
// signed 64-bit numbers, the hyphen and the terminator.
std::string cuatro_y_ocho(int64_t punto_de_venta, int64_t numero) {
  char texto[48];
  std::snprintf(texto, sizeof texto, "%04lld-%08lld", static_cast<long long>(punto_de_venta),
                static_cast<long long>(numero));
  return texto;
}

// Null both for an absent code and for one not in the table; callers then print generic names.
const TipoComprobante* tipo_de(std::optional<int64_t> codigo) {
  if (!codigo) return nullptr;
  auto& tabla = TIPOS_COMPROBANTE();
  auto it = tabla.find(static_cast<int>(*codigo));
  return it == tabla.end() ? nullptr : &it->second;
}

// "FACTURA C" → "Factura C": each blank-separated word with its first letter in capitals.
std::string en_titulo(const std::string& texto) {
  std::string salida;
  for (const auto& palabra : partir(minusculas(texto), ' ')) {
    if (!salida.empty()) salida += ' ';
    // An empty word from two blanks in a row already got its separator above, so runs of blanks
    // are kept: "A  B" becomes "A  B".
    if (palabra.empty()) continue;
    // cortar_utf8 takes the first character rather than the first byte, so an accented first
    // letter is capitalised whole.
    auto primera = cortar_utf8(palabra, 1);
    salida += mayusculas(primera) + palabra.substr(primera.size());
  }
  return salida;
}

// Code 11 gives "Factura C"; an absent or unknown type gives plain "Factura".
std::string nombre_factura(std::optional<int64_t> tipo) {
  auto t = tipo_de(tipo);
  return t ? en_titulo(t->nombre) : "Factura";
}

// Digits without leading zeros, "0" when none: how a number travels as a JSON integer.
std::string entero_en_texto(const std::string& texto) {
  auto digitos = limpiar_documento(texto);
  auto inicio = digitos.find_first_not_of('0');
  return inicio == std::string::npos ? "0" : digitos.substr(inicio);
}

Json receptor(const std::string& nombre, std::optional<int64_t> tipo_documento,
              const std::string& numero_documento, const std::string& condicion_iva,
              const std::string& domicilio) {
  // The name is used as given here; only receptor_de_venta defaults it, so receipts and statements
  // print a blank name as blank.
  return Json{{"nombre", nombre},
              {"documento", _documento(tipo_documento, numero_documento)},
              {"condicion_iva", o_por_defecto(condicion_iva, CONSUMIDOR_FINAL)},
              {"domicilio", recortar(domicilio)}};
}

Json receptor_de_venta(const db::Fila& venta) {
  // A sale without a customer name prints as the final consumer.
  return receptor(o_por_defecto(txt(venta, "cliente"), CONSUMIDOR_FINAL), ent(venta, "cliente_tipo_documento"),
                  txt(venta, "cliente_numero_documento"), txt(venta, "cliente_condicion_iva_desc"),
                  txt(venta, "cliente_domicilio"));
}

// Each line's name comes from the stored line, then from a non-empty catalogue name in `nombres`,
// then from the code itself. The subtotal is recomputed with subtotal_renglon and never read from
// the row.
Json renglones(const db::Resultado& detalles, const Nombres& nombres) {
  Json items = Json::array();
  for (const auto& d : detalles) {
    auto sku = txt(d, "sku_producto");
    auto nombre = txt(d, "nombre_producto");
    if (nombre.empty()) {
      auto it = nombres.find(sku);
      nombre = it != nombres.end() && !it->second.empty() ? it->second : sku;
    }
    items.push_back(Json{{"nombre", nombre},
                         {"cantidad", num(d, "cantidad_vendida")},
                         {"unidad", o_por_defecto(txt(d, "unidad"), "un")},
                         {"precio_unitario", num(d, "precio_unitario")},
                         {"subtotal", subtotal_renglon(d)}});
  }
  return items;
}

double suma_de_subtotales(const Json& items) {
  int64_t centavos = 0;
  // Adds whole cents so that rounding errors of many doubles don't pile up: 0.10 and 0.20 add as
  // 10 + 20 = 30 cents, giving 0.30.
  for (const auto& i : items) centavos += a_centavos(i["subtotal"].get<double>());
  return a_pesos(centavos);
}

std::string numero_de(const db::Fila& f) {
  return numero_comprobante(ent(f, "punto_de_venta"), ent(f, "numero_comprobante"));
}

// A whole value loses its ".0" and the point becomes a comma: 10 gives "10 %", 12.5 gives "12,5
// %".
std::string texto_porcentaje(double valor) {
  auto texto = numero_py(redondear2(valor));
  if (termina_con(texto, ".0")) texto.resize(texto.size() - 2);
  return reemplazar_todo(texto, ".", ",") + " %";
}

// The libpng write callback appends to a std::string.
void escribir_png(png_structp png, png_bytep datos, png_size_t largo) {
  // The io pointer is the string that codificar_png passed to png_set_write_fn.
  auto* destino = static_cast<std::string*>(png_get_io_ptr(png));
  destino->append(reinterpret_cast<const char*>(datos), largo);
}
// Nothing to flush: the output already lives in the string.
void vaciar_png(png_structp) {}

// 8-bit grey PNG of a black-on-white bitmap. libpng reports errors with longjmp, so this
// function keeps no object with a destructor between setjmp and the end.
bool codificar_png(const unsigned char* pixeles, unsigned lado, std::string* salida) {
  // Pixels are lado × lado bytes, row after row; on any failure false is returned and `salida` may
  // already hold part of a PNG.
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  // libpng jumps back here on any error after this point; both structs are freed before returning
  // false.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, salida, escribir_png, vaciar_png);
  // Each module row repeats six times: the "up" filter turns the copies into zeros and is
  // several times faster than the adaptive choice for a file of about the same size.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
  png_set_IHDR(png, info, lado, lado, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // png_write_row takes a non-const pointer though it only reads the row; row y starts at y ×
  // lado.
  for (unsigned y = 0; y < lado; ++y) png_write_row(png, const_cast<png_bytep>(pixeles + static_cast<size_t>(y) * lado));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

// Guards only reading and swapping the pointer below; the source itself is called outside the
// lock.
std::mutex mutex_fuente;
// Shared ownership lets a caller that copied the pointer keep running the function even if
// fijar_fuente_personalizacion replaces it meanwhile.
std::shared_ptr<const std::function<Personalizacion()>> fuente_personalizacion;

}  // namespace

// ---- Tables ----

const std::map<int, TipoComprobante>& TIPOS_COMPROBANTE() {
  // Built once on first use; the language makes that first initialisation thread-safe.
  static const std::map<int, TipoComprobante> tabla = {
      {1, {"FACTURA A", "A", "001"}},         {6, {"FACTURA B", "B", "006"}},
      {11, {"FACTURA C", "C", "011"}},        {3, {"NOTA DE CRÉDITO A", "A", "003"}},
      {8, {"NOTA DE CRÉDITO B", "B", "008"}}, {13, {"NOTA DE CRÉDITO C", "C", "013"}},
  };
  return tabla;
}

const std::map<int, int>& NOTA_DE_CREDITO_DE() {
  // Invoice type to credit-note type: 1 → 3, 6 → 8, 11 → 13.
  static const std::map<int, int> tabla = {{1, 3}, {6, 8}, {11, 13}};
  return tabla;
}

std::string NOMBRE_DOCUMENTO(std::optional<int64_t> tipo) {
  // An absent type also falls through to "Doc.".
  if (tipo == DOC_CUIT) return "CUIT";
  if (tipo == DOC_CUIL) return "CUIL";
  if (tipo == DOC_DNI) return "DNI";
  return "Doc.";
}

std::string numero_comprobante(std::optional<int64_t> punto_de_venta, std::optional<int64_t> numero) {
  // Either part absent or zero gives the dash; armar takes that dash to mean the sale has no
  // fiscal number, and then builds no QR.
  if (!punto_de_venta || !numero || *punto_de_venta == 0 || *numero == 0) return RAYA;
  return cuatro_y_ocho(*punto_de_venta, *numero);
}

// ---- Pieces ----

Json datos_emisor(const Json& config) {
  return Json{
      {"nombre_fantasia", recortar(texto_de(config, "nombre_fantasia"))},
      {"razon_social", o_por_defecto(texto_de(config, "razon_social"), "(falta cargar la razón social)")},
      {"domicilio", o_por_defecto(texto_de(config, "domicilio_comercial"), "(falta cargar el domicilio)")},
      {"cuit", std::to_string(configuracion::cuit(config))},
      {"condicion_iva", texto_de(config, "condicion_iva_emisor", "Responsable Monotributo")},
      {"ingresos_brutos", o_por_defecto(texto_de(config, "ingresos_brutos"), RAYA)},
      {"inicio_actividades", o_por_defecto(texto_de(config, "inicio_actividades"), RAYA)},
  };
}

std::string _documento(std::optional<int64_t> tipo, const std::string& numero) {
  // DNI with " 30111222 " prints "DNI 30111222"; an empty number, "000" or a final-consumer type
  // print the dash.
  auto limpio = recortar(numero);
  // A number made only of zeros is no document either: never print a stray zero.
  bool solo_ceros = !limpio.empty() && limpio.find_first_not_of('0') == std::string::npos;
  if (limpio.empty() || solo_ceros || tipo == DOC_CONSUMIDOR_FINAL) return RAYA;
  return NOMBRE_DOCUMENTO(tipo) + " " + limpio;
}

Json bonificaciones_de(db::Sesion& db, int64_t venta_id) {
  Json salida = Json::array();
  // Ordered by id, so discounts show in the order they were created.
  auto filas = db.consultar("SELECT motivo, tipo, valor, importe FROM bonificaciones WHERE venta_id = ? ORDER BY id",
                            {db::v(venta_id)});
  for (const auto& b : filas) {
    // Only percentage discounts get a detail text; any other type shows an empty one.
    bool porcentaje = txt(b, "tipo") == "porcentaje";
    salida.push_back(Json{{"motivo", txt(b, "motivo")},
                          {"detalle", porcentaje ? texto_porcentaje(num(b, "valor")) : ""},
                          {"importe", num(b, "importe")}});
  }
  return salida;
}

double subtotal_renglon(const db::Fila& detalle) {
  double precio = num(detalle, "precio_unitario");
  double cantidad = num(detalle, "cantidad_vendida");
  // Quantity in grams, divided by 100: 250 g at 1200 gives 1200 × 250 / 100 = 3000.
  if (txt(detalle, "unidad") == "g") return redondear2(precio * cantidad / 100);
  return redondear2(precio * cantidad);
}

std::string firma() {
  std::string texto = std::string("Emitido con ") + marca::NOMBRE;
  std::string red = marca::INSTAGRAM;
  // The handle is appended only when non-empty, after two blanks, a dot and two blanks.
  if (!red.empty()) texto += "  ·  " + red;
  return texto;
}

void fijar_fuente_personalizacion(std::function<Personalizacion()> fuente) {
  std::lock_guard<std::mutex> candado(mutex_fuente);
  // An empty function clears the source, after which personalizacion_para_pantalla returns an
  // empty object.
  fuente_personalizacion = fuente ? std::make_shared<const std::function<Personalizacion()>>(std::move(fuente))
                                  : nullptr;
}

Json personalizacion_para_pantalla() {
  std::shared_ptr<const std::function<Personalizacion()>> fuente;
  {
    std::lock_guard<std::mutex> candado(mutex_fuente);
    // Copying the pointer under the lock and calling it after release keeps a slow source from
    // blocking fijar_fuente_personalizacion.
    fuente = fuente_personalizacion;
  }
  if (!fuente) return Json::object();
  // Any exception from the source is logged and swallowed, so the invoice record still builds
  // without the personalization.
  try {
    auto p = (*fuente)();
    Json salida = {{"leyenda", p.leyenda}};
    // The logo key appears only when there are image bytes.
    if (!p.logo.empty()) salida["logo"] = "data:image/png;base64," + base64(p.logo);
    return salida;
  } catch (...) {
    registros::log().excepcion("no se pudo leer la personalización del comercio");
    return Json::object();
  }
}

// ---- QR ----

VoucherQr voucher_de_venta(const db::Fila& venta) {
  // Missing numbers become 0, while the document type stays optional so that json_qr can put in
  // the final-consumer code.
  VoucherQr q;
  q.fecha = txt(venta, "fecha");
  q.punto_de_venta = ent(venta, "punto_de_venta").value_or(0);
  q.tipo = ent(venta, "tipo_comprobante").value_or(0);
  q.numero = ent(venta, "numero_comprobante").value_or(0);
  q.importe = num(venta, "total");
  q.tipo_documento = ent(venta, "cliente_tipo_documento");
  q.numero_documento = txt(venta, "cliente_numero_documento");
  q.cae = txt(venta, "cae");
  return q;
}

VoucherQr voucher_de_nota(const db::Fila& nota, const db::Fila& venta) {
  // Starts from the sale so the buyer's document comes from the invoice, then overwrites date,
  // identity, amount and CAE with the note's.
  VoucherQr q = voucher_de_venta(venta);
  q.fecha = txt(nota, "fecha");
  q.punto_de_venta = ent(nota, "punto_de_venta").value_or(0);
  q.tipo = ent(nota, "tipo_comprobante").value_or(0);
  q.numero = ent(nota, "numero_comprobante").value_or(0);
  q.importe = num(nota, "importe");
  q.cae = txt(nota, "cae");
  return q;
}

// Missing parts still give a complete JSON: an unreadable date becomes today, an absent document
// type DOC_CONSUMIDOR_FINAL, and an empty document number or CAE becomes 0. Point 2, type 11,
// number 45 and total 1500 give "ptoVta":2,"tipoCmp":11,"nroCmp":45,"importe":1500.0.
std::string json_qr(const VoucherQr& v, const Json& config) {
  auto fecha = fecha_de(v.fecha).value_or(FechaHora::ahora());
  auto n = [](int64_t x) { return std::to_string(x); };
  // Written by hand: the member order and the number forms ("importe":1500.0) are part of the format.
  return std::string("{\"ver\":1") + ",\"fecha\":\"" + fecha.fecha_iso() + "\"" +
         ",\"cuit\":" + n(configuracion::cuit(config)) + ",\"ptoVta\":" + n(v.punto_de_venta) +
         ",\"tipoCmp\":" + n(v.tipo) + ",\"nroCmp\":" + n(v.numero) +
         ",\"importe\":" + numero_py(redondear2(v.importe)) + ",\"moneda\":\"PES\",\"ctz\":1" +
         ",\"tipoDocRec\":" + n(v.tipo_documento.value_or(DOC_CONSUMIDOR_FINAL)) +
         ",\"nroDocRec\":" + entero_en_texto(v.numero_documento) + ",\"tipoCodAut\":\"E\"" +
         ",\"codAut\":" + entero_en_texto(v.cae) + "}";
}

std::string servidor_qr(const Json& config) {
  auto servidor = recortar(texto_de(config, CLAVE_SERVIDOR_QR));
  while (!servidor.empty() && servidor.back() == '/') servidor.pop_back();
  // Any value without an http or https scheme, an empty one included, falls back to the default
  // host.
  if (!empieza_con(servidor, "https://") && !empieza_con(servidor, "http://")) return SERVIDOR_QR_POR_DEFECTO;
  return servidor;
}

std::string datos_qr(const VoucherQr& voucher, const Json& config) {
  return servidor_qr(config) + "/fe/qr/?p=" + base64(json_qr(voucher, config));
}

std::string datos_qr(const db::Fila& venta, const Json& config) { return datos_qr(voucher_de_venta(venta), config); }

std::string qr_como_imagen(const std::string& direccion) {
  // Six pixels per module and a quiet border of one module on each side.
  constexpr unsigned PIXELES = 6, BORDE = 1;
  // Mixed segments give the smallest version that holds the text.
  std::unique_ptr<QRcode, void (*)(QRcode*)> qr(
      QRcode_encodeString(direccion.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), QRcode_free);
  // The encoder returns null on failure; the unique_ptr frees the code on every later path, throws
  // included.
  if (!qr) throw std::runtime_error("no se pudo codificar el código QR");
  // A 29-module code becomes 31 modules with the border, so 186 pixels per side.
  unsigned modulos = static_cast<unsigned>(qr->width) + 2 * BORDE;
  unsigned lado = modulos * PIXELES;
  // Every pixel starts white (0xFF); only dark modules are painted black below.
  std::vector<unsigned char> pixeles(static_cast<size_t>(lado) * lado, 0xFF);
  for (unsigned my = 0; my < static_cast<unsigned>(qr->width); ++my)
    for (unsigned mx = 0; mx < static_cast<unsigned>(qr->width); ++mx) {
      // The low bit of each module byte marks a dark module.
      if (!(qr->data[my * qr->width + mx] & 1)) continue;
      for (unsigned dy = 0; dy < PIXELES; ++dy) {
        // Start of pixel row dy within module row my, shifted down by the border.
        auto* fila = pixeles.data() + static_cast<size_t>((my + BORDE) * PIXELES + dy) * lado;
        std::fill_n(fila + (mx + BORDE) * PIXELES, PIXELES, 0x00);
      }
    }
  std::string png;
  if (!codificar_png(pixeles.data(), lado, &png)) throw std::runtime_error("no se pudo escribir el PNG del código QR");
  return "data:image/png;base64," + base64(png);
}

// ---- Records ----

db::Resultado detalles_de(db::Sesion& db, int64_t venta_id) {
  // Every column is selected so the line rows carry whatever the records read, in stored order.
  return db.consultar("SELECT * FROM detalle_ventas WHERE venta_id = ? ORDER BY id", {db::v(venta_id)});
}

Nombres nombres_del_catalogo(db::Sesion& db, const db::Resultado& detalles) {
  Nombres nombres;
  for (const auto& d : detalles) {
    auto sku = txt(d, "sku_producto");
    // Looks up only lines stored without a name but with a code, and each code once; a code
    // missing from the catalogue stays out, so renglones prints the code.
    if (!txt(d, "nombre_producto").empty() || sku.empty() || nombres.count(sku)) continue;
    auto p = db.una("SELECT nombre FROM productos WHERE sku = ?", {db::v(sku)});
    if (p) nombres[sku] = p->texto("nombre");
  }
  return nombres;
}

Json armar(db::Sesion& db, const db::Fila& venta, const db::Resultado& detalles, const Nombres& nombres,
           const Json& config) {
  auto tipo = tipo_de(ent(venta, "tipo_comprobante"));
  auto numero = numero_de(venta);
  // Identified only when both point of sale and number are non-zero; otherwise "qr" and "qr_url"
  // stay empty.
  bool identificado = numero != RAYA;
  auto items = renglones(detalles, nombres);
  auto qr_url = identificado ? datos_qr(venta, config) : "";
  auto id = ent(venta, "id");
  Json r;
  r["personalizacion"] = personalizacion_para_pantalla();
  r["firma"] = firma();
  // An unknown type prints as a generic voucher with letter C and code 011.
  r["tipo_nombre"] = tipo ? tipo->nombre : "COMPROBANTE";
  r["letra"] = tipo ? tipo->letra : "C";
  r["codigo_tipo"] = tipo ? tipo->codigo : "011";
  r["numero"] = numero;
  r["identificado"] = identificado;
  r["fecha_emision"] = dia_o_hoy(txt(venta, "fecha"));
  r["emisor"] = datos_emisor(config);
  r["receptor"] = receptor_de_venta(venta);
  r["items"] = items;
  // Any condition other than "cuenta_corriente" prints as cash.
  r["condicion_pago"] = txt(venta, "condicion_pago") == "cuenta_corriente" ? "Cuenta corriente" : "Contado";
  // The subtotal is the sum of the lines before discounts; the total is the stored one and is not
  // recomputed from them.
  r["subtotal"] = suma_de_subtotales(items);
  // Discounts are looked up only when the sale row carries its id.
  r["bonificaciones"] = id ? bonificaciones_de(db, *id) : Json::array();
  r["total"] = num(venta, "total");
  r["cae"] = txt(venta, "cae");
  r["vencimiento_cae"] = txt(venta, "vencimiento_cae");
  r["qr"] = identificado ? qr_como_imagen(qr_url) : "";
  r["qr_url"] = qr_url;
  return r;
}

Json armar_nota_credito(db::Sesion& db, const db::Fila& nota, const db::Fila& venta,
                        const db::Resultado& detalles, const Json& config) {
  auto tipo = tipo_de(ent(nota, "tipo_comprobante"));
  auto factura = nombre_factura(ent(venta, "tipo_comprobante"));
  auto numero_factura = numero_de(venta);
  auto asociada = factura + " " + numero_factura;
  auto motivo = txt(nota, "motivo");
  double importe = num(nota, "importe");
  // A total note repeats the invoice's lines; any other scope prints one adjustment line for the
  // note's amount.
  bool total = txt(nota, "alcance") == "total";
  auto venta_id = ent(venta, "id");

  Json items = Json::array();
  if (total) {
    // No catalogue names are passed, so invoice lines stored without a name show their product
    // code.
    items = renglones(detalles, {});
  } else {
    // The adjustment text is cut to 58 characters.
    items.push_back(Json{{"nombre", cortar_utf8("Ajuste sobre " + asociada + ": " + motivo, 58)},
                         {"cantidad", 1},
                         {"unidad", "un"},
                         {"precio_unitario", importe},
                         {"subtotal", importe}});
  }
  // Unlike armar, a note always gets a QR, even when its own number is missing.
  auto qr_url = datos_qr(voucher_de_nota(nota, venta), config);
  Json r;
  r["tipo_nombre"] = tipo ? tipo->nombre : "NOTA DE CRÉDITO";
  r["letra"] = tipo ? tipo->letra : "C";
  r["codigo_tipo"] = tipo ? tipo->codigo : "013";
  r["numero"] = numero_de(nota);
  r["identificado"] = true;
  r["fecha_emision"] = dia_o_hoy(txt(nota, "fecha"));
  r["emisor"] = datos_emisor(config);
  r["receptor"] = receptor_de_venta(venta);
  r["lineas_cliente"] = Json::array({"Comprobante asociado: " + asociada + " del " + dia_o_raya(txt(venta, "fecha")),
                                     "Motivo: " + motivo});
  r["items"] = items;
  r["subtotal"] = suma_de_subtotales(items);
  // Discounts are repeated only on a total note, and only when the sale row has its id.
  r["bonificaciones"] = total && venta_id ? bonificaciones_de(db, *venta_id) : Json::array();
  r["total"] = importe;
  r["cae"] = txt(nota, "cae");
  r["vencimiento_cae"] = txt(nota, "vencimiento_cae");
  r["qr"] = qr_como_imagen(qr_url);
  r["qr_url"] = qr_url;
  // JSON null when the sale row has no id.
  r["venta_id"] = venta_id ? Json(*venta_id) : Json();
  r["factura_asociada"] = asociada;
  r["alcance"] = txt(nota, "alcance");
  r["motivo"] = motivo;
  return r;
}

namespace {

// One payment of a receipt applied to an invoice: the date and both ids are the sort keys,
// `registro` the printed entry.
struct Aplicacion {
  std::optional<FechaHora> fecha;
  int64_t venta_id = 0, imputacion_id = 0;
  Json registro;
};

// What the receipt paid on the day it was issued, by the invoice's date and then its id.
std::vector<Aplicacion> aplicaciones_al_emitir(db::Sesion& db, int64_t recibo_id) {
  // Only imputations made at issue ("emision"); the LEFT JOIN keeps an imputation whose sale row
  // is missing, with its sale columns empty.
  auto filas = db.consultar(
      "SELECT i.id AS imputacion_id, i.importe AS aplicado, i.venta_id AS venta_id, v.fecha AS fecha, "
      "v.total AS total, v.punto_de_venta AS punto_de_venta, v.numero_comprobante AS numero_comprobante "
      "FROM imputaciones i LEFT JOIN ventas v ON v.id = i.venta_id WHERE i.recibo_id = ? AND i.origen = ?",
      {db::v(recibo_id), db::v("emision")});
  std::vector<Aplicacion> lista;
  for (const auto& f : filas) {
    Aplicacion a;
    a.fecha = fecha_de(txt(f, "fecha"));
    a.venta_id = ent(f, "venta_id").value_or(0);
    a.imputacion_id = ent(f, "imputacion_id").value_or(0);
    // Every entry is labelled "Factura C" whatever the invoice's type.
    a.registro = Json{{"comprobante", "Factura C " + numero_de(f)},
                      {"fecha", a.fecha ? a.fecha->dia_mes_anio() : RAYA},
                      {"total_factura", num(f, "total")},
                      {"aplicado", num(f, "aplicado")}};
    lista.push_back(std::move(a));
  }
  // An invoice without a date sorts first; SQL engines disagree on where NULL goes.
  std::sort(lista.begin(), lista.end(), [](const Aplicacion& a, const Aplicacion& b) {
    return std::tuple(a.fecha.has_value(), a.fecha.value_or(FechaHora{}), a.venta_id, a.imputacion_id) <
           std::tuple(b.fecha.has_value(), b.fecha.value_or(FechaHora{}), b.venta_id, b.imputacion_id);
  });
  return lista;
}

Json saldo_despues_del_recibo(const Json& estado_de_cuenta, int64_t recibo_id) {
  // Null when the statement has no movement list or does not list this receipt with a balance.
  if (!estado_de_cuenta.is_object() || !estado_de_cuenta.contains("movimientos")) return nullptr;
  const auto& movimientos = estado_de_cuenta["movimientos"];
  if (!movimientos.is_array()) return nullptr;
  // The first receipt movement with this id and a balance wins.
  for (const auto& m : movimientos)
    if (texto_de(m, "tipo") == "recibo" && entero_de(m, "id", -1) == recibo_id && m.contains("saldo"))
      return m["saldo"];
  return nullptr;
}

// Statement entries keep everything but their date, printed as a day.
Json con_fechas_impresas(const Json& lista) {
  Json salida = Json::array();
  if (!lista.is_array()) return salida;
  // Each entry is copied, so the caller's statement stays untouched; entries that are not objects
  // pass through as they are.
  for (auto entrada : lista) {
    if (entrada.is_object()) entrada["fecha"] = dia_o_raya(texto_de(entrada, "fecha"));
    salida.push_back(std::move(entrada));
  }
  return salida;
}

std::string texto_periodo(const Json& cuenta) {
  auto desde = texto_de(cuenta, "desde");
  auto hasta = texto_de(cuenta, "hasta");
  // A missing start prints "inicio" and a missing end "hoy"; a date that cannot be read prints as
  // stored.
  if (desde.empty() && hasta.empty()) return "Período: todos los movimientos";
  auto impresa = [](const std::string& iso, const char* falta) {
    if (iso.empty()) return std::string(falta);
    auto f = fecha_de(iso);
    return f ? f->dia_mes_anio() : iso;
  };
  return "Período: " + impresa(desde, "inicio") + " al " + impresa(hasta, "hoy");
}

Json valor_de(const Json& obj, const char* clave) {
  // JSON null when the key or the object is missing.
  return obj.is_object() && obj.contains(clave) ? obj[clave] : Json();
}

}  // namespace

Json armar_recibo(db::Sesion& db, const db::Fila& recibo, const Json& resumen_recibo,
                  const Json& estado_de_cuenta, const Json& config) {
  // A row without an id becomes 0, and the applications are then looked up for receipt 0.
  int64_t id = ent(recibo, "id").value_or(0);
  double importe = num(recibo, "importe");
  bool anulado = verdadero(recibo, "anulado");
  // The label from the account engine's summary is preferred; the row's own payment method is used
  // only when that is empty.
  auto medio = texto_de(resumen_recibo, "medio_pago");
  if (medio.empty()) medio = txt(recibo, "medio_pago");

  Json aplicaciones = Json::array();
  int64_t aplicado = 0;
  // Applied amounts add up in cents for the same reason as the invoice subtotals.
  for (auto& a : aplicaciones_al_emitir(db, id)) {
    aplicado += a_centavos(a.registro["aplicado"].get<double>());
    aplicaciones.push_back(std::move(a.registro));
  }
  auto anulacion = fecha_de(txt(recibo, "fecha_anulacion"));

  Json r;
  r["tipo_nombre"] = "RECIBO";
  r["letra"] = "X";
  // Unlike an invoice, a receipt without a point of sale still has its number: 0000-00000017.
  r["numero"] = cuatro_y_ocho(ent(recibo, "punto_de_venta").value_or(0), ent(recibo, "numero").value_or(0));
  r["fecha_emision"] = dia_o_hoy(txt(recibo, "fecha"));
  r["leyenda"] = LEYENDA_NO_FISCAL;
  r["emisor"] = datos_emisor(config);
  r["receptor"] = receptor(txt(recibo, "cliente_nombre"), ent(recibo, "cliente_tipo_documento"),
                           txt(recibo, "cliente_numero_documento"), txt(recibo, "cliente_condicion_iva_desc"),
                           txt(recibo, "cliente_domicilio"));
  r["importe"] = importe;
  r["importe_en_letras"] = letras::importe_en_letras(importe);
  r["medio_pago"] = medio;
  r["observaciones"] = txt(recibo, "observaciones");
  r["concepto"] = "Pago de cuenta corriente";
  r["aplicaciones"] = aplicaciones;
  // What was left to the customer's favour at issue: a receipt of 10000 with 7500.50 applied gives
  // 2499.50.
  r["a_favor_al_emitir"] = a_pesos(a_centavos(importe) - aplicado);
  // Null when the statement does not list this receipt.
  r["saldo_cuenta_despues"] = saldo_despues_del_recibo(estado_de_cuenta, id);
  r["estado"] = anulado ? "anulado" : "vigente";
  r["anulado"] = anulado;
  // Printed with its hour; empty when the cancellation date is missing or unreadable.
  r["fecha_anulacion"] = anulacion ? anulacion->dia_mes_anio_hora() : "";
  r["motivo_anulacion"] = txt(recibo, "motivo_anulacion");
  return r;
}

Json armar_resumen(const db::Fila& cliente, const Json& cuenta, const Json& config) {
  // The statement's own issue date, or now when it has none or it cannot be read.
  auto emitido = fecha_de(texto_de(cuenta, "fecha_emision")).value_or(FechaHora::ahora());
  Json r;
  r["tipo_nombre"] = "RESUMEN DE CUENTA";
  r["letra"] = "X";
  r["fecha_emision"] = emitido.dia_mes_anio_hora();
  r["leyenda"] = LEYENDA_NO_FISCAL;
  r["emisor"] = datos_emisor(config);
  r["receptor"] = receptor(txt(cliente, "nombre"), ent(cliente, "tipo_documento"), txt(cliente, "numero_documento"),
                           txt(cliente, "condicion_iva_desc"), txt(cliente, "domicilio"));
  r["periodo"] = texto_periodo(cuenta);
  // Filtered as soon as either bound of the period is set.
  r["filtrado"] = !texto_de(cuenta, "desde").empty() || !texto_de(cuenta, "hasta").empty();
  // Copied as they stand from the statement; a missing key becomes null.
  for (const char* clave : {"estado", "estado_texto", "deuda", "saldo_a_favor", "total_facturado", "total_cobrado",
                            "saldo_anterior", "saldo_final_periodo"})
    r[clave] = valor_de(cuenta, clave);
  r["movimientos"] = con_fechas_impresas(valor_de(cuenta, "movimientos"));
  r["pendientes"] = con_fechas_impresas(valor_de(cuenta, "pendientes"));
  return r;
}

}  // namespace tarvana::comprobante
