// POST "/api/ventas" over HTTP against the AfipSDK stand-in, on SQLite and PostgreSQL: what is
// asked of ARCA, what is stored, the answer, the refusals in their order, and the last units sold
// by twelve sales at once.
#include <algorithm>
#include <thread>
#include <vector>

#include "accounts/cuenta_corriente.h"
#include "entorno_ventas.h"

using namespace tarvana;
using namespace tarvana::pruebas;

// Every Ventas test runs once on each engine.
INSTANTIATE_TEST_SUITE_P(Motores, Ventas, ::testing::Values(Motor::sqlite, Motor::postgres), nombre_motor);

TEST_P(Ventas, ContadoAConsumidorFinalConProductoPorPesoYBonificacion) {
  producto("ALF", "Alfajor", 10, 100.10);
  producto("QSO", "Queso de campo", 1000, 1500, "g");
  auto r = vender({{"items", Json::array({item("ALF", 3), item("QSO", 250)})},
                   {"bonificaciones", Json::array({Json{{"motivo", "  ab   c "}, {"tipo", "porcentaje"}, {"valor", 10}}})}});
  ASSERT_EQ(r.estado, 200) << r.cuerpo;
  Json j = r.json();
  // 3 × 100.10 + 250 g × 1500 / 100 g = 4050.30; 10 % = 405.03.
  EXPECT_EQ(j["mensaje"], "Venta registrada, stock descontado y factura autorizada por ARCA con éxito");
  // 4050.30 − 405.03 = 3645.27, which is sent as both ImpTotal and ImpNeto.
  EXPECT_EQ(j["total"], 3645.27);
  EXPECT_EQ(j["condicion_pago"], "contado");
  EXPECT_TRUE(j["cuenta"].is_null());
  EXPECT_EQ(j["comprobante"]["numero"], "0001-00000001");
  EXPECT_EQ(j["comprobante"]["total"], 3645.27);

  Json pedido = ultimo_autorizado();
  EXPECT_EQ(j["cae"], pedido["CAE"]);
  EXPECT_EQ(j["vencimiento_cae"], pedido["CAEFchVto"]);
  EXPECT_EQ(pedido["PtoVta"], 1);
  EXPECT_EQ(pedido["CbteTipo"], 11);
  EXPECT_EQ(pedido["Concepto"], 1);
  EXPECT_EQ(pedido["DocTipo"], 99);
  EXPECT_EQ(pedido["DocNro"], 0);
  EXPECT_EQ(pedido["CbteDesde"], 1);
  EXPECT_EQ(pedido["ImpTotal"], 3645.27);
  EXPECT_EQ(pedido["ImpNeto"], 3645.27);
  EXPECT_EQ(pedido["CondicionIVAReceptorId"], 5);
  EXPECT_EQ(pedido["MonId"], "PES");

  auto s = db::sesion();
  auto v = s->una("SELECT * FROM ventas WHERE id = ?", {j["venta_id"].get<int64_t>()});
  ASSERT_TRUE(v);
  EXPECT_EQ(v->texto("cliente"), "Consumidor Final");
  EXPECT_EQ(v->entero("cliente_tipo_documento"), 99);
  // The anonymous buyer is stored with an empty document number, while ARCA receives 0.
  EXPECT_EQ(v->texto("cliente_numero_documento"), "");
  EXPECT_EQ(v->texto("cae"), pedido["CAE"].get<std::string>());
  EXPECT_EQ(v->entero("numero_comprobante"), 1);
  // One instant: the date ARCA received is the stored date.
  std::string fecha = v->texto("fecha");
  // The stored fecha starts as YYYY-MM-DD, and its year, month and day digits joined must equal
  // the CbteFch number ARCA received.
  EXPECT_EQ(pedido["CbteFch"], std::stoll(fecha.substr(0, 4) + fecha.substr(5, 2) + fecha.substr(8, 2)));
  auto lineas = s->consultar(
      "SELECT sku_producto, nombre_producto, cantidad_vendida, precio_unitario, unidad FROM detalle_ventas ORDER BY id");
  ASSERT_EQ(lineas.size(), 2u);
  EXPECT_EQ(lineas[1].texto("nombre_producto"), "Queso de campo");
  // The gram product keeps its price per 100 g as the unit price; the 250 g is the quantity.
  EXPECT_EQ(lineas[1].real("precio_unitario"), 1500);
  EXPECT_EQ(lineas[1].texto("unidad"), "g");
  auto bonif = s->una("SELECT motivo, tipo, valor, importe FROM bonificaciones");
  ASSERT_TRUE(bonif);
  // Blanks are trimmed and collapsed: '  ab   c ' becomes 'ab c', four characters, which clears
  // the 3-letter minimum that 'ab' fails in the refusal cases.
  EXPECT_EQ(bonif->texto("motivo"), "ab c");
  EXPECT_EQ(bonif->real("importe"), 405.03);
  EXPECT_EQ(stock("ALF"), 7);
  EXPECT_EQ(stock("QSO"), 750);
}

