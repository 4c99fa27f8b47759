// Credit notes over HTTP against the AfipSDK stand-in, on SQLite and PostgreSQL: what ARCA is
// asked, stock back, the current account absorbing a note, the refusals, two notes at once on one
// invoice, a lost answer, and the note's PDF as a reader sees it.
#include <cstdio>
#include <thread>

#include "sales/autorizacion.h"
#include "accounts/cuenta_corriente.h"
#include "records/candados.h"
#include "sales/notas_credito.h"
#include "entorno_ventas.h"

using namespace tarvana;
using namespace tarvana::pruebas;

namespace {

// Adds the helpers these tests drive to the sale fixture: a sale that must succeed, a credit note
// posted on a sale, and the text of a PDF. Runs once for each database engine.
class Notas : public Ventas {
 protected:
  // A sale through the route; its id.
  int64_t venta(const Json& cuerpo) {
    auto r = vender(cuerpo);
    // EXPECT rather than ASSERT because the helper returns a value; a failed sale prints its body
    // before `venta_id` is read.
    EXPECT_EQ(r.estado, 200) << r.cuerpo;
    return r.json()["venta_id"].get<int64_t>();
  }

  RespuestaHttp nota(int64_t venta_id, const Json& cuerpo) {
    // Returns the raw answer of /api/ventas/{id}/notas-credito, so each caller checks the status
    // and detail, refusals included.
    return http().post("/api/ventas/" + std::to_string(venta_id) + "/notas-credito", cuerpo);
  }

  // Writes the bytes to a temporary file and reads the standard output of `pdftotext -layout`. If
  // the command cannot be started the text stays empty, so the callers' find() checks fail instead
  // of crashing.
  static std::string pdftotext(const std::string& bytes) {
    CarpetaTemporal tmp(false);
    auto pdf = tmp / "nota.pdf";
    escribir_archivo(pdf, bytes);
    // The path is quoted for the shell and stderr is discarded, so only the extracted text is read
    // back.
    std::string orden = "pdftotext -layout '" + pdf.string() + "' - 2>/dev/null";
    std::string texto;
    // Reads in 4096-byte chunks until fread returns 0, appending exactly the n bytes read each
    // time.
    if (FILE* f = popen(orden.c_str(), "r")) {
      char b[4096];
      std::size_t n;
      while ((n = std::fread(b, 1, sizeof b, f)) > 0) texto.append(b, n);
      pclose(f);
    }
    return texto;
  }
};

// Every TEST_P of Notas runs once on SQLite and once on PostgreSQL, named by nombre_motor.
INSTANTIATE_TEST_SUITE_P(Motores, Notas, ::testing::Values(Motor::sqlite, Motor::postgres), nombre_motor);

// Many instances of the service on one database.
class NotasEnLaNube : public Notas {
 protected:
  // Sessions of other connections waiting for the lock named `clave`.
  static int64_t esperando(const std::string& clave) {
    // A PostgreSQL advisory lock taken with one bigint key appears in pg_locks split into classid
    // (high 32 bits) and objid (low 32 bits) with objsubid 1. The key is split the same way to
    // count sessions whose request is not yet granted.
    auto k = static_cast<uint64_t>(db::clave_de_candado(clave));
    auto s = db::sesion();
    return s->escalar(
        "SELECT COUNT(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted AND classid::bigint = ? "
        "AND objid::bigint = ? AND objsubid = 1",
        {static_cast<int64_t>(k >> 32), static_cast<int64_t>(k & 0xffffffffu)});
  }
};

// Only on PostgreSQL, because the waiters are counted in pg_locks.
INSTANTIATE_TEST_SUITE_P(Nube, NotasEnLaNube, ::testing::Values(Motor::postgres), nombre_motor);

}  // namespace

