/*
 * Turns an account's JSON records into PDF pages: a payment receipt and an account statement.
 * Recibo and Resumen each own one Lienzo and keep a reference to the record, and each drawing pass
 * runs top-down with a running y in millimetres. When the running y would drop too low, the shared
 * `_tabla` calls back into the owning class's `saltar`, which closes the page with its footer and
 * brand and returns the top y of the next page. `_lineas` and `_parrafo` wrap free text by
 * measured width, and `generar_*` write the finished bytes to disk.
 */
#include "documents/pdf_cuenta.h"

#include <algorithm>
#include <cmath>

#include "common/texto.h"

namespace tarvana::pdf_cuenta {

using namespace dibujo_pdf;

namespace {

// Baseline of the "(continuación)" title on each page opened by `saltar`: 297 - 18 = 279 mm. The
// rows continue 6 mm lower, at 273 mm.
constexpr double Y_CONTINUACION = ALTO_PAGINA - 18;
// No table row's baseline may go below this. A row that would is moved to the next page, provided
// the table was given a page-break callback.
constexpr double PISO_FILAS = PIE + 10;
// The signature line stays between these heights and at least this far below the last text.
constexpr double FIRMA_MAS_BAJA = PIE + 30;
// With y the running position after the totals, the signature line is drawn at y - 35, clamped
// into this band. For y = 160 that gives 125, clamped down to 90.
constexpr double FIRMA_MAS_ALTA = 90;
// Space kept between the lowest allowed signature line and the table's closing rule. It is part of
// the receipt table's `piso_ultima`.
constexpr double AIRE_SOBRE_FIRMA = 10;
// Remarks and the voiding reason are free text: capped so they never reach the table or the
// page footer.
constexpr int LINEAS_OBSERVACIONES = 5;
constexpr int LINEAS_MOTIVO = 2;

// Legend printed in oblique type under the statement's movement table. It explains the D / AF
// suffixes produced by `_saldo`.
const char* const CLAVE_DEL_RESUMEN =
    "D = saldo deudor (el cliente debe).  AF = saldo a favor del cliente.  Debe: facturas y anulaciones de "
    "recibos.  Haber: pagos recibidos.";

// Never fails. A non-object or a missing key yields a shared static empty object, so callers can
// chain lookups on absent data.
const Json& miembro(const Json& obj, const char* clave) {
  static const Json vacio = Json::object();
  if (!obj.is_object()) return vacio;
  auto it = obj.find(clave);
  return it == obj.end() ? vacio : *it;
}

// Anything other than an array, including a missing key, reads as an empty array, so the loops
// over it simply run zero times.
const Json& lista(const Json& obj, const char* clave) {
  static const Json vacia = Json::array();
  const Json& l = miembro(obj, clave);
  return l.is_array() ? l : vacia;
}

// Non-numeric or absent members count as 0.
double numero(const Json& obj, const char* clave) {
  const Json& v = miembro(obj, clave);
  return v.is_number() ? v.get<double>() : 0.0;
}

// Amounts under half a cent, NaN or infinities count as zero. For example, 0.004 or -0.003 are
// shown as no debt.
bool es_cero(double pesos) { return !std::isfinite(pesos) || std::fabs(pesos) < 0.005; }

// Sets text, fill and stroke together, because `Lienzo::color` drives all three. Callers reset to
// black with `gris(0)` afterwards.
void pintar(Lienzo& c, const Rgb& color) { c.color(color.r, color.g, color.b); }

// Byte length of a UTF-8 character from its lead byte. A stray continuation byte or an invalid
// byte counts as 1, so scanning always advances.
std::size_t largo_del_caracter(unsigned char b) {
  if (b < 0x80) return 1;
  if ((b & 0xE0) == 0xC0) return 2;
  if ((b & 0xF0) == 0xE0) return 3;
  if ((b & 0xF8) == 0xF0) return 4;
  return 1;
}

// The longest head of `s` (whole characters, at least one) that fits in `ancho`.
std::size_t cabeza_que_entra(const Lienzo& c, const std::string& s, double ancho, Fuente f, double tamano) {
  // Requires a non-empty `s`. The first character is always kept even when it alone is too wide,
  // which guarantees the breaking loop in `_lineas` makes progress.
  std::size_t fin = std::min(s.size(), largo_del_caracter(static_cast<unsigned char>(s[0])));
  for (;;) {
    if (fin >= s.size()) return s.size();
    std::size_t siguiente = std::min(s.size(), fin + largo_del_caracter(static_cast<unsigned char>(s[fin])));
    // Measures ever longer prefixes one whole character at a time and stops at the first prefix
    // that overflows.
    if (c.ancho_texto(s.substr(0, siguiente), f, tamano) > ancho) return fin;
    fin = siguiente;
  }
}

// Splits on ASCII whitespace. Runs of blanks and line breaks collapse and leave no empty words, so
// the wrapped output rejoins the words with single spaces.
std::vector<std::string> palabras(const std::string& texto) {
  std::vector<std::string> salida;
  std::string actual;
  for (char ch : texto) {
    if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v') {
      if (!actual.empty()) salida.push_back(std::move(actual));
      actual.clear();
    } else {
      actual += ch;
    }
  }
  if (!actual.empty()) salida.push_back(std::move(actual));
  return salida;
}

// Right-aligned columns end at `col.x`. Every other alignment starts at `col.x`.
void texto_alineado(Lienzo& c, const Columna& col, double y, const std::string& s, Fuente f, double tamano) {
  if (col.alineacion == Alineacion::der) c.texto_derecha(col.x, y, s, f, tamano);
  else c.texto(col.x, y, s, f, tamano);
}

// Draws a rule, the bold headings 5 mm lower and a second rule 2.5 mm below that. It returns the
// second rule's y, 7.5 mm under the start, which matches ALTO_ENCABEZADOS.
double encabezados(Lienzo& c, double y, const std::vector<Columna>& columnas) {
  c.linea(IZQ, y, DER, y, 1);
  y -= 5;
  for (const auto& col : columnas) texto_alineado(c, col, y, col.encabezado, Fuente::negrita, 8.5);
  y -= 2.5;
  c.linea(IZQ, y, DER, y, 1);
  return y;
}
constexpr double ALTO_ENCABEZADOS = 7.5;

std::string cliente_de(const Json& comp) { return campo(miembro(comp, "receptor"), "nombre"); }

// ---- Receipt ----

class Recibo {
 public:
  // Keeps a reference to `comp`, so the record must outlive the object. `dibujar_recibo` builds
  // and uses it within one call.
  explicit Recibo(const Json& comp, std::optional<Personalizacion> p) : comp_(comp), c_(std::move(p)) {}

