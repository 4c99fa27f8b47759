// Receipts and statements drawn to files and read back with poppler.
#include <gtest/gtest.h>

#include <regex>

#include "common/texto.h"
#include "documents/pdf_cuenta.h"
#include "herramientas_pdf.h"
#include "soporte/soporte.h"

using namespace tarvana;
using namespace tarvana::pruebas;
using dibujo_pdf::Personalizacion;

namespace {

// Points per millimetre: 72 points per inch divided by 25.4 mm per inch, about 2.835. ALTO_PT is
// the 297 mm page height in points, about 841.9.
constexpr double PT = 72.0 / 25.4;
constexpr double ALTO_PT = 297 * PT;

int veces(const std::string& texto, const std::string& parte) {
  int n = 0;
  // Counts non-overlapping matches, because each search resumes after the previous match. For
  // example, "aaa" holds "aa" once.
  for (auto p = texto.find(parte); p != std::string::npos; p = texto.find(parte, p + parte.size())) ++n;
  return n;
}

// The first line of the text that contains `parte` (and `otra`), or empty.
std::string linea_con(const std::string& texto, const std::string& parte, const std::string& otra = "") {
  for (const auto& l : partir(texto, '\n'))
    if (contiene(l, parte) && contiene(l, otra)) return l;
  return "";
}

// Base line of a word in mm from the page bottom (word boxes end 0.207 × size below it).
double base_mm(const Palabra& p, double tamano) { return (ALTO_PT - p.y_max + 0.207 * tamano) / PT; }

// Issuer data shared by every receipt and statement here. The CUIT is checked as "CUIT:
// 20123456786" in the drawn text.
Json emisor() {
  return {{"nombre_fantasia", "Almacén Ñandú"},   {"razon_social", "José Núñez"},
          {"domicilio", "Av. Siempreviva 742"},   {"cuit", "20123456786"},
          {"condicion_iva", "Responsable Monotributo"}, {"ingresos_brutos", "—"},
          {"inicio_actividades", "01/02/2020"}};
}

// The recipient name is expected in the receipt phrase, the table heading, the titles and the
// footers.
Json receptor() {
  return {{"nombre", "María Pérez"}, {"condicion_iva", "Consumidor Final"}, {"documento", "DNI 30111222"},
          {"domicilio", "Calle 5 N° 100"}};
}

// A receipt that paid `aplicaciones` invoices of $ 100 ("Factura C 0003-00000001", ...).
Json recibo_de_prueba(int aplicaciones = 2, double importe = 2050.5) {
  Json lista = Json::array();
  // Rows are numbered from 1 with eight zero-padded digits, so the tests can read the row order
  // back from the numbers. Each row applies the whole $ 100 of its invoice.
  for (int i = 1; i <= aplicaciones; ++i) {
    char numero[32];
    std::snprintf(numero, sizeof numero, "Factura C 0003-%08d", i);
    lista.push_back({{"comprobante", numero}, {"fecha", "01/03/2026"}, {"total_factura", 100.0}, {"aplicado", 100.0}});
  }
  // The defaults drive what ReciboMuestraLaFraseYLosDatos expects. The amount 2050.5 prints as "$
  // 2.050,50". A positive balance after payment of 150 prints as "(deudor)". Empty remarks leave
  // out the remarks section, and `anulado` false leaves out the stamp.
  return Json{{"tipo_nombre", "RECIBO"},
              {"letra", "X"},
              {"numero", "0001-00000017"},
              {"fecha_emision", "05/03/2026"},
              {"leyenda", "Documento no válido como factura"},
              {"emisor", emisor()},
              {"receptor", receptor()},
              {"importe", importe},
              {"importe_en_letras", "DOS MIL CINCUENTA CON 50/100"},
              {"medio_pago", "Transferencia"},
              {"observaciones", ""},
              {"concepto", "Pago de cuenta corriente"},
              {"aplicaciones", lista},
              {"a_favor_al_emitir", 0.0},
              {"saldo_cuenta_despues", 150.0},
              {"estado", "vigente"},
              {"anulado", false},
              {"fecha_anulacion", ""},
              {"motivo_anulacion", ""}};
}

// Odd movements are invoices of 100 on the debit side and even ones are receipts of 60 on the
// credit side, with a running balance. With 3 movements the balance runs 100, 40, 140, which is
// the "$ 140,00 D" closing line. Each pending invoice owes 60, so 2 pending give a debt of 120.
Json resumen_de_prueba(int movimientos, int pendientes, bool filtrado) {
  Json m = Json::array(), p = Json::array();
  double saldo = 0;
  for (int i = 1; i <= movimientos; ++i) {
    bool factura = i % 2 == 1;
    saldo += factura ? 100 : -60;
    char detalle[48];
    std::snprintf(detalle, sizeof detalle, factura ? "Factura C 0001-%08d" : "Recibo X 0001-%08d", i);
    m.push_back({{"fecha", "02/03/2026"}, {"detalle", detalle}, {"debe", factura ? 100.0 : 0.0},
                 {"haber", factura ? 0.0 : 60.0}, {"saldo", saldo}});
  }
  for (int i = 1; i <= pendientes; ++i) {
    // Pending numbers use the same "0001-" prefix as the movement details, so the row counts in
    // the long-statement test cover both tables.
    char numero[24];
    std::snprintf(numero, sizeof numero, "0001-%08d", i);
    p.push_back({{"numero", numero}, {"fecha", "01/02/2026"}, {"antiguedad_dias", 33}, {"total", 100.0},
                 {"pagado", 40.0}, {"saldo", 60.0}});
  }
  // `saldo_anterior` of -150 prints as "$ 150,00 AF" when the statement is filtered. In the
  // unfiltered case the tests expect no "Saldo anterior" line at all.
  return Json{{"tipo_nombre", "RESUMEN DE CUENTA"},
              {"letra", "X"},
              {"fecha_emision", "06/03/2026 10:15"},
              {"leyenda", "Documento no válido como factura"},
              {"emisor", emisor()},
              {"receptor", receptor()},
              {"periodo", filtrado ? "Período: 01/03/2026 al 31/03/2026" : "Período: todos los movimientos"},
              {"filtrado", filtrado},
              {"estado", pendientes ? "deudora" : "al_dia"},
              {"estado_texto", pendientes ? "Deudora" : "Al día"},
              {"deuda", 60.0 * pendientes},
              {"saldo_a_favor", 0.0},
              {"total_facturado", 1234.5},
              {"total_cobrado", 1000.0},
              {"saldo_anterior", -150.0},
              {"saldo_final_periodo", saldo},
              {"movimientos", m},
              {"pendientes", p}};
}

// Draws receipts and statements with the default Personalizacion into a temporary folder, so the
// poppler-based helpers can read the files back. Distinct names keep the PDFs of one test apart.
class CuentaPdf : public ::testing::Test {
 protected:
  CarpetaTemporal carpeta;