// The total is 2 alfajores at 100 plus 500 g of cheese at 1500 per 100 g: 200 + 7500 = 7700. A
// total note with devolver_stock brings ALF from 8 back to 10 and QSO from 500 back to 1000.
TEST_P(Notas, TotalDevuelveElStockYAnulaLaFactura) {
  producto("ALF", "Alfajor", 10, 100);
  producto("QSO", "Queso", 1000, 1500, "g");
  auto id = venta({{"items", Json::array({item("ALF", 2), item("QSO", 500)})}});
  // Captured before the note so its CbteDesde and CbteFch can be compared with the note's
  // associated invoice.
  Json factura = ultimo_autorizado();
  ASSERT_EQ(stock("ALF"), 8);

  auto r = nota(id, {{"alcance", "total"}, {"motivo", "Devolución de la compra"}, {"devolver_stock", true}});
  ASSERT_EQ(r.estado, 200) << r.cuerpo;
  Json j = r.json();
  EXPECT_EQ(j["mensaje"], "Nota de crédito autorizada por ARCA");
  EXPECT_EQ(j["nota"]["numero"], "0001-00000001");
  EXPECT_EQ(j["nota"]["importe"], 7700.0);
  EXPECT_EQ(j["nota"]["alcance"], "total");
  EXPECT_EQ(j["nota"]["devolvio_stock"], true);
  EXPECT_EQ(j["factura"]["venta_id"], id);
  EXPECT_EQ(j["factura"]["anulada"], true);
  EXPECT_EQ(j["factura"]["disponible_nota_credito"], 0.0);
  // `cuenta` is null because the sale was paid in cash, not on a current account.
  EXPECT_TRUE(j["cuenta"].is_null());
  ASSERT_TRUE(j["archivo_pdf"].is_string()) << r.cuerpo;
  EXPECT_TRUE(std::filesystem::exists(j["archivo_pdf"].get<std::string>()));
  EXPECT_EQ(stock("ALF"), 10);
  EXPECT_EQ(stock("QSO"), 1000);

  // The last authorised request is now the note's: same CAE as returned, first number of its own
  // series, and the same anonymous buyer as the sale.
  Json pedido = ultimo_autorizado();
  EXPECT_EQ(j["nota"]["cae"], pedido["CAE"]);
  EXPECT_EQ(pedido["CbteTipo"], 13);
  EXPECT_EQ(pedido["CbteDesde"], 1);
  EXPECT_EQ(pedido["DocTipo"], 99);
  EXPECT_EQ(pedido["DocNro"], 0);
  EXPECT_EQ(pedido["ImpTotal"], 7700.0);
  Json asociado = pedido["CbtesAsoc"]["CbteAsoc"];
  // The associated invoice may come as one object or as an array; in the array case the first
  // element is checked.
  if (asociado.is_array()) asociado = asociado[0];
  EXPECT_EQ(asociado["Tipo"], 11);
  EXPECT_EQ(asociado["PtoVta"], 1);
  EXPECT_EQ(asociado["Nro"], factura["CbteDesde"]);
  EXPECT_EQ(asociado["Cuit"], CUIT_DEL_COMERCIO);
  // The invoice request carried CbteFch as a number while the note quotes it as text, so the
  // number is converted to compare them.
  EXPECT_EQ(asociado["CbteFch"], std::to_string(factura["CbteFch"].get<long long>()));

  // The records for re-printing.
  auto registro = http().get("/api/notas-credito/" + std::to_string(j["nota"]["id"].get<int64_t>()) + "/comprobante");
  ASSERT_EQ(registro.estado, 200);
  EXPECT_EQ(registro.json()["factura_asociada"], "Factura C 0001-00000001");
  auto reimpresion = http().get("/api/ventas/" + std::to_string(id) + "/comprobante");
  ASSERT_EQ(reimpresion.estado, 200);
  EXPECT_EQ(reimpresion.json()["cae"], factura["CAE"]);
  // Unknown ids on either re-print route answer with their own not-found text.
  EXPECT_EQ(http().get("/api/ventas/999/comprobante").json()["detail"], "Esa venta no existe.");
  EXPECT_EQ(http().get("/api/notas-credito/999/comprobante").json()["detail"], "Esa nota de crédito no existe.");
}