// The 1000 receipt leaves 1000 in favour. 9 × 100 = 900, minus a 100 peso bonus with no tipo, is
// 800, paid at once from that credit, leaving 200 in favour and no debt.
TEST_P(Ventas, CuentaCorrienteQueLaPlataAFavorPagaEnElActo) {
  auto ana = cliente("Ana Pérez", 96, "30.111.222", 6, "Responsable Monotributo");
  {
    auto s = db::sesion();
    cuenta_corriente::registrar_recibo(*s, ana, 1000.0);
    s->confirmar();
  }
  producto("YER", "Yerba 1 kg", 20, 100);
  auto r = vender({{"cliente_id", ana},
                   {"condicion_pago", "cuenta_corriente"},
                   {"items", Json::array({item("YER", 9)})},
                   {"bonificaciones", Json::array({Json{{"motivo", "Cliente de siempre"}, {"valor", 100}}})}});
  ASSERT_EQ(r.estado, 200) << r.cuerpo;
  Json j = r.json();
  EXPECT_EQ(j["total"], 800.0);
  EXPECT_EQ(j["cuenta"]["deuda"], 0.0);
  EXPECT_EQ(j["cuenta"]["saldo_a_favor"], 200.0);
  EXPECT_EQ(j["cuenta"]["estado"], "a_favor");

  Json pedido = ultimo_autorizado();
  EXPECT_EQ(pedido["DocTipo"], 96);
  EXPECT_EQ(pedido["DocNro"], 30111222);
  EXPECT_EQ(pedido["CondicionIVAReceptorId"], 6);
  auto s = db::sesion();
  auto v = s->una("SELECT * FROM ventas");
  EXPECT_EQ(v->texto("cliente"), "Ana Pérez");
  // The document is stored as digits only (30.111.222 → 30111222), the same number ARCA receives.
  EXPECT_EQ(v->texto("cliente_numero_documento"), "30111222");
  EXPECT_EQ(v->texto("cliente_condicion_iva_desc"), "Responsable Monotributo");
  auto imputaciones = s->consultar("SELECT importe, origen FROM imputaciones");
  ASSERT_EQ(imputaciones.size(), 1u);
  EXPECT_EQ(imputaciones[0].real("importe"), 800.0);
  EXPECT_EQ(imputaciones[0].texto("origen"), "posterior");
}

