// Taxpayer registry lookup: document helpers, the lookup against the AfipSDK stand-in, and the
// three routes over real HTTP.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "arca/padron.h"
#include "entorno_pasarela.h"
#include "peers/autoridad_arca.h"
#include "shell/servicio.h"

using namespace tarvana;
using namespace tarvana::pruebas;
using namespace std::chrono_literals;

namespace {

const char* const CONSTANCIA = "ws_sr_constancia_inscripcion";
const char* const A13 = "ws_sr_padron_a13";

// The message of the error when `f` fails with exactly kind E; a description otherwise.
template <class E>
std::string fallo(const std::function<void()>& f) {
  // Only kind E gives its bare message. Any other std::exception is reported with a prefix so the
  // comparison fails visibly, "no falló" is returned when nothing is thrown, and anything not
  // derived from std::exception still escapes.
  try {
    f();
  } catch (const E& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("otro tipo de error: ") + e.what();
  }
  return "no falló";
}

// A registered person with a name, an ACTIVO key and a fiscal address; each top-level key of extra
// replaces the whole block of that name, without merging into it.
Json inscripto(Json extra = Json::object()) {
  Json r{{"datosGenerales",
          {{"razonSocial", "ALMACEN EL SOL SRL"},
           {"estadoClave", "ACTIVO"},
           {"domicilioFiscal", {{"direccion", "SAN MARTIN 100"}, {"localidad", "ROSARIO"}, {"descripcionProvincia", "SANTA FE"}}}}}};
  for (auto it = extra.begin(); it != extra.end(); ++it) r[it.key()] = it.value();
  return r;
}

}  // namespace

TEST(Documentos, LimpiarVerificarYFormatear) {
  // Dashes and spaces are stripped; an empty input stays empty.
  EXPECT_EQ(limpiar_documento("20-12345678-6"), "20123456786");
  EXPECT_EQ(limpiar_documento("20 12345678 6"), "20123456786");
  EXPECT_EQ(limpiar_documento(""), "");

  struct Caso {
    const char* numero;
    bool valido;
  };
  // The check digit uses weights 5,4,3,2,7,6,5,4,3,2 over the first ten digits, with r = 11 − sum
  // mod 11. For example 20076543217: 10+0+0+14+42+30+20+12+6+2 = 136, 136 mod 11 = 4, so r = 7,
  // which matches the last digit.
  for (auto c : {Caso{"20123456786", true},    // sum 148, r = 6
                 Caso{"20123456789", false},
                 Caso{"20123456769", true},    // r = 10 is accepted with 9
                 Caso{"20123456760", false},
                 Caso{"23000000000", true},    // sum 22, r = 11: the digit is 0
                 Caso{"23000000001", false},
                 Caso{"20076543217", true},
                 Caso{"2012345678", false},    // ten digits
                 Caso{"201234567860", false},  // twelve
                 Caso{"20-12345678-6", false}, // the check wants the digits alone
                 Caso{"2012345678a", false}}) {
    SCOPED_TRACE(c.numero);
    EXPECT_EQ(digito_verificador_valido(c.numero), c.valido);
  }
  // The DNI is the eight middle digits with leading zeros dropped (07654321 gives 7654321); any
  // input that is not eleven digits gives "".
  EXPECT_EQ(dni_desde_cuit("20076543217"), "7654321");
  EXPECT_EQ(dni_desde_cuit("2007654321"), "");
  EXPECT_EQ(formatear_cuit("20123456786"), "20-12345678-6");
  // Only an eleven-digit number gets dashes; anything else comes back as its digits alone.
  EXPECT_EQ(formatear_cuit("20.123.456"), "20123456");
  EXPECT_EQ(limpiar_nombre("  PEREZ \t JUAN\n CARLOS  "), "PEREZ JUAN CARLOS");
  // Document names match regardless of case ("pasaporte" and "CI EXTRANJERA" both resolve), and an
  // unknown name maps to 0.
  EXPECT_EQ(padron::tipo_documento_arca("pasaporte"), 94);
  EXPECT_EQ(padron::tipo_documento_arca("CI EXTRANJERA"), 91);
  EXPECT_EQ(padron::tipo_documento_arca("LIBRETA"), 0);
}

// ---- the lookup through our client against the AfipSDK stand-in ----

class Padron : public Pasarela {
 protected:
  std::shared_ptr<arca::AfipMedido> g;
  // The base set-up runs first, because crear(config()) builds on what it prepared.
  void SetUp() override {
    Pasarela::SetUp();
    g = crear(config());
  }
  // Calls padron::consultar directly, with no HTTP route or readiness check in between.
  Json consultar(const std::string& documento) { return padron::consultar(*g, documento); }
};