// Ten yerba at 100 makes a 1000 sale on account, which a 1000 receipt pays. A 300 partial note
// then leaves no debt, 300 in favour and 700 still creditable.
TEST_P(Notas, ParcialEnCuentaCorrienteLiberaLoPagadoDeMas) {
  auto ana = cliente("Ana Pérez", 96, "30111222", 6, "Responsable Monotributo");
  producto("YER", "Yerba", 20, 100);
  auto id = venta({{"cliente_id", ana}, {"condicion_pago", "cuenta_corriente"}, {"items", Json::array({item("YER", 10)})}});
  {
    auto s = db::sesion();
    cuenta_corriente::registrar_recibo(*s, ana, 1000.0);
    s->confirmar();
  }
  // Blanks collapsed, then cut at 120 characters, not bytes.
  std::string enie;
  // Two hundred ñ, two bytes each in UTF-8, to show that the cut counts characters.
  for (int k = 0; k < 200; ++k) enie += "ñ";
  auto r = nota(id, {{"alcance", "parcial"},
                     {"importe", 300},
                     {"motivo", " Precio \t mal\n\ncargado " + enie},
                     {"devolver_stock", true}});
  ASSERT_EQ(r.estado, 200) << r.cuerpo;
  Json j = r.json();
  // The blanks collapse to 'Precio mal cargado ' (19 characters), and 101 ñ follow to make 120
  // characters; 101 * 2 is the byte length of those ñ.
  EXPECT_EQ(j["factura"]["notas_credito"][0]["motivo"], "Precio mal cargado " + enie.substr(0, 101 * 2));
  EXPECT_EQ(j["factura"]["disponible_nota_credito"], 700.0);
  EXPECT_EQ(j["factura"]["anulada"], false);
  EXPECT_EQ(j["cuenta"]["deuda"], 0.0);
  EXPECT_EQ(j["cuenta"]["saldo_a_favor"], 300.0);
  EXPECT_EQ(stock("YER"), 10);  // a partial note never returns goods
  Json pedido = ultimo_autorizado();
  EXPECT_EQ(pedido["DocTipo"], 96);
  EXPECT_EQ(pedido["DocNro"], 30111222);
  EXPECT_EQ(pedido["CondicionIVAReceptorId"], 6);
  auto s = db::sesion();
  // The payment that covered the invoice is partly released: the note's imputation is stored as a
  // negative amount of the note's size.
  auto liberada = s->una("SELECT importe FROM imputaciones WHERE origen = 'nota_credito'");
  ASSERT_TRUE(liberada);
  EXPECT_EQ(liberada->real("importe"), -300.0);
}

// A sale on account puts its invoice PDF in a Pendientes folder, and a total note on the unpaid
// invoice moves it to the sibling Canceladas folder.
TEST_P(Notas, TotalSobreFacturaImpagaLaPasaACanceladas) {
  auto ana = cliente("Ana Pérez", 96, "30111222");
  producto("YER", "Yerba", 20, 100);
  auto r = vender({{"cliente_id", ana}, {"condicion_pago", "cuenta_corriente"}, {"items", Json::array({item("YER", 3)})}});
  ASSERT_EQ(r.estado, 200) << r.cuerpo;
  std::filesystem::path factura = r.json()["archivo_pdf"].get<std::string>();
  ASSERT_EQ(factura.parent_path().filename(), "Pendientes");
  const Json cuerpo{{"alcance", "total"}, {"motivo", "Anulación"}};

  // ARCA refusing it leaves invoice, stock, account and folder as they were.
  afip.error_arca("FECAESolicitar", 10048, "Comprobante rechazado");
  auto rechazo = nota(r.json()["venta_id"], cuerpo);
  // An ARCA refusal is a 502 whose detail is structured (titulo, paso) instead of plain text.
  ASSERT_EQ(rechazo.estado, 502) << rechazo.cuerpo;
  EXPECT_EQ(rechazo.json()["detail"]["titulo"], "ARCA no autorizó la nota de crédito");
  EXPECT_EQ(rechazo.json()["detail"]["paso"], "facturacion");
  EXPECT_EQ(contar("SELECT COUNT(*) FROM notas_credito"), 0);
  EXPECT_EQ(stock("YER"), 17);
  EXPECT_TRUE(std::filesystem::exists(factura));
  {
    auto s = db::sesion();
    EXPECT_EQ(cuenta_corriente::resumen_cuenta(*s, ana)["deuda"], 300.0);
  }

  // The same body sent again is accepted: stock goes from 17 to 20 and the invoice PDF leaves
  // Pendientes.
  ASSERT_EQ(nota(r.json()["venta_id"], cuerpo).estado, 200);
  EXPECT_EQ(stock("YER"), 20);
  EXPECT_FALSE(std::filesystem::exists(factura));
  EXPECT_TRUE(std::filesystem::exists(factura.parent_path().parent_path() / "Canceladas" / factura.filename()));
}

