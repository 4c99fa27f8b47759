/*
 * Lays out a voucher PDF from its JSON on a Lienzo. The first page carries the header and the
 * fiscal and customer strips. Below them comes a table of items split across pages, and the last
 * page ends with the discounts, the total and the authorisation block. Vertical positions fall as
 * drawing moves down the page. filas_por_pagina fixes the number of rows per page up front, using
 * the same row height and closing height as the drawing code, so the plan and the drawing must
 * change together. generar writes the result to disk atomically.
 */
#include "documents/archivo_pdf.h"

#include <algorithm>
#include <cmath>

#include "common/texto.h"
#include "shell/registros.h"

namespace tarvana::archivo_pdf {

using namespace dibujo_pdf;

namespace {

// Right edges of the quantity and unit-price columns, measured back from the right margin; the
// subtotal is right-aligned on DER itself.
constexpr double COLUMNA_CANTIDAD = DER - 78;
constexpr double COLUMNA_PRECIO = DER - 45;
constexpr double FILA = 6;
// A page that continues keeps its rows above the page footer; the last page keeps its total
// 4 mm above the authorisation rule (60 mm), so totals never run into the CAE and the QR.
constexpr double PISO_SI_CONTINUA = 40;
constexpr double PISO_DEL_TOTAL = 64;
constexpr double RAYA_AUTORIZACION = 60;
constexpr double Y_CONTINUACION = ALTO_PAGINA - 18;
constexpr double ALTO_ENCABEZADOS = 7.5;
// Where rows start on continuation pages: the title line, then the table header 6 below it, then
// the header's own height. It equals the value pagina_siguiente returns, which keeps the plan in
// step with the drawing.
constexpr double Y_FILAS_SIGUIENTES = Y_CONTINUACION - 6 - ALTO_ENCABEZADOS;
constexpr std::size_t LARGO_NOMBRE = 58;
constexpr std::size_t LARGO_BONIFICACION = 95;

// Missing keys and non-objects yield a shared empty object, so lookups can be chained without
// checks; lista does the same with an empty array.
const Json& miembro(const Json& obj, const char* clave) {
  static const Json vacio = Json::object();
  if (!obj.is_object()) return vacio;
  auto it = obj.find(clave);
  return it == obj.end() ? vacio : *it;
}

const Json& lista(const Json& obj, const char* clave) {
  static const Json vacia = Json::array();
  const Json& l = miembro(obj, clave);
  return l.is_array() ? l : vacia;
}

std::string o_raya(const std::string& s) { return s.empty() ? "—" : s; }

// Distance from the last row's base line down to the total's base line.
double alto_del_cierre(int bonificaciones) {
  // Must match the drops in cierre. Without discounts it is 6 + 8 = 14; with n discounts it is 6 +
  // 6 + 5.5n + 3 + 8 = 23 + 5.5n, so two discounts need 34.
  return bonificaciones > 0 ? 23 + 5.5 * bonificaciones : 14;
}

int filas_que_entran(double desde, double piso) {
  // Counts the rows spaced FILA apart below desde whose base line stays at or above piso; the
  // small epsilon keeps exact multiples from being lost to rounding. Example: desde 100 and piso
  // 78 give 22/6, so 3 rows, at 94, 88 and 82.
  return std::max(0, static_cast<int>(std::floor((desde - piso) / FILA + 1e-9)));
}

std::vector<std::string> lineas_del_cliente(const Json& comp) {
  std::vector<std::string> lineas;
  // Only string entries are kept. With none, a single line with the payment condition is built,
  // defaulting to "Contado".
  for (const auto& l : lista(comp, "lineas_cliente"))
    if (l.is_string()) lineas.push_back(l.get<std::string>());
  if (!lineas.empty()) return lineas;
  std::string condicion = campo(comp, "condicion_pago");
  return {"Condición de venta: " + (condicion.empty() ? std::string("Contado") : condicion)};
}

double encabezados_de_tabla(Lienzo& c, double y) {
  // Returns the y of the lower rule; rows are drawn below it, each FILA under the previous one.
  c.linea(IZQ, y, DER, y, 1);
  y -= 5;
  c.texto(IZQ, y, "Descripción", Fuente::negrita, 8.5);
  c.texto_derecha(COLUMNA_CANTIDAD, y, "Cantidad", Fuente::negrita, 8.5);
  c.texto_derecha(COLUMNA_PRECIO, y, "Precio unit.", Fuente::negrita, 8.5);
  c.texto_derecha(DER, y, "Subtotal", Fuente::negrita, 8.5);
  y -= ALTO_ENCABEZADOS - 5;
  c.linea(IZQ, y, DER, y, 1);
  return y;
}

void fila(Lienzo& c, double y, const Json& item) {
  std::string cantidad = texto_cantidad(item);
  // Items sold by the gram show their unit price per 100 g.
  bool por_peso = campo(item, "unidad") == "g";
  std::string precio = _plata(miembro(item, "precio_unitario")) + (por_peso ? " /100g" : "");
  // Names and discount reasons of wide letters would run into the next column: they shrink.
  std::string nombre = cortar_utf8(campo(item, "nombre"), LARGO_NOMBRE);
  // The name may use the space from the left margin to 3 units before the quantity text. It is cut
  // to LARGO_NOMBRE code points first, and the font then shrinks until it fits.
  double lugar = COLUMNA_CANTIDAD - c.ancho_texto(cantidad, Fuente::normal, 9) - 3 - IZQ;
  c.texto(IZQ, y, nombre, Fuente::normal, tamano_que_entra(c, nombre, Fuente::normal, 9, lugar));
  c.texto_derecha(COLUMNA_CANTIDAD, y, cantidad, Fuente::normal, 9);
  c.texto_derecha(COLUMNA_PRECIO, y, precio, Fuente::normal, 9);
  c.texto_derecha(DER, y, _plata(miembro(item, "subtotal")), Fuente::normal, 9);
}

// Closing rule, discounts and total under the last row.
void cierre(Lienzo& c, double y, const Json& comp) {
  // The drops in this function must add up to alto_del_cierre; if one changes without the other,
  // the page plan no longer keeps the total above the authorisation rule.
  y -= 6;
  c.linea(IZQ, y, DER, y, 1);
  const Json& bonificaciones = lista(comp, "bonificaciones");
  if (!bonificaciones.empty()) {
    y -= 6;
    c.texto(DER - 85, y, "Subtotal", Fuente::normal, 9);
    c.texto_derecha(DER, y, _plata(miembro(comp, "subtotal")), Fuente::normal, 9);
    for (const auto& b : bonificaciones) {
      y -= 5.5;
      std::string texto = "Bonificación: " + campo(b, "motivo");
      std::string detalle = campo(b, "detalle");
      if (!detalle.empty()) texto += " (" + detalle + ")";
      texto = cortar_utf8(texto, LARGO_BONIFICACION);
      std::string importe = "- " + _plata(miembro(b, "importe"));
      double lugar = DER - c.ancho_texto(importe, Fuente::normal, 9) - 3 - IZQ;
      c.texto(IZQ, y, texto, Fuente::normal, tamano_que_entra(c, texto, Fuente::normal, 9, lugar));
      c.texto_derecha(DER, y, importe, Fuente::normal, 9);
    }
    y -= 3;
    c.linea(DER - 85, y, DER, y, 0.5);
  }
  y -= 8;
  c.texto_derecha(DER, y, "Importe Total: " + _plata(miembro(comp, "total")), Fuente::negrita, 13);
}

void imagen_qr(Lienzo& c, const std::string& qr, const std::string& numero) {
  auto coma = qr.find(',');
  std::string png;
  std::optional<Lienzo::Imagen> img;
  // The QR is expected as text with a comma before its Base64 payload, as in a data URI. The part
  // after the first comma is trimmed and decoded. A missing comma, bad Base64 or an image the
  // canvas cannot load all lead to the warning below.
  if (coma != std::string::npos && de_base64(recortar(qr.substr(coma + 1)), png)) img = c.cargar_imagen(png);
  if (!img) {
    // The voucher is authorised already: its paper goes out with the CAE and without the code.
    registros::log().aviso("El código QR del comprobante " + numero + " no es una imagen legible; el PDF sale sin él.");
    return;
  }
  c.dibujar_imagen(*img, IZQ, 30, 28, 28);
}

void autorizacion(Lienzo& c, const Json& comp) {
  c.linea(IZQ, RAYA_AUTORIZACION, DER, RAYA_AUTORIZACION, 0.8);
  std::string qr = campo(comp, "qr");
  if (!qr.empty()) imagen_qr(c, qr, campo(comp, "numero"));
  // Text starts 33 to the right of the margin, clear of the 28-wide QR at IZQ, whether or not the
  // image was drawn.
  const double x = IZQ + 33;
  c.texto(x, 54, "CAE N°: " + o_raya(campo(comp, "cae")), Fuente::negrita, 9.5);
  c.texto(x, 49, "Fecha de Vto. de CAE: " + o_raya(campo(comp, "vencimiento_cae")), Fuente::negrita, 9.5);
  c.texto(x, 42, "Comprobante Autorizado", Fuente::negrita, 10);
}

std::string referencia(const Json& comp) {
  std::string numero = campo(comp, "numero");
  std::string r = campo(comp, "tipo_nombre");
  // A number that is empty or the dash placeholder is left out of the reference.
  if (!numero.empty() && numero != "—") r += " N° " + numero;
  return r;
}

void pie_de_pagina(Lienzo& c, const Json& comp, int pagina, int paginas) {
  std::string cliente = campo(miembro(comp, "receptor"), "nombre");
  c.texto(IZQ, 14, referencia(comp) + (cliente.empty() ? "" : " · " + cliente), Fuente::normal, 7.5);
  c.texto_derecha(DER, 14, "Página " + std::to_string(pagina) + " de " + std::to_string(paginas), Fuente::normal,
                  7.5);
}

double pagina_siguiente(Lienzo& c, const Json& comp) {
  c.nueva_pagina();
  std::string cliente = campo(miembro(comp, "receptor"), "nombre");
  c.texto(IZQ, Y_CONTINUACION, referencia(comp) + (cliente.empty() ? "" : " — " + cliente) + " (continuación)",
          Fuente::negrita, 10);
  return encabezados_de_tabla(c, Y_CONTINUACION - 6);
}

}  // namespace

// Example: 10 items, no discounts, rows from 100 on the first page and from 200 on later pages.
// The last-page floor is 64 + 14 = 78, where only 3 rows fit, too few for all 10. Down to
// PISO_SI_CONTINUA 40 there is room for 10, capped at 9, so page one takes 9. The remaining 1 fits
// on page two, giving 9 then 1. The plan always has at least one entry, and its entries add up to
// max(0, items).
std::vector<int> filas_por_pagina(int items, int bonificaciones, double y_primera, double y_siguientes) {
  const double piso_final = PISO_DEL_TOTAL + alto_del_cierre(bonificaciones);
  std::vector<int> plan;
  int quedan = std::max(0, items);
  double desde = y_primera;
  for (;;) {
    if (quedan <= filas_que_entran(desde, piso_final)) break;
    // At least one row goes with the total, so it never stands alone on the last page.
    int van = std::min(filas_que_entran(desde, PISO_SI_CONTINUA), quedan - 1);
    if (van < 1) break;  // discounts taller than a page: everything left goes on this one
    plan.push_back(van);
    quedan -= van;
    desde = y_siguientes;
  }
  plan.push_back(quedan);
  return plan;
}

std::string dibujar(const Json& comp, std::optional<Personalizacion> personalizacion) {
  Lienzo c(std::move(personalizacion));
  const std::string tipo = campo(comp, "tipo_nombre"), numero = campo(comp, "numero");
  c.titulo(tipo + " " + numero);
  const Json& emisor = miembro(comp, "emisor");
  double y = encabezado(c, emisor, campo(comp, "letra"), "COD. " + campo(comp, "codigo_tipo"), tipo, numero,
                        campo(comp, "fecha_emision"));
  y = franja_fiscal(c, y, emisor);
  y = franja_cliente(c, y, miembro(comp, "receptor"), lineas_del_cliente(comp));
  y = encabezados_de_tabla(c, y - 6);

  const Json& items = lista(comp, "items");
  const auto plan = filas_por_pagina(static_cast<int>(items.size()),
                                     static_cast<int>(lista(comp, "bonificaciones").size()), y, Y_FILAS_SIGUIENTES);
  const int paginas = static_cast<int>(plan.size());
  std::size_t siguiente = 0;
  // Items are taken in order through siguiente; because the plan adds up to the item count, the
  // index never runs past the list.
  for (int p = 0; p < paginas; ++p) {
    if (p > 0) y = pagina_siguiente(c, comp);
    for (int k = 0; k < plan[p]; ++k) {
      y -= FILA;
      fila(c, y, items[siguiente++]);
    }
    // Every page but the last ends with a rule and a continuation note instead of the total.
    if (p + 1 < paginas) {
      c.linea(IZQ, y - 6, DER, y - 6, 1);
      c.texto_derecha(DER, y - 11, "Continúa en la página siguiente.", Fuente::oblicua, 8);
    } else {
      cierre(c, y, comp);
      autorizacion(c, comp);
    }
    // A single page shows no page footer.
    if (paginas > 1) pie_de_pagina(c, comp, p + 1, paginas);
    firma_marca(c);
  }
  return c.bytes();
}

std::filesystem::path generar(const Json& comp, const std::filesystem::path& destino) {
  std::string pdf = dibujar(comp);
  // Missing parent folders are created before the atomic write.
  if (destino.has_parent_path()) std::filesystem::create_directories(destino.parent_path());
  escribir_archivo_atomico(destino, pdf);
  return destino;
}

}  // namespace tarvana::archivo_pdf