TEST_F(Padron, EntradaInvalidaSinPreguntarAArca) {
  struct Caso {
    std::string entrada, mensaje;
  };
  // "" and "0" both count as no number. A wrong length quotes the input as typed, while a bad
  // check digit quotes the cleaned eleven digits.
  for (auto& c : std::vector<Caso>{
           {"", "Falta el CUIT o CUIL a buscar."},
           {"0", "Falta el CUIT o CUIL a buscar."},
           {"12.345.678", "«12.345.678» tiene 8 dígitos, y un CUIT o CUIL tiene 11 (por ejemplo 20-12345678-9)."},
           {"20-12345678-9", "El número 20123456789 no es un CUIT/CUIL válido. Revisá si hay un dígito mal."},
           {"20-12345676-0", "El número 20123456760 no es un CUIT/CUIL válido. Revisá si hay un dígito mal."}}) {
    SCOPED_TRACE(c.entrada);
    EXPECT_EQ(fallo<ErrorDeValor>([&] { consultar(c.entrada); }), c.mensaje);
  }
  // Every rejection above happened before any request was sent.
  EXPECT_EQ(afip.cantidad(), 0);
}

TEST_F(Padron, InscriptoCompletoConSusDatosFiscales) {
  // razonSocial is null, so the name comes from apellido plus nombre with spaces collapsed. Of the
  // two addresses the first is used, with provincia standing in for the empty
  // descripcionProvincia. A single-object impuesto is accepted just like a list.
  afip.fijar_persona(
      CONSTANCIA, CUIT_COMERCIO,
      Json{{"datosGenerales",
            {{"apellido", "  PEREZ "},
             {"nombre", "JUAN   CARLOS"},
             {"razonSocial", nullptr},
             {"estadoClave", "ACTIVO"},
             {"domicilioFiscal",
              Json::array({{{"direccion", " AV SIEMPRE VIVA 742 "}, {"localidad", "SPRINGFIELD"},
                            {"descripcionProvincia", ""}, {"provincia", "BUENOS AIRES"}},
                           {{"direccion", "OTRA 1"}}})}}},
           {"datosMonotributo",
            {{"impuesto", {{"idImpuesto", 20}, {"periodo", 202105}}},
             {"actividad", Json::array({{{"periodo", "202103"}}, {{"periodo", "2021"}}, {{"periodo", "20200101"}}})},
             {"actividadMonotributista", {{"periodo", 202201}, {"descripcionActividad", "VENTA AL POR MENOR"}}},
             {"categoriaMonotributo", {{"descripcionCategoria", "A LOCACIONES DE SERVICIO"}}}}},
           {"datosRegimenGeneral",
            {{"impuesto", Json::array({{{"idImpuesto", 30}, {"descripcionImpuesto", "IVA"}, {"estadoImpuesto", "AC"}},
                                       {{"idImpuesto", 5900}, {"descripcionImpuesto", "IIBB LOCAL"}, {"estadoImpuesto", "BD"}},
                                       {{"idImpuesto", 5901}, {"descripcionImpuesto", " iibb convenio "}, {"estadoImpuesto", " ac"}}})}}}});
  // Only six-digit periods count: of 202105, 202103 and 202201 the earliest gives 03/2021, while
  // "2021" and "20200101" are passed over. ingresos_brutos is the formatted CUIT. The informado
  // flag and the regime come from tax 5901, whose " ac" state counts as active once trimmed; its
  // description is kept trimmed and in lower case. Tax 5900, in state BD, plays no part.
  Json esperado{{"tipo_documento", 80},
                {"numero_documento", "20123456786"},
                {"nombre", "PEREZ JUAN CARLOS"},
                {"domicilio", "AV SIEMPRE VIVA 742, SPRINGFIELD, BUENOS AIRES"},
                {"condicion_iva_id", 6},
                {"condicion_iva_desc", "Responsable Monotributo"},
                {"estado_clave", "ACTIVO"},
                {"inscripto", true},
                {"aviso", ""},
                {"fiscales",
                 {{"inicio_actividades", "03/2021"},
                  {"ingresos_brutos", "20-12345678-6"},
                  {"ingresos_brutos_informado", true},
                  {"regimen_ingresos_brutos", "iibb convenio"},
                  {"actividad", "VENTA AL POR MENOR"},
                  {"categoria", "A LOCACIONES DE SERVICIO"}}}};
  // The spaced input is cleaned to 20123456786 before the request is made.
  EXPECT_EQ(consultar("20 12345678 6"), esperado);
  // With a fiscal address the optional registry is not asked.
  EXPECT_EQ(afip.cantidad("getPersona"), 0);
}