  // The layout goes top-down: header, fiscal and client strips, the receipt sentence, the payment
  // method and optional remarks. Then come the allocation table, the total and the balance, the
  // signature, the optional voided stamp, the footer and the brand. Any drawing failure surfaces
  // as an exception from `bytes()`.
  std::string dibujar() {
    const std::string numero = campo(comp_, "numero");
    c_.titulo("Recibo X " + numero);
    const Json& emisor = miembro(comp_, "emisor");
    double y = encabezado(c_, emisor, "X", "", campo(comp_, "tipo_nombre"), numero, campo(comp_, "fecha_emision"),
                          campo(comp_, "leyenda"));
    y = franja_fiscal(c_, y, emisor);
    y = franja_cliente(c_, y, miembro(comp_, "receptor"));

    const double importe = numero_de("importe");
    std::string frase = "Recibí de " + cliente_de(comp_) + " la suma de PESOS " + campo(comp_, "importe_en_letras") +
                        " (" + _plata(importe) + "), en concepto de " + minusculas(campo(comp_, "concepto")) + ".";
    // `_parrafo` returns one line spacing below the last line drawn, so the payment method goes 6
    // + 3 mm under the sentence's last baseline.
    y = _parrafo(c_, frase, IZQ, y - 10, ANCHO, Fuente::normal, 10.5, 6);
    y -= 3;
    c_.texto(IZQ, y, "Medio de pago: " + campo(comp_, "medio_pago"), Fuente::normal, 9.5);
    std::string observaciones = recortar(campo(comp_, "observaciones"));
    if (!observaciones.empty()) {
      y = _parrafo(c_, "Observaciones: " + observaciones, IZQ, y - 5.5, ANCHO, Fuente::normal, 9.5, 5,
                   LINEAS_OBSERVACIONES);
      // Undoes the trailing 5 mm step of `_parrafo`, so y sits on the remarks' last baseline like
      // it does on the payment-method line when there are no remarks.
      y += 5;
    }

    y -= 11;
    c_.texto(IZQ, y, "Aplicación del pago", Fuente::negrita, 10);
    const Json& saldo_despues = miembro(comp_, "saldo_cuenta_despues");
    const bool con_saldo = saldo_despues.is_number();
    // Total (9 mm), the balance line (7 mm) and room above the lowest signature line.
    const double bajo_la_tabla = 9 + (con_saldo ? 7 : 0);
    // The last row must leave room below it for the total, the optional balance line and the
    // lowest signature position plus its margin. Otherwise the last row moves to a new page.
    y = _tabla(c_, y - 3, columnas(), filas(), 6, [this] { return saltar(); },
               FIRMA_MAS_BAJA + AIRE_SOBRE_FIRMA + bajo_la_tabla);

    y -= 9;
    c_.texto_derecha(DER, y, "Total recibido: " + _plata(importe), Fuente::negrita, 13);
    if (con_saldo) {
      double saldo = saldo_despues.get<double>();
      // A positive balance means the client owes. It is printed as an absolute value with its side
      // named, so -1500 reads as 1.500 "a favor del cliente".
      const char* lado = es_cero(saldo) ? "sin deuda" : saldo > 0 ? "deudor" : "a favor del cliente";
      y -= 7;
      c_.texto_derecha(DER, y, "Saldo de la cuenta después de este pago: " + _plata(es_cero(saldo) ? 0.0 : std::fabs(saldo)) +
                                   " (" + lado + ")",
                       Fuente::normal, 9.5);
    }

    double firma = std::clamp(y - 35, FIRMA_MAS_BAJA, FIRMA_MAS_ALTA);
    c_.linea(DER - 70, firma, DER, firma, 0.6);
    c_.texto_centrado(DER - 35, firma - 4.5, "Firma y aclaración", Fuente::normal, 8.5);

    const Json& anulado = miembro(comp_, "anulado");
    if (anulado.is_boolean() && anulado.get<bool>()) {
      // The stamp restores the graphics state, which also resets the colour. Red is therefore set
      // again for the voiding lines that follow.
      sello_anulado(c_);
      pintar(c_, ROJO);
      c_.texto(IZQ, PIE + 8, "RECIBO ANULADO el " + campo(comp_, "fecha_anulacion"), Fuente::negrita, 10);
      // Limited to two lines at PIE+3 and PIE-2, so a long reason cannot run further into the
      // footer area.
      _parrafo(c_, "Motivo: " + campo(comp_, "motivo_anulacion"), IZQ, PIE + 3, ANCHO, Fuente::normal, 9, 5,
               LINEAS_MOTIVO);
      c_.gris(0);
    }
    // Single-page receipts carry no page footer. Once a break happened, the last page gets one
    // like the earlier pages did in `saltar`.
    if (pagina_ > 1) pie_de_pagina();
    firma_marca(c_);
    return c_.bytes();
  }

