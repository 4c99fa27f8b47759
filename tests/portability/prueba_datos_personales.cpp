// Personal data requests: the erasure plan and its modes, the report PDF read back, the request
// log, and what erasure must also reach (the kept values of an import, a sale stored meanwhile).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "common/fechas.h"
#include "common/texto.h"
#include "documents/herramientas_pdf.h"
#include "portability/datos_personales.h"
#include "sales/autorizacion.h"
#include "sales/prueba_clientes_base.h"
#include "sales/venta.h"
#include "shell/estado.h"

using namespace tarvana;
using namespace tarvana::pruebas;
namespace dp = tarvana::datos_personales;
namespace fs = std::filesystem;

namespace {

// Sentence tail shared by every kept-document entry, appended after the count of documents.
const std::string LEY =
    " a su nombre. La ley obliga a conservar la documentación comercial durante 10 años (Código Civil y Comercial, "
    "art. 328), y en ese caso no corresponde borrarla (ley 25.326, art. 16 inc. 5).";
const std::string FICHA_POR_CUENTA =
    "La ficha (nombre, documento, domicilio y condición frente al IVA), porque tiene cuenta corriente: identifica su "
    "deuda o su saldo a favor y el historial de pagos.";
const std::string NO_CONFIRMADO = "Para confirmar, escribí BORRAR.";

// Helpers over the HTTP routes and the database: ficha creates a card and returns its id (0 on
// failure), plan and borrar call the personal-data routes, and solicitudes reads the request log
// in insertion order.
class DatosPersonales : public ConServicio {
 protected:
  int64_t ficha(Json datos) {
    auto r = http().post("/api/clientes", datos);
    EXPECT_EQ(r.estado, 200) << r.cuerpo;
    return r.json().value("id", int64_t{0});
  }
  std::string base(int64_t id) { return "/api/clientes/" + std::to_string(id) + "/datos-personales"; }
  Json plan(int64_t id) {
    auto r = http().get(base(id));
    EXPECT_EQ(r.estado, 200) << r.cuerpo;
    return r.json()["plan"];
  }
  RespuestaHttp borrar(int64_t id, const std::string& confirmacion) {
    return http().post(base(id) + "/borrar", Json{{"confirmacion", confirmacion}});
  }
  // tipo | cliente_nombre | cliente_documento | resultado, in order.
  static std::vector<std::vector<std::string>> solicitudes() {
    auto s = db::sesion();
    std::vector<std::vector<std::string>> r;
    for (auto& f : s->consultar("SELECT tipo, cliente_nombre, cliente_documento, resultado FROM solicitudes_datos ORDER BY id"))
      r.push_back({f.texto("tipo"), f.texto("cliente_nombre"), f.texto("cliente_documento", "(nulo)"), f.texto("resultado")});
    return r;
  }
  static Json informe(int64_t id) {
    auto s = db::sesion();
    // Calls the report builder directly with an empty options object, without going through HTTP
    // or logging an access.
    return dp::informe(*s, id, Json::object());
  }
  // Adds the link to the card and the printed customer name to any extra columns, then stores the
  // sale through the base fixture.
  int64_t venta_de(int64_t cliente_id, const std::string& nombre, Columnas extra = {}) {
    extra.emplace_back("cliente_id", db::v(cliente_id));
    extra.emplace_back("cliente", db::v(nombre));
    return venta(std::move(extra));
  }
};

// Each test runs on both engines. The false parameter is SQLite, as the engine-specific checks
// below assume.
INSTANTIATE_TEST_SUITE_P(Motores, DatosPersonales, ::testing::Values(false, true), nombre_motor);

TEST_P(DatosPersonales, SinCuentaCorrienteSeBorraLaFichaYQuedanLasFacturas) {
  struct Caso {
    int ventas;
    bool con_email;
    std::string borra;
    std::string conserva;  // empty: nothing kept
    std::string resultado;
  };
  const std::string FICHA = "La ficha completa: nombre, documento, domicilio, condición frente al IVA";
  // With no current account, the whole card goes. Invoices are kept and counted, singular for one
  // and plural for two, and the email and phone are listed only when the card had them.
  const std::vector<Caso> casos = {
      {0, false, FICHA + ".", "", "Se borró la ficha completa."},
      {1, true, FICHA + ", email y teléfono.", "Los datos impresos en 1 comprobante emitido" + LEY,
       "Se borró la ficha completa. Se conserva 1 comprobante por obligación legal."},
      {2, true, FICHA + ", email y teléfono.", "Los datos impresos en 2 comprobantes emitidos" + LEY,
       "Se borró la ficha completa. Se conservan 2 comprobantes por obligación legal."},
  };
  int n = 0;
  for (auto& c : casos) {
    SCOPED_TRACE(c.ventas);
    std::string nombre = "Cliente " + std::to_string(++n);
    std::string dni = "3011122" + std::to_string(n);
    int64_t id = ficha({{"nombre", nombre}, {"numero_documento", dni}, {"email", c.con_email ? "a@b.com" : ""}});
    std::vector<int64_t> ventas;
    for (int i = 0; i < c.ventas; ++i)
      ventas.push_back(venta_de(id, nombre,
                                {{"cliente_tipo_documento", db::v(96)},
                                 {"cliente_numero_documento", db::v(dni)},
                                 {"numero_comprobante", db::v(100 * n + i)}}));

    Json p = plan(id);
    EXPECT_EQ(p["modo"], "ficha");
    EXPECT_EQ(p["se_borra"], Json::array({c.borra}));
    EXPECT_EQ(p["se_conserva"], c.conserva.empty() ? Json::array() : Json::array({c.conserva}));
    EXPECT_EQ(p["comprobantes"], c.ventas);
    EXPECT_EQ(p["cuenta_corriente"], false);

    // Lower case with blanks around it is still the word.
    auto r = borrar(id, "  borrar ");
    ASSERT_EQ(r.estado, 200) << r.cuerpo;
    Json esperado = p;
    esperado["mensaje"] = "Se borraron los datos de " + nombre + ".";
    // The answer is the plan it showed plus a message, so what was shown before confirming is
    // exactly what was done.
    EXPECT_EQ(r.json(), esperado);
    EXPECT_EQ(http().get(base(id)).estado, 404);
    EXPECT_FALSE(una("SELECT id FROM clientes WHERE id = ?", {id}));
    // Kept invoices lose their link to the card but still carry the printed name and document.
    for (auto v : ventas) {
      auto f = una("SELECT cliente_id, cliente, cliente_numero_documento FROM ventas WHERE id = ?", {v});
      ASSERT_TRUE(f);
      EXPECT_TRUE(f->nulo("cliente_id"));
      EXPECT_EQ(f->texto("cliente"), nombre);
      EXPECT_EQ(f->texto("cliente_numero_documento"), dni);
    }
    EXPECT_EQ(solicitudes().back(), (std::vector<std::string>{"supresion", nombre, dni, c.resultado}));
  }
  // One log entry per erasure, so the three cases leave exactly three.
  EXPECT_EQ(solicitudes().size(), casos.size());
}

TEST_P(DatosPersonales, ConCuentaCorrienteSeConservaLaFicha) {
  struct Caso {
    std::string email, telefono;
    std::string modo;
    Json se_borra;
    std::string mensaje_tras_nombre;
    std::string resultado;
  };
  const std::string CONTACTO_BORRADO =
      "Se borraron el email y el teléfono. La ficha se conserva por la cuenta corriente y los comprobantes por "
      "obligación legal.";
  // With a current account the card stays. The plan erases whichever of email and phone exist, or
  // nothing ("nada") when neither does. In every case the request is logged with its result.
  const std::vector<Caso> casos = {
      {"ana@x.com", "11 5555-0000", "contacto",
       Json::array({"El email y el teléfono: no hacen falta para la cuenta corriente."}),
       ". El resto se conserva por la cuenta corriente y por obligación legal.", CONTACTO_BORRADO},
      {"", "11 5555-0000", "contacto", Json::array({"El teléfono: no hacen falta para la cuenta corriente."}),
       ". El resto se conserva por la cuenta corriente y por obligación legal.", CONTACTO_BORRADO},
      {"", "", "nada", Json::array(), " que se puedan borrar: se conservan por obligación legal.",
       "No había datos que se pudieran borrar (cuenta corriente y comprobantes)."},
  };
  int n = 0;
  for (auto& c : casos) {
    SCOPED_TRACE(c.modo + " " + c.email);
    std::string nombre = "Cuenta " + std::to_string(++n);
    int64_t id = ficha({{"nombre", nombre},
                        {"numero_documento", "2011122233" + std::to_string(n)},
                        {"tipo_documento", 80},
                        {"domicilio", "Mitre 10"},
                        {"email", c.email},
                        {"telefono", c.telefono}});
    venta_de(id, nombre, {{"condicion_pago", db::v("cuenta_corriente")}, {"numero_comprobante", db::v(10 * n)}});
    // A receipt on the account, which is why the plan counts two documents: the invoice and the
    // receipt.
    recibo(id, 400);

    Json p = plan(id);
    EXPECT_EQ(p["modo"], c.modo);
    EXPECT_EQ(p["se_borra"], c.se_borra);
    EXPECT_EQ(p["cuenta_corriente"], true);
    EXPECT_EQ(p["comprobantes"], 2);  // the invoice and the receipt
    Json conserva = c.modo == "nada"
                        ? Json::array({"La ficha, porque tiene cuenta corriente: identifica su deuda o su saldo a favor y "
                                       "el historial de pagos. No tiene email ni teléfono cargados, así que no hay nada "
                                       "más para borrar."})
                        : Json::array({FICHA_POR_CUENTA});
    conserva.push_back("Los datos impresos en 2 comprobantes emitidos" + LEY);
    EXPECT_EQ(p["se_conserva"], conserva);

    auto r = borrar(id, "BORRAR");
    ASSERT_EQ(r.estado, 200) << r.cuerpo;
    EXPECT_EQ(r.json()["mensaje"],
              (c.modo == "nada" ? "No hay datos de " : "Se borraron el email y el teléfono de ") + nombre +
                  c.mensaje_tras_nombre);
    auto f = una("SELECT nombre, domicilio, email, telefono FROM clientes WHERE id = ?", {id});
    ASSERT_TRUE(f);
    EXPECT_EQ(f->texto("nombre"), nombre);
    EXPECT_EQ(f->texto("domicilio"), "Mitre 10");
    EXPECT_EQ(f->texto("email"), "");
    EXPECT_EQ(f->texto("telefono"), "");
    EXPECT_EQ(solicitudes().back()[0], "supresion");
    EXPECT_EQ(solicitudes().back()[3], c.resultado);
  }
  // Every erasure request is logged, also a repeated one on the same day.
  int64_t id = ficha({{"nombre", "Otra vez"}});
  venta_de(id, "Otra vez", {{"condicion_pago", db::v("cuenta_corriente")}, {"numero_comprobante", db::v(99)}});
  ASSERT_EQ(borrar(id, "BORRAR").estado, 200);
  ASSERT_EQ(borrar(id, "BORRAR").estado, 200);
  EXPECT_EQ(solicitudes().size(), casos.size() + 2);
  EXPECT_EQ(solicitudes().back()[2], "(nulo)");  // no document on the card
}

TEST_P(DatosPersonales, SinLaPalabraNoSeBorraNada) {
  int64_t id = ficha({{"nombre", "Ana"}, {"email", "ana@x.com"}});
  // Only the word BORRAR counts, in any case and with blanks trimmed. Truncated, extended or
  // spaced-out forms, the empty text and a missing field are refused with 400, and nothing is
  // changed or logged.
  for (const char* palabra : {"", "BORRA", "BORRAR YA", "B O R R A R"}) {
    SCOPED_TRACE(palabra);
    auto r = borrar(id, palabra);
    EXPECT_EQ(r.estado, 400);
    EXPECT_EQ(r.json()["detail"], NO_CONFIRMADO);
  }
  auto r = http().post(base(id) + "/borrar", Json::object());  // the field left out
  EXPECT_EQ(r.estado, 400);
  EXPECT_TRUE(una("SELECT id FROM clientes WHERE id = ? AND email = ?", {id, db::v("ana@x.com")}));
  EXPECT_TRUE(solicitudes().empty());

  // An unknown card gives the same message on the plan and PDF routes, and erasing it gives 404
  // without a log entry.
  for (const char* ruta : {"", "/pdf"}) EXPECT_EQ(http().get(base(9999) + ruta).json()["detail"], "Ese cliente no existe.");
  EXPECT_EQ(borrar(9999, "BORRAR").estado, 404);
  EXPECT_TRUE(solicitudes().empty());
}

// Sales count by card, or by the same plausible document of the same type when no living card
// holds them: another person's invoices never enter the report.
TEST_P(DatosPersonales, ComprobantesDelClienteYNoDeOtros) {
  int64_t id = ficha({{"nombre", "Juan Pérez"}, {"numero_documento", "30111222"}});
  int64_t propia = venta_de(id, "Juan Pérez",
                            {{"fecha", db::v("2026-03-05 10:00:00.000000")}, {"total", db::v(1500.5)},
                             {"numero_comprobante", db::v(1)}});
  nota(propia, 500, "parcial", 7);
  // Before the card existed, under his DNI, without a date or total (old data).
  int64_t vieja = venta({{"cliente", db::v("Juan Pérez")}, {"cliente_tipo_documento", db::v(96)},
                         {"cliente_numero_documento", db::v("30111222")}, {"numero_comprobante", db::v(2)},
                         {"tipo_comprobante", db::v(6)}, {"total", db::nulo()}});
  {
    auto s = db::sesion();
    s->escribir();
    s->ejecutar("UPDATE ventas SET fecha = NULL WHERE id = ?", {vieja});
    s->confirmar();
  }
  // The same digits as a CUIT, and a sale that belongs to another living card: other people.
  venta({{"cliente_tipo_documento", db::v(80)}, {"cliente_numero_documento", db::v("30111222")},
         {"numero_comprobante", db::v(3)}});
  int64_t otro = ficha({{"nombre", "Juan Pedro Pérez"}, {"numero_documento", "30111223"}});
  venta_de(otro, "Juan Pedro Pérez",
           {{"cliente_tipo_documento", db::v(96)}, {"cliente_numero_documento", db::v("30111222")},
            {"numero_comprobante", db::v(4)}});
  // Placeholder numbers identify nobody.
  int64_t uno = ficha({{"nombre", "Mostrador"}, {"numero_documento", "1"}});
  venta({{"cliente_tipo_documento", db::v(96)}, {"cliente_numero_documento", db::v("1")}, {"numero_comprobante", db::v(5)}});
  auto r = recibo(id, 200);
  anular(r.id);

  Json docs = informe(id)["comprobantes"];
  // Four documents: the undated sale shown with "—" and a total of 0, the dated invoice, its
  // credit note, and the cancelled receipt. The cancelled receipt is still listed, marked
  // "(anulado)" and dated today.
  ASSERT_EQ(docs.size(), 4u) << docs.dump(1);
  Json esperados = Json::parse(R"([
    {"tipo": "Factura B", "numero": "0001-00000002", "fecha": "—", "importe": 0.0},
    {"tipo": "Factura C", "numero": "0001-00000001", "fecha": "05/03/2026", "importe": 1500.5},
    {"tipo": "Nota de crédito C", "numero": "0001-00000007", "fecha": "06/03/2026", "importe": 500.0}
  ])");
  for (std::size_t i = 0; i < esperados.size(); ++i) EXPECT_EQ(docs[i], esperados[i]) << i;
  EXPECT_EQ(docs[3]["tipo"], "Recibo X (anulado)");
  EXPECT_EQ(docs[3]["fecha"], FechaHora::ahora().dia_mes_anio());
  EXPECT_EQ(docs[3]["importe"], 200.0);

