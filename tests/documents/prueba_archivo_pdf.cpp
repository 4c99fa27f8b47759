// Invoices and credit notes drawn to files and read back with poppler and zbar.
#include <gtest/gtest.h>

#include <zlib.h>

#include <regex>

#include "common/texto.h"
#include "documents/archivo_pdf.h"
#include "documents/dibujo_pdf.h"
#include "herramientas_pdf.h"
#include "soporte/soporte.h"

using namespace tarvana;
using namespace tarvana::pruebas;
using dibujo_pdf::Personalizacion;

namespace {

// Points per millimetre: 72 points per inch over 25.4 mm per inch, about 2.835. Distances given in
// mm are multiplied by it to compare with poppler's coordinates, which are in points.
constexpr double PT = 72.0 / 25.4;
// Height of an A4 page (297 mm) in points, about 841.9. Word boxes measure y from the top, so a
// place x mm above the bottom edge is written ALTO_PT - x * PT.
constexpr double ALTO_PT = 297 * PT;

// Counts occurrences that do not overlap. The search resumes right after each match, so "aa" in
// "aaaa" counts 2.
int veces(const std::string& texto, const std::string& parte) {
  int n = 0;
  for (auto p = texto.find(parte); p != std::string::npos; p = texto.find(parte, p + parte.size())) ++n;
  return n;
}

// The line of the text that contains `parte`, or empty.
std::string linea_con(const std::string& texto, const std::string& parte) {
  // Returns the first line that matches. Several tests pick a key that makes the wanted line the
  // first to contain it.
  for (const auto& l : partir(texto, '\n'))
    if (contiene(l, parte)) return l;
  return "";
}

// Each test gets its own CarpetaTemporal member, so the PDFs that pdf() writes land in that test's
// folder.
class FacturaPdf : public ::testing::Test {
 protected:
  CarpetaTemporal carpeta;

  // Draws the record with archivo_pdf::dibujar and writes the bytes to `nombre` in the test
  // folder. With the default name, a second call in the same test overwrites the first file. The
  // default customisation is a value-initialised Personalizacion.
  std::filesystem::path pdf(const Json& comp, std::optional<Personalizacion> p = Personalizacion{},
                            const std::string& nombre = "f.pdf") {
    auto ruta = carpeta / nombre;
    // The optional is taken by value, so it is moved into the drawing call.
    escribir_archivo(ruta, archivo_pdf::dibujar(comp, std::move(p)));
    return ruta;
  }
};

}  // namespace

