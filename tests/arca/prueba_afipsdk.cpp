// Our AfipSDK client against the stand-in: the wire format, the operations the program uses and
// the error texts its callers search.
#include <gtest/gtest.h>

#include <thread>

#include "entorno_pasarela.h"

using namespace tarvana;
using namespace tarvana::pruebas;
using namespace std::chrono_literals;

namespace {

Json factura(int pv, int tipo, long long numero) {
  return Json{{"CantReg", 1},    {"PtoVta", pv},   {"CbteTipo", tipo},    {"Concepto", 1},   {"DocTipo", 99},
              {"DocNro", 0},     {"CbteDesde", numero}, {"CbteHasta", numero}, {"CbteFch", 20250616},
              {"ImpTotal", 1500.5}, {"ImpTotConc", 0}, {"ImpNeto", 1500.5}, {"ImpOpEx", 0},  {"ImpIVA", 0},
              {"ImpTrib", 0},    {"CondicionIVAReceptorId", 5}, {"MonId", "PES"}, {"MonCotiz", 1}};
}

bool solo_digitos(const std::string& s, std::size_t largo) {
  return s.size() == largo && s.find_first_not_of("0123456789") == std::string::npos;
}

// The error text of an operation that must fail.
template <class F>
std::string texto_del_error(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  ADD_FAILURE() << "no falló";
  return "";
}

}  // namespace

TEST_F(Pasarela, FacturaYNotaDeCreditoSalenConCae) {
  auto g = crear(config());
  afip.fijar_ultimo(3, 11, 41);
  long long ultimo = g->ultimo_autorizado(3, 11);
  ASSERT_EQ(ultimo, 41);
  auto r = g->autorizar(factura(3, 11, ultimo + 1));
  EXPECT_TRUE(solo_digitos(r["CAE"].get<std::string>(), 14)) << r.dump();
  EXPECT_TRUE(solo_digitos(r["CAEFchVto"].get<std::string>(), 8)) << r.dump();
  EXPECT_EQ(afip.ultimo(3, 11), 42);

  // What travelled: ARCA's request tree, Auth with the ticket, details in the service's order.
  auto pedido = afip.recibidos().back().cuerpo;
  EXPECT_EQ(pedido["environment"], "dev");
  EXPECT_EQ(pedido["wsid"], "wsfe");
  EXPECT_EQ(pedido["method"], "FECAESolicitar");
  auto& p = pedido["params"];
  EXPECT_EQ(p["Auth"]["Cuit"], CUIT_COMERCIO);
  EXPECT_EQ(p["FeCAEReq"]["FeCabReq"], (Json{{"CantReg", 1}, {"PtoVta", 3}, {"CbteTipo", 11}}));
  std::vector<std::string> claves;
  for (auto it = p["FeCAEReq"]["FeDetReq"]["FECAEDetRequest"].begin();
       it != p["FeCAEReq"]["FeDetReq"]["FECAEDetRequest"].end(); ++it)
    claves.push_back(it.key());
  std::vector<std::string> orden{"Concepto", "DocTipo", "DocNro",  "CbteDesde", "CbteHasta", "CbteFch",
                                 "ImpTotal", "ImpTotConc", "ImpNeto", "ImpOpEx", "ImpTrib", "ImpIVA",
                                 "MonId",    "MonCotiz", "CondicionIVAReceptorId"};
  EXPECT_EQ(claves, orden);

  // A credit note names the invoice it corrects.
  auto nota = factura(3, 13, 1);
  nota["CbtesAsoc"] = Json::array({Json{{"Tipo", 11}, {"PtoVta", 3}, {"Nro", 42}, {"Cuit", "20123456786"}, {"CbteFch", 20250616}}});
  auto rn = g->autorizar(nota);
  EXPECT_TRUE(solo_digitos(rn["CAE"].get<std::string>(), 14));
  auto asociados = afip.recibidos().back().cuerpo["params"]["FeCAEReq"]["FeDetReq"]["FECAEDetRequest"]["CbtesAsoc"];
  EXPECT_EQ(asociados["CbteAsoc"][0]["Nro"], 42);
  auto sin_asociado = factura(3, 13, 2);
  EXPECT_NE(texto_del_error([&] { g->autorizar(sin_asociado); }).find("10197"), std::string::npos);
  EXPECT_EQ(afip.autorizados().size(), 2u);
}