 private:
  const Json& comp_;
  Lienzo c_;
  int pagina_ = 1;

  double numero_de(const char* clave) const { return numero(comp_, clave); }

  static std::vector<Columna> columnas() {
    return {{"Comprobante", IZQ, Alineacion::izq},
            {"Fecha", IZQ + 62, Alineacion::izq},
            {"Importe factura", DER - 40, Alineacion::der},
            {"Aplicado", DER, Alineacion::der}};
  }

  // The placeholder dash row keeps the table from being drawn as headings with no rows when there
  // are no applications and nothing is left in the client's favour.
  std::vector<FilaTabla> filas() const {
    std::vector<FilaTabla> filas;
    for (const auto& a : lista(comp_, "aplicaciones"))
      filas.push_back({{campo(a, "comprobante"), campo(a, "fecha"), _plata(miembro(a, "total_factura")),
                        _plata(miembro(a, "aplicado"))}});
    double a_favor = numero_de("a_favor_al_emitir");
    if (a_favor > 0) filas.push_back({{"Queda a favor del cliente", "", "", _plata(a_favor)}});
    if (filas.empty()) filas.push_back({{"—", "", "", ""}});
    return filas;
  }

  void pie_de_pagina() {
    std::string izquierda = "Recibo X N° " + campo(comp_, "numero");
    std::string cliente = cliente_de(comp_);
    if (!cliente.empty()) izquierda += " · " + cliente;
    c_.texto(IZQ, PIE - 8, izquierda, Fuente::normal, 7.5);
    c_.texto_derecha(DER, PIE - 8, "Página " + std::to_string(pagina_), Fuente::normal, 7.5);
  }