// Builds a record from the test invoice with two hand-made items and checks that every field
// reaches the page text.
TEST_F(FacturaPdf, MuestraLosDatosDelComprobante) {
  Json f = factura_de_prueba(0);
  std::string setenta = "Yerba mate compuesta con hierbas serranas x 1 kg paquete ABCDEFGHIJKLMNOP";
  // 70 characters, longer than the 58-character cut that is checked below.
  setenta.resize(70);
  f["items"] = Json::array({
      {{"nombre", setenta}, {"cantidad", 2}, {"unidad", "un"}, {"precio_unitario", 1200.0}, {"subtotal", 2400.0}},
      {{"nombre", "Queso de campo"}, {"cantidad", 250}, {"unidad", "g"}, {"precio_unitario", 1500.0},
       {"subtotal", 3750.0}},
  });
  // The items are replaced, so the total is set to match: 2400 + 3750 = 6150. It is printed as "$
  // 6.150,00", with a dot for thousands and a comma for decimals.
  f["total"] = 6150.0;
  auto ruta = pdf(f);
  auto texto = texto_pdf(ruta);

  // Each string only has to appear somewhere in the -layout text. On failure the whole text is
  // printed to help find the cause.
  for (const char* esperado :
       {"Almacén Ñandú", "José Núñez", "Av. Siempreviva 742, Córdoba", "Responsable Monotributo", "FACTURA C",
        "N° 0001-00000042", "Fecha de emisión: 05/03/2026", "COD. 011", "CUIT: 20123456786", "Ingresos Brutos: —",
        "Inicio de actividades: 01/02/2020", "Cliente: María Pérez", "Condición de venta: Cuenta corriente",
        "Importe Total: $ 6.150,00", "CAE N°: 74123456789012", "Fecha de Vto. de CAE: 15/03/2026",
        "Comprobante Autorizado", "Emitido con Tarvana", "@tarvana.ar"})
    EXPECT_TRUE(contiene(texto, esperado)) << esperado << "\n" << texto;

  std::string cliente = linea_con(texto, "Condición frente al IVA");
  // -layout pads columns with a varying number of blanks, hence " +". The document, the VAT
  // condition and the address must share one printed line, in that order.
  EXPECT_TRUE(std::regex_search(cliente, std::regex("DNI 30111222 +Condición frente al IVA: Consumidor Final +Calle 5 N° 100")))
      << cliente;
  // The name is cut at 58 characters.
  EXPECT_TRUE(contiene(texto, setenta.substr(0, 58))) << texto;
  // Together the two checks pin the cut exactly: the first 58 characters are present and the 59th
  // is not.
  EXPECT_FALSE(contiene(texto, setenta.substr(0, 59)));
  // A line sold by weight: grams and the price per 100 g.
  std::string queso = linea_con(texto, "Queso de campo");
  // 250 g at 1.500 per 100 g is 2.5 x 1500 = 3750, the subtotal given in the record.
  EXPECT_TRUE(std::regex_search(queso, std::regex("Queso de campo +250 g +\\$ 1\\.500,00 /100g +\\$ 3\\.750,00"))) << queso;
  std::string yerba = linea_con(texto, "Yerba");
  // Anchored at the end, so the subtotal is the last thing on the item's line.
  EXPECT_TRUE(std::regex_search(yerba, std::regex(" 2 +\\$ 1\\.200,00 +\\$ 2\\.400,00$"))) << yerba;
  // Without discounts "Subtotal" is only the column heading.
  EXPECT_EQ(veces(texto, "Subtotal"), 1);
  EXPECT_FALSE(contiene(texto, "Bonificación"));

  EXPECT_EQ(paginas_pdf(ruta), 1);
  // The document title joins the type name and the number with one blank.
  EXPECT_EQ(titulo_pdf(ruta), "FACTURA C 0001-00000042");
  // The standard fonts are named, not embedded, and read as WinAnsi.
  auto fuentes = ejecutar({"pdffonts", ruta.string()});
  for (const char* f : {"Helvetica ", "Helvetica-Bold", "WinAnsi"}) EXPECT_TRUE(contiene(fuentes, f)) << fuentes;
  EXPECT_FALSE(contiene(fuentes, " yes "));
}

// Discounts add a Subtotal row above them and one printed line each.
TEST_F(FacturaPdf, BonificacionesConSubtotal) {
  Json f = factura_de_prueba(2);  // 100 + 200
  f["bonificaciones"] = Json::array({
      {{"motivo", "Promo efectivo"}, {"detalle", "10 %"}, {"importe", 30.0}},
      {{"motivo", "Redondeo"}, {"detalle", ""}, {"importe", 0.5}},
      {{"motivo", std::string(120, 'm')}, {"detalle", "1 %"}, {"importe", 1.0}},
  });
  // 300 - 30 - 0.5 - 1 = 268.5.
  f["total"] = 268.5;
  auto texto = texto_pdf(pdf(f));
  // Once as the column heading and once as the row above the discounts.
  EXPECT_EQ(veces(texto, "Subtotal"), 2) << texto;
  // The key ends in two blanks so that the summary row, not the heading, is meant to be the first
  // match.
  EXPECT_TRUE(std::regex_search(linea_con(texto, "Subtotal  "), std::regex("Subtotal +\\$ 300,00$")));
  // A non-empty detail goes in parentheses after the reason. Compare the next check, where an
  // empty detail leaves no parentheses.
  EXPECT_TRUE(std::regex_search(linea_con(texto, "Promo"), std::regex("^ *Bonificación: Promo efectivo \\(10 %\\) +- \\$ 30,00$")));
  EXPECT_TRUE(std::regex_search(linea_con(texto, "Redondeo"), std::regex("^ *Bonificación: Redondeo +- \\$ 0,50$")));
  // "Bonificación: " and the reason together are cut at 95 characters.
  std::string larga = "Bonificación: " + std::string(81, 'm');
  // ... and shrink to stay clear of the amount.
  EXPECT_TRUE(std::regex_search(linea_con(texto, "mmm"), std::regex("^ *" + larga + " +- \\$ 1,00$"))) << texto;
  // The long reason is 14 + 81 = 95 characters once cut ("Bonificación: " has 14), and the total
  // still prints.
  EXPECT_TRUE(contiene(texto, "Importe Total: $ 268,50"));
}

