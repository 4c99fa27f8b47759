// Receipts, previews, voiding and statements through the real service over HTTP, and two
// receipts at once for one customer on PostgreSQL.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "accounts/cuenta_corriente.h"
#include "accounts/recibos.h"
#include "common/fechas.h"
#include "common/texto.h"
#include "documents/carpeta.h"
#include "documents/herramientas_pdf.h"
#include "records/database.h"
#include "records/models.h"
#include "soporte/soporte.h"

using namespace tarvana;
using namespace tarvana::pruebas;
namespace fs = std::filesystem;

namespace {

// Rows written straight into the service's database, committed.
struct Datos {
  int64_t cliente(const std::string& nombre, const std::string& documento = "30111222") {
    auto s = db::sesion();
    s->escribir();
    int64_t id = s->insertar("clientes", {{"nombre", nombre},
                                          {"tipo_documento", int64_t{96}},
                                          {"numero_documento", documento},
                                          {"domicilio", "Calle 5"},
                                          {"condicion_iva_desc", "Consumidor Final"}});
    s->confirmar();
    return id;
  }

  // An account invoice with its PDF already filed in "Pendientes".
  int64_t factura(int64_t cliente_id, double total, const std::string& fecha, int64_t numero) {
    auto s = db::sesion();
    s->escribir();
    auto c = *s->una("SELECT nombre, numero_documento FROM clientes WHERE id = ?", {cliente_id});
    int64_t id = s->insertar("ventas", {{"cliente_id", cliente_id},
                                        {"cliente", c.texto("nombre")},
                                        {"cliente_numero_documento", c.texto("numero_documento")},
                                        {"total", total},
                                        {"fecha", fecha},
                                        {"punto_de_venta", int64_t{1}},
                                        {"numero_comprobante", numero},
                                        {"tipo_comprobante", int64_t{11}},
                                        {"condicion_pago", "cuenta_corriente"}});
    s->confirmar();
    // The PDF goes to the pending destination of this sale, so tests can watch it move to the paid
    // one.
    auto destino = archivo_de_factura(id, false);
    fs::create_directories(destino.parent_path());
    escribir_archivo(destino, "%PDF-1.4 factura");
    return id;
  }

  // `cancelada` picks between the pending and the paid destination. The sale row is read fresh on
  // each call.
  fs::path archivo_de_factura(int64_t venta_id, bool cancelada) {
    auto s = db::sesion();
    return carpeta::destino_de_la_venta(*s->una("SELECT * FROM ventas WHERE id = ?", {venta_id}), cancelada);
  }

  int64_t contar(const std::string& tabla) { return db::sesion()->escalar("SELECT COUNT(*) FROM " + tabla); }
};

// Each test gets its own service; `Datos` writes into that service's database.
class Recibos : public ::testing::Test {
 protected:
  ServicioDePrueba srv;
  Datos d;
  ClienteHttp& http() { return srv.cliente(); }

  // A customer owing $ 100,10 (1 March) and $ 80,20 (5 March).
  int64_t deudor(int64_t* a = nullptr, int64_t* b = nullptr) {
    int64_t c = d.cliente("María Pérez");
    int64_t fa = d.factura(c, 100.10, "2026-03-01 10:00:00.000000", 41);
    int64_t fb = d.factura(c, 80.20, "2026-03-05 10:00:00.000000", 42);
    if (a) *a = fa;
    if (b) *b = fb;
    return c;
  }