// Each case has a fault that a later check would also catch, so the expected text proves which
// check runs first. For example, 'fiado' with an unknown SKU shows the payment condition is
// checked before the products.
TEST_P(Ventas, RechazosEnSuOrdenSinLlamarAArcaNiGuardarNada) {
  producto("ALF", "Alfajor", 5, 100);
  auto sin_doc = cliente("Juan", 96, "");
  struct Caso {
    std::string nombre;
    Json cuerpo;
    int estado;
    Json detalle;  // the whole text, or the members of a structured detail that must match
    // Setup run before the request; the default does nothing. Nothing is undone, so later cases
    // see earlier setups.
    std::function<void()> preparar = [] {};
  };
  auto items = [](Json lista) { return Json{{"items", lista}}; };
  // Returns a copy of `base` with one member set; the caller's value is untouched.
  auto con = [](Json base, const char* k, Json v) {
    base[k] = v;
    return base;
  };
  // Every bonus case sells 2 alfajores (200), so a 200 peso bonus equals the subtotal.
  auto bonif = [&](Json b) { return con(items(Json::array({item("ALF", 2)})), "bonificaciones", Json::array({b})); };
  std::vector<Caso> casos{
      {"condición antes que los productos", con(items(Json::array({item("NOHAY", 1)})), "condicion_pago", "fiado"), 400,
       "Condición de pago desconocida: fiado."},
      {"canasta vacía", items(Json::array()), 400, "La venta no tiene productos: agregá al menos uno antes de cobrar."},
      {"producto inexistente en la segunda línea", items(Json::array({item("ALF", 1), item("NOHAY", 1)})), 404,
       "El producto con SKU 'NOHAY' no existe."},
      {"cantidad cero", items(Json::array({item("ALF", 0)})), 400, "La cantidad de 'Alfajor' tiene que ser mayor que cero."},
      {"cantidad negativa", items(Json::array({item("ALF", -2)})), 400,
       "La cantidad de 'Alfajor' tiene que ser mayor que cero."},
      {"más que el stock", items(Json::array({item("ALF", 6)})), 400, "Stock insuficiente para 'Alfajor'. Stock actual: 5.0"},
      {"dos líneas del mismo producto suman más que el stock", items(Json::array({item("ALF", 3), item("ALF", 3)})), 400,
       "Stock insuficiente para 'Alfajor'. Stock actual: 5.0"},
      {"motivo corto", bonif({{"motivo", "  ab  "}, {"valor", 1}}), 400,
       "Cada bonificación necesita un motivo (de 3 a 80 letras): es lo que se lee en la factura."},
      {"tipo desconocido", bonif({{"motivo", "Regalo"}, {"tipo", "regalo"}, {"valor", 1}}), 400,
       "La bonificación es un porcentaje o un monto en pesos."},
      {"valor que redondea a cero", bonif({{"motivo", "Redondeo"}, {"valor", 0.004}}), 400,
       "La bonificación «Redondeo» tiene que ser mayor que cero."},
      {"porcentaje que redondea a 100", bonif({{"motivo", "Casi todo"}, {"tipo", "porcentaje"}, {"valor", 99.999}}), 400,
       "La bonificación «Casi todo» no puede ser del 100 % o más."},
      {"bonificaciones iguales al subtotal", bonif({{"motivo", "Todo"}, {"valor", 200}}), 400,
       "Las bonificaciones no pueden igualar ni superar el subtotal de la compra: ARCA no autoriza una factura en cero."},
      {"cliente inexistente", con(items(Json::array({item("ALF", 1)})), "cliente_id", 999), 404,
       "El cliente elegido no existe."},
      {"cuenta corriente sin cliente", con(items(Json::array({item("ALF", 1)})), "condicion_pago", "cuenta_corriente"),
       400, "Para vender en cuenta corriente hay que elegir un cliente de la agenda."},
      {"cantidad que no es número", items(Json::array({Json{{"sku", "ALF"}, {"cantidad_vendida", "2"}}})), 422,
       Json::array({Json{{"loc", Json::array({"body", "items", 0, "cantidad_vendida"})},
                         {"msg", "Tipo de dato incorrecto (se esperaba number)."},
                         {"type", "number_type"}}})},
      {"cliente sin documento y total desde el tope", con(items(Json::array({item("ALF", 1)})), "cliente_id", sin_doc),
       400,
       Json{{"titulo", "Hay que identificar al comprador"},
            {"motivo", "ARCA exige el DNI o CUIT del comprador en ventas desde $ 100"},
            {"accion", "Elegí o cargá el cliente con su documento y volvé a cobrar."},
            {"paso", "comprador"}},
       [] { publicar_tope(99.5); }},
      {"sin certificado", items(Json::array({item("ALF", 1)})), 409, Json{{"titulo", "No se puede facturar"}, {"paso", "certificado"}},
       [] {
         // Removes the rules file and the certificate, so the sale is refused with 409 at the
         // certificado step.
         reglas::_olvidar();
         std::filesystem::remove(reglas::archivo());
         std::filesystem::remove(configuracion::par_de_certificados(false).certificado);
       }},
  };
  for (auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    c.preparar();
    auto r = vender(c.cuerpo);
    EXPECT_EQ(r.estado, c.estado) << r.cuerpo;
    Json detalle = r.json()["detail"];
    // An object detail is compared member by member, so only the listed keys must match; strings
    // and arrays must match whole.
    if (c.detalle.is_object()) {
      for (auto& [k, v] : c.detalle.items()) EXPECT_EQ(detalle[k], v) << r.cuerpo;
    } else {
      EXPECT_EQ(detalle, c.detalle);
    }
  }
  // No refusal reached ARCA, not even the query for the last number.
  EXPECT_EQ(afip.cantidad("FECAESolicitar"), 0);
  EXPECT_EQ(afip.cantidad("FECompUltimoAutorizado"), 0);
  EXPECT_EQ(contar("SELECT COUNT(*) FROM ventas"), 0);
  EXPECT_EQ(contar("SELECT COUNT(*) FROM intenciones"), 0);
  EXPECT_EQ(stock("ALF"), 5);
}