// A credit note with no CAE, no number, no customer document and no address.
TEST_F(FacturaPdf, NotaDeCreditoSinCaeNiNumero) {
  Json n = factura_de_prueba(1);
  n["tipo_nombre"] = "NOTA DE CRÉDITO C";
  n["codigo_tipo"] = "013";
  n["numero"] = "—";
  n["lineas_cliente"] = {"Comprobante asociado: Factura C 0001-00000042 del 05/03/2026", "Motivo: Devolución"};
  // An empty CAE and a missing expiry key both print as "—".
  n["cae"] = "";
  n.erase("vencimiento_cae");
  n["receptor"]["documento"] = "—";
  n["receptor"]["domicilio"] = "";
  auto ruta = pdf(n);
  auto texto = texto_pdf(ruta);
  for (const char* esperado : {"NOTA DE CRÉDITO C", "N° —", "COD. 013", "Comprobante asociado: Factura C 0001-00000042 del 05/03/2026",
                               "Motivo: Devolución", "CAE N°: —", "Fecha de Vto. de CAE: —"})
    EXPECT_TRUE(contiene(texto, esperado)) << esperado << "\n" << texto;
  // With lineas_cliente replaced by the two note lines, no sale-condition line is printed.
  EXPECT_FALSE(contiene(texto, "Condición de venta"));
  // No document and no address: the line holds the VAT condition alone.
  EXPECT_EQ(recortar(linea_con(texto, "Condición frente al IVA")), "Condición frente al IVA: Consumidor Final");
  // The title uses the placeholder number as it stands.
  EXPECT_EQ(titulo_pdf(ruta), "NOTA DE CRÉDITO C —");
}

// With condicion_pago removed and no customer lines, the condition still prints, falling back to
// "Contado".
TEST_F(FacturaPdf, CondicionDeVentaPorDefecto) {
  Json f = factura_de_prueba(1);
  f.erase("condicion_pago");
  f["lineas_cliente"] = Json::array();
  EXPECT_TRUE(contiene(texto_pdf(pdf(f)), "Condición de venta: Contado"));
}

TEST_F(FacturaPdf, PrimeraLineaDelEncabezado) {
  // Without a trade name the company name takes the first line, level with the title.
  Json f = factura_de_prueba(1);
  f["emisor"]["nombre_fantasia"] = "";
  f["emisor"]["razon_social"] = "Ferreteria Lopez SRL";
  auto w = palabras_pdf(pdf(f));
  // Box bottoms within 1 pt mean the two words sit on the same line.
  EXPECT_NEAR(palabra(w, "Ferreteria").y_max, palabra(w, "FACTURA").y_max, 1.0);

  f["emisor"]["nombre_fantasia"] = "La Tuerca";
  w = palabras_pdf(pdf(f));
  EXPECT_NEAR(palabra(w, "La").y_max, palabra(w, "FACTURA").y_max, 1.0);
  // The company name drops to the second line, 5.5 mm (about 15.6 pt) below the trade name.
  EXPECT_NEAR(palabra(w, "Ferreteria").y_max - palabra(w, "La").y_max, 5.5 * PT, 1.0);
}