  std::string base(int64_t cliente) { return "/api/clientes/" + std::to_string(cliente); }
};

// Trace in cents: 15030 first pays invoice 41 in full (10010), leaving 5020. That goes to invoice
// 42 of 8020, which still owes 3000, so the account stays at 30.00 owed.
TEST_F(Recibos, SimularYEmitirPaganLoMasViejoPrimeroEnCentavos) {
  int64_t a = 0, b = 0;
  int64_t c = deudor(&a, &b);

  auto sim = http().post(base(c) + "/recibos/simular", {{"importe", 150.30}, {"medio_pago", "transferencia"}});
  ASSERT_EQ(sim.estado, 200) << sim.cuerpo;
  Json j = sim.json();
  // The preview already shows the number the first real receipt will take.
  EXPECT_EQ(j["numero"], "0001-00000001");
  EXPECT_EQ(j["importe"], 150.30);
  ASSERT_EQ(j["aplicaciones"].size(), 2u);
  EXPECT_EQ(j["aplicaciones"][0], Json({{"comprobante", "Factura C 0001-00000041"},
                                        {"aplicado", 100.10},
                                        {"saldo_restante", 0.0},
                                        {"cancela", true}}));
  EXPECT_EQ(j["aplicaciones"][1], Json({{"comprobante", "Factura C 0001-00000042"},
                                        {"aplicado", 50.20},
                                        {"saldo_restante", 30.0},
                                        {"cancela", false}}));
  EXPECT_EQ(j["a_favor"], 0.0);
  EXPECT_EQ(j["cuenta_despues"]["estado"], "deudora");
  EXPECT_EQ(j["cuenta_despues"]["deuda"], 30.0);
  // The preview left nothing behind: no row, no file moved.
  EXPECT_EQ(d.contar("recibos"), 0);
  EXPECT_EQ(d.contar("imputaciones"), 0);
  EXPECT_TRUE(fs::exists(d.archivo_de_factura(a, false)));

  auto r = http().post(base(c) + "/recibos", {{"importe", 150.30}, {"medio_pago", "transferencia"},
                                              {"observaciones", "  pago de marzo  "}});
  ASSERT_EQ(r.estado, 200) << r.cuerpo;
  j = r.json();
  EXPECT_EQ(j["mensaje"], "Recibo N° 0001-00000001 registrado.");
  EXPECT_EQ(j["recibo"]["numero"], "0001-00000001");
  // The payment method sent in lowercase comes back capitalized for display.
  EXPECT_EQ(j["recibo"]["medio_pago"], "Transferencia");
  EXPECT_EQ(j["cuenta"], Json({{"estado", "deudora"}, {"estado_texto", "Deudora"}, {"deuda", 30.0},
                               {"saldo_a_favor", 0.0}, {"saldo", 30.0}}));
  EXPECT_EQ(j["comprobante"]["observaciones"], "pago de marzo");
  EXPECT_EQ(j["comprobante"]["saldo_cuenta_despues"], 30.0);
  EXPECT_TRUE(j["aviso"].is_null());
  ASSERT_TRUE(j["archivo_pdf"].is_string());
  fs::path pdf = j["archivo_pdf"].get<std::string>();
  EXPECT_EQ(pdf.filename(), "Recibo X 0001-00000001.pdf");
  EXPECT_EQ(pdf.parent_path().filename(), "Recibos");
  auto texto = texto_pdf(pdf);
  EXPECT_TRUE(contiene(texto, "Factura C 0001-00000041")) << texto;
  // The PDF writes amounts with a decimal comma.
  EXPECT_TRUE(contiene(texto, "Total recibido: $ 150,30"));
  EXPECT_TRUE(contiene(texto, "Observaciones: pago de marzo"));

  // The paid invoice moved to "Canceladas"; the other one still owes.
  EXPECT_TRUE(fs::exists(d.archivo_de_factura(a, true)));
  EXPECT_FALSE(fs::exists(d.archivo_de_factura(a, false)));
  EXPECT_TRUE(fs::exists(d.archivo_de_factura(b, false)));

  auto cuenta = http().get(base(c) + "/cuenta").json();
  EXPECT_EQ(cuenta["cliente"]["nombre"], "María Pérez");
  EXPECT_EQ(cuenta["deuda"], 30.0);
  EXPECT_EQ(cuenta["pendientes"].size(), 1u);
}

// 250 against a single invoice of 100 leaves 150 in favour. No payment method is sent, and the
// voucher reports cash.
TEST_F(Recibos, PagoDeMasQuedaAFavor) {
  int64_t c = d.cliente("Juan");
  d.factura(c, 100, "2026-03-01 10:00:00.000000", 7);
  auto sim = http().post(base(c) + "/recibos/simular", {{"importe", 250}}).json();
  EXPECT_EQ(sim["a_favor"], 150.0);
  EXPECT_EQ(sim["cuenta_despues"]["estado"], "a_favor");
  EXPECT_EQ(sim["cuenta_despues"]["saldo_a_favor"], 150.0);

  auto r = http().post(base(c) + "/recibos", {{"importe", 250}}).json();
  EXPECT_EQ(r["cuenta"]["estado"], "a_favor");
  EXPECT_EQ(r["comprobante"]["a_favor_al_emitir"], 150.0);
  EXPECT_EQ(r["comprobante"]["medio_pago"], "Efectivo");
  EXPECT_TRUE(contiene(texto_pdf(r["archivo_pdf"].get<std::string>()), "Queda a favor del cliente"));

  auto todas = http().get("/api/cuentas-corrientes").json();
  EXPECT_EQ(todas["saldo_a_favor_total"], 150.0);
  EXPECT_EQ(todas["deudores"], 0);
}

// Debt totals 10.10 + 20.20 = 30.30. Caro paid 5.35 on 5.00, leaving 0.35 in favour. The customer
// with no movements is not listed, which leaves 3 rows and 2 debtors.
TEST_F(Recibos, ListaDeTodasLasCuentasConTotales) {
  int64_t c1 = d.cliente("Ana", "1"), c2 = d.cliente("Beto", "2"), c3 = d.cliente("Caro", "3");
  d.cliente("Sin movimientos", "4");
  d.factura(c1, 10.10, "2026-03-01 10:00:00.000000", 1);
  d.factura(c2, 20.20, "2026-03-01 10:00:00.000000", 2);
  d.factura(c3, 5, "2026-03-01 10:00:00.000000", 3);
  ASSERT_EQ(http().post(base(c3) + "/recibos", {{"importe", 5.35}}).estado, 200);
  auto j = http().get("/api/cuentas-corrientes").json();
  EXPECT_EQ(j["clientes"].size(), 3u);
  EXPECT_EQ(j["deuda_total"], 30.30);
  EXPECT_EQ(j["saldo_a_favor_total"], 0.35);
  EXPECT_EQ(j["deudores"], 2);
}

// After voiding, the debt is back to 100.10 + 80.20 = 180.30, and the invoice file returns from
// paid to pending.
TEST_F(Recibos, AnularDevuelveLaFacturaAPendientesYSellaElPdf) {
  int64_t a = 0;
  int64_t c = deudor(&a);
  auto r = http().post(base(c) + "/recibos", {{"importe", 100.10}}).json();
  int64_t id = r["recibo"]["recibo_id"];
  ASSERT_TRUE(fs::exists(d.archivo_de_factura(a, true)));

  const std::string anular = "/api/recibos/" + std::to_string(id) + "/anular";
  // A reason made only of spaces counts as missing.
  EXPECT_EQ(http().post(anular, {{"motivo", "   "}}).json()["detail"],
            "Indicá el motivo de la anulación: queda registrado en el recibo.");
  auto v = http().post(anular, {{"motivo", "Cheque rechazado"}});
  ASSERT_EQ(v.estado, 200) << v.cuerpo;
  Json j = v.json();
  EXPECT_EQ(j["mensaje"], "Recibo N° 0001-00000001 anulado.");
  EXPECT_EQ(j["recibo"]["estado"], "anulado");
  EXPECT_EQ(j["cuenta"]["deuda"], 180.30);
  EXPECT_TRUE(j["aviso"].is_null());
  EXPECT_TRUE(fs::exists(d.archivo_de_factura(a, false)));
  EXPECT_FALSE(fs::exists(d.archivo_de_factura(a, true)));
  auto texto = texto_pdf(r["archivo_pdf"].get<std::string>());
  EXPECT_TRUE(contiene(texto, "RECIBO ANULADO el")) << texto;
  EXPECT_TRUE(contiene(texto, "Motivo: Cheque rechazado"));

  auto otra = http().post(anular, {{"motivo", "otra vez"}});
  EXPECT_EQ(otra.estado, 400);
  // The "already voided" message names the receipt by its id, not by its formatted number.
  EXPECT_EQ(otra.json()["detail"], "El recibo N° 1 ya estaba anulado.");
  auto nadie = http().post("/api/recibos/999/anular", {{"motivo", "x"}});
  EXPECT_EQ(nadie.estado, 404);
  EXPECT_EQ(nadie.json()["detail"], "Ese recibo no existe.");
  // A body with no `motivo` is refused by validation (422), not by the blank-reason rule (400).
  EXPECT_EQ(http().post(anular, Json::object()).estado, 422);
}

// Each case gives the route, body, expected status and, unless null, the expected `detail`. None
// may store a receipt or an allocation.
TEST_F(Recibos, RechazosNoGuardanNada) {
  int64_t c = deudor();
  struct Caso {
    std::string ruta;
    Json cuerpo;
    int estado;
    Json detalle;  // null: not checked
  } casos[] = {
      {base(c) + "/recibos", {{"importe", 0}}, 400, "El importe del recibo tiene que ser mayor que cero."},
      {base(c) + "/recibos", {{"importe", -5}}, 400, "El importe del recibo tiene que ser mayor que cero."},
      {base(c) + "/recibos", {{"importe", 10}, {"medio_pago", "bitcoin"}}, 400, "Medio de pago desconocido: bitcoin."},
      {base(c) + "/recibos/simular", {{"importe", 0.004}}, 400, "El importe del recibo tiene que ser mayor que cero."},
      {base(999) + "/recibos", {{"importe", 10}}, 404, "Ese cliente no existe."},
      {base(999) + "/recibos/simular", {{"importe", 10}}, 404, "Ese cliente no existe."},
      {base(c) + "/recibos", {{"importe", "diez"}}, 422, nullptr},
      {base(c) + "/recibos", {{"medio_pago", "efectivo"}}, 422, nullptr},
  };
  for (const auto& k : casos) {
    auto r = http().post(k.ruta, k.cuerpo);
    EXPECT_EQ(r.estado, k.estado) << k.cuerpo.dump() << " " << r.cuerpo;
    if (!k.detalle.is_null()) {
      EXPECT_EQ(r.json()["detail"], k.detalle) << k.cuerpo.dump();
    }
  }
  EXPECT_EQ(d.contar("recibos"), 0);
  EXPECT_EQ(d.contar("imputaciones"), 0);
  // The preview's number is the one the next real receipt gets.
  EXPECT_EQ(http().post(base(c) + "/recibos/simular", {{"importe", 1}}).json()["numero"], "0001-00000001");
  EXPECT_EQ(http().post(base(c) + "/recibos", {{"importe", 1}}).json()["recibo"]["numero"], "0001-00000001");
}

TEST_F(Recibos, SiElPdfFallaElReciboQuedaYLasFacturasIgualSeAcomodan) {
  int64_t a = 0;
  int64_t c = deudor(&a);
  // A file where the "Recibos" folder should go makes drawing the receipt fail.
  fs::path recibos = d.archivo_de_factura(a, false).parent_path().parent_path().parent_path() / "Recibos";
  escribir_archivo(recibos, "no soy una carpeta");

  auto r = http().post(base(c) + "/recibos", {{"importe", 100.10}});
  ASSERT_EQ(r.estado, 200) << r.cuerpo;
  Json j = r.json();
  EXPECT_TRUE(j["archivo_pdf"].is_null());
  ASSERT_TRUE(j["aviso"].is_string());
  EXPECT_TRUE(empieza_con(j["aviso"].get<std::string>(),
                          "El recibo quedó registrado, pero no se pudo guardar el PDF: "))
      << j["aviso"];
  // The warning names only the receipt's PDF, since filing the invoices did succeed.
  EXPECT_FALSE(contiene(j["aviso"].get<std::string>(), "facturas")) << j["aviso"];
  EXPECT_EQ(d.contar("recibos"), 1);
  EXPECT_EQ(j["cuenta"]["deuda"], 80.20);
  // Filing the invoices does not depend on the receipt's PDF.
  EXPECT_TRUE(fs::exists(d.archivo_de_factura(a, true)));

  // Once the way is clear, the PDF is drawn when asked for.
  fs::remove(recibos);
  int64_t id = j["recibo"]["recibo_id"];
  // `ver=true` serves the file inline; without `ver` it is an attachment; a value that is not a
  // boolean gets 422.
  auto pdf = http().get("/api/recibos/" + std::to_string(id) + "/pdf?ver=true");
  ASSERT_EQ(pdf.estado, 200) << pdf.cuerpo;
  EXPECT_EQ(pdf.cabeceras["content-type"], "application/pdf");
  EXPECT_TRUE(empieza_con(pdf.cabeceras["content-disposition"], "inline;"));
  EXPECT_TRUE(empieza_con(pdf.cuerpo, "%PDF-"));
  auto descarga = http().get("/api/recibos/" + std::to_string(id) + "/pdf");
  EXPECT_TRUE(empieza_con(descarga.cabeceras["content-disposition"], "attachment;"));
  EXPECT_TRUE(contiene(descarga.cabeceras["content-disposition"], "Recibo"));
  EXPECT_EQ(http().get("/api/recibos/" + std::to_string(id) + "/pdf?ver=quizas").estado, 422);
  EXPECT_EQ(http().get("/api/recibos/999/pdf").estado, 404);
}

TEST_F(Recibos, UnaFacturaQueNoSePuedeMoverNoTocaElPdfDelRecibo) {
  int64_t a = 0;
  int64_t c = deudor(&a);
  // A file where the paid invoices' folder should go: the move fails, is logged, and is tried
  // again on the next re-filing; the receipt and its PDF do not depend on it.
  fs::path pagada = d.archivo_de_factura(a, true);
  fs::create_directories(pagada.parent_path().parent_path());
  // A file is put where the paid folder should be, so creating that folder fails.
  escribir_archivo(pagada.parent_path(), "no soy una carpeta");

  auto r = http().post(base(c) + "/recibos", {{"importe", 100.10}});
  ASSERT_EQ(r.estado, 200) << r.cuerpo;
  Json j = r.json();
  ASSERT_TRUE(j["archivo_pdf"].is_string()) << r.cuerpo;
  EXPECT_TRUE(fs::exists(j["archivo_pdf"].get<std::string>()));
  EXPECT_TRUE(j["aviso"].is_null()) << j["aviso"];
  EXPECT_EQ(j["cuenta"]["deuda"], 80.20);
  EXPECT_TRUE(fs::exists(d.archivo_de_factura(a, false)));

  fs::remove(pagada.parent_path());
  // Any new receipt re-files the account. 0.20 is enough, and invoice a, already paid, now lands
  // in the paid folder.
  ASSERT_EQ(http().post(base(c) + "/recibos", {{"importe", 0.20}}).estado, 200);
  EXPECT_TRUE(fs::exists(pagada));
  EXPECT_FALSE(fs::exists(d.archivo_de_factura(a, false)));
}

TEST_F(Recibos, NumeroRepetidoDosVecesEsUn409QueNoGuardaNada) {
  int64_t c = deudor();
  ASSERT_EQ(http().post(base(c) + "/recibos", {{"importe", 10}}).estado, 200);
  int64_t imputaciones = d.contar("imputaciones");
  // Every further receipt of this customer now collides, as a number taken twice in a row would.
  {
    auto s = db::sesion();
    s->escribir();
    s->ejecutar("CREATE UNIQUE INDEX ix_prueba_un_recibo ON recibos (cliente_id)");
    s->confirmar();
  }
  auto r = http().post(base(c) + "/recibos", {{"importe", 20}});
  EXPECT_EQ(r.estado, 409) << r.cuerpo;
  EXPECT_EQ(r.json()["detail"], "Otro recibo se registró al mismo tiempo y tomó ese número. Probá de nuevo: no se guardó nada.");
  EXPECT_EQ(d.contar("recibos"), 1);
  EXPECT_EQ(d.contar("imputaciones"), imputaciones);
}

// Voiding tries to redraw the PDF and only warns if it cannot. The PDF route redraws a file older
// than the voiding and serves a newer one unchanged.
TEST_F(Recibos, PdfAnuladoSeRedibujaSoloSiQuedoViejo) {
  int64_t c = deudor();
  Json r = http().post(base(c) + "/recibos", {{"importe", 50}}).json();
  int64_t id = r["recibo"]["recibo_id"];
  fs::path pdf = r["archivo_pdf"].get<std::string>();
  const std::string ruta_pdf = "/api/recibos/" + std::to_string(id) + "/pdf";

  // Voided while a viewer holds the file: here a folder in its place makes the redraw fail.
  fs::remove(pdf);
  // A non-empty folder sits at the PDF's path, so the file cannot be written there.
  fs::create_directories(pdf / "bloqueo");
  auto v = http().post("/api/recibos/" + std::to_string(id) + "/anular", {{"motivo", "Duplicado"}});
  ASSERT_EQ(v.estado, 200) << v.cuerpo;
  std::string aviso = v.json()["aviso"].get<std::string>();
  EXPECT_TRUE(empieza_con(aviso, "El recibo quedó anulado, pero no se pudo actualizar el PDF (¿está abierto?): "))
      << aviso;
  EXPECT_TRUE(termina_con(aviso, ". Se actualiza solo la próxima vez que lo abras.")) << aviso;
  EXPECT_EQ(d.contar("recibos WHERE anulado"), 1);
  fs::remove_all(pdf);

  // The old unstamped file is back, written before the voiding: it is drawn again.
  escribir_archivo(pdf, "%PDF-1.4 viejo");
  struct utimbuf antes {};
  // The modification time is set one hour back, so the file predates the voiding.
  antes.actime = antes.modtime = std::time(nullptr) - 3600;
  ASSERT_EQ(::utime(pdf.c_str(), &antes), 0);
  auto nuevo = http().get(ruta_pdf);
  ASSERT_EQ(nuevo.estado, 200);
  EXPECT_NE(nuevo.cuerpo, "%PDF-1.4 viejo");
  // The redraw overwrites the same path with the voided stamp.
  EXPECT_TRUE(contiene(texto_pdf(pdf), "RECIBO ANULADO el"));

  // A file written after the voiding is served as it is.
  escribir_archivo(pdf, "%PDF-1.4 al dia");
  // This file's modification time is now, after the voiding, so it is served byte for byte.
  EXPECT_EQ(http().get(ruta_pdf).cuerpo, "%PDF-1.4 al dia");
}

// Each query is sent to the statement, the summary and its PDF. A reversed range gives 400.
// Impossible or non-ISO dates, or an unpadded month, give 422. A single day, or empty bounds,
// gives 200.
TEST_F(Recibos, PeriodoDelResumen) {
  int64_t c = d.cliente("Ana");
  d.factura(c, 10, "2026-03-10 23:30:00.000000", 1);
  d.factura(c, 20, "2026-03-11 00:10:00.000000", 2);
  struct Caso {
    std::string consulta;
    int estado;
  } casos[] = {
      {"?desde=2026-03-11&hasta=2026-03-10", 400}, {"?desde=2026-02-30", 422}, {"?hasta=hoy", 422},
      {"?desde=2026-3-1", 422},                    {"?desde=2026-03-10&hasta=2026-03-10", 200},
      {"?desde=&hasta=", 200},
  };
  for (const auto& k : casos)
    for (const char* que : {"/cuenta", "/resumen", "/resumen/pdf"}) {
      auto r = http().get(base(c) + que + k.consulta);
      EXPECT_EQ(r.estado, k.estado) << que << k.consulta << " " << r.cuerpo;
      if (k.estado == 400) {
        EXPECT_EQ(r.json()["detail"], "La fecha 'desde' es posterior a 'hasta'.");
      }
    }
  // One day covers the whole day and nothing after it.
  auto dia = http().get(base(c) + "/cuenta?desde=2026-03-10&hasta=2026-03-10").json();
  // The invoice at 23:30 on the 10th is inside the range; the one at 00:10 on the 11th is not. The
  // period closes at 10.00, while `deuda` covers the whole account (30.00).
  ASSERT_EQ(dia["movimientos"].size(), 1u);
  EXPECT_EQ(dia["movimientos"][0]["detalle"], "Factura C 0001-00000001");
  EXPECT_EQ(dia["saldo_final_periodo"], 10.0);
  EXPECT_EQ(dia["deuda"], 30.0);
  EXPECT_EQ(http().get(base(999) + "/cuenta").estado, 404);
  EXPECT_EQ(http().get(base(999) + "/resumen").json()["detail"], "Ese cliente no existe.");
}

TEST_F(Recibos, ResumenPdfUnArchivoPorDiaYPorClase) {
  int64_t c = d.cliente("Ñandú S.A.", "30712345678");
  d.factura(c, 10, "2026-03-10 10:00:00.000000", 1);
  // The folder name is built from the customer "Ñandú S.A." with the Ñ and ú replaced and the
  // final dot dropped, followed by the document number in brackets.
  auto resumenes = srv.datos() / "Comprobantes" / "Nandu S.A (30712345678)" / "Resumenes de Cuenta";
  const std::string hoy = FechaHora::ahora().fecha_iso();

  auto r1 = http().get(base(c) + "/resumen/pdf?ver=1");
  ASSERT_EQ(r1.estado, 200) << r1.cuerpo;
  EXPECT_TRUE(empieza_con(r1.cabeceras["content-disposition"], "inline;"));
  ASSERT_EQ(http().get(base(c) + "/resumen/pdf").estado, 200);
  auto r3 = http().get(base(c) + "/resumen/pdf?desde=2026-03-01&hasta=2026-03-31");
  ASSERT_EQ(r3.estado, 200);

  std::vector<std::string> nombres;
  for (const auto& e : fs::directory_iterator(resumenes)) nombres.push_back(e.path().filename().string());
  std::sort(nombres.begin(), nombres.end());
  // The two requests without a period share one file for the day; the request with a period gets
  // its own "(periodo)" file. That leaves exactly two files.
  EXPECT_EQ(nombres, (std::vector<std::string>{"Resumen de cuenta " + hoy + " (periodo).pdf",
                                               "Resumen de cuenta " + hoy + ".pdf"}));
  auto texto = texto_pdf(resumenes / ("Resumen de cuenta " + hoy + " (periodo).pdf"));
  EXPECT_TRUE(contiene(texto, "Período: 01/03/2026 al 31/03/2026")) << texto;
  EXPECT_TRUE(contiene(texto, "DEUDORA"));

  // `/resumen` answers with the statement record rather than a file.
  auto registro = http().get(base(c) + "/resumen").json();
  EXPECT_EQ(registro["tipo_nombre"], "RESUMEN DE CUENTA");
  EXPECT_EQ(registro["deuda"], 10.0);
}

// ---- PostgreSQL: two receipts at once for one customer ----

TEST(RecibosPostgres, DosRecibosALaVezNoAplicanDosVecesLaMismaPlata) {
  REQUIERE_POSTGRES();
  CarpetaTemporal carpeta;
  EsquemaDePrueba esquema;
  db::preparar_base();
  const Json config = Json::object();
  // Four rounds with a new customer each, so a race that happens only sometimes has more chances
  // to show.
  for (int vuelta = 0; vuelta < 4; ++vuelta) {
    SCOPED_TRACE(vuelta);
    int64_t cliente = 0;
    std::vector<int64_t> facturas;
    {
      auto s = db::sesion();
      s->escribir();
      cliente = s->insertar("clientes", {{"nombre", "Cliente " + std::to_string(vuelta)}});
      for (int i = 0; i < 3; ++i)
        facturas.push_back(s->insertar("ventas", {{"cliente_id", cliente},
                                                  {"cliente", "Cliente"},
                                                  {"total", 100.0},
                                                  {"fecha", "2026-03-0" + std::to_string(i + 1) + " 10:00:00"},
                                                  {"punto_de_venta", int64_t{1}},
                                                  {"numero_comprobante", int64_t{vuelta * 10 + i + 1}},
                                                  {"tipo_comprobante", int64_t{11}},
                                                  {"condicion_pago", "cuenta_corriente"}}));
      s->confirmar();
    }
    std::barrier juntos(2);
    std::vector<Json> respuestas(2);
    std::vector<std::string> errores(2);
    std::vector<std::thread> hilos;
    for (int k = 0; k < 2; ++k)
      hilos.emplace_back([&, k] {
        try {
          auto s = db::sesion();
          // Both sessions are open before the barrier, so the two `emitir` calls start together.
          juntos.arrive_and_wait();
          respuestas[k] = recibos::emitir(*s, cliente, {{"importe", 150.0}}, config);
        } catch (const std::exception& e) {
          errores[k] = e.what();
        }
      });
    for (auto& h : hilos) h.join();
    // An empty string means that thread finished without an exception.
    ASSERT_EQ(errores, (std::vector<std::string>{"", ""}));
    EXPECT_NE(respuestas[0]["recibo"]["numero"], respuestas[1]["recibo"]["numero"]);

    // 300 paid over three invoices of 100: each exactly once, nothing left in favour.
    auto s = db::sesion();
    for (int64_t f : facturas) {
      auto factura = cuenta_corriente::cargar_factura(*s, f);
      EXPECT_EQ(cuenta_corriente::saldo_factura(*factura), 0) << f;
    }
    auto cuenta = cuenta_corriente::resumen_cuenta(*s, cliente);
    EXPECT_EQ(cuenta["estado"], "al_dia") << cuenta.dump();
    // Four allocations are expected. The first receipt pays 100 and 50, the second pays the
    // remaining 50 and 100, whichever thread goes first.
    EXPECT_EQ(s->escalar("SELECT COUNT(*) FROM imputaciones i JOIN recibos r ON r.id = i.recibo_id "
                         "WHERE r.cliente_id = ?",
                         {cliente}),
              4);
  }
}

TEST(RecibosPostgres, DosVentasALaVezNoUsanDosVecesElMismoSaldoAFavor) {
  // Each credit sale stores its invoice and reconciles the account in its own transaction, as
  // the sale does. Without the customer's lock both would spend the same $ 200 in favour; the
  // money comes in 200 receipts so that each reconciliation takes long enough to overlap.
  REQUIERE_POSTGRES();
  CarpetaTemporal carpeta;
  EsquemaDePrueba esquema;
  db::preparar_base();
  int64_t cliente = 0;
  {
    auto s = db::sesion();
    s->escribir();
    cliente = s->insertar("clientes", {{"nombre", "Con saldo"}});
    // 200 receipts of 1.00 leave 200.00 in favour before either sale.
    for (int i = 0; i < 200; ++i) cuenta_corriente::registrar_recibo(*s, cliente, 1.0, "efectivo", "", int64_t{1});
    s->confirmar();
  }
  std::barrier juntos(2);
  std::vector<std::string> errores(2);
  std::vector<std::thread> hilos;
  for (int k = 0; k < 2; ++k)
    hilos.emplace_back([&, k] {
      try {
        auto s = db::sesion();
        s->escribir();
        s->insertar("ventas", {{"cliente_id", cliente},
                               {"total", 200.0},
                               {"fecha", "2026-03-0" + std::to_string(k + 1) + " 10:00:00"},
                               {"punto_de_venta", int64_t{1}},
                               {"numero_comprobante", int64_t{k + 1}},
                               {"tipo_comprobante", int64_t{11}},
                               {"condicion_pago", "cuenta_corriente"}});
        // Both invoices are inserted but not committed before either thread reconciles.
        juntos.arrive_and_wait();
        cuenta_corriente::conciliar(*s, cliente);
        s->confirmar();
      } catch (const std::exception& e) {
        errores[k] = e.what();
      }
    });
  for (auto& h : hilos) h.join();
  ASSERT_EQ(errores, (std::vector<std::string>{"", ""}));
  auto s = db::sesion();
  auto cuenta = cuenta_corriente::resumen_cuenta(*s, cliente);
  // 400 owed minus the 200 in favour leaves 200. Each 1.00 receipt must be applied exactly once,
  // giving 200 allocations.
  EXPECT_EQ(cuenta["deuda"], 200.0) << cuenta.dump();
  EXPECT_EQ(cuenta["saldo_a_favor"], 0.0) << cuenta.dump();
  EXPECT_EQ(s->escalar("SELECT COUNT(*) FROM imputaciones"), 200);
}

}  // namespace