  // The other card gets only its own linked sale. The sale carrying the first customer's digits is
  // not added to it, because a living card already holds it.
  EXPECT_EQ(informe(otro)["comprobantes"].size(), 1u);
  // A placeholder document such as "1" matches no sale, so nothing is counted or kept for that
  // card.
  EXPECT_EQ(plan(uno)["comprobantes"], 0);
  EXPECT_TRUE(plan(uno)["se_conserva"].empty());
}

TEST_P(DatosPersonales, InformeEnPdfYUnAccesoPorDia) {
  int64_t id = ficha({{"nombre", "María Núñez"},
                      {"tipo_documento", 80},
                      {"numero_documento", "27281234566"},
                      {"domicilio", "Belgrano 10"},
                      {"email", "maria@x.com"}});
  venta_de(id, "María Núñez", {{"numero_comprobante", db::v(42)}, {"total", db::v(11250.5)}});

  // ver=true asks for inline display; the later downloads without it come back as attachments.
  auto r = http().get(base(id) + "/pdf?ver=true");
  ASSERT_EQ(r.estado, 200) << r.cuerpo;
  EXPECT_EQ(r.cabeceras["content-type"], "application/pdf");
  // The file name in the header is folded to plain letters, while the title inside the PDF keeps
  // the accents.
  const std::string archivo = "filename*=UTF-8''Datos personales - Maria Nunez (27281234566).pdf";
  EXPECT_TRUE(empieza_con(r.cabeceras["content-disposition"], "inline;")) << r.cabeceras["content-disposition"];
  EXPECT_TRUE(contiene(r.cabeceras["content-disposition"], archivo)) << r.cabeceras["content-disposition"];
  fs::path pdf = datos() / "informe.pdf";
  escribir_archivo(pdf, r.cuerpo);
  EXPECT_EQ(titulo_pdf(pdf), "Datos personales - María Núñez");
  std::string texto = colapsar_blancos(texto_pdf(pdf));
  for (const char* esperado :
       {"DATOS PERSONALES", "Informe de acceso · Ley 25.326", "Titular de los datos: María Núñez",
        "1. Datos que guardamos en su ficha", "Documento CUIT 27281234566", "Email maria@x.com", "Teléfono —",
        "• Emitir las facturas de sus compras, como exige ARCA.", "• Comunicarse con usted por sus compras",
        "3. A quién se comunican", "• No se venden ni se ceden a nadie más.",
        "Factura C 0001-00000042 05/03/2026 $ 11.250,50", "tal como estaban al emitirlo.",
        "Puede pedir que la borremos en cualquier momento.", "6. Sus derechos",
        "Más información: https://www.argentina.gob.ar/aaip", "Datos personales de María Núñez", "Página 1"})
    EXPECT_TRUE(contiene(texto, esperado)) << esperado << "\n" << texto;
  // The current-account purpose appears only for cards that have one, and this card has none.
  EXPECT_FALSE(contiene(texto, "Llevar su cuenta corriente")) << texto;

  // Three reports on one day are one request; the next day, a new one.
  for (int i = 0; i < 2; ++i) {
    auto otra = http().get(base(id) + "/pdf");
    ASSERT_EQ(otra.estado, 200);
    EXPECT_TRUE(empieza_con(otra.cabeceras["content-disposition"], "attachment;"));
  }
  const std::vector<std::string> acceso = {"acceso", "María Núñez", "27281234566",
                                           "Se generó el informe de sus datos personales."};
  EXPECT_EQ(solicitudes(), (std::vector<std::vector<std::string>>{acceso}));
  {
    auto s = db::sesion();
    s->escribir();
    FechaHora ayer = FechaHora::ahora();
    // Moves the date back one calendar day; civil_desde_dias handles month and year boundaries.
    // Hour 23 can leave the entry less than 24 hours old, so a new request here shows the rule is
    // by calendar day, not by elapsed time.
    civil_desde_dias(dias_desde_civil(ayer.anio, ayer.mes, ayer.dia) - 1, ayer.anio, ayer.mes, ayer.dia);
    ayer.hora = 23;
    s->ejecutar("UPDATE solicitudes_datos SET fecha = ?", {ayer.texto_db()});
    s->confirmar();
  }
  ASSERT_EQ(http().get(base(id) + "/pdf").estado, 200);
  EXPECT_EQ(solicitudes().size(), 2u);
}