  // Finishes the current page with the continuation note, footer and brand, then opens the next
  // page with a title. It returns the y where the interrupted table resumes; `_tabla` redraws the
  // headings there.
  double saltar() {
    c_.texto_derecha(DER, PIE + 4, "Continúa en la página siguiente.", Fuente::oblicua, 8);
    pie_de_pagina();
    firma_marca(c_);
    c_.nueva_pagina();
    ++pagina_;
    std::string cliente = cliente_de(comp_);
    c_.texto(IZQ, Y_CONTINUACION,
             "Recibo X " + campo(comp_, "numero") + (cliente.empty() ? "" : " — " + cliente) + " (continuación)",
             Fuente::negrita, 10);
    return Y_CONTINUACION - 6;
  }
};

// ---- Statement ----

class Resumen {
 public:
  explicit Resumen(const Json& comp, std::optional<Personalizacion> p) : comp_(comp), c_(std::move(p)) {}

  // The statement always gets page footers, even on a single page. Its number slot in the header
  // is left empty and the period goes into the client strip.
  std::string dibujar() {
    c_.titulo("Resumen de cuenta - " + cliente_de(comp_));
    const Json& emisor = miembro(comp_, "emisor");
    double y = encabezado(c_, emisor, "X", "", campo(comp_, "tipo_nombre"), "", campo(comp_, "fecha_emision"),
                          campo(comp_, "leyenda"));
    y = franja_fiscal(c_, y, emisor);
    y = franja_cliente(c_, y, miembro(comp_, "receptor"), {campo(comp_, "periodo")});
    y = estado(y - 6);
    auto al_saltar = [this] { return saltar(); };

    y -= 10;
    c_.texto(IZQ, y, "Comprobantes pendientes de pago", Fuente::negrita, 10.5);
    const Json& pendientes = lista(comp_, "pendientes");
    if (!pendientes.empty()) {
      std::vector<Columna> columnas{{"Comprobante", IZQ, Alineacion::izq},     {"Fecha", IZQ + 50, Alineacion::izq},
                                    {"Antigüedad", IZQ + 75, Alineacion::izq}, {"Total", DER - 60, Alineacion::der},
                                    {"Pagado", DER - 30, Alineacion::der},     {"Saldo", DER, Alineacion::der}};
      std::vector<FilaTabla> filas;
      filas.reserve(pendientes.size() + 1);
      for (const auto& p : pendientes)
        filas.push_back({{"Factura C " + campo(p, "numero"), campo(p, "fecha"), campo(p, "antiguedad_dias") + " días",
                          _plata(miembro(p, "total")), _plata(miembro(p, "pagado")), _plata(miembro(p, "saldo"))}});
      filas.push_back({{"Total adeudado", "", "", "", "", _plata(miembro(comp_, "deuda"))}, true});
      // No `piso_ultima` is passed here, so the last row uses whatever default the declaration
      // gives.
      y = _tabla(c_, y - 3, columnas, filas, 6, al_saltar);
    } else {
      y -= 6;
      c_.texto(IZQ, y, "No hay comprobantes pendientes.", Fuente::normal, 9.5);
    }

    y -= 12;
    // Moves the movements title to a new page when less than 40 mm above the footer remains, so
    // the title does not sit alone at the page bottom.
    if (y < PIE + 40) y = saltar();
    c_.texto(IZQ, y, "Detalle de movimientos", Fuente::negrita, 10.5);
    std::vector<Columna> columnas{{"Fecha", IZQ, Alineacion::izq},
                                  {"Comprobante", IZQ + 24, Alineacion::izq},
                                  {"Debe", DER - 70, Alineacion::der},
                                  {"Haber", DER - 38, Alineacion::der},
                                  {"Saldo", DER, Alineacion::der}};
    const Json& movimientos = lista(comp_, "movimientos");
    std::vector<FilaTabla> filas;
    filas.reserve(movimientos.size() + 2);
    const Json& filtrado = miembro(comp_, "filtrado");
    // The opening balance row appears only when the record is explicitly marked as filtered.
    if (filtrado.is_boolean() && filtrado.get<bool>())
      filas.push_back({{"", "Saldo anterior", "", "", _saldo(numero(comp_, "saldo_anterior"))}, true});
    // Zero amounts are left blank, so each movement shows only its debit or its credit.
    auto importe = [](const Json& m, const char* clave) {
      double v = numero(m, clave);
      return es_cero(v) ? std::string() : _plata(v);
    };
    for (const auto& m : movimientos)
      filas.push_back({{campo(m, "fecha"), campo(m, "detalle"), importe(m, "debe"), importe(m, "haber"),
                        _saldo(numero(m, "saldo"))}});
    if (movimientos.empty()) filas.push_back({{"", "Sin movimientos en el período", "", "", ""}});
    filas.push_back({{"", "Saldo al cierre", "", "", _saldo(numero(comp_, "saldo_final_periodo"))}, true});
    y = _tabla(c_, y - 3, columnas, filas, 6, al_saltar);

    y -= 6;
    // If the legend's baseline would fall below PIE+8, it is moved to a new page.
    if (y < PIE + 8) y = saltar();
    c_.texto(IZQ, y, CLAVE_DEL_RESUMEN, Fuente::oblicua, 7.5);

    pie_de_pagina();
    firma_marca(c_);
    return c_.bytes();
  }