// Every case here is refused before any request to ARCA. The FECAESolicitar count proves it: 1
// after the cases (the sale's), and 3 after the two accepted partial notes.
TEST_P(Notas, RechazosSinPreguntarleNadaAArca) {
  producto("ALF", "Alfajor", 100, 100);
  auto id = venta({{"items", Json::array({item("ALF", 10)})}});  // $ 1.000
  // A sale inserted straight into the table with no CAE, so the route finds the sale but no
  // electronic invoice to credit.
  auto sin_cae = [] {
    auto s = db::sesion();
    s->escribir();
    auto v = s->insertar("ventas", {{"total", 50.0}, {"cliente", "Viejo"}, {"condicion_pago", "contado"}});
    s->confirmar();
    return v;
  }();
  struct Caso {
    std::string nombre;
    int64_t venta;
    Json cuerpo;
    int estado;
    std::string detalle;
  };
  // 0.004 rounds to zero cents and is refused. 1000.01 exceeds the 1000 available, which the
  // message quotes in local format as $ 1.000,00.
  std::vector<Caso> casos{
      {"venta inexistente", 999, {{"alcance", "total"}, {"motivo", "Devolución"}}, 404, "Esa venta no existe."},
      {"factura sin CAE", sin_cae, {{"alcance", "total"}, {"motivo", "Devolución"}}, 400,
       "Esta venta no tiene una factura electrónica identificada: no se le puede hacer nota de crédito desde el "
       "sistema."},
      {"motivo corto", id, {{"alcance", "total"}, {"motivo", "  ab \n "}}, 400,
       "Escribí el motivo de la nota de crédito: va impreso en el comprobante."},
      {"alcance desconocido", id, {{"alcance", "media"}, {"motivo", "Devolución"}}, 400,
       "Elegí si la nota de crédito es total o parcial."},
      {"0.004 redondea a cero", id, {{"alcance", "parcial"}, {"importe", 0.004}, {"motivo", "Ajuste"}}, 400,
       "El importe de la nota de crédito tiene que ser mayor que cero."},
      {"más que lo disponible", id, {{"alcance", "parcial"}, {"importe", 1000.01}, {"motivo", "Ajuste"}}, 400,
       "El importe supera lo que se puede acreditar de esta factura ($ 1.000,00)."},
  };
  // Runs each case with its name in the failure trace and compares the whole plain-text detail.
  auto correr = [&](const std::vector<Caso>& lista) {
    for (auto& c : lista) {
      SCOPED_TRACE(c.nombre);
      auto r = nota(c.venta, c.cuerpo);
      EXPECT_EQ(r.estado, c.estado) << r.cuerpo;
      EXPECT_EQ(r.json()["detail"], c.detalle);
    }
  };
  correr(casos);
  EXPECT_EQ(afip.cantidad("FECAESolicitar"), 1);  // the sale's only

  // After a 300 partial note a total note gets 409, and the message asks for a partial note of the
  // remaining 700.
  ASSERT_EQ(nota(id, {{"alcance", "parcial"}, {"importe", 300}, {"motivo", "Ajuste de precio"}}).estado, 200);
  correr({{"total tras una parcial", id, {{"alcance", "total"}, {"motivo", "Devolución"}}, 409,
           "Esta factura ya tiene una nota de crédito parcial. Para anular lo que queda, hacé otra parcial por "
           "$ 700,00."}});
  // The 700 partial note exhausts the invoice. From then on the fully-annulled 409 is answered
  // even when alcance is invalid, so that check comes first.
  ASSERT_EQ(nota(id, {{"alcance", "parcial"}, {"importe", 700}, {"motivo", "Resto"}}).estado, 200);
  correr({{"anulada por completo", id, {{"alcance", "parcial"}, {"importe", 1}, {"motivo", "Otra"}}, 409,
           "Esta factura ya está anulada por completo con notas de crédito."},
          {"alcance malo sobre anulada", id, {{"alcance", "media"}, {"motivo", "Otra"}}, 409,
           "Esta factura ya está anulada por completo con notas de crédito."}});
  EXPECT_EQ(afip.cantidad("FECAESolicitar"), 3);
  EXPECT_EQ(contar("SELECT COUNT(*) FROM notas_credito"), 2);
}