TEST_P(DatosPersonales, InformeLargoSigueEnOtrasPaginas) {
  int64_t id = ficha({{"nombre", "Cliente Frecuente"}, {"numero_documento", "30111222"}});
  // Seventy invoices are enough to spill the document table onto a second page at least.
  for (int i = 1; i <= 70; ++i) venta_de(id, "Cliente Frecuente", {{"numero_comprobante", db::v(i)}});
  auto r = http().get(base(id) + "/pdf");
  ASSERT_EQ(r.estado, 200) << r.cuerpo;
  fs::path pdf = datos() / "largo.pdf";
  escribir_archivo(pdf, r.cuerpo);
  int paginas = paginas_pdf(pdf);
  ASSERT_GE(paginas, 2);
  // Every continued page repeats the customer heading marked "(continuación)" and carries its own
  // page number.
  for (int p = 2; p <= paginas; ++p) {
    std::string texto = colapsar_blancos(texto_pdf(pdf, p));
    EXPECT_TRUE(contiene(texto, "Datos personales de Cliente Frecuente (continuación)")) << p;
    EXPECT_TRUE(contiene(texto, "Página " + std::to_string(p))) << p;
  }
  std::string segunda = colapsar_blancos(texto_pdf(pdf, 2));
  EXPECT_TRUE(contiene(segunda, "Comprobante Fecha Importe")) << segunda;  // headings again
  std::string todo = texto_pdf(pdf);
  // Each number is built with eight padded digits, as in "Factura C 0001-00000070", so no invoice
  // is lost at a page break.
  for (int i = 1; i <= 70; ++i) {
    char numero[32];
    std::snprintf(numero, sizeof numero, "Factura C 0001-%08d", i);
    EXPECT_TRUE(contiene(todo, numero)) << numero;
  }
  EXPECT_TRUE(contiene(colapsar_blancos(todo), "Más información:"));
}