 private:
  const Json& comp_;
  Lienzo c_;
  int pagina_ = 1;

  // Draws the 22 mm status box whose top edge is at `arriba` and returns its bottom edge.
  // "deudora" shows the debt in red and "a_favor" shows the credit in green. Any other status
  // shows a black "SALDO" with an amount of 0.
  double estado(double arriba) {
    constexpr double ALTO = 22;
    c_.rectangulo(IZQ, arriba - ALTO, ANCHO, ALTO, 1.2);
    c_.texto(IZQ + 5, arriba - 6.5, "ESTADO DE LA CUENTA", Fuente::normal, 8.5);

    const std::string estado = campo(comp_, "estado");
    Rgb color{0, 0, 0};
    const char* titulo = "SALDO";
    double importe = 0;
    if (estado == "deudora") {
      color = ROJO, titulo = "DEUDA TOTAL", importe = numero(comp_, "deuda");
    } else if (estado == "a_favor") {
      color = VERDE, titulo = "SALDO A FAVOR DEL CLIENTE", importe = numero(comp_, "saldo_a_favor");
    }
    c_.texto_derecha(DER - 5, arriba - 6.5, titulo, Fuente::normal, 8.5);
    const double centro = IZQ + ANCHO / 2;
    c_.texto_centrado(centro, arriba - 6.5, "Facturado en cta. cte.: " + _plata(miembro(comp_, "total_facturado")),
                      Fuente::normal, 8);
    c_.texto_centrado(centro, arriba - 11, "Cobrado: " + _plata(miembro(comp_, "total_cobrado")), Fuente::normal, 8);
    pintar(c_, color);
    c_.texto(IZQ + 5, arriba - 15, mayusculas(campo(comp_, "estado_texto")), Fuente::negrita, 17);
    c_.texto_derecha(DER - 5, arriba - 15, _plata(importe), Fuente::negrita, 17);
    c_.gris(0);
    return arriba - ALTO;
  }