TEST_F(Padron, CondicionDeIvaSoloPorCodigosDeImpuesto) {
  struct Caso {
    const char* nombre;
    Json bloques;
    int id;
    const char* desc;
  };
  Json general_iva{{"impuesto", Json::array({{{"idImpuesto", 30}}})}};
  // A monotributo code 20 wins over a general-regime 30. A category mentioning "social" turns 20
  // into Monotributista Social, a code sent as text counts, and 32 alone means exempt. With no
  // recognised code the result is Consumidor Final, whatever the descriptions say.
  std::vector<Caso> casos{
      {"social, un solo impuesto sin lista, aunque el general liste IVA",
       {{"datosMonotributo", {{"impuesto", {{"idImpuesto", 20}}}, {"categoriaMonotributo", {{"descripcionCategoria", "Monotributo Social"}}}}},
        {"datosRegimenGeneral", general_iva}},
       13, "Monotributista Social"},
      {"social, con lista",
       {{"datosMonotributo", {{"impuesto", Json::array({{{"idImpuesto", 20}}})}, {"categoriaMonotributo", {{"descripcionCategoria", "B SOCIAL"}}}}},
        {"datosRegimenGeneral", general_iva}},
       13, "Monotributista Social"},
      {"monotributo con el código como texto",
       {{"datosMonotributo", {{"impuesto", Json::array({{{"idImpuesto", "20"}}})}}}}, 6, "Responsable Monotributo"},
      {"IVA entre otros impuestos",
       {{"datosRegimenGeneral", {{"impuesto", Json::array({{{"idImpuesto", 11}}, {{"idImpuesto", 30}}})}}}}, 1,
       "IVA Responsable Inscripto"},
      {"exento como registro suelto", {{"datosRegimenGeneral", {{"impuesto", {{"idImpuesto", 32}}}}}}, 4, "IVA Sujeto Exento"},
      {"las palabras no deciden",
       {{"datosMonotributo", {{"categoriaMonotributo", {{"descripcionCategoria", "SOCIAL"}}}}},
        {"datosRegimenGeneral",
         {{"impuesto", Json::array({{{"idImpuesto", 5900}, {"descripcionImpuesto", "IVA RESPONSABLE INSCRIPTO IIBB"}}})}}}},
       5, "Consumidor Final"},
  };
  for (auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    // inscripto() keeps the name and address fixed, so only the tax blocks differ from case to
    // case.
    afip.fijar_persona(CONSTANCIA, CUIT_COMERCIO, inscripto(c.bloques));
    auto r = consultar("20123456786");
    EXPECT_EQ(r["condicion_iva_id"], c.id);
    EXPECT_EQ(r["condicion_iva_desc"], c.desc);
  }
}

TEST_F(Padron, DomicilioDelPadronA13YAvisos) {
  Json sin_domicilio{{"datosGenerales", {{"razonSocial", "ALMACEN EL SOL SRL"}, {"estadoClave", "INACTIVO"}}}};
  afip.fijar_persona(CONSTANCIA, CUIT_COMERCIO, sin_domicilio);

  // Scope 13 not authorised: no address, and the warning says so after the key-state one.
  afip.no_autorizar(A13);
  // With scope 13 refused, no address can be found, and the lookup still succeeds.
  auto r = consultar("20123456786");
  EXPECT_EQ(r["domicilio"], "");
  EXPECT_EQ(r["estado_clave"], "INACTIVO");
  // The key-state warning comes first, and the missing-address note is appended after it.
  EXPECT_EQ(r["aviso"], "Atención: la clave de este CUIT figura como INACTIVO en ARCA. ARCA no informó el domicilio.");

  // Nothing else known: the number as the name, "—" as the key state.
  afip.fijar_persona(CONSTANCIA, CUIT_COMERCIO, Json{{"datosGenerales", {{"razonSocial", "  "}, {"domicilioFiscal", nullptr}}}});
  // A blank razonSocial and no apellido or nombre make the name "CUIT" plus the number; a missing
  // estadoClave shows as "—".
  r = consultar("20123456786");
  EXPECT_EQ(r["nombre"], "CUIT 20123456786");
  EXPECT_EQ(r["estado_clave"], "—");
  EXPECT_EQ(r["aviso"], "ARCA no informó el domicilio.");

  // Authorised: the fiscal address of scope 13, in its "persona" wrapper, before the real one.
  afip.no_autorizar(A13, false);
  afip.fijar_persona(CONSTANCIA, CUIT_COMERCIO, sin_domicilio);
  afip.fijar_persona(A13, CUIT_COMERCIO,
                     Json{{"metadata", {{"servidor", "aws"}}},
                          {"persona",
                           {{"domicilio", Json::array({{{"tipoDomicilio", "LEGAL/REAL"}, {"direccion", "CALLE REAL 1"}},
                                                       {{"tipoDomicilio", "fiscal"},
                                                        {"direccion", "CALLE FISCAL 2"},
                                                        {"localidad", "CORDOBA"},
                                                        {"provincia", "CORDOBA"}}})}}}});
  // The "fiscal" entry is picked even though it is written in lower case and LEGAL/REAL comes
  // first in the list; the "persona" wrapper is opened to reach it.
  r = consultar("20123456786");
  EXPECT_EQ(r["domicilio"], "CALLE FISCAL 2, CORDOBA, CORDOBA");
  // Now that an address was found, only the key-state warning remains.
  EXPECT_EQ(r["aviso"], "Atención: la clave de este CUIT figura como INACTIVO en ARCA.");
}

