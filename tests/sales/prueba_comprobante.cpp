/*
 * Tests the builders in the comprobante namespace, which turn stored sales, credit notes, receipts
 * and customer accounts into printable JSON documents, and the helpers that build the QR payload,
 * address and image. The ConBase fixture runs each TEST_P twice, once on SQLite and once on a
 * fresh PostgreSQL schema. Its helpers insert a sale with defaults, then its lines and discounts,
 * read the row back and pass it to the builder together with CONFIG. Checks cover exact key order,
 * number, date and document formatting, rounding to cents, and the fallbacks for missing data. The
 * QR image test reads the PNG with the external zbarimg tool, and the personalisation test swaps a
 * process-wide source and clears it at the end.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <vector>

#include "common/fechas.h"
#include "common/texto.h"
#include "records/database.h"
#include "records/models.h"
#include "sales/comprobante.h"
#include "soporte/soporte.h"

using namespace tarvana;
using namespace tarvana::pruebas;
namespace cp = tarvana::comprobante;

namespace {

using Columnas = std::vector<std::pair<std::string, db::Valor>>;

// Issuer settings passed to every builder. The integer CUIT is expected as the text "20301112224"
// in "emisor" but as a bare number in the QR JSON, and the empty ingresos_brutos prints as "—".
const Json CONFIG = {{"cuit", 20301112224LL},
                     {"razon_social", "Almacén Ñandú SRL"},
                     {"nombre_fantasia", "Ñandú"},
                     {"domicilio_comercial", "Av. Siempreviva 742"},
                     {"condicion_iva_emisor", "Responsable Monotributo"},
                     {"ingresos_brutos", ""},
                     {"inicio_actividades", "01/02/2020"}};

// Collects keys in iteration order. The expected key lists in the tests are not alphabetical, so
// those checks only pass if Json keeps insertion order.
std::vector<std::string> claves(const Json& j) {
  std::vector<std::string> c;
  for (auto it = j.begin(); it != j.end(); ++it) c.push_back(it.key());
  return c;
}

// The JSON text carried in the "p" value of a QR address.
std::string json_de_direccion(const std::string& direccion) {
  // Uses the first "?p=" and decodes everything after it. A missing marker or bad base64 gives "",
  // so an absent QR compares as an empty string instead of failing the test.
  auto p = direccion.find("?p=");
  if (p == std::string::npos) return "";
  std::string bytes;
  if (!de_base64(direccion.substr(p + 3), bytes)) return "";
  return bytes;
}

// Either engine: SQLite in a temporary folder, or a fresh PostgreSQL schema.
class ConBase : public ::testing::TestWithParam<bool> {
 protected:
  // GetParam() true selects PostgreSQL. The schema object is created before preparar_base and
  // sesion, so both run against the new schema. With false, the base is prepared on the default
  // engine.
  void SetUp() override {
    if (GetParam()) {
      REQUIERE_POSTGRES();
      esquema_ = std::make_unique<EsquemaDePrueba>();
    }
    db::preparar_base();
    s_ = db::sesion();
    s_->escribir();
  }
  // Releases the session before the schema, the reverse of creation. carpeta_ is a member, so it
  // is destroyed after both.
  void TearDown() override {
    s_.reset();
    esquema_.reset();
  }

  // Default row: type 11 invoice, point of sale 1, number 42, final consumer with document type 99
  // and no number, total 1500, CAE set. Each entry of extra replaces the column of the same name
  // or is appended. If a key repeats in extra, the later value wins, because the second pass
  // replaces the appended pair. Returns the new row id.
  int64_t venta(Columnas extra) {
    Columnas c = {{"fecha", db::v("2026-03-05 14:02:11.000000")},
                  {"cliente", db::nulo()},
                  {"total", db::v(1500.0)},
                  {"cae", db::v("75123456789012")},
                  {"vencimiento_cae", db::v("20260315")},
                  {"cliente_tipo_documento", db::v(99)},
                  {"cliente_numero_documento", db::nulo()},
                  {"cliente_condicion_iva_desc", db::v("Consumidor Final")},
                  {"punto_de_venta", db::v(1)},
                  {"numero_comprobante", db::v(42)},
                  {"tipo_comprobante", db::v(11)},
                  {"condicion_pago", db::v("contado")}};
    for (auto& [k, val] : extra) {
      bool reemplazada = false;
      for (auto& par : c)
        if (par.first == k) par.second = val, reemplazada = true;
      if (!reemplazada) c.emplace_back(k, val);
    }
    return s_->insertar("ventas", c);
  }
  // A null name or unit is stored as SQL NULL. This lets tests reach the fallbacks: a missing name
  // prints the SKU, and a missing unit prints "un".
  void renglon(int64_t venta_id, const char* sku, const char* nombre, double cantidad, double precio,
               const char* unidad) {
    s_->insertar("detalle_ventas", {{"venta_id", db::v(venta_id)},
                                    {"sku_producto", db::v(sku)},
                                    {"nombre_producto", nombre ? db::v(nombre) : db::nulo()},
                                    {"cantidad_vendida", db::v(cantidad)},
                                    {"precio_unitario", db::v(precio)},
                                    {"unidad", unidad ? db::v(unidad) : db::nulo()}});
  }
  // tipo is "porcentaje" or "monto". valor drives the printed detail, and importe is stored as
  // given.
  void bonificacion(int64_t venta_id, const char* motivo, const char* tipo, double valor, double importe) {
    s_->insertar("bonificaciones", {{"venta_id", db::v(venta_id)},
                                    {"motivo", db::v(motivo)},
                                    {"tipo", db::v(tipo)},
                                    {"valor", db::v(valor)},
                                    {"importe", db::v(importe)}});
  }
  // Dereferences the lookup without a check, so the row must exist. The table name is concatenated
  // into the SQL and only ever receives literal names here.
  db::Fila fila(const std::string& tabla, int64_t id) {
    return *s_->una("SELECT * FROM " + tabla + " WHERE id = ?", {db::v(id)});
  }
  // Same call shape as a real invoice: the sale row, its lines from detalles_de, optional
  // SKU-to-name overrides, and CONFIG.
  Json armar(int64_t venta_id, const cp::Nombres& nombres = {}) {
    return cp::armar(*s_, fila("ventas", venta_id), cp::detalles_de(*s_, venta_id), nombres, CONFIG);
  }

  std::unique_ptr<EsquemaDePrueba> esquema_;
  std::unique_ptr<db::Sesion> s_;
  // Built with the fixture before SetUp runs, so the temporary folder already exists when the base
  // is prepared.
  CarpetaTemporal carpeta_;
};

// Produces suffixes "sqlite" and "postgres", so a failure names the engine it ran on.
INSTANTIATE_TEST_SUITE_P(Motores, ConBase, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "postgres" : "sqlite"; });

}  // namespace

// ---- Invoice ----

TEST_P(ConBase, FacturaCompletaConClavesEnOrden) {
  // 3 × 100.10 = 300.30 subtotal, minus the 30.03 discount (10 %), gives the 270.27 total.
  auto id = venta({{"total", db::v(270.27)}, {"condicion_pago", db::v("cuenta_corriente")}});
  renglon(id, "A1", "Yerba 1 kg", 3, 100.10, "un");
  bonificacion(id, "Cliente frecuente", "porcentaje", 10, 30.03);
  auto r = armar(id);

  // The printed template depends on this exact order, so the key list is compared whole, not as a
  // set.
  EXPECT_EQ(claves(r), (std::vector<std::string>{"personalizacion", "firma", "tipo_nombre", "letra", "codigo_tipo",
                                                 "numero", "identificado", "fecha_emision", "emisor", "receptor",
                                                 "items", "condicion_pago", "subtotal", "bonificaciones", "total",
                                                 "cae", "vencimiento_cae", "qr", "qr_url"}));
  EXPECT_EQ(r["tipo_nombre"], "FACTURA C");
  EXPECT_EQ(r["letra"], "C");
  EXPECT_EQ(r["codigo_tipo"], "011");
  // The point of sale is padded to 4 digits and the number to 8: 1 → "0001", 42 → "00000042".
  EXPECT_EQ(r["numero"], "0001-00000042");
  EXPECT_EQ(r["identificado"], true);
  // The stored timestamp "2026-03-05 14:02:11..." prints as day/month/year.
  EXPECT_EQ(r["fecha_emision"], "05/03/2026");
  // The stored code "cuenta_corriente" maps to its label.
  EXPECT_EQ(r["condicion_pago"], "Cuenta corriente");
  EXPECT_EQ(r["subtotal"].get<double>(), 300.3);
  EXPECT_EQ(r["total"].get<double>(), 270.27);
  EXPECT_EQ(r["cae"], "75123456789012");
  EXPECT_EQ(r["vencimiento_cae"], "20260315");
  EXPECT_EQ(r["firma"], "Emitido con Tarvana  ·  @tarvana.ar");
  EXPECT_EQ(r["items"][0], (Json{{"nombre", "Yerba 1 kg"}, {"cantidad", 3.0}, {"unidad", "un"},
                                 {"precio_unitario", 100.10}, {"subtotal", 300.3}}));
  EXPECT_EQ(r["bonificaciones"][0], (Json{{"motivo", "Cliente frecuente"}, {"detalle", "10 %"}, {"importe", 30.03}}));
  EXPECT_EQ(r["emisor"], (Json{{"nombre_fantasia", "Ñandú"},
                               {"razon_social", "Almacén Ñandú SRL"},
                               {"domicilio", "Av. Siempreviva 742"},
                               {"cuit", "20301112224"},
                               {"condicion_iva", "Responsable Monotributo"},
                               {"ingresos_brutos", "—"},
                               {"inicio_actividades", "01/02/2020"}}));
  // The image is inlined as a PNG data URI. The check is on the start of the base64 PNG signature
  // only.
  EXPECT_TRUE(empieza_con(r["qr"].get<std::string>(), "data:image/png;base64,iVBORw0KGgo"));
  // The QR JSON keeps a fixed field order. The date is cut to yyyy-mm-dd, and CUIT and CAE become
  // numbers. A buyer with no document number gives nroDocRec 0.
  EXPECT_EQ(json_de_direccion(r["qr_url"]),
            R"({"ver":1,"fecha":"2026-03-05","cuit":20301112224,"ptoVta":1,"tipoCmp":11,"nroCmp":42,)"
            R"("importe":270.27,"moneda":"PES","ctz":1,"tipoDocRec":99,"nroDocRec":0,"tipoCodAut":"E",)"
            R"("codAut":75123456789012})");
}

// Rows without numbering, type or date must still render. An unknown payment condition is also
// tried.
TEST_P(ConBase, VentaSinNumeroDeUnaVersionAnterior) {
  auto id = venta({{"punto_de_venta", db::nulo()}, {"numero_comprobante", db::nulo()}, {"tipo_comprobante", db::nulo()},
                   {"condicion_pago", db::v("otra cosa")}});
  // The date is cleared after the insert, because the insert fills it in.
  s_->ejecutar("UPDATE ventas SET fecha = NULL WHERE id = ?", {db::v(id)});
  renglon(id, "A1", nullptr, 1, 10, nullptr);
  auto r = armar(id);
  // Without a point of sale and number, "numero" is "—" and the document counts as unidentified.
  // No QR is produced, so both QR fields are empty strings.
  EXPECT_EQ(r["numero"], "—");
  EXPECT_EQ(r["identificado"], false);
  EXPECT_EQ(r["qr"], "");
  EXPECT_EQ(r["qr_url"], "");
  // The name drops to the generic "COMPROBANTE", but the code still defaults to "011".
  EXPECT_EQ(r["tipo_nombre"], "COMPROBANTE");
  EXPECT_EQ(r["codigo_tipo"], "011");
  // A missing sale date falls back to today's date.
  EXPECT_EQ(r["fecha_emision"], FechaHora::ahora().dia_mes_anio());
  // The unknown value "otra cosa" falls back to "Contado".
  EXPECT_EQ(r["condicion_pago"], "Contado");
  // The null unit becomes "un", and the null name becomes the SKU "A1".
  EXPECT_EQ(r["items"][0]["unidad"], "un");
  EXPECT_EQ(r["items"][0]["nombre"], "A1");
}

// The default sale shows the final-consumer receptor, with "—" for the document and an empty
// string, not null, for the address.
TEST_P(ConBase, CompradorComoSeImprime) {
  auto anonimo = armar(venta({}));
  EXPECT_EQ(anonimo["receptor"], (Json{{"nombre", "Consumidor Final"},
                                       {"documento", "—"},
                                       {"condicion_iva", "Consumidor Final"},
                                       {"domicilio", ""}}));
  // A customer of the book invoiced as a final consumer keeps its name but never a stray zero.
  auto sin_documento = armar(venta({{"cliente", db::v("Rosa Díaz")}, {"cliente_numero_documento", db::v("0")},
                                    {"cliente_tipo_documento", db::v(96)}}));
  // A customer name on the sale replaces "Consumidor Final", even with a DNI type.
  EXPECT_EQ(sin_documento["receptor"]["nombre"], "Rosa Díaz");
  // The number "0" counts as no document, so "—" prints instead of "DNI 0".
  EXPECT_EQ(sin_documento["receptor"]["documento"], "—");

  auto con_dni = armar(venta({{"cliente", db::v("José Núñez")}, {"cliente_tipo_documento", db::v(96)},
                              {"cliente_numero_documento", db::v("30111222")},
                              {"cliente_domicilio", db::v("Belgrano 12")},
                              {"cliente_condicion_iva_desc", db::v("Monotributista Social")}}));
  EXPECT_EQ(con_dni["receptor"], (Json{{"nombre", "José Núñez"},
                                       {"documento", "DNI 30111222"},
                                       {"condicion_iva", "Monotributista Social"},
                                       {"domicilio", "Belgrano 12"}}));
  // The buyer's type and number also reach the QR, the number as a bare integer.
  auto p = json_de_direccion(con_dni["qr_url"]);
  EXPECT_NE(p.find(R"("tipoDocRec":96,"nroDocRec":30111222,)"), std::string::npos) << p;
}

// Pure table test of _documento; needs no database.
TEST(Comprobante, DocumentoImpreso) {
  struct Caso {
    std::optional<int64_t> tipo;
    const char* numero;
    const char* texto;
  };
  // Types 96, 80 and 86 get the prefixes DNI, CUIT and CUIL, and any other or missing type gets
  // "Doc.". Type 99 prints "—" even with a number. An empty number or one made only of zeros, such
  // as "000", also prints "—".
  const Caso casos[] = {
      {96, "30111222", "DNI 30111222"}, {80, "20301112224", "CUIT 20301112224"}, {86, "27301112225", "CUIL 27301112225"},
      {5, "123", "Doc. 123"},          {std::nullopt, "123", "Doc. 123"},       {99, "30111222", "—"},
      {96, "", "—"},                   {96, "0", "—"},                         {80, "000", "—"},
  };
  for (const auto& c : casos) EXPECT_EQ(cp::_documento(c.tipo, c.numero), c.texto) << c.numero;
}

TEST(Comprobante, EmisorSinDatosCargados) {
  // With an empty config, razon_social and domicilio get visible placeholders and cuit becomes
  // "0". condicion_iva keeps its default, and the other fields print "—".
  auto e = cp::datos_emisor(Json::object());
  EXPECT_EQ(e, (Json{{"nombre_fantasia", ""},
                     {"razon_social", "(falta cargar la razón social)"},
                     {"domicilio", "(falta cargar el domicilio)"},
                     {"cuit", "0"},
                     {"condicion_iva", "Responsable Monotributo"},
                     {"ingresos_brutos", "—"},
                     {"inicio_actividades", "—"}}));
}

TEST_P(ConBase, RenglonesYBonificaciones) {
  auto id = venta({});
  // unit "g" makes the price count per 100 g: 250 / 100 × 1500 = 3750.
  renglon(id, "Q1", "Queso", 250, 1500, "g");    // 1500 per 100 g × 250 g
  renglon(id, "B1", nullptr, 1, 2.675, "un");    // binary value below 2.675: 2.67
  renglon(id, "C1", "", 0.5, 0.25, "un");        // 0.125 ties to even: 0.12
  bonificacion(id, "Promo de la casa", "porcentaje", 12.5, 187.5);
  bonificacion(id, "Redondeo", "monto", 0.79, 0.79);
  bonificacion(id, "Fidelidad", "porcentaje", 99.99, 10);
  // The override applies to B1, whose stored name is null.
  auto r = armar(id, {{"B1", "Bizcochos"}});
  ASSERT_EQ(r["items"].size(), 3u);
  // The subtotal is the gram-scaled 3750, not 250 × 1500.
  EXPECT_EQ(r["items"][0]["subtotal"].get<double>(), 3750);
  EXPECT_EQ(r["items"][0]["unidad"], "g");
  EXPECT_EQ(r["items"][1]["subtotal"].get<double>(), 2.67);
  EXPECT_EQ(r["items"][1]["nombre"], "Bizcochos");
  EXPECT_EQ(r["items"][2]["subtotal"].get<double>(), 0.12);
  // An empty-string name falls back to the SKU, just like a null one.
  EXPECT_EQ(r["items"][2]["nombre"], "C1");
  // The sum of the rounded line subtotals: 3750 + 2.67 + 0.12 = 3752.79.
  EXPECT_EQ(r["subtotal"].get<double>(), 3752.79);
  std::vector<std::string> detalles;
  for (const auto& b : r["bonificaciones"]) detalles.push_back(b["detalle"]);
  // Percent discounts print with a comma decimal and " %", without trailing zeros: 12.5 → "12,5
  // %". A "monto" discount has an empty detail.
  EXPECT_EQ(detalles, (std::vector<std::string>{"12,5 %", "", "99,99 %"}));
  EXPECT_EQ(r["bonificaciones"][0]["motivo"], "Promo de la casa");
}

// The catalog has names for A1 and B1.
TEST_P(ConBase, NombresDelCatalogoSoloParaRenglonesSinNombre) {
  s_->insertar("productos", {{"sku", db::v("B1")}, {"nombre", db::v("Bizcochos de grasa")}});
  s_->insertar("productos", {{"sku", db::v("A1")}, {"nombre", db::v("Yerba nueva")}});
  auto id = venta({});
  renglon(id, "A1", "Yerba", 1, 1, "un");
  renglon(id, "B1", nullptr, 1, 1, "un");
  renglon(id, "Z9", nullptr, 1, 1, "un");
  auto detalles = cp::detalles_de(*s_, id);
  // A1 is left out because its line already has a name, and Z9 because no product has that SKU.
  // Only B1 is returned.
  auto nombres = cp::nombres_del_catalogo(*s_, detalles);
  EXPECT_EQ(nombres, (cp::Nombres{{"B1", "Bizcochos de grasa"}}));
  auto r = cp::armar(*s_, fila("ventas", id), detalles, nombres, CONFIG);
  // The line's own name wins over the catalog name "Yerba nueva".
  EXPECT_EQ(r["items"][0]["nombre"], "Yerba");
  EXPECT_EQ(r["items"][1]["nombre"], "Bizcochos de grasa");
  // With no name on the line and none in the catalog, the SKU prints.
  EXPECT_EQ(r["items"][2]["nombre"], "Z9");
}

// ---- QR ----

TEST(Comprobante, QrDeFacturaCDeMilQuinientos) {
  cp::VoucherQr v;
  // A full timestamp is given on purpose. The payload below shows only the yyyy-mm-dd part.
  v.fecha = "2026-03-05 09:15:00.000000";
  v.punto_de_venta = 3;
  v.tipo = 11;
  v.numero = 17;
  v.importe = 1500;
  v.cae = "75123456789012";
  auto direccion = cp::datos_qr(v, CONFIG);
  // With no "servidor_qr" in CONFIG, the default server and the "/fe/qr/?p=" path are used.
  ASSERT_TRUE(empieza_con(direccion, "https://www.afip.gob.ar/fe/qr/?p=")) << direccion;
  auto p = direccion.substr(direccion.find("?p=") + 3);
  // Standard alphabet with padding, left unescaped in the address.
  EXPECT_EQ(p.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::string::npos);
  // Padding keeps the base64 length a multiple of 4.
  EXPECT_EQ(p.size() % 4, 0u);
  // A whole amount is written as "1500.0", keeping one decimal place.
  EXPECT_EQ(json_de_direccion(direccion),
            R"({"ver":1,"fecha":"2026-03-05","cuit":20301112224,"ptoVta":3,"tipoCmp":11,"nroCmp":17,)"
            R"("importe":1500.0,"moneda":"PES","ctz":1,"tipoDocRec":99,"nroDocRec":0,"tipoCodAut":"E",)"
            R"("codAut":75123456789012})");
  Json analizado;
  // The payload must also be valid JSON, not just match as text.
  ASSERT_TRUE(analizar(json_de_direccion(direccion), analizado));
  EXPECT_EQ(analizado["importe"].get<double>(), 1500.0);

  // An amount is rounded to cents first; a missing buyer and CAE read as zero and 99.
  v.importe = 2.675;
  v.cae = "";
  v.tipo_documento = std::nullopt;
  v.numero_documento = "";
  // json_qr gives the JSON text without the address. An empty config makes the CUIT 0.
  auto texto = cp::json_qr(v, Json::object());
  EXPECT_NE(texto.find(R"("cuit":0,)"), std::string::npos) << texto;
  // 2.675 is stored in binary just below 2.675, so rounding to cents gives 2.67.
  EXPECT_NE(texto.find(R"("importe":2.67,)"), std::string::npos) << texto;
  EXPECT_NE(texto.find(R"("tipoDocRec":99,"nroDocRec":0,"tipoCodAut":"E","codAut":0})"), std::string::npos) << texto;
}

TEST(Comprobante, ServidorDelQrEsUnAjuste) {
  // No setting gives the default server.
  EXPECT_EQ(cp::servidor_qr(Json::object()), "https://www.afip.gob.ar");
  // Trailing slashes are trimmed, so the "/fe/qr/" path joins cleanly.
  EXPECT_EQ(cp::servidor_qr({{"servidor_qr", "https://qr.ejemplo.test//"}}), "https://qr.ejemplo.test");
  // A value that is not https is ignored, and the default is used.
  EXPECT_EQ(cp::servidor_qr({{"servidor_qr", "ftp://algo"}}), "https://www.afip.gob.ar");
  cp::VoucherQr v;
  // A default-built VoucherQr still yields an address. Only the server and the start of the
  // encoded payload are checked.
  EXPECT_TRUE(empieza_con(cp::datos_qr(v, {{"servidor_qr", "https://qr.ejemplo.test"}}),
                          "https://qr.ejemplo.test/fe/qr/?p=eyJ2ZXIiOjEsImZlY2hhIjoi"));
}

namespace {

// Writes the PNG to a temporary folder and runs zbarimg on it. "--raw -q" prints only the decoded
// text, and stderr is discarded. All of stdout is read, and trailing newlines are stripped so the
// result compares directly with the address.
std::string decodificar_con_zbar(const std::string& png) {
  CarpetaTemporal carpeta(false);
  auto archivo = carpeta / "qr.png";
  escribir_archivo(archivo, png);
  std::string orden = "zbarimg --raw -q '" + archivo.string() + "' 2>/dev/null";
  // The pclose deleter closes the pipe on every exit path, including the throw below.
  std::unique_ptr<FILE, int (*)(FILE*)> tubo(popen(orden.c_str(), "r"), pclose);
  if (!tubo) throw std::runtime_error("no se pudo ejecutar zbarimg");
  std::string salida;
  char buf[512];
  while (auto n = fread(buf, 1, sizeof buf, tubo.get())) salida.append(buf, n);
  while (!salida.empty() && salida.back() == '\n') salida.pop_back();
  return salida;
}

// Reads 4 bytes at desde as a big-endian unsigned integer: bytes 00 00 00 8A give 138. The caller
// must make sure desde + 4 is within s.
uint32_t entero_be(const std::string& s, size_t desde) {
  uint32_t x = 0;
  for (size_t i = 0; i < 4; ++i) x = x << 8 | static_cast<unsigned char>(s[desde + i]);
  return x;
}

}  // namespace

TEST(Comprobante, ImagenQrSeLeeConUnDecodificadorReal) {
  cp::VoucherQr v;
  v.fecha = "2026-03-05";
  v.punto_de_venta = 1;
  v.tipo = 11;
  v.numero = 42;
  v.importe = 1500;
  v.tipo_documento = 96;
  v.numero_documento = "30111222";
  v.cae = "75123456789012";
  auto direccion = cp::datos_qr(v, CONFIG);
  auto imagen = cp::qr_como_imagen(direccion);
  const std::string prefijo = "data:image/png;base64,";
  ASSERT_TRUE(empieza_con(imagen, prefijo));
  std::string png;
  // Strips the data-URI prefix before decoding.
  ASSERT_TRUE(de_base64(imagen.substr(prefijo.size()), png));
  // entero_be reads bytes 16 to 23, so at least 24 bytes are needed.
  ASSERT_GT(png.size(), 24u);
  // The PNG signature holds "PNG" at bytes 1 to 3.
  ASSERT_EQ(png.substr(1, 3), "PNG");
  // Square, 6 px per module, a symbol of 17 + 4·version modules plus one module each side.
  auto ancho = entero_be(png, 16), alto = entero_be(png, 20);
  EXPECT_EQ(ancho, alto);
  ASSERT_EQ(ancho % 6, 0u);
  // Example: a width of 138 gives 138 / 6 = 23 modules, minus 2 for the margin, so 21; (21 − 17) /
  // 4 = 1 is version 1.
  auto modulos = ancho / 6 - 2;
  EXPECT_EQ((modulos - 17) % 4, 0u);
  // Never larger than the smallest version whose level-M byte capacity holds the whole address.
  const unsigned capacidad_m[] = {14, 26, 42, 62, 84, 106, 122, 152, 180, 213, 251, 287, 331, 362, 412, 450};
  unsigned minima = 1;
  while (minima <= 16 && capacidad_m[minima - 1] < direccion.size()) ++minima;
  ASSERT_LE(minima, 16u);
  // The symbol version must not exceed that minimum.
  EXPECT_LE((modulos - 17) / 4, minima) << direccion.size();
  // A real decoder must read back exactly the address that was encoded.
  EXPECT_EQ(decodificar_con_zbar(png), direccion);
}

// ---- Credit note ----

TEST_P(ConBase, NotaParcialConMotivoLargo) {
  // A buyer with a CUIT, so the note's receptor and QR carry type 80.
  auto venta_id = venta({{"cliente", db::v("José Núñez")}, {"cliente_tipo_documento", db::v(80)},
                         {"cliente_numero_documento", db::v("20301112224")}, {"total", db::v(1000.0)}});
  renglon(venta_id, "A1", "Yerba", 2, 500, "un");
  bonificacion(venta_id, "Promo", "monto", 10, 10);
  auto motivo = std::string("Diferencia de precio acordada con el cliente después de la entrega del pedido");
  auto nota_id = s_->insertar("notas_credito", {{"venta_id", db::v(venta_id)},
                                                {"fecha", db::v("2026-03-20 10:00:00.000000")},
                                                {"punto_de_venta", db::v(2)},
                                                {"numero_comprobante", db::v(7)},
                                                {"tipo_comprobante", db::v(13)},
                                                {"cae", db::v("76000000000001")},
                                                {"vencimiento_cae", db::v("20260330")},
                                                {"importe", db::v(300.0)},
                                                {"alcance", db::v("parcial")},
                                                {"motivo", db::v(motivo)}});
  // The credit note needs its own row, the original sale row, and the sale's lines.
  auto r = cp::armar_nota_credito(*s_, fila("notas_credito", nota_id), fila("ventas", venta_id),
                                  cp::detalles_de(*s_, venta_id), CONFIG);
  EXPECT_EQ(claves(r), (std::vector<std::string>{"tipo_nombre", "letra", "codigo_tipo", "numero", "identificado",
                                                 "fecha_emision", "emisor", "receptor", "lineas_cliente", "items",
                                                 "subtotal", "bonificaciones", "total", "cae", "vencimiento_cae",
                                                 "qr", "qr_url", "venta_id", "factura_asociada", "alcance",
                                                 "motivo"}));
  // Type 13 maps to "NOTA DE CRÉDITO C".
  EXPECT_EQ(r["tipo_nombre"], "NOTA DE CRÉDITO C");
  EXPECT_EQ(r["codigo_tipo"], "013");
  EXPECT_EQ(r["numero"], "0002-00000007");
  EXPECT_EQ(r["fecha_emision"], "20/03/2026");
  // The associated invoice is named from the sale's type, point of sale, number and date. The
  // reason follows on its own line.
  EXPECT_EQ(r["lineas_cliente"], (Json{"Comprobante asociado: Factura C 0001-00000042 del 05/03/2026",
                                       "Motivo: " + motivo}));
  ASSERT_EQ(r["items"].size(), 1u);
  auto nombre = r["items"][0]["nombre"].get<std::string>();
  // A partial note replaces the sale lines with a single adjustment line. Its name is the invoice
  // reference plus the reason, cut to 58 UTF-8 characters, so accented letters count once.
  EXPECT_EQ(nombre, cortar_utf8("Ajuste sobre Factura C 0001-00000042: " + motivo, 58));
  EXPECT_EQ(largo_utf8(nombre), 58u);
  EXPECT_EQ(nombre, "Ajuste sobre Factura C 0001-00000042: Diferencia de precio");
  EXPECT_EQ(r["items"][0]["cantidad"], 1);
  // The adjustment line takes the note's importe. The sale's discount is not carried over.
  EXPECT_EQ(r["items"][0]["precio_unitario"].get<double>(), 300.0);
  EXPECT_EQ(r["subtotal"].get<double>(), 300.0);
  EXPECT_TRUE(r["bonificaciones"].empty());
  EXPECT_EQ(r["total"].get<double>(), 300.0);
  EXPECT_EQ(r["receptor"]["documento"], "CUIT 20301112224");
  EXPECT_EQ(r["venta_id"], venta_id);
  EXPECT_EQ(r["factura_asociada"], "Factura C 0001-00000042");
  EXPECT_EQ(r["alcance"], "parcial");
  EXPECT_FALSE(r["qr"].get<std::string>().empty());
  // The QR uses the note's own date, point of sale, type, number and amount, with the buyer's
  // CUIT.
  EXPECT_EQ(json_de_direccion(r["qr_url"]),
            R"({"ver":1,"fecha":"2026-03-20","cuit":20301112224,"ptoVta":2,"tipoCmp":13,"nroCmp":7,)"
            R"("importe":300.0,"moneda":"PES","ctz":1,"tipoDocRec":80,"nroDocRec":20301112224,"tipoCodAut":"E",)"
            R"("codAut":76000000000001})");
}

TEST_P(ConBase, NotaTotalRepiteRenglonesYBonificaciones) {
  // Type 6 makes the associated invoice letter "B".
  auto venta_id = venta({{"tipo_comprobante", db::v(6)}, {"total", db::v(990.0)}});
  s_->ejecutar("UPDATE ventas SET fecha = NULL WHERE id = ?", {db::v(venta_id)});  // insert fills it with now
  renglon(venta_id, "A1", "Yerba", 2, 500, "un");
  // Unit "g": 100 / 100 × 300 = 300.
  renglon(venta_id, "Q1", nullptr, 100, 300, "g");
  // 1000 + 300 − 310 gives the 990 total.
  bonificacion(venta_id, "Promo", "monto", 310, 310);
  auto nota_id = s_->insertar("notas_credito", {{"venta_id", db::v(venta_id)},
                                                {"punto_de_venta", db::v(1)},
                                                {"numero_comprobante", db::v(3)},
                                                {"tipo_comprobante", db::v(99)},
                                                {"importe", db::v(990.0)},
                                                {"alcance", db::v("total")},
                                                {"motivo", db::v("Devolución")}});
  auto r = cp::armar_nota_credito(*s_, fila("notas_credito", nota_id), fila("ventas", venta_id),
                                  cp::detalles_de(*s_, venta_id), CONFIG);
  // An unknown type drops the letter from the name, and the code still defaults to "013".
  EXPECT_EQ(r["tipo_nombre"], "NOTA DE CRÉDITO");  // unknown note type
  EXPECT_EQ(r["codigo_tipo"], "013");
  EXPECT_EQ(r["factura_asociada"], "Factura B 0001-00000042");
  // The sale's cleared date prints as "—".
  EXPECT_EQ(r["lineas_cliente"][0], "Comprobante asociado: Factura B 0001-00000042 del —");
  ASSERT_EQ(r["items"].size(), 2u);
  EXPECT_EQ(r["items"][1]["nombre"], "Q1");
  EXPECT_EQ(r["items"][1]["subtotal"].get<double>(), 300);
  // A total note repeats the original lines: 1000 + 300 = 1300 before discounts.
  EXPECT_EQ(r["subtotal"].get<double>(), 1300);
  EXPECT_EQ(r["bonificaciones"].size(), 1u);
  EXPECT_EQ(r["total"].get<double>(), 990.0);

  // Type 51 and no point of sale give "Factura —", with neither a letter nor a number.
  auto desconocida = venta({{"tipo_comprobante", db::v(51)}, {"punto_de_venta", db::nulo()}});
  auto r2 = cp::armar_nota_credito(*s_, fila("notas_credito", nota_id), fila("ventas", desconocida), {}, CONFIG);
  EXPECT_EQ(r2["factura_asociada"], "Factura —");
}

// ---- Receipt ----

TEST_P(ConBase, ReciboConAplicacionesAlEmitir) {
  auto cliente = s_->insertar("clientes", {{"nombre", db::v("Rosa Díaz")}});
  // Number 43, dated 05/03, for the receipt's customer.
  auto nueva = venta({{"fecha", db::v("2026-03-05 10:00:00.000000")}, {"total", db::v(50.0)},
                      {"numero_comprobante", db::v(43)}, {"cliente_id", db::v(cliente)}});
  // Keeps the default number 42, dated 01/03, so it is older than "nueva".
  auto vieja = venta({{"fecha", db::v("2026-03-01 10:00:00.000000")}, {"total", db::v(100.1)},
                      {"cliente_id", db::v(cliente)}});
  // Not linked to the customer; it is reached only by a "posterior" imputation.
  auto posterior = venta({{"fecha", db::v("2026-03-07 10:00:00.000000")}, {"total", db::v(15.0)},
                          {"numero_comprobante", db::v(44)}});
  auto recibo_id = s_->insertar("recibos", {{"numero", db::v(17)},
                                            {"fecha", db::v("2026-03-06 09:30:00.000000")},
                                            {"cliente_id", db::v(cliente)},
                                            {"cliente_nombre", db::v("Rosa Díaz")},
                                            {"cliente_tipo_documento", db::v(96)},
                                            {"cliente_numero_documento", db::v("30111222")},
                                            {"importe", db::v(150.3)},
                                            {"medio_pago", db::v("transferencia")},
                                            {"punto_de_venta", db::nulo()}});
  // Links a receipt to a sale with an amount and an origin. Only "emision" rows count as applied
  // when the receipt was issued.
  auto imputar = [&](int64_t venta_id, double importe, const char* origen) {
    s_->insertar("imputaciones", {{"recibo_id", db::v(recibo_id)}, {"venta_id", db::v(venta_id)},
                                  {"importe", db::v(importe)}, {"origen", db::v(origen)}});
  };
  imputar(nueva, 50.0, "emision");
  imputar(vieja, 100.1, "emision");
  imputar(posterior, 0.2, "posterior");  // paid later: not part of the receipt

  Json resumen = {{"recibo_id", recibo_id}, {"numero", "0000-00000017"}, {"medio_pago", "Transferencia"}};
  // The "recibo" and "factura" movements share the same id. The expected after-balance below is
  // the "recibo" one's −0.2.
  Json cuenta = {{"movimientos",
                  Json::array({{{"tipo", "factura"}, {"id", recibo_id}, {"saldo", 100.1}},
                               {{"tipo", "recibo"}, {"id", recibo_id}, {"saldo", -0.2}}})}};
  auto r = cp::armar_recibo(*s_, fila("recibos", recibo_id), resumen, cuenta, CONFIG);
  // Exact key order of a receipt.
  EXPECT_EQ(claves(r), (std::vector<std::string>{"tipo_nombre", "letra", "numero", "fecha_emision", "leyenda",
                                                 "emisor", "receptor", "importe", "importe_en_letras",
                                                 "medio_pago", "observaciones", "concepto", "aplicaciones",
                                                 "a_favor_al_emitir", "saldo_cuenta_despues", "estado", "anulado",
                                                 "fecha_anulacion", "motivo_anulacion"}));
  EXPECT_EQ(r["tipo_nombre"], "RECIBO");
  // A receipt always carries letter X and the legend below.
  EXPECT_EQ(r["letra"], "X");
  EXPECT_EQ(r["numero"], "0000-00000017");
  EXPECT_EQ(r["fecha_emision"], "06/03/2026");
  EXPECT_EQ(r["leyenda"], "Documento no válido como factura");
  EXPECT_EQ(r["receptor"], (Json{{"nombre", "Rosa Díaz"},
                                 {"documento", "DNI 30111222"},
                                 {"condicion_iva", "Consumidor Final"},
                                 {"domicilio", ""}}));
  // The whole part is in words and the cents are "nn/100": 150.3 → 150 and 30.
  EXPECT_EQ(r["importe_en_letras"], "CIENTO CINCUENTA CON 30/100");
  EXPECT_EQ(r["medio_pago"], "Transferencia");
  EXPECT_EQ(r["concepto"], "Pago de cuenta corriente");
  // Only the two "emision" sales appear, oldest date first, each named as its sale's invoice.
  EXPECT_EQ(r["aplicaciones"],
            (Json::array({{{"comprobante", "Factura C 0001-00000042"}, {"fecha", "01/03/2026"},
                           {"total_factura", 100.1}, {"aplicado", 100.1}},
                          {{"comprobante", "Factura C 0001-00000043"}, {"fecha", "05/03/2026"},
                           {"total_factura", 50.0}, {"aplicado", 50.0}}})));
  // 150.30 − 100.10 − 50.00 in whole cents: exactly 0.2, not a float remainder.
  EXPECT_EQ(r["a_favor_al_emitir"].get<double>(), 0.2);
  // Comes from the account movements. With no movements it is null, as the next test shows.
  EXPECT_EQ(r["saldo_cuenta_despues"].get<double>(), -0.2);
  EXPECT_EQ(r["estado"], "vigente");
  EXPECT_EQ(r["anulado"], false);
  EXPECT_EQ(r["fecha_anulacion"], "");
}

TEST_P(ConBase, ReciboAnuladoSinEntradaEnElResumen) {
  auto recibo_id = s_->insertar("recibos", {{"numero", db::v(3)},
                                            {"fecha", db::v("2026-03-06 09:30:00.000000")},
                                            {"cliente_nombre", db::v("Rosa Díaz")},
                                            {"importe", db::v(21000.0)},
                                            {"medio_pago", db::v("canje")},
                                            {"observaciones", db::v("Pagó en mano")},
                                            {"punto_de_venta", db::v(1)},
                                            {"anulado", db::v(true)},
                                            {"fecha_anulacion", db::v("2026-03-07 18:45:10.000000")},
                                            {"motivo_anulacion", db::v("Cheque rechazado")}});
  // Empty resumen and cuenta, so everything comes from the row.
  auto r = cp::armar_recibo(*s_, fila("recibos", recibo_id), Json::object(), Json::object(), CONFIG);
  // The stored point of sale 1 and number 3 give "0001-00000003".
  EXPECT_EQ(r["numero"], "0001-00000003");
  EXPECT_EQ(r["medio_pago"], "canje");  // no label: the stored value
  EXPECT_EQ(r["observaciones"], "Pagó en mano");
  // The words form uses "VEINTIÚN" before "MIL".
  EXPECT_EQ(r["importe_en_letras"], "VEINTIÚN MIL CON 00/100");
  EXPECT_TRUE(r["aplicaciones"].empty());
  // No imputations exist, so the whole amount remains in favour.
  EXPECT_EQ(r["a_favor_al_emitir"].get<double>(), 21000.0);
  EXPECT_TRUE(r["saldo_cuenta_despues"].is_null());
  EXPECT_EQ(r["estado"], "anulado");
  EXPECT_EQ(r["anulado"], true);
  // The cancellation date includes the time, as dd/mm/yyyy hh:mm.
  EXPECT_EQ(r["fecha_anulacion"], "07/03/2026 18:45");
  EXPECT_EQ(r["motivo_anulacion"], "Cheque rechazado");
}

// ---- Statement ----

TEST_P(ConBase, ResumenDeCuenta) {
  auto cliente_id = s_->insertar("clientes", {{"nombre", db::v("Rosa Díaz")}, {"numero_documento", db::v("30111222")},
                                              {"domicilio", db::v("Belgrano 12")}});
  // A prebuilt account object. The builder reformats its dates and copies its figures.
  Json cuenta = {{"fecha_emision", "2026-03-21T16:05:09.123000"},
                 {"desde", "2026-03-10"},
                 {"hasta", "2026-03-20"},
                 {"estado", "deudora"},
                 {"estado_texto", "Deudora"},
                 {"deuda", 30.0},
                 {"saldo_a_favor", 0.0},
                 {"saldo", 30.0},
                 {"total_facturado", 150.0},
                 {"total_notas_credito", 0.0},
                 {"total_cobrado", 120.0},
                 {"saldo_anterior", 100.0},
                 {"saldo_final_periodo", 30.0},
                 {"movimientos", Json::array({{{"fecha", "2026-03-12T10:00:00"}, {"tipo", "recibo"}, {"id", 4},
                                               {"detalle", "Recibo X 0001-00000004"}, {"debe", 0.0},
                                               {"haber", 120.0}, {"saldo", -20.0}},
                                              {{"fecha", nullptr}, {"tipo", "factura"}, {"id", 9},
                                               {"detalle", "Factura C —"}, {"debe", 50.0}, {"haber", 0.0},
                                               {"saldo", 30.0}}})},
                 {"pendientes", Json::array({{{"venta_id", 9}, {"numero", "—"}, {"fecha", "2026-03-15T08:00:00"},
                                              {"antiguedad_dias", 6}, {"saldo", 30.0}}})}};
  // The statement needs no session: just the customer row, the account and the config.
  auto r = cp::armar_resumen(fila("clientes", cliente_id), cuenta, CONFIG);
  // "saldo" and "total_notas_credito" from the account are not part of the output.
  EXPECT_EQ(claves(r), (std::vector<std::string>{"tipo_nombre", "letra", "fecha_emision", "leyenda", "emisor",
                                                 "receptor", "periodo", "filtrado", "estado", "estado_texto",
                                                 "deuda", "saldo_a_favor", "total_facturado", "total_cobrado",
                                                 "saldo_anterior", "saldo_final_periodo", "movimientos",
                                                 "pendientes"}));
  EXPECT_EQ(r["tipo_nombre"], "RESUMEN DE CUENTA");
  // An ISO timestamp with fractional seconds prints as "dd/mm/yyyy hh:mm".
  EXPECT_EQ(r["fecha_emision"], "21/03/2026 16:05");
  // When both ends are set, the period is "desde al hasta" and the result counts as filtered.
  EXPECT_EQ(r["periodo"], "Período: 10/03/2026 al 20/03/2026");
  EXPECT_EQ(r["filtrado"], true);
  // Customers default to DNI on insert.
  EXPECT_EQ(r["receptor"], (Json{{"nombre", "Rosa Díaz"},
                                 {"documento", "DNI 30111222"},
                                 {"condicion_iva", "Consumidor Final"},
                                 {"domicilio", "Belgrano 12"}}));
  EXPECT_EQ(r["saldo_anterior"].get<double>(), 100.0);
  EXPECT_EQ(r["movimientos"][0]["fecha"], "12/03/2026");
  // A null movement date prints as "—".
  EXPECT_EQ(r["movimientos"][1]["fecha"], "—");
  auto esperado = cuenta["movimientos"][0];
  esperado["fecha"] = "12/03/2026";
  // Apart from the date, each movement field is copied unchanged.
  EXPECT_EQ(r["movimientos"][0], esperado);
  // Pending sales get their dates reformatted too, and the age in days is passed through.
  EXPECT_EQ(r["pendientes"][0]["fecha"], "15/03/2026");
  EXPECT_EQ(r["pendientes"][0]["antiguedad_dias"], 6);

  struct Caso {
    Json desde, hasta;
    const char* periodo;
    bool filtrado;
  };
  // With no ends the statement is unfiltered. A missing end prints "hoy", and a missing start
  // prints "inicio".
  const Caso casos[] = {{nullptr, nullptr, "Período: todos los movimientos", false},
                        {"2026-03-10", nullptr, "Período: 10/03/2026 al hoy", true},
                        {nullptr, "2026-03-20", "Período: inicio al 20/03/2026", true}};
  for (const auto& c : casos) {
    cuenta["desde"] = c.desde;
    cuenta["hasta"] = c.hasta;
    auto x = cp::armar_resumen(fila("clientes", cliente_id), cuenta, CONFIG);
    EXPECT_EQ(x["periodo"], c.periodo);
    EXPECT_EQ(x["filtrado"], c.filtrado);
  }
}

// ---- Personalisation ----

TEST_P(ConBase, PersonalizacionNuncaHaceFallarLaFactura) {
  auto id = venta({});
  // With no source set, personalizacion is an empty object.
  EXPECT_EQ(armar(id)["personalizacion"], Json::object());

  // The source's bytes become the logo as a PNG data URI, and the text becomes the legend.
  cp::fijar_fuente_personalizacion([] { return cp::Personalizacion{"Gracias por su compra", "\x89PNG"}; });
  EXPECT_EQ(armar(id)["personalizacion"],
            (Json{{"leyenda", "Gracias por su compra"}, {"logo", "data:image/png;base64,iVBORw=="}}));

  // A throwing source is swallowed. Personalizacion goes back to {}, and the rest of the invoice
  // is still built.
  cp::fijar_fuente_personalizacion([]() -> cp::Personalizacion { throw std::runtime_error("disco lleno"); });
  auto r = armar(id);
  EXPECT_EQ(r["personalizacion"], Json::object());
  EXPECT_EQ(r["numero"], "0001-00000042");
  // The source stays set for later builder calls in the same process, so it is cleared here to
  // keep other tests unaffected.
  cp::fijar_fuente_personalizacion(nullptr);
}