TEST_P(DatosPersonales, CopiaGuardadaSeAnotaSalvoQueSeCancele) {
  int64_t id = ficha({{"nombre", "Ana"}, {"numero_documento", "20111222"}});
  auto escritorio = std::make_shared<EscritorioDePrueba>();
  auto& gancho = escritorio->guardar;
  // The hook is installed first and its guardar function assigned after. That works because gancho
  // refers to the member of the same shared object.
  std::optional<ganchos::Reemplazo<ganchos::Escritorio>> puesto(std::in_place, escritorio);
  std::string origen;
  bool cancelar = true;
  gancho = [&](const std::string& o) -> std::optional<std::string> {
    origen = o;
    if (cancelar) return std::nullopt;
    fs::copy_file(o, datos() / "copia.pdf", fs::copy_options::overwrite_existing);
    return (datos() / "copia.pdf").string();
  };
  auto r = http().post(base(id) + "/guardar-pdf");
  // A cancelled save returns a null file and logs no access; the second, completed save logs one.
  EXPECT_EQ(r.json(), (Json{{"cancelado", true}, {"archivo", nullptr}}));
  EXPECT_EQ(fs::path(origen).filename(), "Datos personales - Ana (20111222).pdf");
  EXPECT_TRUE(solicitudes().empty());
  cancelar = false;
  r = http().post(base(id) + "/guardar-pdf");
  puesto.reset();
  EXPECT_EQ(r.json(), (Json{{"cancelado", false}, {"archivo", (datos() / "copia.pdf").string()}}));
  EXPECT_TRUE(contiene(texto_pdf(datos() / "copia.pdf"), "DATOS PERSONALES"));
  EXPECT_EQ(solicitudes().size(), 1u);
  // The report is first written to a scratch file named after the customer, which is deleted once
  // the save hook returns.
  EXPECT_FALSE(fs::exists(origen));  // the scratch copy does not stay behind
}