TEST_F(Padron, FallasDeLaConstancia) {
  // Unknown CUIT: ARCA's fault "No existe persona" means nobody found.
  EXPECT_EQ(fallo<ErrorDeBusqueda>([&] { consultar("20123456786"); }),
            "ARCA no encontró ningún contribuyente con el CUIT 20123456786.");
  // An empty object is read as nobody found, the same as that fault.
  afip.fijar_persona(CONSTANCIA, CUIT_COMERCIO, Json::object());
  EXPECT_EQ(fallo<ErrorDeBusqueda>([&] { consultar("20123456786"); }),
            "ARCA no encontró ningún contribuyente con el CUIT 20123456786.");
  // A response that has metadata but a null datosGenerales gets a different message: ARCA
  // answered, but sent no data.
  afip.fijar_persona(CONSTANCIA, CUIT_COMERCIO, Json{{"metadata", {{"servidor", "aws"}}}, {"datosGenerales", nullptr}});
  EXPECT_EQ(fallo<ErrorDeBusqueda>([&] { consultar("20123456786"); }),
            "ARCA no devolvió datos para el CUIT 20123456786.");

  // The message field is pulled out of ARCA's JSON error body and appended to the fixed prefix.
  afip.responder("getPersona_v2", 500, R"({"statusCode":500,"message":"Error interno del servidor de ARCA"})");
  EXPECT_EQ(fallo<ErrorServidor>([&] { consultar("20123456786"); }),
            "ARCA no respondió la consulta: Error interno del servidor de ARCA");
  // A cut connection produces no fixed text, so only the prefix is checked.
  afip.cortar("getPersona_v2");
  auto cortado = fallo<ErrorServidor>([&] { consultar("20123456786"); });
  EXPECT_EQ(cortado.rfind("ARCA no respondió la consulta: ", 0), 0u) << cortado;

  // A refused scope raises ErrorDePermiso, and its message names that scope.
  afip.no_autorizar(CONSTANCIA);
  EXPECT_EQ(fallo<ErrorDePermiso>([&] { consultar("20123456786"); }),
            "El certificado todavía no está autorizado para consultar el padrón de ARCA. Hay que habilitar el web "
            "service 'ws_sr_constancia_inscripcion'.");
}

TEST_F(Padron, CuitRechazadoPorArca) {
  struct Caso {
    Json error;
    std::string mensaje;
  };
  // A list of error texts is joined with single spaces; a plain string is taken as it is.
  for (auto& c : std::vector<Caso>{
           {Json::array({"Error 1:", "la cuit no se encuentra registrada en el padrón"}),
            "ARCA rechazó el CUIT 20123456786: Error 1: la cuit no se encuentra registrada en el padrón"},
           {"CUIT Inexistente", "ARCA rechazó el CUIT 20123456786: CUIT Inexistente"},
           {Json::array({"La clave fue cancelada"}), "ARCA rechazó el CUIT 20123456786: La clave fue cancelada"}}) {
    SCOPED_TRACE(c.mensaje);
    afip.fijar_persona(CONSTANCIA, CUIT_COMERCIO,
                       Json{{"errorConstancia", {{"apellido", "PEREZ"}, {"nombre", "ANA"}, {"error", c.error}}}});
    EXPECT_EQ(fallo<ErrorDeBusqueda>([&] { consultar("20123456786"); }), c.mensaje);
  }
}