  std::filesystem::path recibo(const Json& comp, const std::string& nombre = "r.pdf") {
    auto ruta = carpeta / nombre;
    escribir_archivo(ruta, pdf_cuenta::dibujar_recibo(comp, Personalizacion{}));
    return ruta;
  }
  std::filesystem::path resumen(const Json& comp, const std::string& nombre = "s.pdf") {
    auto ruta = carpeta / nombre;
    escribir_archivo(ruta, pdf_cuenta::dibujar_resumen(comp, Personalizacion{}));
    return ruta;
  }
};

}  // namespace

// A negative balance means credit ("AF") and a positive one means debt ("D"). Magnitudes under
// half a cent print "$ 0,00" with no suffix, while -0.01 still counts as credit.
TEST(PiezasPdfCuenta, Saldo) {
  const std::pair<double, const char*> casos[] = {
      {-150, "$ 150,00 AF"}, {0.004, "$ 0,00"}, {-0.004, "$ 0,00"}, {0, "$ 0,00"},
      {1234.5, "$ 1.234,50 D"}, {-0.01, "$ 0,01 AF"},
  };
  for (const auto& [valor, esperado] : casos) EXPECT_EQ(pdf_cuenta::_saldo(valor), esperado) << valor;
}

// A word wider than the 40-point width is split into pieces that each fit. The pieces join back
// into the exact original text, so nothing is lost or cut inside a UTF-8 character. The last
// argument caps the line count and ends the final line with an ellipsis.
TEST(PiezasPdfCuenta, LineasCortanPalabrasLargasYSeTopan) {
  using dibujo_pdf::Fuente;
  dibujo_pdf::Lienzo c(Personalizacion{});
  const double ancho = 40;
  std::string larga;
  for (int i = 0; i < 40; ++i) larga += "ñandú";
  auto lineas = pdf_cuenta::_lineas(c, "Motivo: " + larga + " fin", ancho, Fuente::normal, 9);
  ASSERT_GE(lineas.size(), 4u);
  EXPECT_EQ(lineas.front(), "Motivo:");
  EXPECT_TRUE(termina_con(lineas.back(), " fin"));
  std::string junta;
  // Index 0 is "Motivo:" on its own. The rest are the pieces of the long word plus " fin".
  for (std::size_t i = 1; i < lineas.size(); ++i) {
    EXPECT_LE(c.ancho_texto(lineas[i], Fuente::normal, 9), ancho) << lineas[i];
    EXPECT_TRUE(es_utf8_valido(lineas[i])) << i;  // never cut inside a character
    junta += lineas[i];
  }
  EXPECT_EQ(junta, larga + " fin");

  auto topadas = pdf_cuenta::_lineas(c, "Motivo: " + larga + " fin", ancho, Fuente::normal, 9, 2);
  ASSERT_EQ(topadas.size(), 2u);
  EXPECT_EQ(topadas[0], "Motivo:");
  EXPECT_TRUE(termina_con(topadas[1], "…"));
  EXPECT_LE(c.ancho_texto(topadas[1], Fuente::normal, 9), ancho);
  // Text that fits in the cap is left whole.
  auto justas = pdf_cuenta::_lineas(c, "uno dos", ancho, Fuente::normal, 9, 1);
  EXPECT_EQ(justas, std::vector<std::string>{"uno dos"});
  // Text made only of blanks gives no lines at all.
  EXPECT_TRUE(pdf_cuenta::_lineas(c, " \n\t ", ancho, Fuente::normal, 9).empty());
}