// An import keeps previous values for a week so it can be undone; erasure takes the customer
// out of them, so the undo neither brings erased data back nor hits a later customer.
TEST_P(DatosPersonales, DeshacerLaImportacionNoDevuelveLoBorrado) {
  // Ana has a current account, so her erasure only clears contact data. Beto and Carla, who has no
  // account, lose their whole cards.
  int64_t ana = ficha({{"nombre", "Ana"}, {"numero_documento", "20111222"}, {"email", "viejo@x.com"}, {"telefono", "111"}});
  venta_de(ana, "Ana", {{"condicion_pago", db::v("cuenta_corriente")}});
  int64_t beto = ficha({{"nombre", "Beto"}, {"numero_documento", "20111333"}, {"domicilio", "Calle Vieja 1"}});
  std::string csv = "Nombre;DNI;Mail;Domicilio\nAna;20111222;nuevo@x.com;\nBeto;20111333;;Calle Nueva 2\n"
                    "Carla;20111444;carla@x.com;\n";
  auto imp = http().post("/api/importar", Json{{"tipo", "clientes"}, {"nombre", "c.csv"}, {"contenido", base64(csv)}});
  ASSERT_EQ(imp.estado, 200) << imp.cuerpo;
  ASSERT_EQ(imp.json()["creados"], 1);
  ASSERT_EQ(imp.json()["actualizados"], 2);
  int64_t carla = una("SELECT id FROM clientes WHERE nombre = ?", {db::v("Carla")})->entero("id");

  EXPECT_EQ(borrar(ana, "BORRAR").json()["modo"], "contacto");
  EXPECT_EQ(borrar(carla, "BORRAR").json()["modo"], "ficha");
  // A new customer after the erasure: SQLite hands out the erased card's id again.
  int64_t dario = ficha({{"nombre", "Darío"}});
  // Only SQLite reuses the erased id. That makes Darío share Carla's id, and the undo below must
  // still leave him alone.
  if (!GetParam()) {
    EXPECT_EQ(dario, carla);
  }
  EXPECT_EQ(borrar(beto, "BORRAR").json()["modo"], "ficha");
  // The import's kept values no longer mention any erased customer, old or new.
  std::string detalle = una("SELECT detalle FROM importaciones")->texto("detalle");
  for (const char* dato : {"viejo@x.com", "nuevo@x.com", "Calle Vieja 1", "Calle Nueva 2"})
    EXPECT_FALSE(contiene(detalle, dato)) << dato << " " << detalle;

  // Undoing must not restore Ana's old email, recreate Beto, or delete Darío in place of the
  // import-created Carla.
  auto d = http().post("/api/importar/deshacer/" + std::to_string(imp.json()["importacion"].get<int64_t>()));
  ASSERT_EQ(d.estado, 200) << d.cuerpo;
  auto f = una("SELECT email, telefono FROM clientes WHERE id = ?", {ana});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->texto("email"), "");
  EXPECT_EQ(f->texto("telefono"), "");
  EXPECT_TRUE(una("SELECT id FROM clientes WHERE id = ? AND nombre = ?", {dario, db::v("Darío")}));
  EXPECT_FALSE(una("SELECT id FROM clientes WHERE nombre = ?", {db::v("Beto")}));
}