TEST_F(Pasarela, LasFallasConservanLoRecibido) {
  auto g = crear(config());
  struct Caso {
    std::string nombre;
    std::function<void()> preparar;
    std::function<void()> operacion;
    std::vector<std::string> contiene;
  };
  std::vector<Caso> casos{
      {"número fuera de orden", [] {}, [&] { g->autorizar(factura(1, 11, 99)); },
       {"ARCA rechazó el comprobante", "10016", "proximo a autorizar"}},
      {"sin puntos de venta", [&] { afip.fijar_puntos_de_venta(Json::array()); }, [&] { g->puntos_de_venta(); },
       {"602", "Sin Resultados"}},
      {"certificado no autorizado",
       [&] {
         afip.responder("auth", 400,
                        R"({"statusCode":400,"message":"Error al crear el ticket: ns1:coe.notAuthorized - Computador no autorizado a acceder al servicio"})");
       },
       [&] { g->a13(20111111112); }, {"coe.notAuthorized", "Computador no autorizado"}},
      {"certificado de otro entorno",
       [&] { afip.error_arca("auth", 0, "ns1:cms.cert.untrusted - Certificado no emitido por AC de confianza"); },
       [&] { g->constancia(20111111112); }, {"cms.cert.untrusted"}},
      {"persona inexistente", [] {}, [&] { g->constancia(20999999995); }, {"No existe persona con ese Id"}},
      {"varios errores en una lista",
       [&] {
         afip.fijar_manejador("wsfe", "FECompUltimoAutorizado", [](const Json&) {
           return pares::AfipSdkPar::Respuesta{
               200, Json{{"FECompUltimoAutorizadoResult",
                          {{"Errors", {{"Err", Json::array({Json{{"Code", 1000}, {"Msg", "Uno"}},
                                                            Json{{"Code", 1001}, {"Msg", "Dos"}}})}}}}}}};
         });
       },
       [&] { g->ultimo_autorizado(1, 11); }, {"(1000) Uno", "(1001) Dos"}},
      {"cuerpo que no es JSON", [&] { afip.responder("FEParamGetPtosVenta", 200, "<html>hola</html>"); },
       [&] { g->puntos_de_venta(); }, {"no es JSON", "<html>hola</html>"}},
      {"falla sin cuerpo", [&] { afip.responder("FEParamGetPtosVenta", 502, ""); }, [&] { g->puntos_de_venta(); },
       {"502", "sin detalle"}},
      {"cuerpo de un intermediario", [&] { afip.responder("FEParamGetPtosVenta", 503, R"({"origen":"servicio","error":"En mantenimiento"})"); },
       [&] { g->puntos_de_venta(); }, {R"({"origen":"servicio","error":"En mantenimiento"})"}},
  };
  for (auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    c.preparar();
    auto texto = texto_del_error(c.operacion);
    for (auto& parte : c.contiene) EXPECT_NE(texto.find(parte), std::string::npos) << texto;
  }
  EXPECT_EQ(filas(), afip.cantidad());
}