// Two partial notes of 600 on a 1000 invoice race while FECAESolicitar is delayed 300 ms. Exactly
// one may pass, and the other must see the first one's 600 and be refused with 400 available.
TEST_P(Notas, DosNotasALaVezNoAcreditanDeMas) {
  producto("ALF", "Alfajor", 100, 100);
  auto id = venta({{"items", Json::array({item("ALF", 10)})}});
  afip.demorar("FECAESolicitar", std::chrono::milliseconds(300), 2);
  std::vector<RespuestaHttp> r(2);
  std::thread a([&] { r[0] = nota(id, {{"alcance", "parcial"}, {"importe", 600}, {"motivo", "Primera"}}); });
  std::thread b([&] { r[1] = nota(id, {{"alcance", "parcial"}, {"importe", 600}, {"motivo", "Segunda"}}); });
  a.join();
  b.join();
  int ok = (r[0].estado == 200) + (r[1].estado == 200);
  EXPECT_EQ(ok, 1) << r[0].cuerpo << r[1].cuerpo;
  // Whichever request lost is the one checked.
  auto& rechazo = r[0].estado == 200 ? r[1] : r[0];
  EXPECT_EQ(rechazo.estado, 400);
  EXPECT_EQ(rechazo.json()["detail"], "El importe supera lo que se puede acreditar de esta factura ($ 400,00).");
  EXPECT_EQ(contar("SELECT COUNT(*) FROM notas_credito"), 1);
  EXPECT_EQ(afip.cantidad("FECAESolicitar"), 2);  // the sale and one note
}

// The note's authorisation answer is lost and FECompConsultar answers 503, so the outcome is
// unknown: 502, no note stored, stock still 6. The retry with the same body must settle on the
// note already authorised, not on a second one.
TEST_P(Notas, ReintentoTrasRespuestaPerdidaDevuelveLaMismaNota) {
  producto("ALF", "Alfajor", 10, 100);
  auto id = venta({{"items", Json::array({item("ALF", 4)})}});
  afip.perder_respuesta("FECAESolicitar");
  afip.responder("FECompConsultar", 503, "", 1);
  const Json cuerpo{{"alcance", "total"}, {"motivo", "Devolución"}, {"devolver_stock", true}};
  auto primera = nota(id, cuerpo);
  ASSERT_EQ(primera.estado, 502) << primera.cuerpo;
  EXPECT_EQ(primera.json()["detail"]["titulo"], "No se sabe todavía si ARCA autorizó la nota de crédito");
  EXPECT_EQ(contar("SELECT COUNT(*) FROM notas_credito"), 0);
  EXPECT_EQ(stock("ALF"), 6);

  auto reintento = nota(id, cuerpo);
  ASSERT_EQ(reintento.estado, 200) << reintento.cuerpo;
  auto autorizados = afip.autorizados();
  ASSERT_EQ(autorizados.size(), 2u);  // the sale and the one note
  // Only two authorisations exist, and the retry's CAE is the second, so the retry did not get a
  // new note authorised.
  EXPECT_EQ(reintento.json()["nota"]["cae"], autorizados[1]["CAE"]);
  EXPECT_EQ(contar("SELECT COUNT(*) FROM notas_credito"), 1);
  EXPECT_EQ(stock("ALF"), 10);
  EXPECT_TRUE(reintento.json()["archivo_pdf"].is_string());
}