  void pie_de_pagina() {
    const Json& emisor = miembro(comp_, "emisor");
    // The trade name is used when it is not blank after trimming. Otherwise the legal name is
    // used.
    std::string comercio = recortar(campo(emisor, "nombre_fantasia"));
    if (comercio.empty()) comercio = campo(emisor, "razon_social");
    c_.texto(IZQ, PIE - 8,
             comercio + " · Resumen de cuenta de " + cliente_de(comp_) + " · emitido el " +
                 campo(comp_, "fecha_emision"),
             Fuente::normal, 7.5);
    c_.texto_derecha(DER, PIE - 8, "Página " + std::to_string(pagina_), Fuente::normal, 7.5);
  }

  double saltar() {
    pie_de_pagina();
    firma_marca(c_);
    c_.nueva_pagina();
    ++pagina_;
    c_.texto(IZQ, Y_CONTINUACION, "Resumen de cuenta — " + cliente_de(comp_) + " (continuación)", Fuente::negrita,
             10);
    return Y_CONTINUACION - 6;
  }
};

// Parent folders are created first. Because the PDF is fully built before this runs, a drawing
// error throws earlier and writes nothing.
void escribir(const std::filesystem::path& destino, const std::string& pdf) {
  if (destino.has_parent_path()) std::filesystem::create_directories(destino.parent_path());
  escribir_archivo_atomico(destino, pdf);
}

}  // namespace

double _tabla(Lienzo& c, double y, const std::vector<Columna>& columnas, const std::vector<FilaTabla>& filas,
              double alto_fila, const AlSaltar& al_saltar, double piso_ultima) {
  // Without a callback the table never breaks. With one, a row breaks when its baseline would be
  // under PISO_FILAS, or when it is the last row and its closing rule, 3 mm lower, would be under
  // `piso_ultima`. For example, with 6 mm rows and y = PISO_FILAS + 5, the row's baseline is 1 mm
  // too low, so it breaks.
  auto no_entra = [&](double desde, std::size_t i) {
    if (!al_saltar) return false;
    double base = desde - alto_fila;
    return base < PISO_FILAS || (i + 1 == filas.size() && base - 3 < piso_ultima);
  };
  // Headings alone at the foot of a page would say nothing: they go with the first row.
  if (!filas.empty() && no_entra(y - ALTO_ENCABEZADOS, 0)) y = al_saltar();
  y = encabezados(c, y, columnas);
  for (std::size_t i = 0; i < filas.size(); ++i) {
    // After a page break the headings are repeated at the top of the new page before the row is
    // drawn.
    if (no_entra(y, i)) y = encabezados(c, al_saltar(), columnas);
    y -= alto_fila;
    const auto& fila = filas[i];
    Fuente f = fila.negrita ? Fuente::negrita : Fuente::normal;
    // Extra cells beyond the column count are ignored, and missing cells leave their columns
    // blank.
    for (std::size_t k = 0; k < columnas.size() && k < fila.celdas.size(); ++k)
      texto_alineado(c, columnas[k], y, fila.celdas[k], f, 9);
  }
  y -= 3;
  c.linea(IZQ, y, DER, y, 0.6);
  return y;
}