// The concept "Pago de cuenta corriente" appears lowercased inside the receipt phrase. A one-page
// receipt carries no "Página" numbering. The PDF title is built from type, letter and number.
TEST_F(CuentaPdf, ReciboMuestraLaFraseYLosDatos) {
  auto ruta = recibo(recibo_de_prueba());
  auto texto = texto_pdf(ruta);
  EXPECT_TRUE(contiene(colapsar_blancos(texto),
                       "Recibí de María Pérez la suma de PESOS DOS MIL CINCUENTA CON 50/100 ($ 2.050,50), en "
                       "concepto de pago de cuenta corriente."))
      << texto;
  for (const char* esperado :
       {"RECIBO", "N° 0001-00000017", "Fecha de emisión: 05/03/2026", "Documento no válido como factura",
        "CUIT: 20123456786", "Cliente: María Pérez", "Medio de pago: Transferencia", "Aplicación del pago",
        "Total recibido: $ 2.050,50", "Saldo de la cuenta después de este pago: $ 150,00 (deudor)",
        "Firma y aclaración", "Emitido con Tarvana"})
    EXPECT_TRUE(contiene(texto, esperado)) << esperado << "\n" << texto;
  // Each application row shows number, date, invoice total and applied amount on one line.
  EXPECT_TRUE(std::regex_search(linea_con(texto, "0003-00000002"),
                                std::regex("Factura C 0003-00000002 +01/03/2026 +\\$ 100,00 +\\$ 100,00")));
  EXPECT_FALSE(contiene(texto, "Observaciones"));
  EXPECT_FALSE(contiene(texto, "ANULADO"));
  EXPECT_FALSE(contiene(texto, "Página"));
  EXPECT_EQ(paginas_pdf(ruta), 1);
  EXPECT_EQ(titulo_pdf(ruta), "Recibo X 0001-00000017");
  // The letter box says X and nothing under it.
  auto w = palabras_pdf(ruta);
  // The letter is expected centred 105 mm from the left edge, within one point.
  EXPECT_NEAR((palabra(w, "X").x_min + palabra(w, "X").x_max) / 2, 105 * PT, 1);
  EXPECT_FALSE(contiene(texto, "COD."));
}