TEST_F(FacturaPdf, NombreLargoSeAchicaHastaSeisPuntos) {
  // Word boxes are as tall as the font size times the font's ascent minus descent (0.925).
  Json f = factura_de_prueba(1);
  f["emisor"]["nombre_fantasia"] = "";
  f["emisor"]["razon_social"] = "Corto";
  f["emisor"]["domicilio"] = "Distribuidora Mayorista de Articulos de Limpieza, Bazar y Regaleria";
  f["emisor"]["condicion_iva"] = std::string(60, 'W');
  auto w = palabras_pdf(pdf(f));
  auto alto = [&](const std::string& p) {
    auto x = palabra(w, p);
    // Turns a box height back into a font size. For example, a 10-point word has a box 9.25 pt
    // tall, and 9.25 / 0.925 = 10.
    return (x.y_max - x.y_min) / 0.925;
  };
  // 10 pt is the unshrunk size of the first line.
  EXPECT_NEAR(alto("Corto"), 10, 0.1);
  EXPECT_NEAR(alto(std::string(60, 'W')), 6, 0.1);  // still too wide, drawn at the floor
  double domicilio = alto("Distribuidora");
  // The address is shrunk below its normal size but stays above the 6-point floor.
  EXPECT_LT(domicilio, 8.5);
  EXPECT_GT(domicilio, 6);
  // The shrunk line ends inside its half: 11 mm left of the centre.
  double fin = 0;
  // Takes the words on the address's line (bottoms within 0.5 pt) that lie in the left half of the
  // 210 mm page (x below 105 mm) and keeps their rightmost edge.
  for (const auto& x : w)
    if (std::abs(x.y_max - palabra(w, "Distribuidora").y_max) < 0.5 && x.x_max < 105 * PT) fin = std::max(fin, x.x_max);
  // 105 - 11 = 94 mm, with 0.5 pt of tolerance.
  EXPECT_LE(fin, 94 * PT + 0.5);
  // The end must still reach past 88 mm, so the text is not shrunk more than needed.
  EXPECT_GT(fin, 88 * PT);  // and no smaller than needed
}

TEST_F(FacturaPdf, LeyendaDelPie) {
  Json f = factura_de_prueba(1);
  // 150 characters: 120 'a' and then 30 'b'.
  std::string leyenda = std::string(120, 'a') + std::string(30, 'b');
  auto texto = texto_pdf(pdf(f, Personalizacion{leyenda, std::nullopt}));
  EXPECT_TRUE(contiene(texto, std::string(120, 'a')));
  // The legend is cut after 120 characters, so no 'b' appears.
  EXPECT_FALSE(contiene(texto, std::string(120, 'a') + "b"));

  auto w = palabras_pdf(pdf(f, Personalizacion{"Gracias por su compra", std::nullopt}));
  // Base line 3.8 mm above the mark's (7 mm); word boxes end 0.207 x size below the base line.
  auto en_la_franja = [](const Palabra& x) {
    // The band runs from 9 mm to 11.5 mm above the bottom edge.
    return x.y_max > ALTO_PT - 11.5 * PT && x.y_max < ALTO_PT - 9 * PT;
  };
  EXPECT_NEAR(palabra(w, "Gracias").y_max, ALTO_PT - 10.8 * PT + 0.207 * 8, 0.5);
  EXPECT_TRUE(en_la_franja(palabra(w, "Gracias")));
  // Without a legend nothing sits there.
  w = palabras_pdf(pdf(f));
  // Every word on the page is checked, so nothing at all may fall in the band.
  for (const auto& x : w) EXPECT_FALSE(en_la_franja(x)) << x.texto;
}