TEST_F(Padron, PersonaSinConstancia) {
  const std::string base =
      "ARCA no tiene a esta persona como contribuyente inscripto, así que la cargamos como Consumidor Final.";
  const std::string sin_domicilio = " El domicilio no figura en ARCA para quien no está inscripto.";

  // A generic name and nothing in scope 13: no name, the DNI from the CUIT.
  afip.fijar_persona(CONSTANCIA, CUIT_COMERCIO,
                     Json{{"errorConstancia", {{"apellido", "CUIT"}, {"nombre", " generico "}, {"error", "Sin inscripciones"}}}});
  // "CUIT" plus "generico" counts as no name, so the name stays empty and its own warning is
  // added. The document number falls back to the DNI taken from the CUIT.
  Json esperado{{"tipo_documento", 96},
                {"numero_documento", "12345678"},
                {"nombre", ""},
                {"domicilio", ""},
                {"condicion_iva_id", 5},
                {"condicion_iva_desc", "Consumidor Final"},
                {"estado_clave", "—"},
                {"inscripto", false},
                {"aviso", base + " Tampoco informó el nombre: escribilo a mano." + sin_domicilio}};
  EXPECT_EQ(consultar("20123456786"), esperado);

  // A DNI with a leading zero; scope 13 without document type, address given as one record.
  const long long cuit_cero = 20076543217;
  afip.fijar_persona(CONSTANCIA, cuit_cero,
                     Json{{"errorConstancia", {{"apellido", "GOMEZ"}, {"nombre", "ANA"}, {"error", Json::array({"Sin datos"})}}}});
  afip.fijar_persona(A13, cuit_cero,
                     Json{{"persona",
                           {{"estadoClave", "ACTIVO"},
                            {"domicilio", {{"tipoDomicilio", "LEGAL/REAL"}, {"direccion", "BELGRANO 5"}, {"localidad", "SALTA"}}}}}});
  // The formatted input is accepted, and the DNI drops the leading zero of 07654321.
  auto r = consultar("20-07654321-7");
  EXPECT_EQ(r["tipo_documento"], 96);
  EXPECT_EQ(r["numero_documento"], "7654321");
  EXPECT_EQ(r["nombre"], "GOMEZ ANA");
  // A single address record, not a list, is used even though it is LEGAL/REAL. With no province
  // given, only two parts are joined.
  EXPECT_EQ(r["domicilio"], "BELGRANO 5, SALTA");
  EXPECT_EQ(r["estado_clave"], "ACTIVO");
  // Name and address are both known, so only the base warning remains.
  EXPECT_EQ(r["aviso"], base);
  // No fiscales block is returned for someone who is not registered.
  EXPECT_FALSE(r.contains("fiscales"));

  // Scope 13 without wrapper: its document type and number, and its name when the proof has none.
  afip.fijar_persona(CONSTANCIA, CUIT_COMERCIO, Json{{"errorConstancia", {{"error", "Sin datos"}}}});
  // Without a "persona" wrapper the record is read as it stands; its pasaporte type goes through
  // tipo_documento_arca and its number keeps only the digits, so "AB-123.456" becomes 123456.
  afip.fijar_persona(A13, CUIT_COMERCIO,
                     Json{{"apellido", "LOPEZ"}, {"nombre", "MARIA"}, {"tipoDocumento", "pasaporte"}, {"numeroDocumento", "AB-123.456"}});
  r = consultar("20123456786");
  EXPECT_EQ(r["nombre"], "LOPEZ MARIA");
  EXPECT_EQ(r["tipo_documento"], 94);
  EXPECT_EQ(r["numero_documento"], "123456");
  EXPECT_EQ(r["aviso"], base + sin_domicilio);
}

TEST_F(Padron, NombreConLetrasFaltantes) {
  const std::string base =
      "ARCA no tiene a esta persona como contribuyente inscripto, así que la cargamos como Consumidor Final.";
  const std::string revisar = " Revisá el nombre: ARCA lo devolvió con caracteres faltantes.";
  const std::string sin_domicilio = " El domicilio no figura en ARCA para quien no está inscripto.";
  struct Caso {
    const char* apellido;
    bool aviso;
  };
  // As these cases expect, a lone plain A–Z capital such as "A", "J" or "D" raises the warning,
  // while two-letter pieces, a lowercase "y", an accented "Á" or an intact "Ñ" do not.
  for (auto c : {Caso{"MU OZ", false}, Caso{"PE A", true}, Caso{"J PEREZ", true}, Caso{"MUÑOZ", false},
                 Caso{"IBAÑEZ Á", false}, Caso{"PEREZ y", false}, Caso{"D ALESSANDRO", true}}) {
    SCOPED_TRACE(c.apellido);
    afip.fijar_persona(CONSTANCIA, CUIT_COMERCIO,
                       Json{{"errorConstancia", {{"apellido", c.apellido}, {"nombre", "JUAN"}, {"error", "Sin datos"}}}});
    // The missing-letters warning, when raised, sits between the base text and the address note.
    EXPECT_EQ(consultar("20123456786")["aviso"], base + (c.aviso ? revisar : "") + sin_domicilio);
  }
}

// ---- the routes over HTTP, with the client pointed at the stand-in ----

class RutasDelPadron : public ::testing::Test {
 protected:
  pares::AfipSdkPar afip;
  Variable url_afipsdk{"APP_URL_AFIPSDK", afip.url()};
  Variable url_servicio{"APP_URL_SERVICIO", ""};
  Variable modo{"APP_MODO", std::nullopt};
  std::unique_ptr<ServicioDePrueba> s;
  // What the readiness check answers; pinned so these tests follow only the registry.
  std::optional<estado::Paso> motivo;
  // The readiness check of the running service with the reason pinned; put back at the end.
  std::shared_ptr<PreparacionDePrueba> preparacion;
  // Held in an optional so it can be dropped before a new replacement is put in.
  std::optional<ganchos::Reemplazo<ganchos::Preparacion>> puesto_preparacion;