// With a credit, the last row before the total is the "Queda a favor" row. With no rows and no
// credit it is a lone dash. A negative balance after payment reads "(a favor del cliente)" and
// zero reads "(sin deuda)". A null balance leaves the whole balance line out.
TEST_F(CuentaPdf, FilasDeLaAplicacionYSaldoDespues) {
  struct Caso {
    int aplicaciones;
    double a_favor;
    Json saldo;
    const char* fila;        // expected at the start of the table's last row
    const char* sin_saldo;   // or the balance line
  } casos[] = {
      {0, 2050.5, -2050.5, "Queda a favor del cliente +\\$ 2\\.050,50$", "$ 2.050,50 (a favor del cliente)"},
      {1, 1950.5, 0.0, "Queda a favor del cliente +\\$ 1\\.950,50$", "$ 0,00 (sin deuda)"},
      {0, 0.0, nullptr, "^ *—$", nullptr},
  };
  for (const auto& k : casos) {
    Json comp = recibo_de_prueba(k.aplicaciones);
    comp["a_favor_al_emitir"] = k.a_favor;
    comp["saldo_cuenta_despues"] = k.saldo;
    auto texto = texto_pdf(recibo(comp));
    auto lineas = partir(texto, '\n');
    // The last non-blank line above "Total recibido" is taken as the table's last row.
    auto total = std::find_if(lineas.begin(), lineas.end(), [](auto& l) { return contiene(l, "Total recibido"); });
    ASSERT_NE(total, lineas.end());
    std::string ultima_fila;
    for (auto it = lineas.begin(); it != total; ++it)
      if (!recortar(*it).empty()) ultima_fila = *it;
    EXPECT_TRUE(std::regex_search(ultima_fila, std::regex(k.fila))) << ultima_fila << "\n" << texto;
    if (k.sin_saldo) {
      EXPECT_TRUE(contiene(texto, std::string("después de este pago: ") + k.sin_saldo)) << texto;
    } else {
      EXPECT_FALSE(contiene(texto, "después de este pago")) << texto;
    }
  }
}

TEST_F(CuentaPdf, ReciboAnuladoConSelloAvisoYMotivoTopado) {
  Json comp = recibo_de_prueba();
  comp["anulado"] = true;
  comp["estado"] = "anulado";
  comp["fecha_anulacion"] = "06/03/2026 10:15";
  // Six repeats of a long sentence followed by 300 Z's: the two-line cap cuts the text well before
  // the Z's.
  std::string largo = "Se cargó dos veces el mismo pago del cliente, queda el recibo siguiente. ";
  std::string motivo;
  for (int i = 0; i < 6; ++i) motivo += largo;
  motivo += std::string(300, 'Z');
  comp["motivo_anulacion"] = motivo;
  auto ruta = recibo(comp);
  auto texto = texto_pdf(ruta);
  EXPECT_TRUE(contiene(texto, "RECIBO ANULADO el 06/03/2026 10:15")) << texto;
  EXPECT_TRUE(contiene(texto, "ANULADO"));
  EXPECT_TRUE(contiene(texto, "Motivo: Se cargó dos veces"));
  EXPECT_TRUE(contiene(texto, "…"));
  EXPECT_FALSE(contiene(texto, "ZZZZ"));  // the over-long tail falls past the cap

  // The reason keeps to two lines above the brand footer and inside the margins.
  auto w = palabras_pdf(ruta);
  // Finds the lowest baseline of the reason text. It skips the brand-footer words, any word
  // containing "@", the middle dot and the ANULADO stamp. The two reason lines are then expected
  // at 25 mm and 20 mm.
  double mas_bajo = 1e9;
  for (const auto& p : w) {
    // Every word must end within 195 mm of the left edge, give or take half a point.
    EXPECT_LE(p.x_max, 195 * PT + 0.5) << p.texto;
    if (p.texto != "Emitido" && p.texto != "con" && p.texto != "Tarvana" && !contiene(p.texto, "@") &&
        p.texto != "·" && p.texto != "ANULADO")
      mas_bajo = std::min(mas_bajo, base_mm(p, 9));
  }
  EXPECT_NEAR(mas_bajo, 20, 0.6);
  EXPECT_NEAR(base_mm(palabra(w, "Motivo:"), 9), 25, 0.6);
}