// A stale file sits where this note's PDF goes. The route must still draw the new note, at that
// same path.
TEST_P(Notas, ElPdfDeLaNotaSeDibujaAunqueHayaUnoViejoConSuNombre) {
  producto("ALF", "Alfajor", 10, 100);
  auto id = venta({{"items", Json::array({item("ALF", 1)})}});
  // A stale file where this note's PDF goes (a restored copy, testing numbers).
  auto viejo = servicio->datos() / "Comprobantes" / "Consumidor Final" / "Notas de Credito" /
               "Nota de Credito C 0001-00000001.pdf";
  escribir_archivo(viejo, "%PDF-1.4 de otra nota");
  auto r = nota(id, {{"alcance", "total"}, {"motivo", "Cliente arrepentido de la compra"}});
  ASSERT_EQ(r.estado, 200) << r.cuerpo;
  EXPECT_EQ(std::filesystem::path(r.json()["archivo_pdf"].get<std::string>()), viejo);
  auto pdf = http().get("/api/notas-credito/" + std::to_string(r.json()["nota"]["id"].get<int64_t>()) + "/pdf?ver=1");
  ASSERT_EQ(pdf.estado, 200);
  EXPECT_EQ(pdf.cabeceras["content-type"], "application/pdf");
  // The served bytes equal the file on disk, and the text checks below prove that file is the new
  // note, not the stale content.
  EXPECT_EQ(pdf.cuerpo, leer_archivo(viejo));
  std::string texto = pdftotext(pdf.cuerpo);
  EXPECT_NE(texto.find("NOTA DE CRÉDITO C"), std::string::npos) << texto;
  EXPECT_NE(texto.find("0001-00000001"), std::string::npos) << texto;
  EXPECT_NE(texto.find("Cliente arrepentido de la compra"), std::string::npos) << texto;
  EXPECT_NE(texto.find(r.json()["nota"]["cae"].get<std::string>()), std::string::npos) << texto;
  EXPECT_EQ(http().get("/api/notas-credito/999/pdf").json()["detail"], "Esa nota de crédito no existe.");

  // The copy is of this note's file.
  auto copia = servicio->datos() / "copia.pdf";
  // A desktop hook whose save copies the given file to copia.pdf. It is kept in an optional so it
  // can be ended right after the guardar-pdf request, before the assertions.
  auto escritorio = std::make_shared<EscritorioDePrueba>();
  escritorio->guardar = [&](const std::string& origen) -> std::optional<std::string> {
    std::filesystem::copy_file(origen, copia);
    return copia.string();
  };
  std::optional<ganchos::Reemplazo<ganchos::Escritorio>> puesto(std::in_place, escritorio);
  auto guardada = http().post("/api/notas-credito/" + std::to_string(r.json()["nota"]["id"].get<int64_t>()) +
                              "/guardar-pdf");
  puesto.reset();
  ASSERT_EQ(guardada.estado, 200) << guardada.cuerpo;
  EXPECT_EQ(guardada.json(), (Json{{"cancelado", false}, {"archivo", copia.string()}}));
  // The saved copy matches the served PDF byte for byte.
  EXPECT_EQ(leer_archivo(copia), pdf.cuerpo);
}