  // cuit is a Json so a test can configure an empty string in place of a number.
  void iniciar(bool produccion, Json cuit = CUIT_COMERCIO) {
    // Writes the configuration and a certificate and key pair into the data folder the service is
    // given; the key is written plainly here.
    s = std::make_unique<ServicioDePrueba>([&](const std::filesystem::path& datos) {
      auto c = configuracion::VALORES_POR_DEFECTO();
      c["cuit"] = cuit;
      c["production"] = produccion;
      c["access_token"] = TOKEN_PROPIO;
      escribir_archivo(datos / "configuracion.json", c.dump());
      pares::Emision e;
      e.emisor = produccion ? "Computadores" : "Computadores Test";
      e.sujeto = {{"CN", "tarvana"}, {"serialNumber", "CUIT 20123456786"}};
      e.clave_pem = pares::clave_ec_pem();
      // The certificate is valid from a day ago until a year from now.
      e.desde = std::chrono::system_clock::now() - 24h;
      e.hasta = std::chrono::system_clock::now() + 24h * 365;
      auto par = configuracion::par_de_certificados(produccion);
      escribir_archivo(datos / par.certificado.filename(), pares::emitir_certificado(e));
      escribir_archivo(datos / par.clave.filename(), e.clave_pem);
    });
    // Any previous replacement is removed before a new one is put in.
    puesto_preparacion.reset();
    preparacion = std::make_shared<PreparacionDePrueba>();
    // Reads the member motivo at each call, so a test can change it after iniciar and the service
    // sees the new value.
    preparacion->motivo = [this](const configuracion::Config&) { return motivo; };
    puesto_preparacion.emplace(preparacion);
  }
  void TearDown() override {
    // Undone in reverse order of iniciar, then the kept authorisations are forgotten so the next
    // test starts without any.
    puesto_preparacion.reset();
    s.reset();
    arca::olvidar_autorizaciones();
  }
  RespuestaHttp get(const std::string& ruta) { return s->cliente().get(ruta); }
};

TEST_F(RutasDelPadron, BuscarEnPadronConCadaEstado) {
  iniciar(true);
  afip.fijar_persona(CONSTANCIA, CUIT_COMERCIO, inscripto());
  // A dashed CUIT in the path is accepted.
  auto r = get("/api/padron/20-12345678-6");
  ASSERT_EQ(r.estado, 200) << r.cuerpo;
  auto j = r.json();
  EXPECT_EQ(j["nombre"], "ALMACEN EL SOL SRL");
  EXPECT_EQ(j["domicilio"], "SAN MARTIN 100, ROSARIO, SANTA FE");
  EXPECT_EQ(j["numero_documento"], "20123456786");
  EXPECT_EQ(j["fiscales"]["ingresos_brutos"], "20-12345678-6");
  // The request went to ARCA's production registry, with the certificate.
  auto pedidos = afip.recibidos();
  ASSERT_FALSE(pedidos.empty());
  // The environment field of the request records production.
  EXPECT_EQ(pedidos.front().cuerpo["environment"], "prod");

  struct Caso {
    std::string ruta;
    int estado;
    std::string detalle;
  };
  afip.responder("getPersona_v2", 503, R"({"message":"Servicio de ARCA no disponible"})");
  // Bad input maps to 400 before any request, an ARCA failure to 502 and nobody found to 404; the
  // percent-encoded spaces are decoded and then cleaned.
  for (auto& c : std::vector<Caso>{
           {"/api/padron/12345678", 400,
            "«12345678» tiene 8 dígitos, y un CUIT o CUIL tiene 11 (por ejemplo 20-12345678-9)."},
           {"/api/padron/20%2012345678%206", 502, "ARCA no respondió la consulta: Servicio de ARCA no disponible"},
           {"/api/padron/20076543217", 404, "ARCA no encontró ningún contribuyente con el CUIT 20076543217."}}) {
    SCOPED_TRACE(c.ruta);
    auto x = get(c.ruta);
    EXPECT_EQ(x.estado, c.estado) << x.cuerpo;
    EXPECT_EQ(x.json()["detail"], c.detalle);
  }
  // A refused scope gives 403 with the permission message as the plain detail.
  afip.no_autorizar(CONSTANCIA);
  auto x = get("/api/padron/20123456786");
  EXPECT_EQ(x.estado, 403);
  EXPECT_EQ(x.json()["detail"],
            "El certificado todavía no está autorizado para consultar el padrón de ARCA. Hay que habilitar el web "
            "service 'ws_sr_constancia_inscripcion'.");
}