// From the published limit upwards the buyer must be identified. With a limit of 10,000,000, a
// 10,000,000 sale to nobody is refused, 9,999,999.99 passes, and an identified client passes at
// the limit.
TEST_P(Ventas, TopeDeIdentificacionDelConsumidorFinal) {
  publicar_tope(10000000);
  producto("TV", "Televisor", 10, 10000000);
  producto("TV2", "Televisor usado", 10, 9999999.99);
  auto identificado = cliente("Ana", 96, "30111222");
  struct Caso {
    Json cuerpo;
    int estado;
  };
  std::vector<Caso> casos{
      {{{"items", Json::array({item("TV", 1)})}}, 400},
      {{{"items", Json::array({item("TV2", 1)})}}, 200},
      {{{"items", Json::array({item("TV", 1)})}, {"cliente_id", identificado}}, 200},
  };
  for (auto& c : casos) {
    auto r = vender(c.cuerpo);
    EXPECT_EQ(r.estado, c.estado) << c.cuerpo << r.cuerpo;
    if (c.estado == 400) {
      EXPECT_EQ(r.json()["detail"]["motivo"], "ARCA exige el DNI o CUIT del comprador en ventas desde $ 10.000.000");
    }
  }
}

// Three failures with a certain outcome: ARCA refuses, the number query answers 503, or nothing
// listens. Each gives the same 502 with its cause in motivo, and none leaves a sale, a pending
// intention or a stock change.
TEST_P(Ventas, FallasCiertasDeArcaNoDejanNada) {
  producto("ALF", "Alfajor", 5, 100);
  struct Caso {
    std::string nombre;
    std::function<void()> preparar;
    std::string en_el_motivo;
  };
  // Kept alive to the end of the test, so the last case sends its requests to a port where nothing
  // listens.
  std::unique_ptr<VariableDePrueba> apagado;
  std::vector<Caso> casos{
      {"ARCA rechaza", [&] { afip.error_arca("FECAESolicitar", 10048, "El campo Importe Total no coincide."); }, "10048"},
      {"el número no se puede pedir", [&] { afip.responder("FECompUltimoAutorizado", 503, ""); }, "503"},
      {"nadie escucha", [&] { apagado = std::make_unique<VariableDePrueba>("APP_URL_AFIPSDK", "http://127.0.0.1:9/api"); },
       ""},
  };
  for (auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    c.preparar();
    auto r = vender({{"items", Json::array({item("ALF", 1)})}});
    EXPECT_EQ(r.estado, 502) << r.cuerpo;
    Json d = r.json()["detail"];
    EXPECT_EQ(d["titulo"], "ARCA no autorizó la factura");
    EXPECT_EQ(d["paso"], "facturacion");
    EXPECT_EQ(d["accion"],
              "La venta NO se registró y el stock quedó intacto. Probá de nuevo en un momento; si se repite, revisá "
              "Configuración → Verificar con ARCA.");
    // An empty en_el_motivo always matches, since find of an empty string returns 0.
    EXPECT_NE(d["motivo"].get<std::string>().find(c.en_el_motivo), std::string::npos) << d;
  }
  EXPECT_TRUE(afip.autorizados().empty());
  EXPECT_EQ(contar("SELECT COUNT(*) FROM ventas"), 0);
  EXPECT_EQ(contar("SELECT COUNT(*) FROM intenciones WHERE estado = 'pendiente'"), 0);
  EXPECT_EQ(stock("ALF"), 5);
}