// A sale authorised while the card is being erased is stored without the link instead of
// failing after its CAE. SQLite already queues the writers; PostgreSQL needs the row lock.
TEST_P(DatosPersonales, VentaQueLlegaDuranteElBorrado) {
  // PostgreSQL only: the erasure holds the card row locked and uncommitted while a sale that links
  // to it is saved in another session.
  if (!GetParam()) GTEST_SKIP() << "en SQLite el borrado ya excluye a cualquier otro que escriba";
  int64_t id = ficha({{"nombre", "Eva"}, {"numero_documento", "30111999"}});
  auto borrado = db::sesion();
  borrado->escribir();
  ASSERT_TRUE(borrado->una("SELECT id FROM clientes WHERE id = ? FOR UPDATE", {id}));
  borrado->ejecutar("DELETE FROM clientes WHERE id = ?", {id});

  std::promise<int64_t> pid;
  // The sale's session reports its backend pid first, so the main thread can watch whether it is
  // blocked.
  auto guardada = std::async(std::launch::async, [&]() -> int64_t {
    auto s = db::sesion();
    pid.set_value(s->escalar("SELECT pg_backend_pid()"));
    s->escribir();
    venta::Venta v;
    v.condicion_pago = "contado";
    v.cliente_id = id;
    v.cliente = "Eva";
    v.total = 10000;
    autorizacion::Intencion i;
    i.clase = "venta";
    i.punto_de_venta = 1;
    i.tipo = 11;
    i.numero = 77;
    i.fecha = ahora_db();
    i.total = v.total;
    i.documento_tipo = 96;
    i.documento_numero = 30111999;
    i.datos = venta::datos_de(v);
    int64_t venta_id = venta::guardar(*s, i, {"75000000000077", "20261231"});
    s->confirmar();
    return venta_id;
  });
  // Commit the erasure only once the sale waits for it.
  const int64_t espera = pid.get_future().get();
  bool esperando = false;
  auto mirar = db::sesion();
  // Polls up to 100 times, 50 ms apart (about 5 seconds), until the saving session waits on a
  // lock.
  for (int i = 0; i < 100 && !esperando; ++i) {
    auto f = mirar->una("SELECT wait_event_type FROM pg_stat_activity WHERE pid = ?", {espera});
    mirar->deshacer();  // a fresh view of the activity each time
    esperando = f && f->texto("wait_event_type") == "Lock";
    if (!esperando) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(esperando);
  // Committing only now makes the sale resume after the card is gone. It must still be stored,
  // unlinked, with its name and CAE.
  borrado->confirmar();
  int64_t venta_id = 0;
  ASSERT_NO_THROW(venta_id = guardada.get());
  auto f = una("SELECT cliente_id, cliente, cae FROM ventas WHERE id = ?", {venta_id});
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->nulo("cliente_id"));
  EXPECT_EQ(f->texto("cliente"), "Eva");
  EXPECT_EQ(f->texto("cae"), "75000000000077");
}

}  // namespace