TEST_F(RutasDelPadron, SinArcaOEnPruebasNoSePregunta) {
  iniciar(true);
  // Pinning a failed certificado step makes both ARCA routes refuse with 409 and a detail built
  // from the step's own texts.
  motivo = estado::Paso{"certificado", "Certificado", "error", "El certificado está vencido.", "Pedí uno nuevo."};
  auto r = get("/api/padron/20123456786");
  EXPECT_EQ(r.estado, 409);
  EXPECT_EQ(r.json()["detail"], detalle_estructurado("No se puede buscar en ARCA", "El certificado está vencido.",
                                                     "Pedí uno nuevo.", "certificado"));
  r = get("/api/configuracion/datos-arca");
  EXPECT_EQ(r.estado, 409);
  EXPECT_EQ(r.json()["detail"]["titulo"], "No se puede traer los datos de ARCA");
  // The VAT list falls back to the table.
  r = get("/api/condiciones-iva");
  EXPECT_EQ(r.estado, 200);
  EXPECT_EQ(r.json().size(), 6u);
  EXPECT_EQ(afip.cantidad(), 0);

  // Testing environment: nothing real to find, so both lookups refuse before asking.
  s.reset();
  // The pinned reason is cleared, so in testing mode the refusal comes from the registry guard
  // itself.
  motivo.reset();
  iniciar(false);
  for (auto ruta : {"/api/padron/20123456786", "/api/configuracion/datos-arca?cuit=20123456786"}) {
    SCOPED_TRACE(ruta);
    auto x = get(ruta);
    EXPECT_EQ(x.estado, 409);
    EXPECT_EQ(x.json()["detail"]["paso"], "padron");
    EXPECT_EQ(x.json()["detail"]["motivo"], servicio::MENSAJE_PADRON_EN_PRUEBAS);
  }
  EXPECT_EQ(afip.cantidad(), 0);
}

TEST_F(RutasDelPadron, DatosDelComercioEnArca) {
  iniciar(true);
  // inicio_actividades uses the earlier of the periods "201908" and 201911, which is 08/2019. With
  // no provincial tax listed, ingresos_brutos_informado is false and the regime is empty.
  afip.fijar_persona(
      CONSTANCIA, CUIT_COMERCIO,
      inscripto({{"datosMonotributo",
                  {{"impuesto", {{"idImpuesto", 20}, {"periodo", "201908"}}},
                   {"actividadMonotributista", {{"descripcionActividad", "KIOSCO"}, {"periodo", "201911"}}},
                   {"categoriaMonotributo", {{"descripcionCategoria", "B VENTA DE COSAS MUEBLES"}}}}}}));
  // Without the query: the configured CUIT.
  auto r = get("/api/configuracion/datos-arca");
  ASSERT_EQ(r.estado, 200) << r.cuerpo;
  EXPECT_EQ(r.json(), (Json{{"razon_social", "ALMACEN EL SOL SRL"},
                            {"domicilio_comercial", "SAN MARTIN 100, ROSARIO, SANTA FE"},
                            {"condicion_iva_emisor", "Responsable Monotributo"},
                            {"estado_clave", "ACTIVO"},
                            {"aviso", ""},
                            {"inicio_actividades", "08/2019"},
                            {"ingresos_brutos", "20-12345678-6"},
                            {"ingresos_brutos_informado", false},
                            {"regimen_ingresos_brutos", ""},
                            {"actividad", "KIOSCO"},
                            {"categoria", "B VENTA DE COSAS MUEBLES"}}));

  // A CUIT typed on the screen, of a person without proof: the business data stay empty.
  const long long otro = 20076543217;
  // For someone without registration proof, every fiscal field comes back as "", including
  // ingresos_brutos_informado, which is not false here.
  afip.fijar_persona(CONSTANCIA, otro, Json{{"errorConstancia", {{"apellido", "GOMEZ"}, {"nombre", "ANA"}, {"error", "Sin datos"}}}});
  r = get("/api/configuracion/datos-arca?cuit=20-07654321-7");
  ASSERT_EQ(r.estado, 200) << r.cuerpo;
  auto j = r.json();
  EXPECT_EQ(j["razon_social"], "GOMEZ ANA");
  EXPECT_EQ(j["condicion_iva_emisor"], "Consumidor Final");
  EXPECT_EQ(j["estado_clave"], "—");
  EXPECT_NE(j["aviso"], "");
  for (auto campo : {"inicio_actividades", "ingresos_brutos", "ingresos_brutos_informado", "regimen_ingresos_brutos",
                     "actividad", "categoria"})
    EXPECT_EQ(j[campo], "") << campo;

  // Bad input never reaches ARCA.
  afip.olvidar_recibidos();
  struct Caso {
    std::string consulta, detalle;
  };
  // This route has its own wording: it quotes the CUIT as typed and gives the same message for a
  // bad digit and for a wrong length.
  for (auto& c : std::vector<Caso>{{"?cuit=20-12345678-9", "El CUIT 20-12345678-9 no es válido. Revisá los dígitos."},
                                   {"?cuit=2012345", "El CUIT 2012345 no es válido. Revisá los dígitos."}}) {
    SCOPED_TRACE(c.consulta);
    auto x = get("/api/configuracion/datos-arca" + c.consulta);
    EXPECT_EQ(x.estado, 400);
    EXPECT_EQ(x.json()["detail"], c.detalle);
  }
  EXPECT_EQ(afip.cantidad(), 0);

  // ARCA's failures in words for the user, or as received when there is no translation.
  afip.responder("getPersona_v2", 500, R"({"message":"Error interno 500"})", 2);
  // The route's detail passes through the translation hook of the readiness check; the identity
  // version shows the text as it was received.
  preparacion->traducir = [](const std::string& t) { return t; };
  r = get("/api/configuracion/datos-arca");
  EXPECT_EQ(r.estado, 502);
  EXPECT_EQ(r.json()["detail"], "ARCA no respondió la consulta: Error interno 500");
  preparacion->traducir = [](const std::string& t) { return "Traducido: " + t; };
  r = get("/api/configuracion/datos-arca");
  EXPECT_EQ(r.estado, 502);
  EXPECT_EQ(r.json()["detail"], "Traducido: ARCA no respondió la consulta: Error interno 500");
}