TEST_F(Pasarela, UnRegistroSueltoOUnaListaSeLeenIgual) {
  auto g = crear(config());
  Json uno{{"Nro", 3}, {"EmisionTipo", "CAE"}, {"Bloqueado", "N"}, {"FchBaja", "NULL"}};
  afip.fijar_puntos_de_venta(Json::array({uno}));
  EXPECT_EQ(g->puntos_de_venta(), uno);
  Json dos = Json::array({uno, Json{{"Nro", 5}, {"EmisionTipo", "CAE"}, {"Bloqueado", "S"}, {"FchBaja", "NULL"}}});
  afip.fijar_puntos_de_venta(dos);
  EXPECT_EQ(g->puntos_de_venta(), dos);

  // Informative events are not errors; a detail answer may come as a list.
  afip.fijar_manejador("wsfe", "FECompUltimoAutorizado", [](const Json&) {
    return pares::AfipSdkPar::Respuesta{
        200, Json{{"FECompUltimoAutorizadoResult",
                   {{"PtoVta", 1}, {"CbteTipo", 11}, {"CbteNro", "7"}, {"Events", {{"Evt", {{"Code", 39}, {"Msg", "Aviso"}}}}}}}}};
  });
  EXPECT_EQ(g->ultimo_autorizado(1, 11), 7);
  afip.fijar_manejador("wsfe", "FECAESolicitar", [](const Json&) {
    Json det = Json::array({Json{{"Resultado", "A"}, {"CAE", 75000000000001}, {"CAEFchVto", 20250626},
                                 {"Observaciones", {{"Obs", {{"Code", 10217}, {"Msg", "Advertencia"}}}}}}});
    return pares::AfipSdkPar::Respuesta{
        200, Json{{"FECAESolicitarResult", {{"FeCabResp", {{"Resultado", "A"}}}, {"FeDetResp", {{"FECAEDetResponse", det}}}}}}};
  });
  auto r = g->autorizar(factura(1, 11, 1));
  EXPECT_EQ(r["CAE"], "75000000000001");
  EXPECT_EQ(r["CAEFchVto"], "20250626");
  // Approved without a CAE is not a success.
  afip.fijar_manejador("wsfe", "FECAESolicitar", [](const Json&) {
    return pares::AfipSdkPar::Respuesta{
        200, Json{{"FECAESolicitarResult",
                   {{"FeCabResp", {{"Resultado", "A"}}}, {"FeDetResp", {{"FECAEDetResponse", {{"Resultado", "A"}, {"CAE", ""}}}}}}}}};
  });
  EXPECT_NE(texto_del_error([&] { g->autorizar(factura(1, 11, 1)); }).find("CAE"), std::string::npos);
}

TEST_F(Pasarela, ElTicketLlevaCertificadoYEntornoDeProduccion) {
  auto c = config();
  c["production"] = true;
  escribir_archivo(carpeta / "certificado.crt", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
  escribir_archivo(carpeta / "clave_privada.key", "-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----\n");
  auto g = crear(c);
  EXPECT_EQ(g->entorno(), "prod");
  afip.fijar_persona("ws_sr_padron_a13", 20111111112, Json{{"persona", {{"apellido", "Gómez"}}}});
  EXPECT_EQ(g->a13(20111111112)["persona"]["apellido"], "Gómez");
  auto llegados = afip.recibidos();
  ASSERT_EQ(llegados.size(), 2u);
  auto& ticket = llegados[0].cuerpo;
  EXPECT_EQ(ticket["environment"], "prod");
  EXPECT_EQ(ticket["tax_id"], "20123456786");
  EXPECT_EQ(ticket["wsid"], "ws_sr_padron_a13");
  EXPECT_NE(ticket["cert"].get<std::string>().find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_NE(ticket["key"].get<std::string>().find("PRIVATE KEY"), std::string::npos);
  auto& params = llegados[1].cuerpo["params"];
  EXPECT_EQ(params["cuitRepresentada"], CUIT_COMERCIO);
  EXPECT_EQ(params["idPersona"], 20111111112);
  EXPECT_TRUE(params["token"].is_string());
  EXPECT_EQ(filas(), 2);
}

TEST_F(Pasarela, FallasDeRedConSusPalabras) {
  auto g = crear(config());
  g->fijar_tiempo_maximo(300);
  afip.demorar("auth", 1200ms);
  EXPECT_NE(texto_del_error([&] { g->ultimo_autorizado(1, 11); }).find("timed out"), std::string::npos);
  afip.cortar("auth");
  try {
    g->ultimo_autorizado(1, 11);
    ADD_FAILURE() << "no falló";
  } catch (const SinConexion& e) {
    EXPECT_FALSE(std::string(e.what()).empty());
  }
  url_afipsdk.fijar("https://nohay.invalid/api");
  EXPECT_NE(texto_del_error([&] { g->ultimo_autorizado(1, 11); }).find("getaddrinfo"), std::string::npos);
  // Plain HTTP only on loopback: nothing leaves for another host.
  url_afipsdk.fijar("http://example.com/api");
  EXPECT_THROW(g->ultimo_autorizado(1, 11), SinConexion);
}