TEST_F(CuentaPdf, ObservacionesEmpujanLaTablaYLaFirmaQuedaEntreLimites) {
  // Few rows: the signature rises to its ceiling; remarks push everything down; many rows put
  // it at its floor, with the total still clear above it.
  struct Caso {
    int filas;
    int renglones_observaciones;
  } casos[] = {{1, 0}, {1, 3}, {12, 0}};
  // Filled by the {1, 0} case, so that case must come before {1, 3}. Remarks must push the table
  // heading more than 8 mm lower.
  double tabla_sin_observaciones = 0;
  for (const auto& k : casos) {
    Json comp = recibo_de_prueba(k.filas);
    std::string obs;
    // Each wanted line of remarks is approximated by 12 repeats of "pago parcial ".
    for (int i = 0; i < k.renglones_observaciones * 12; ++i) obs += "pago parcial ";
    comp["observaciones"] = obs;
    auto w = palabras_pdf(recibo(comp));
    double tabla = base_mm(palabra(w, "Aplicación"), 10);
    if (k.renglones_observaciones == 0 && k.filas == 1) tabla_sin_observaciones = tabla;
    if (k.renglones_observaciones > 0) { EXPECT_LT(tabla, tabla_sin_observaciones - 8); }
    // The signature block's top is taken as the "Firma" baseline plus 4.5 mm. It must lie between
    // 52 mm and 90 mm, and the total must sit at least 10 mm above it.
    double firma = base_mm(palabra(w, "Firma"), 8.5) + 4.5;
    double total = base_mm(palabra(w, "Total"), 13);
    EXPECT_GE(firma, 52 - 0.6);
    EXPECT_LE(firma, 90 + 0.6);
    EXPECT_GE(total - firma, 10) << k.filas;
  }
}

TEST_F(CuentaPdf, ReciboLargoSigueEnOtrasPaginas) {
  // From about 13 rows the totals of a single-page receipt would run into the signature and
  // from about 20 off the page. Every row stays above the footer, the total stays clear of the
  // signature, and the last page carries at least one row with the total.
  for (int n : {12, 13, 16, 17, 20, 21, 30, 40, 59}) {
    SCOPED_TRACE(n);
    // Odd counts add a credit of 50, which makes the received amount exceed the applied amount and
    // adds a "Queda a favor" row.
    const bool con_a_favor = n % 2 == 1;
    Json comp = recibo_de_prueba(n, 100.0 * n + (con_a_favor ? 50 : 0));
    comp["a_favor_al_emitir"] = con_a_favor ? 50.0 : 0.0;
    // An annulled receipt must show its notice on the last page only.
    comp["anulado"] = true;
    comp["fecha_anulacion"] = "06/03/2026 10:15";
    comp["motivo_anulacion"] = "Error de carga";
    auto ruta = recibo(comp, "largo" + std::to_string(n) + ".pdf");
    auto w = palabras_pdf(ruta);
    int paginas = paginas_pdf(ruta);
    if (n <= 12) { EXPECT_EQ(paginas, 1); }
    if (n == 40) { EXPECT_EQ(paginas, 2); }

    std::vector<Palabra> filas;
    int pagina_total = -1;
    double total = 0, firma = 0;
    for (const auto& p : w) {
      if (empieza_con(p.texto, "0003-")) filas.push_back(p);
      // Only a "Total" starting right of 100 mm counts as the received total, so any "Total"
      // farther left is ignored.
      if (p.texto == "Total" && p.x_min > 100 * PT) pagina_total = p.pagina, total = base_mm(p, 13);
      if (p.texto == "Firma") {
        EXPECT_EQ(p.pagina, paginas);
        firma = base_mm(p, 8.5) + 4.5;
      }
    }
    // Word boxes are measured from the page top, so sorting by page and then y_min gives reading
    // order. The row numbers must then run 1, 2, 3, and so on.
    std::sort(filas.begin(), filas.end(),
              [](const Palabra& a, const Palabra& b) { return std::tie(a.pagina, a.y_min) < std::tie(b.pagina, b.y_min); });
    int vistas = 0;
    for (const auto& p : filas) {
      char esperado[32];
      std::snprintf(esperado, sizeof esperado, "0003-%08d", ++vistas);
      EXPECT_EQ(p.texto, esperado);
      // Every row baseline must stay at least 32 mm above the page bottom, which keeps it clear of
      // the footer.
      EXPECT_GE(base_mm(p, 9), 32 - 0.6) << p.texto;
    }
    int ultima_de_fila = filas.empty() ? -1 : filas.back().pagina;
    EXPECT_EQ(vistas, n);
    EXPECT_EQ(pagina_total, paginas);
    // With a credit, the last page may hold only the credit row, so the page of the last item row
    // is checked only without a credit.
    if (!con_a_favor) { EXPECT_EQ(ultima_de_fila, paginas); }
    EXPECT_GE(total - firma, 10);
    EXPECT_GE(firma, 52 - 0.6);

    // Passing a page number extracts the text of that page alone.
    auto ultima = texto_pdf(ruta, paginas);
    EXPECT_EQ(contiene(ultima, "Queda a favor del cliente"), con_a_favor);
    EXPECT_TRUE(contiene(ultima, "RECIBO ANULADO el 06/03/2026 10:15"));
    if (paginas > 1) {
      auto primera = texto_pdf(ruta, 1);
      EXPECT_TRUE(contiene(primera, "Continúa en la página siguiente.")) << primera;
      EXPECT_TRUE(std::regex_search(primera, std::regex("Recibo X N° 0001-00000017 · María Pérez +Página 1")));
      EXPECT_FALSE(contiene(primera, "Total recibido"));
      EXPECT_FALSE(contiene(primera, "RECIBO ANULADO"));
      EXPECT_TRUE(contiene(ultima, "Recibo X 0001-00000017 — María Pérez (continuación)")) << ultima;
      EXPECT_TRUE(std::regex_search(ultima, std::regex("Comprobante +Fecha +Importe factura +Aplicado")));
      EXPECT_TRUE(contiene(ultima, "Página " + std::to_string(paginas)));
    }
  }
}