// Each case gives a logo size in pixels and the size in mm it must be drawn at. Wide, tall and
// square logos keep their proportions: 400 x 100 is drawn 34 x 8.5 mm, 100 x 400 is drawn 5.5 x 22
// mm.
TEST_F(FacturaPdf, LogoAlTamanoYConTransparencia) {
  struct Caso {
    int ancho_px, alto_px;
    double ancho_mm, alto_mm;
  };
  for (const Caso& caso : {Caso{400, 100, 34, 8.5}, Caso{100, 400, 5.5, 22}, Caso{200, 200, 22, 22}}) {
    auto ruta = pdf(factura_de_prueba(1), Personalizacion{"", png_rgba(caso.ancho_px, caso.alto_px)});
    auto imagenes = imagenes_pdf(ruta);
    // An RGBA logo yields two entries: the colour image and its soft mask holding the alpha.
    ASSERT_EQ(imagenes.size(), 2u) << caso.ancho_px;
    EXPECT_EQ(imagenes[0].tipo, "image");
    EXPECT_EQ(imagenes[1].tipo, "smask");
    EXPECT_EQ(imagenes[0].ancho, caso.ancho_px);
    // pdfimages reports pixels per inch of the drawn size.
    EXPECT_NEAR(caso.ancho_px / imagenes[0].ppp_x * 25.4, caso.ancho_mm, 0.1);
    EXPECT_NEAR(caso.alto_px / imagenes[0].ppp_y * 25.4, caso.alto_mm, 0.1);
    // The business lines start 4 mm right of the logo.
    auto w = palabras_pdf(ruta);
    // The logo starts 19 mm from the left edge (15 + 4). For the 34 mm logo, the text starts at 57
    // mm, about 161.6 pt.
    EXPECT_NEAR(palabra(w, "Almacén").x_min, (15 + 4 + caso.ancho_mm + 4) * PT, 0.5);
  }
}

TEST_F(FacturaPdf, LogoIlegibleSeOmite) {
  std::string png = png_rgba(40, 40);
  // Keeps the 8-byte PNG signature and replaces the rest with filler.
  std::string roto = png.substr(0, 8) + std::string(200, 'x');  // PNG signature, garbage after
  // Cuts the file in half, so the image data is truncated.
  std::string truncado = png.substr(0, png.size() / 2);
  // A header that claims 60000 x 60000 pixels, with a valid checksum: refused before decoding.
  std::string gigante = png;
  // In a PNG, the IHDR width and height are big-endian 4-byte fields at offsets 16 and 20. Both
  // are overwritten.
  for (int i : {16, 20}) gigante.replace(i, 4, std::string("\x00\x00\xEA\x60", 4));
  // The IHDR chunk CRC covers the 4-byte type at offset 12 plus the 13 data bytes, 17 in all. It
  // is recomputed so that only the claimed size is wrong.
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(gigante.data() + 12), 17);
  // The CRC is stored big-endian at offsets 29 to 32, right after the chunk data.
  for (int i = 0; i < 4; ++i) gigante[29 + i] = static_cast<char>((crc >> (24 - 8 * i)) & 0xFF);
  for (const std::string& logo :
       {std::string("no es una imagen"), roto, truncado, gigante, std::string("\xFF\xD8\xFF\xE0garbage")}) {
    auto ruta = pdf(factura_de_prueba(1), Personalizacion{"", logo});
    // An unreadable logo is dropped: the PDF holds no image at all.
    EXPECT_TRUE(imagenes_pdf(ruta).empty());
    // No space is kept for the dropped logo; the text starts where the logo would have been, at 19
    // mm.
    EXPECT_NEAR(palabra(palabras_pdf(ruta), "Almacén").x_min, 19 * PT, 0.5);
  }
}

TEST_F(FacturaPdf, ElQrDeLaPaginaSeLee) {
  const std::string direccion = "https://qr.example.test/fe/qr/?p=eyJ2ZXIiOjEsImZlY2hhIjoiMjAyNi0wMy0wNSIsImN1aXQiOjIwMTIzNDU2Nzg2fQ==";
  Json f = factura_de_prueba(2);
  f["qr"] = qr_como_data_uri(direccion);
  auto ruta = pdf(f);
  // The page is rendered and zbar must decode exactly the one address, unchanged.
  EXPECT_EQ(codigos_qr(ruta, carpeta.ruta()), std::vector<std::string>{direccion});
  auto imagenes = imagenes_pdf(ruta);
  ASSERT_EQ(imagenes.size(), 1u);
  // The QR is drawn 28 mm wide, whatever its pixel count.
  EXPECT_NEAR(imagenes[0].ancho / imagenes[0].ppp_x * 25.4, 28, 0.1);

  // A QR that is not an image leaves the area blank and the voucher still prints.
  f["qr"] = "data:image/png;base64,bm8gZXMgdW4gcG5n";
  ruta = pdf(f);
  EXPECT_TRUE(imagenes_pdf(ruta).empty());
  // The authorisation block still prints next to the empty QR area.
  EXPECT_TRUE(contiene(texto_pdf(ruta), "CAE N°: 74123456789012"));
}