// Another instance's hold on the invoice is played by a db::Candado on the invoice's key. The note
// request must wait before checking anything or asking ARCA. Once the other 600 note is stored, it
// sees only 400 available.
TEST_P(NotasEnLaNube, OtraInstanciaConLaFacturaTomadaHaceEsperarYSuNotaCuenta) {
  REQUIERE_POSTGRES();
  producto("ALF", "Alfajor", 100, 100);
  auto id = venta({{"items", Json::array({item("ALF", 10)})}});  // $ 1.000
  RespuestaHttp r;
  std::thread pedido;
  {
    // Another instance holds the invoice on its own connection while it issues a note of $ 600.
    db::Candado otra(notas_credito::clave_de_la_factura(id));
    pedido = std::thread([&] { r = nota(id, {{"alcance", "parcial"}, {"importe", 600}, {"motivo", "Segunda"}}); });
    auto hasta = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polls every 20 ms, for up to 20 seconds, until a session waits on the lock.
    while (esperando(notas_credito::clave_de_la_factura(id)) == 0 && std::chrono::steady_clock::now() < hasta)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(esperando(notas_credito::clave_de_la_factura(id)), 1);
    EXPECT_EQ(afip.cantidad("FECAESolicitar"), 1);  // the sale's only: nothing checked or asked yet
    // The other instance's note is stored directly through notas_credito::guardar, with its own
    // intention for note number 1 and a given CAE and expiry.
    autorizacion::Intencion i;
    i.fecha = ahora_db();
    i.punto_de_venta = 1;
    i.tipo = 13;
    i.numero = 1;
    i.total = 60000;
    i.datos = Json{{"venta_id", id}, {"alcance", "parcial"}, {"motivo", "Primera"}, {"devolvio_stock", false}};
    auto s = db::sesion();
    s->escribir();
    notas_credito::guardar(*s, i, {"70000000000001", "20301231"});
    s->confirmar();
  }
  pedido.join();
  EXPECT_EQ(r.estado, 400) << r.cuerpo;
  EXPECT_EQ(r.json()["detail"], "El importe supera lo que se puede acreditar de esta factura ($ 400,00).");
  // Still only the sale's request: the refusal came before asking ARCA.
  EXPECT_EQ(afip.cantidad("FECAESolicitar"), 1);
  EXPECT_EQ(contar("SELECT COUNT(*) FROM notas_credito"), 1);
}

// Same lost answer as the retry test, but on a sale on account. recuperar_pendientes must store
// the note and apply what it does: stock back to 20, no debt, the note's PDF written and the
// invoice PDF moved to Canceladas.
TEST_P(Notas, AlArrancarSeGuardaLaNotaQueArcaAutorizoConSuCuentaYSuPdf) {
  auto ana = cliente("Ana Pérez", 96, "30111222");
  producto("YER", "Yerba", 20, 100);
  auto v = vender({{"cliente_id", ana}, {"condicion_pago", "cuenta_corriente"}, {"items", Json::array({item("YER", 2)})}});
  ASSERT_EQ(v.estado, 200) << v.cuerpo;
  std::filesystem::path factura = v.json()["archivo_pdf"].get<std::string>();
  afip.perder_respuesta("FECAESolicitar");
  afip.responder("FECompConsultar", 503, "", 1);
  ASSERT_EQ(nota(v.json()["venta_id"], {{"alcance", "total"}, {"motivo", "Devolución"}}).estado, 502);
  EXPECT_EQ(contar("SELECT COUNT(*) FROM notas_credito"), 0);

  // What the launcher runs first when the program starts again.
  autorizacion::recuperar_pendientes();
  EXPECT_EQ(contar("SELECT COUNT(*) FROM notas_credito"), 1);
  EXPECT_EQ(stock("YER"), 20);
  {
    auto s = db::sesion();
    EXPECT_EQ(cuenta_corriente::resumen_cuenta(*s, ana)["deuda"], 0.0);
  }
  // The invoice PDF lies at …/Cuenta Corriente/Pendientes/file, so three levels up is the folder
  // that holds both Notas de Credito and Cuenta Corriente.
  auto carpeta = factura.parent_path().parent_path().parent_path();
  EXPECT_TRUE(std::filesystem::exists(carpeta / "Notas de Credito" / "Nota de Credito C 0001-00000001.pdf"));
  EXPECT_TRUE(std::filesystem::exists(carpeta / "Cuenta Corriente" / "Canceladas" / factura.filename()));
}