TEST_F(CuentaPdf, GenerarCreaLasCarpetas) {
  auto destino = carpeta / "Clientes" / "María" / "Recibos" / "r.pdf";
  // Missing parent folders are created, and the destination path is returned unchanged.
  EXPECT_EQ(pdf_cuenta::generar_recibo(recibo_de_prueba(), destino), destino);
  EXPECT_EQ(paginas_pdf(destino), 1);
  auto otro = carpeta / "Resumenes de Cuenta" / "s.pdf";
  EXPECT_EQ(pdf_cuenta::generar_resumen(resumen_de_prueba(3, 1, false), otro), otro);
  EXPECT_TRUE(contiene(texto_pdf(otro), "RESUMEN DE CUENTA"));
}

TEST_F(CuentaPdf, ResumenDeUnaPagina) {
  // 3 movements and 2 pending invoices in a filtered period fit on one page.
  auto ruta = resumen(resumen_de_prueba(3, 2, true));
  auto texto = texto_pdf(ruta);
  for (const char* esperado :
       {"RESUMEN DE CUENTA", "Fecha de emisión: 06/03/2026 10:15", "Período: 01/03/2026 al 31/03/2026",
        "ESTADO DE LA CUENTA", "DEUDA TOTAL", "DEUDORA", "Facturado en cta. cte.: $ 1.234,50", "Cobrado: $ 1.000,00",
        "Comprobantes pendientes de pago", "Detalle de movimientos",
        "D = saldo deudor (el cliente debe).  AF = saldo a favor del cliente.  Debe: facturas y anulaciones de "
        "recibos.  Haber: pagos recibidos.",
        "Almacén Ñandú · Resumen de cuenta de María Pérez · emitido el 06/03/2026 10:15"})
    EXPECT_TRUE(contiene(colapsar_blancos(texto), colapsar_blancos(esperado))) << esperado << "\n" << texto;
  EXPECT_TRUE(std::regex_search(linea_con(texto, "DEUDORA"), std::regex("DEUDORA +\\$ 120,00$")));
  EXPECT_TRUE(std::regex_search(linea_con(texto, "Factura C 0001-00000001 "),
                                std::regex("01/02/2026 +33 días +\\$ 100,00 +\\$ 40,00 +\\$ 60,00$")));
  EXPECT_TRUE(std::regex_search(linea_con(texto, "Total adeudado"), std::regex("Total adeudado +\\$ 120,00$")));
  EXPECT_TRUE(std::regex_search(linea_con(texto, "Saldo anterior"), std::regex("Saldo anterior +\\$ 150,00 AF$")));
  // A debit leaves Haber empty and a credit leaves Debe empty.
  EXPECT_TRUE(std::regex_search(linea_con(texto, "Factura C 0001-00000001", "02/03/2026"),
                                std::regex("02/03/2026 +Factura C 0001-00000001 +\\$ 100,00 +\\$ 100,00 D$")));
  // A receipt row leaves the Debe column blank, which poppler renders as a run of at least 20
  // spaces before the credit amount.
  EXPECT_TRUE(std::regex_search(linea_con(texto, "Recibo X 0001-00000002"),
                                std::regex("Recibo X 0001-00000002 {20,}\\$ 60,00 +\\$ 40,00 D$")));
  EXPECT_TRUE(std::regex_search(linea_con(texto, "Saldo al cierre"), std::regex("Saldo al cierre +\\$ 140,00 D$")));
  EXPECT_TRUE(std::regex_search(linea_con(texto, "emitido el"), std::regex("Página 1$")));
  EXPECT_EQ(paginas_pdf(ruta), 1);
  EXPECT_EQ(titulo_pdf(ruta), "Resumen de cuenta - María Pérez");
}