TEST_F(FacturaPdf, MuchasLineasSiguenEnOtrasPaginas) {
  Json f = factura_de_prueba(60);
  f["bonificaciones"] = Json::array({{{"motivo", "Cliente frecuente"}, {"detalle", "5 %"}, {"importe", 9150.0}}});
  // 183000 - 9150 = 173850, printed below as "$ 173.850,00".
  f["total"] = 183000.0 - 9150.0;
  auto ruta = pdf(f, Personalizacion{"Gracias", std::nullopt});
  const int paginas = paginas_pdf(ruta);
  // With 60 items, the discount and a legend, the document must take exactly 3 pages.
  ASSERT_EQ(paginas, 3);
  int lineas = 0;
  for (int p = 1; p <= paginas; ++p) {
    auto texto = texto_pdf(ruta, p);
    bool ultima = p == paginas;
    for (int i = 1; i <= 60; ++i) {
      char nombre[32];
      // Builds each item's name with two digits; summed over all pages, the matches must come to
      // 60.
      std::snprintf(nombre, sizeof nombre, "Producto %02d ", i);
      lineas += veces(texto, nombre);
    }
    EXPECT_TRUE(contiene(texto, "Descripción")) << p;
    EXPECT_TRUE(contiene(texto, "Página " + std::to_string(p) + " de 3")) << p;
    // Every page carries this short header line with the type, number and customer.
    EXPECT_TRUE(contiene(texto, "FACTURA C N° 0001-00000042 · María Pérez")) << p;
    EXPECT_TRUE(contiene(texto, "Emitido con Tarvana")) << p;
    EXPECT_TRUE(contiene(texto, "Gracias")) << p;
    // The "(continuación)" header appears only from page 2 on.
    EXPECT_EQ(contiene(texto, "FACTURA C N° 0001-00000042 — María Pérez (continuación)"), p > 1) << p;
    // Every page but the last says that the list continues.
    EXPECT_EQ(contiene(texto, "Continúa en la página siguiente."), !ultima) << p;
    // The total, the discount and the CAE print only on the last page.
    EXPECT_EQ(contiene(texto, "Importe Total: $ 173.850,00"), ultima) << p;
    EXPECT_EQ(contiene(texto, "Bonificación: Cliente frecuente (5 %)"), ultima) << p;
    EXPECT_EQ(contiene(texto, "CAE N°: 74123456789012"), ultima) << p;
    EXPECT_EQ(contiene(texto, "Fecha de emisión"), p == 1) << p;
  }
  EXPECT_EQ(lineas, 60);
}

TEST_F(FacturaPdf, ElTotalNuncaPisaLaAutorizacion) {
  // Whatever the number of lines and discounts, the last row, the discounts and the total stay
  // above the authorisation rule at 60 mm, and rows of other pages above the footer.
  const double raya = ALTO_PT - 60 * PT;
  for (int lineas : {20, 21, 22, 24, 25, 28, 29, 59})
    for (int bonificaciones : {0, 3}) {
      // Each combination of item count and discount count gets its own document.
      Json f = factura_de_prueba(lineas);
      for (int b = 0; b < bonificaciones; ++b)
        f["bonificaciones"].push_back({{"motivo", "Promo"}, {"detalle", ""}, {"importe", 1.0}});
      auto ruta = pdf(f);
      auto w = palabras_pdf(ruta);
      int ultima = paginas_pdf(ruta), vistas = 0;
      for (const auto& x : w) {
        if (x.texto == "Importe" || x.texto == "Bonificación:" || x.texto == "Producto") {
          // Text on the last page must end at least 2 pt above the rule. On other pages, rows must
          // end above 30 mm from the bottom.
          if (x.pagina == ultima) EXPECT_LT(x.y_max, raya - 2) << lineas << " " << bonificaciones << " " << x.texto;
          else EXPECT_LT(x.y_max, ALTO_PT - 30 * PT);
        }
        // Counts the "Producto" words on all pages, so no item may be lost or printed twice at a
        // break.
        vistas += x.texto == "Producto";
      }
      EXPECT_EQ(vistas, lineas);
    }
}