// The log as the screens read it: newest first, and a card's own requests only, told apart from
// another card of the same name by the document.
TEST_P(DatosPersonales, RegistroDePedidosPorCliente) {
  int64_t con_dni = ficha({{"nombre", "Ana Paz"}, {"numero_documento", "30111222"}});
  int64_t sin_dni = ficha({{"nombre", "Ana Paz"}, {"email", "ana@x.com"}});
  ASSERT_EQ(http().get(base(con_dni) + "/pdf").estado, 200);
  ASSERT_EQ(http().get(base(sin_dni) + "/pdf").estado, 200);
  ASSERT_EQ(borrar(con_dni, "BORRAR").estado, 200);

  // Newest first: the erasure of the card with a document, then the access of the card without one
  // (document null), then the first access.
  auto todos = http().get("/api/datos-personales/pedidos");
  ASSERT_EQ(todos.estado, 200) << todos.cuerpo;
  const Json lista = todos.json()["pedidos"];
  ASSERT_EQ(lista.size(), 3u) << lista;
  EXPECT_EQ(lista[0]["tipo"], "supresion");
  EXPECT_EQ(lista[0]["cliente_documento"], "30111222");
  EXPECT_EQ(lista[0]["resultado"], "Se borró la ficha completa.");
  EXPECT_EQ(lista[1]["cliente_documento"], nullptr);
  EXPECT_EQ(lista[2]["tipo"], "acceso");
  EXPECT_TRUE(FechaHora::leer(lista[0]["fecha"].get<std::string>())) << lista[0]["fecha"];

  // Filtering by card returns only that card's own requests, even though both cards share a name.
  auto propios = http().get("/api/datos-personales/pedidos?cliente_id=" + std::to_string(sin_dni));
  ASSERT_EQ(propios.estado, 200) << propios.cuerpo;
  const Json solo = propios.json()["pedidos"];
  ASSERT_EQ(solo.size(), 1u) << propios.cuerpo;
  EXPECT_EQ(solo[0]["tipo"], "acceso");
  EXPECT_EQ(solo[0]["cliente_nombre"], "Ana Paz");

  // An erased card gives 404, and a non-numeric id gives 422.
  EXPECT_EQ(http().get("/api/datos-personales/pedidos?cliente_id=" + std::to_string(con_dni)).estado, 404);
  EXPECT_EQ(http().get("/api/datos-personales/pedidos?cliente_id=uno").estado, 422);
}