TEST_F(CuentaPdf, ResumenAlDiaSinPendientesNiMovimientos) {
  auto texto = texto_pdf(resumen(resumen_de_prueba(0, 0, false)));
  for (const char* esperado : {"AL DÍA", "SALDO", "No hay comprobantes pendientes.", "Sin movimientos en el período",
                               "Período: todos los movimientos"})
    EXPECT_TRUE(contiene(texto, esperado)) << esperado << "\n" << texto;
  EXPECT_TRUE(std::regex_search(linea_con(texto, "AL DÍA"), std::regex("AL DÍA +\\$ 0,00$")));
  EXPECT_TRUE(std::regex_search(linea_con(texto, "Saldo al cierre"), std::regex("Saldo al cierre +\\$ 0,00$")));
  EXPECT_FALSE(contiene(texto, "Saldo anterior"));
  EXPECT_FALSE(contiene(texto, "Total adeudado"));
  EXPECT_FALSE(contiene(texto, "DEUDA TOTAL"));
}

TEST_F(CuentaPdf, ResumenLargoNumeraPaginasYRepiteEncabezados) {
  // 150 movements and 50 pending rows force at least four pages. Counting rows page by page must
  // give exactly 200, so no row is lost or repeated across page breaks.
  Json comp = resumen_de_prueba(150, 50, true);
  auto ruta = resumen(comp);
  int paginas = paginas_pdf(ruta);
  ASSERT_GE(paginas, 4);
  int filas = 0;
  for (int p = 1; p <= paginas; ++p) {
    SCOPED_TRACE(p);
    auto texto = texto_pdf(ruta, p);
    EXPECT_TRUE(std::regex_search(linea_con(texto, "emitido el"), std::regex("Página " + std::to_string(p) + "$")))
        << texto;
    if (p > 1) {
      EXPECT_TRUE(contiene(texto, "Resumen de cuenta — María Pérez (continuación)"));
      EXPECT_FALSE(contiene(texto, "ESTADO DE LA CUENTA"));
      // "Fecha" followed by two spaces identifies the movement table's column header, and
      // "Antigüedad" the pending table's. Each continuation page must start one of the two.
      bool pendientes = contiene(texto, "Antigüedad"), detalle = contiene(texto, "Fecha  ");
      EXPECT_TRUE(pendientes || detalle);
    }
    filas += veces(texto, "Factura C 0001-") + veces(texto, "Recibo X 0001-");
  }
  EXPECT_EQ(filas, 150 + 50);
  EXPECT_TRUE(contiene(texto_pdf(ruta, paginas), "D = saldo deudor"));
  // Every row sits above the footer.
  for (const auto& w : palabras_pdf(ruta)) {
    // Only the pending numbers start a word with "0001-", since the movement details split
    // "Factura C" from the number.
    if (empieza_con(w.texto, "0001-")) { EXPECT_GE(base_mm(w, 9), 32 - 0.6) << w.texto << " p. " << w.pagina; }
  }
}