TEST_F(RutasDelPadron, SinCuitConfiguradoNiEscrito) {
  // With no configured CUIT, a missing query, an empty one, "0" or one with no digits all ask for
  // a CUIT to be typed.
  iniciar(true, "");
  for (auto consulta : {"", "?cuit=", "?cuit=0", "?cuit=sin-numeros"}) {
    SCOPED_TRACE(consulta);
    auto r = get(std::string("/api/configuracion/datos-arca") + consulta);
    EXPECT_EQ(r.estado, 400);
    EXPECT_EQ(r.json()["detail"], "Escribí el CUIT del comercio.");
  }
}

TEST_F(RutasDelPadron, CondicionesDeIvaUnaVezPorProceso) {
  iniciar(true);
  // The fallback table, which must come back in exactly this order.
  Json tabla = Json::array({{{"id", 1}, {"desc", "IVA Responsable Inscripto"}},
                            {{"id", 6}, {"desc", "Responsable Monotributo"}},
                            {{"id", 13}, {"desc", "Monotributista Social"}},
                            {{"id", 4}, {"desc", "IVA Sujeto Exento"}},
                            {{"id", 5}, {"desc", "Consumidor Final"}},
                            {{"id", 7}, {"desc", "Sujeto No Categorizado"}}});
  // ARCA fails: the table, in its order, and nothing kept.
  afip.error_arca("FEParamGetCondicionIvaReceptor", 500, "Error interno de la aplicacion");
  // A failing ARCA gives the table and keeps nothing, so the next call asks ARCA again.
  auto r = get("/api/condiciones-iva");
  ASSERT_EQ(r.estado, 200);
  EXPECT_EQ(r.json(), tabla);
  EXPECT_EQ(afip.cantidad("FEParamGetCondicionIvaReceptor"), 1);

  // Next time ARCA is asked again, and its answer is kept.
  afip.fijar_condiciones_iva(Json::array({{{"Id", 5}, {"Desc", "Consumidor Final"}, {"Cmp_Clase", "B/C"}},
                                          {{"Id", "16"}, {"Desc", "Monotributo Trabajador Independiente Promovido"}}}));
  // Id and Desc become id and desc, the "16" sent as text becomes a number, and Cmp_Clase is
  // dropped.
  Json de_arca = Json::array({{{"id", 5}, {"desc", "Consumidor Final"}},
                              {{"id", 16}, {"desc", "Monotributo Trabajador Independiente Promovido"}}});
  EXPECT_EQ(get("/api/condiciones-iva").json(), de_arca);
  EXPECT_EQ(get("/api/condiciones-iva").json(), de_arca);
  // Two calls, yet the count only rises to 2 (the failure plus one answer), so the second call was
  // served from the kept list.
  EXPECT_EQ(afip.cantidad("FEParamGetCondicionIvaReceptor"), 2);

  // A configuration change empties the kept list.
  std::this_thread::sleep_for(20ms);
  // Editing the file on disk, not through a route, is enough: the next call asks ARCA again (count
  // 3) and returns the same list.
  auto c = leer_json(s->datos() / "configuracion.json");
  c["razon_social"] = "Otra";
  escribir_archivo(s->datos() / "configuracion.json", c.dump());
  EXPECT_EQ(get("/api/condiciones-iva").json(), de_arca);
  EXPECT_EQ(afip.cantidad("FEParamGetCondicionIvaReceptor"), 3);
}