// Resultado A with a CAE counts as authorised even though the answer also carries an Errors entry
// and observations.
TEST_P(Ventas, AprobadaConCaeEsExitoAunqueTraigaErrores) {
  producto("ALF", "Alfajor", 5, 100);
  afip.fijar_manejador("wsfe", "FECAESolicitar", [](const Json&) {
    Json det{{"Resultado", "A"}, {"CAE", "75000000000099"}, {"CAEFchVto", "20300101"},
             {"Observaciones", {{"Obs", {{"Code", 10217}, {"Msg", "Advertencia"}}}}}};
    return pares::AfipSdkPar::Respuesta{
        200, Json{{"FECAESolicitarResult",
                   {{"FeCabResp", {{"Resultado", "A"}}},
                    {"FeDetResp", {{"FECAEDetResponse", det}}},
                    {"Errors", {{"Err", {{"Code", 501}, {"Msg", "Error interno de aplicacion"}}}}}}}}};
  });
  auto r = vender({{"items", Json::array({item("ALF", 1)})}});
  ASSERT_EQ(r.estado, 200) << r.cuerpo;
  EXPECT_EQ(r.json()["cae"], "75000000000099");
  EXPECT_EQ(stock("ALF"), 4);
}

// Twelve concurrent sales of one unit against 10 in stock. Exactly 10 succeed and 2 are refused
// for stock, and the invoices are numbered 1 to 10 with no gap or repeat.
TEST_P(Ventas, DoceVentasALaVezPorLasUltimasDiezUnidades) {
  producto("ULT", "Último modelo", 10, 50);
  std::vector<int> estados(12);
  std::vector<std::thread> hilos;
  for (int k = 0; k < 12; ++k)
    hilos.emplace_back([&, k] { estados[k] = vender({{"items", Json::array({item("ULT", 1)})}}).estado; });
  for (auto& h : hilos) h.join();
  EXPECT_EQ(std::count(estados.begin(), estados.end(), 200), 10);
  EXPECT_EQ(std::count(estados.begin(), estados.end(), 400), 2);
  EXPECT_EQ(stock("ULT"), 0);
  auto s = db::sesion();
  auto numeros = s->consultar("SELECT numero_comprobante FROM ventas ORDER BY numero_comprobante");
  ASSERT_EQ(numeros.size(), 10u);
  for (int k = 0; k < 10; ++k) EXPECT_EQ(numeros[k].entero("numero_comprobante"), k + 1);
  EXPECT_EQ(afip.autorizados().size(), 10u);
}