// Wraps greedily by measured width. A word wider than the line is cut at whole-character
// boundaries, and its remainder starts the next line. A `maximo_lineas` of zero or less means no
// limit.
std::vector<std::string> _lineas(const Lienzo& c, const std::string& texto, double ancho, Fuente fuente,
                                 double tamano, int maximo_lineas) {
  auto entra = [&](const std::string& s) { return c.ancho_texto(s, fuente, tamano) <= ancho; };
  std::vector<std::string> lineas;
  std::string actual;
  for (std::string palabra : palabras(texto)) {
    std::string con_ella = actual.empty() ? palabra : actual + " " + palabra;
    if (entra(con_ella)) {
      actual = std::move(con_ella);
      continue;
    }
    if (!actual.empty()) lineas.push_back(std::move(actual));
    actual.clear();
    while (!entra(palabra)) {
      std::size_t corte = cabeza_que_entra(c, palabra, ancho, fuente, tamano);
      lineas.push_back(palabra.substr(0, corte));
      palabra.erase(0, corte);
    }
    actual = std::move(palabra);
  }
  if (!actual.empty()) lineas.push_back(std::move(actual));

  if (maximo_lineas > 0 && lineas.size() > static_cast<std::size_t>(maximo_lineas)) {
    lineas.resize(static_cast<std::size_t>(maximo_lineas));
    std::string& ultima = lineas.back();
    // Shortens the last kept line until it fits with an ellipsis. If nothing fits, the line
    // becomes just the ellipsis.
    while (!ultima.empty() && !entra(ultima + "…")) {
      // Drop the last whole character.
      std::size_t fin = ultima.size() - 1;
      while (fin > 0 && (static_cast<unsigned char>(ultima[fin]) & 0xC0) == 0x80) --fin;
      ultima.erase(fin);
    }
    // Trailing blanks left by the cut are removed before the ellipsis is added.
    ultima = recortar(ultima) + "…";
  }
  return lineas;
}

// Draws each wrapped line at y, stepping down by `interlineado`, and returns the y under the last
// line. With empty text it returns y unchanged.
double _parrafo(Lienzo& c, const std::string& texto, double x, double y, double ancho, Fuente fuente, double tamano,
                double interlineado, int maximo_lineas) {
  for (const auto& linea : _lineas(c, texto, ancho, fuente, tamano, maximo_lineas)) {
    c.texto(x, y, linea, fuente, tamano);
    y -= interlineado;
  }
  return y;
}

// Positive balances are debts and get " D", negative ones get " AF", and near-zero ones show as 0
// with no suffix. For example, -250 becomes 250 with " AF".
std::string _saldo(double valor) {
  if (es_cero(valor)) return _plata(0.0);
  return _plata(std::fabs(valor)) + (valor > 0 ? " D" : " AF");
}

// Draws a large translucent red word rotated 35° about the page centre. The baseline is lowered by
// 30 pt, about 10.6 mm, toward the visual centre. Save and restore keep the opacity, rotation and
// colour from leaking into later drawing.
void sello_anulado(Lienzo& c) {
  const double cx = ANCHO_PAGINA / 2, cy = ALTO_PAGINA / 2;
  c.guardar_estado();
  pintar(c, ROJO);
  c.opacidad_relleno(0.18);
  c.rotar(cx, cy, 35);
  c.texto_centrado(cx, cy - 30 / PUNTOS_POR_MM, "ANULADO", Fuente::negrita, 110);
  c.restaurar_estado();
}

std::string dibujar_recibo(const Json& comp, std::optional<Personalizacion> personalizacion) {
  return Recibo(comp, std::move(personalizacion)).dibujar();
}

std::string dibujar_resumen(const Json& comp, std::optional<Personalizacion> personalizacion) {
  return Resumen(comp, std::move(personalizacion)).dibujar();
}

// Reads the current personalisation through `Lienzo`'s default. It returns `destino` unchanged so
// the caller can chain it.
std::filesystem::path generar_recibo(const Json& comp, const std::filesystem::path& destino) {
  escribir(destino, dibujar_recibo(comp));
  return destino;
}

std::filesystem::path generar_resumen(const Json& comp, const std::filesystem::path& destino) {
  escribir(destino, dibujar_resumen(comp));
  return destino;
}

}  // namespace tarvana::pdf_cuenta