TEST_F(FacturaPdf, GenerarCreaLasCarpetasYFallaSinLugar) {
  auto destino = carpeta / "Comprobantes/María Pérez/Factura C 0001-00000042.pdf";
  // generar returns the path it was given and creates the missing folders, including names with
  // blanks and accents.
  EXPECT_EQ(archivo_pdf::generar(factura_de_prueba(2), destino), destino);
  EXPECT_EQ(leer_archivo(destino).substr(0, 5), "%PDF-");
  // The ".tmp" file beside the destination must not remain after the write.
  EXPECT_FALSE(std::filesystem::exists(destino.string() + ".tmp"));
  EXPECT_TRUE(contiene(texto_pdf(destino), "Producto 02"));

  escribir_archivo(carpeta / "archivo", "x");
  // A regular file named "archivo" stands where a folder is needed, so generar must throw.
  EXPECT_ANY_THROW(archivo_pdf::generar(factura_de_prueba(1), carpeta / "archivo/f.pdf"));
}

TEST_F(FacturaPdf, PersonalizacionDeLaFuenteRegistrada) {
  auto destino = carpeta / "f.pdf";
  // generar is called without a customisation, so the legend and the 50 x 50 logo here come from
  // the registered source.
  dibujo_pdf::fijar_fuente_personalizacion([] { return Personalizacion{"Leyenda del comercio", png_rgba(50, 50)}; });
  archivo_pdf::generar(factura_de_prueba(1), destino);
  EXPECT_TRUE(contiene(texto_pdf(destino), "Leyenda del comercio"));
  // Two entries: the logo image and its soft mask.
  EXPECT_EQ(imagenes_pdf(destino).size(), 2u);

  // A failing source leaves the document without legend and logo, never without the document.
  dibujo_pdf::fijar_fuente_personalizacion([]() -> Personalizacion { throw std::runtime_error("sin conexión"); });
  archivo_pdf::generar(factura_de_prueba(1), destino);
  EXPECT_FALSE(contiene(texto_pdf(destino), "Leyenda"));
  EXPECT_TRUE(imagenes_pdf(destino).empty());
  // Passes nullptr to clear the source registered above before other tests run.
  dibujo_pdf::fijar_fuente_personalizacion(nullptr);
}

TEST_F(FacturaPdf, RegistroIncompletoNoRompeElDibujo) {
  // Records from older data or hand-made ones: missing keys and wrong types print as empty.
  Json raro = factura_de_prueba(1);
  // The items hold a bare string, an empty object and fields of the wrong type.
  raro["items"] = Json::array({"texto suelto", Json::object(), {{"nombre", 5}, {"cantidad", "dos"}}});
  raro["bonificaciones"] = Json::object();
  raro["emisor"] = "nada";
  raro["total"] = "mucho";
  raro.erase("condicion_pago");
  // An empty object, an array and the broken record all draw. The total prints as zero and the
  // condition falls back to "Contado".
  for (const Json& comp : {Json::object(), Json::array(), raro}) {
    auto texto = texto_pdf(pdf(comp));
    EXPECT_TRUE(contiene(texto, "Importe Total: $ 0,00")) << comp.dump();
    EXPECT_TRUE(contiene(texto, "Condición de venta: Contado"));
  }
}
