// The wizard's pieces against the AfipSDK stand-in: how ARCA's answers read as authorised or
// not, the choice of the point of sale, the business data from the registry with its retries,
// the dated copies of a replaced pair, and the cloud's parameter store.
#include <ctime>
#include <map>

#include "arca/afipsdk.h"
#include "arca/certificados.h"
#include "arca/diagnostico.h"
#include "prueba_asistente_comun.h"

using namespace tarvana;
using namespace tarvana::pruebas;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// An ARCA refusal for wsfe. TextosDeArca expects it to read as missing authorisation and not as
// code 602.
const std::string TEXTO_NO_AUTORIZADO =
    "Error: El certificado no tiene permisos para el web service wsfe. (ns1:coe.notAuthorized) Computador no "
    "autorizado a acceder al servicio";

// A good pair for the environment, as a finished connection leaves it.
void instalar_par(bool produccion) {
  // The same key is both put in the certificate and stored as the private key, so the installed
  // pair matches. The key goes through secretos and the certificate is written as a plain file.
  const std::string clave = pares::clave_ec_pem();
  pares::Emision e;
  // The issuer name is what separates a production pair from a testing one.
  e.emisor = produccion ? "Computadores" : "Computadores Test";
  // The serialNumber carries "CUIT " plus the business's number. InstalarGuardaLasCopiasAnteriores
  // shows cuit_del_certificado reading the CUIT back from this field.
  e.sujeto = {{"CN", "tarvana2401021030"}, {"serialNumber", "CUIT " + std::to_string(CUIT_COMERCIO)}};
  e.clave_pem = clave;
  // Valid from a day ago to a year ahead, so the pair counts as current whenever the tests run.
  e.desde = Reloj::now() - UN_DIA;
  e.hasta = Reloj::now() + 365 * UN_DIA;
  auto par = configuracion::par_de_certificados(produccion);
  escribir_archivo(par.certificado, pares::emitir_certificado(e));
  secretos::escribir(par.clave, clave);
}

// Builds an instant from local calendar fields. std::tm counts years from 1900 and months from
// zero, so 2025-03-14 becomes tm_year 125 and tm_mon 2.
alta_arca::Instante hora_local(int anio, int mes, int dia, int hora, int minuto, int segundo) {
  std::tm tm{};
  tm.tm_year = anio - 1900;
  tm.tm_mon = mes - 1;
  tm.tm_mday = dia;
  tm.tm_hour = hora;
  tm.tm_min = minuto;
  tm.tm_sec = segundo;
  // -1 lets mktime work out daylight saving itself, so the fields mean local wall-clock time.
  tm.tm_isdst = -1;
  return Reloj::from_time_t(std::mktime(&tm));
}

}  // namespace

// Only explicit refusals or the missing-relation error (600) count as no authorisation. Code 602
// is recognised only as "(602)", not inside digits like 30602 or as (6020).
TEST(AltaArca, TextosDeArca) {
  struct Caso {
    std::string texto;
    bool sin_autorizacion;
    bool codigo_602;
  };
  const std::vector<Caso> casos{
      {TEXTO_NO_AUTORIZADO, true, false},
      {"ARCA respondió con error: (600) ValidacionDeToken: No aparecio CUIT en lista de relaciones: 20123456786", true,
       false},
      {"El servicio NO AUTORIZADO para el CUIT", true, false},
      {"ARCA respondió con error: (602) Sin Resultados: - Metodo FEParamGetPtosVenta", false, true},
      // Network words that happen to carry the digits are not ARCA's code.
      {"Failed to connect to 127.0.0.1 port 46021 after 30602 milliseconds: Connection refused", false, false},
      {"Operation timed out after 30602 milliseconds with 0 bytes received", false, false},
      {"(6020) otro código", false, false},
  };
  for (const auto& c : casos) {
    EXPECT_EQ(alta_arca::sin_autorizacion(c.texto), c.sin_autorizacion) << c.texto;
    EXPECT_EQ(alta_arca::tiene_codigo_arca(c.texto, 602), c.codigo_602) << c.texto;
  }
  // The alias is "tarvana" plus two-digit year, month, day, hour and minute, zero-padded, with
  // seconds dropped. 2025-03-14 15:30:59 gives 2503141530.
  EXPECT_EQ(alta_arca::nuevo_alias(hora_local(2025, 3, 14, 15, 30, 59)), "tarvana2503141530");
  EXPECT_EQ(alta_arca::nuevo_alias(hora_local(2031, 11, 2, 7, 5, 0)), "tarvana3111020705");
}

// Each case makes FECompUltimoAutorizado answer differently. Errors 602 and 10016 still prove ARCA
// accepted the call, so wsfe is authorised and the wizard moves on to "datos". A refusal holds it
// at "servicios", and a network failure is shown as an error.
TEST_F(Asistente, ServiciosSegunLoQueRespondeArca) {
  instalar_par(true);
  guardar(base());
  afip.fijar_persona(CONSTANCIA, CUIT_COMERCIO, monotributista());
  afip.fijar_persona(A13, CUIT_COMERCIO, Json{{"persona", {{"apellido", "SOL"}}}});

  struct Caso {
    const char* que;
    std::function<void()> preparar;
    std::string wsfe;
    std::string paso;
  };
  const std::string autorizado = "ok | Autorizado: ARCA responde.";
  const std::vector<Caso> casos{
      {"responde", [] {}, autorizado, "datos"},
      {"602", [&] { afip.error_arca("FECompUltimoAutorizado", 602, "Sin Resultados"); }, autorizado, "datos"},
      {"10016", [&] { afip.error_arca("FECompUltimoAutorizado", 10016, "El numero no se corresponde"); }, autorizado,
       "datos"},
      {"sin relación", [&] {
         afip.error_arca("FECompUltimoAutorizado", 600, "ValidacionDeToken: No aparecio CUIT en lista de relaciones: 20123456786", 2);
       }, "pendiente | Todavía no está autorizado en ARCA.", "servicios"},
      {"no autorizado", [&] { afip.no_autorizar("wsfe"); }, "pendiente | Todavía no está autorizado en ARCA.", "servicios"},
      {"red con 602 en el texto", [&] {
         afip.responder("FECompUltimoAutorizado", 502,
                        "Failed to connect to 127.0.0.1 port 46021 after 30602 milliseconds: Connection refused");
       }, "error | ARCA respondió: Failed to connect to 127.0.0.1 port 46021 after 30602 milliseconds: Connection refused",
       "servicios"},
  };
  for (const auto& c : casos) {
    // Authorisation and cached answers are reset before every case so one case's result cannot
    // carry into the next.
    afip.no_autorizar("wsfe", false);
    arca::olvidar_autorizaciones();
    c.preparar();
    // comprobar=true makes the wizard query ARCA instead of only reporting what it already knows.
    auto e = http().get("/api/configuracion/asistente?comprobar=true").json();
    EXPECT_EQ(resumen(paso(e, "wsfe")), c.wsfe) << c.que;
    EXPECT_EQ(e["paso"], c.paso) << c.que;
    // Even with wsfe authorised, the wizard is not finished at this point.
    EXPECT_EQ(e["listo"], false) << c.que;
    // The point-of-sale step is left out only when invoicing itself fails.
    EXPECT_EQ(paso(e, "punto_de_venta").is_null(), paso(e, "wsfe")["estado"] == "error") << c.que;
  }

  // The registry services on their own.
  afip.no_autorizar("wsfe", false);
  // A refused CONSTANCIA is reported as pending but marked not essential. An A13 answer that is an
  // empty object is a warning, not a refusal.
  afip.no_autorizar(CONSTANCIA);
  afip.fijar_persona(A13, CUIT_COMERCIO, Json::object());
  auto e = http().get("/api/configuracion/asistente?comprobar=true").json();
  EXPECT_EQ(resumen(paso(e, CONSTANCIA)), "pendiente | Todavía no está autorizado en ARCA.");
  EXPECT_EQ(paso(e, CONSTANCIA)["imprescindible"], false);
  EXPECT_EQ(resumen(paso(e, A13)), "aviso | ARCA no devolvió datos.");
  afip.no_autorizar(A13);
  e = http().get("/api/configuracion/asistente?comprobar=true").json();
  EXPECT_EQ(resumen(paso(e, A13)), "pendiente | Todavía no está autorizado en ARCA.");
  // Services that are not essential never hold the wizard back.
  EXPECT_EQ(e["paso"], "datos");

  // In testing the registry is not asked.
  instalar_par(false);
  // Switching to the testing pair and configuration. Clearing the recorded calls lets the count
  // below see only this request.
  guardar(base(false));
  afip.olvidar_recibidos();
  e = http().get("/api/configuracion/asistente?comprobar=true").json();
  EXPECT_EQ(resumen(paso(e, CONSTANCIA)), std::string("aviso | ") + diagnostico::MENSAJE_PADRON_EN_PRUEBAS);
  EXPECT_EQ(resumen(paso(e, A13)), std::string("aviso | ") + diagnostico::MENSAJE_PADRON_EN_PRUEBAS);
  EXPECT_EQ(afip.cantidad("getPersona_v2") + afip.cantidad("getPersona"), 0);
}

// The list mixes an open point (5), a blocked one (2), one with a closing date (1) and a string
// number "3" with lowercase "n" and no FchBaja. That last one is still usable, and the non-object
// entry is skipped. The lowest usable number is therefore 3.
TEST_F(Asistente, EligeElPuntoDeVenta) {
  instalar_par(true);
  instalar_par(false);
  const Json usables = Json::array({{{"Nro", 5}, {"Bloqueado", "N"}, {"FchBaja", "NULL"}},
                                    {{"Nro", 2}, {"Bloqueado", "S"}, {"FchBaja", "NULL"}},
                                    {{"Nro", 1}, {"Bloqueado", "N"}, {"FchBaja", "20240101"}},
                                    {{"Nro", "3"}, {"Bloqueado", "n"}},
                                    "no es un registro"});
  const std::string sin_puntos =
      "error | Todavía no hay un punto de venta para web services. Creálo en ARCA como «Factura Electrónica - "
      "Monotributo - Web Services».";
  struct Caso {
    const char* que;
    bool produccion;
    int configurado;
    Json puntos;
    std::string resultado;
    int guardado;
  };
  // A configured number is kept only if it is usable (5 is, 1 is not, so 1 becomes 3). When
  // nothing is usable the configuration is left as it was. In testing an empty list keeps the
  // configured number rather than failing.
  const std::vector<Caso> casos{
      {"el más bajo utilizable", true, 1, usables, "ok | Se usa el punto de venta 3, habilitado para web services.", 3},
      {"se queda el configurado", true, 5, usables, "ok | Se usa el punto de venta 5, habilitado para web services.", 5},
      {"un registro solo", true, 9, Json::array({{{"Nro", 4}}}),
       "ok | Se usa el punto de venta 4, habilitado para web services.", 4},
      {"ninguno (602)", true, 1, Json::array(), sin_puntos, 1},
      {"todos bloqueados", true, 7, Json::array({{{"Nro", 2}, {"Bloqueado", "S"}}}), sin_puntos, 7},
      {"en pruebas, de la lista", false, 1, usables, "ok | Se usa el punto de venta 3, habilitado para web services.",
       3},
      {"en pruebas sin lista", false, 7, Json::array(),
       "ok | Se usa el punto de venta 7 (en pruebas ARCA no publica la lista de puntos de venta).", 7},
  };
  // One context serves every case; the configuration is saved fresh before each.
  alta_arca::ContextoDelPrograma ctx;
  for (const auto& c : casos) {
    auto config = base(c.produccion);
    config[c.produccion ? "punto_de_venta" : "punto_de_venta_homologacion"] = c.configurado;
    config[c.produccion ? "punto_de_venta_homologacion" : "punto_de_venta"] = 8;
    guardar(config);
    afip.fijar_puntos_de_venta(c.puntos);
    auto r = alta_arca::elegir_punto_de_venta(ctx);
    EXPECT_EQ(r.estado + " | " + r.detalle, c.resultado) << c.que;
    auto guardada = configuracion::cargar();
    EXPECT_EQ(configuracion::punto_de_venta(guardada), c.guardado) << c.que;
    EXPECT_EQ(guardada[c.produccion ? "punto_de_venta_homologacion" : "punto_de_venta"], 8) << c.que;
  }

  // Any other failure is the route's.
  guardar(base());
  // An error other than 602 is not handled by the choice itself. The completar route answers 502
  // with ARCA's code and text, and the saved point of sale stays at 1.
  afip.error_arca("FEParamGetPtosVenta", 500, "Error interno de aplicación");
  auto r = http().post("/api/configuracion/asistente/completar");
  EXPECT_EQ(r.estado, 502) << r.cuerpo;
  EXPECT_TRUE(contiene(r.json()["detail"].get<std::string>(), "(500) Error interno de aplicación")) << r.cuerpo;
  EXPECT_EQ(configuracion::cargar()["punto_de_venta"], 1);
}

// Each case saves a configuration with what the business typed. It then checks that
// completar_datos fills only the empty fields and never overwrites typed ones.
TEST_F(Asistente, DatosDelPadron) {
  instalar_par(true);
  alta_arca::ContextoDelPrograma ctx;
  const std::string cuit = std::to_string(CUIT_COMERCIO);
  struct Caso {
    const char* que;
    Json persona;  // null: nobody found
    Json escrito;  // configuration the business typed
    std::string resultado;
  };
  // Nobody first: the stand-in keeps every record it was given.
  const std::vector<Caso> casos{
      {"nadie con ese CUIT", nullptr, Json::object(),
       "aviso | No se pudieron traer los datos: ARCA no encontró ningún contribuyente con el CUIT 20123456786. Tocá "
       "«Actualizar datos desde ARCA» más tarde."},
      {"lo escrito se respeta", monotributista(),
       Json{{"razon_social", "Mi Almacén"}, {"ingresos_brutos", "901-123456-7"}},
       "ok | ALMACEN EL SOL SRL. Se completó: domicilio, inicio de actividades."},
      {"todo cargado",
       monotributista(),
       Json{{"razon_social", "A"}, {"domicilio_comercial", "B"}, {"inicio_actividades", "C"}, {"ingresos_brutos", "D"}},
       "ok | ALMACEN EL SOL SRL. Se completó: nada (ya estaban cargados)."},
      {"sin Ingresos Brutos informado", monotributista("A VENTAS", false), Json::object(),
       "aviso | ALMACEN EL SOL SRL. Se completó: razón social, domicilio, inicio de actividades, Ingresos Brutos. ARCA "
       "no informa el régimen de Ingresos Brutos: se cargó el CUIT como número; si el comercio está en Convenio "
       "Multilateral, corregilo."},
      {"no es monotributista",
       Json{{"datosGenerales", {{"razonSocial", "GRANDE SA"}}},
            {"datosRegimenGeneral", {{"impuesto", Json::array({{{"idImpuesto", 30}}})}}}},
       Json::object(),
       "error | Para ARCA el CUIT 20-12345678-6 es «IVA Responsable Inscripto». Este sistema emite Factura C, que es "
       "sólo para monotributistas."},
  };
  for (const auto& c : casos) {
    auto config = base();
    // Typed fields are laid over the base configuration before saving.
    for (auto it = c.escrito.begin(); it != c.escrito.end(); ++it) config[it.key()] = it.value();
    guardar(config);
    // For the "nobody" case the record is filed under the other CUIT, so the business's own CUIT
    // has none.
    afip.fijar_persona(CONSTANCIA, c.persona.is_null() ? OTRO_CUIT_ASISTENTE : CUIT_COMERCIO,
                       c.persona.is_null() ? monotributista() : c.persona);
    auto r = alta_arca::completar_datos(ctx, cuit);
    EXPECT_EQ(r.estado + " | " + r.detalle, c.resultado) << c.que;
    auto guardada = configuracion::cargar();
    for (auto it = c.escrito.begin(); it != c.escrito.end(); ++it) EXPECT_EQ(guardada[it.key()], it.value()) << c.que;
    // A non-monotributist is rejected before anything is written, so the business name stays
    // empty.
    if (r.estado == "error") {
      EXPECT_EQ(guardada["razon_social"], "") << c.que;
    }
  }
  // None of these outcomes is a refusal, so completar_datos never pauses to retry.
  EXPECT_TRUE(esperas.empty());
}

TEST_F(Asistente, ElPadronTardaEnHabilitarse) {
  guardar(base());
  // Without a certificate there is nothing to complete.
  auto r = http().post("/api/configuracion/asistente/completar");
  // With no certificate installed, completing is refused with 409 before ARCA is contacted.
  EXPECT_EQ(r.estado, 409);
  EXPECT_EQ(r.json()["detail"]["titulo"], "No se puede terminar la conexión con ARCA");

  instalar_par(true);
  guardar(base());
  afip.fijar_persona(CONSTANCIA, CUIT_COMERCIO, monotributista());

  // Refused twice, enabled during the second pause.
  afip.no_autorizar(CONSTANCIA);
  // al_esperar receives the count of pauses so far. Re-enabling on the second one means the third
  // query succeeds after exactly two 20-second pauses.
  al_esperar = [&](std::size_t n) {
    if (n == 2) afip.no_autorizar(CONSTANCIA, false);
  };
  r = http().post("/api/configuracion/asistente/completar");
  ASSERT_EQ(r.estado, 200) << r.cuerpo;
  EXPECT_EQ(r.json()["datos"]["estado"], "ok") << r.cuerpo;
  // Both pauses are 20 seconds.
  EXPECT_EQ(esperas, (std::vector<std::chrono::seconds>{20s, 20s}));
  EXPECT_EQ(configuracion::cargar()["razon_social"], "ALMACEN EL SOL SRL");

  // Refused three times: two pauses, a warning, and the point of sale still chosen.
  guardar(base());
  esperas.clear();
  // Without the hook nothing re-enables the service. Retries stop after the third refusal, still
  // with two pauses, and the result is only a warning.
  al_esperar = nullptr;
  afip.no_autorizar(CONSTANCIA);
  afip.olvidar_recibidos();
  r = http().post("/api/configuracion/asistente/completar");
  ASSERT_EQ(r.estado, 200) << r.cuerpo;
  auto c = r.json();
  // A registry that is not ready yet does not stop the point-of-sale choice within the same
  // request.
  EXPECT_EQ(resumen(c["punto_de_venta"]), "ok | Se usa el punto de venta 1, habilitado para web services.");
  EXPECT_EQ(resumen(c["datos"]),
            "aviso | ARCA todavía no habilitó la consulta del padrón (a veces tarda unos minutos). Tocá «Actualizar "
            "datos desde ARCA» en un rato y se completan solos.");
  EXPECT_EQ(esperas, (std::vector<std::chrono::seconds>{20s, 20s}));
  EXPECT_EQ(c["asistente"]["paso"], "datos");
  // The wizard stays at "datos" and no business data is written.
  EXPECT_EQ(configuracion::cargar()["razon_social"], "");

  // In testing the registry is not asked at all.
  instalar_par(false);
  // In testing the registry step returns its fixed message straight away, without waiting.
  guardar(base(false));
  esperas.clear();
  c = http().post("/api/configuracion/asistente/completar").json();
  EXPECT_EQ(resumen(c["datos"]), std::string("aviso | ") + diagnostico::MENSAJE_PADRON_EN_PRUEBAS);
  EXPECT_TRUE(esperas.empty());
}

TEST_F(Asistente, InstalarGuardaLasCopiasAnteriores) {
  // Fixing the instant makes the copy names predictable: 2025-03-14 15:30:00 gives the suffix
  // -20250314-153000.
  const auto ahora = hora_local(2025, 3, 14, 15, 30, 0);
  const std::string primera = pares::clave_ec_pem(), segunda = pares::clave_ec_pem(), tercera = pares::clave_ec_pem();
  // Before any install there is no certificate, so no alias.
  EXPECT_EQ(alta_arca::alias_actual(true, std::to_string(CUIT_COMERCIO)), std::nullopt);
  alta_arca::instalar_archivos(emitir(primera, CUIT_COMERCIO, "Computadores"), primera, true, ahora);
  // The second install moves the first pair aside under the dated names.
  alta_arca::instalar_archivos(emitir(segunda, CUIT_COMERCIO, "Computadores"), segunda, true, ahora);
  // Twice in the same second: the first copy is not overwritten.
  alta_arca::instalar_archivos(emitir(tercera, OTRO_CUIT_ASISTENTE, "Computadores", Reloj::now() + UN_DIA, "otro"),
                               tercera, true, ahora);
  // A second copy in the same second gets -2 appended instead of replacing the first. The key
  // copies stay encrypted like the live key.
  EXPECT_EQ(secretos::leer(datos() / "clave_privada.anterior-20250314-153000.key"), primera);
  EXPECT_EQ(secretos::leer(datos() / "clave_privada.anterior-20250314-153000-2.key"), segunda);
  EXPECT_EQ(secretos::leer(datos() / "clave_privada.key"), tercera);
  EXPECT_TRUE(secretos::esta_cifrado(leer_archivo(datos() / "clave_privada.anterior-20250314-153000.key")));
  EXPECT_TRUE(fs::exists(datos() / "certificado.anterior-20250314-153000.crt"));
  EXPECT_TRUE(fs::exists(datos() / "certificado.anterior-20250314-153000-2.crt"));
  // Only production files were touched, so no testing certificate appears.
  EXPECT_FALSE(fs::exists(datos() / "certificado_homologacion.crt"));

  // The live certificate is now the third one, issued for the other CUIT with alias "otro".
  EXPECT_EQ(alta_arca::cuit_del_certificado(true), std::optional<std::string>(std::to_string(OTRO_CUIT_ASISTENTE)));
  // alias_actual returns the alias only when the CUIT matches the certificate's; it accepts the
  // dashed form here.
  EXPECT_EQ(alta_arca::alias_actual(true, "20-11111111-2"), std::optional<std::string>("otro"));
  EXPECT_EQ(alta_arca::alias_actual(true, std::to_string(CUIT_COMERCIO)), std::nullopt);
  // An unreadable certificate yields neither a CUIT nor an alias.
  escribir_archivo(datos() / "certificado.crt", "dañado");
  EXPECT_EQ(alta_arca::cuit_del_certificado(true), std::nullopt);
  EXPECT_EQ(alta_arca::alias_actual(true, std::to_string(OTRO_CUIT_ASISTENTE)), std::nullopt);
}

namespace {

// The cloud's parameter store, in memory, as a test sets it through the hook.
struct AlmacenDePrueba {
  // Pending request and key per environment (true is production); guardar_pendiente adds to or
  // replaces them.
  std::map<bool, std::pair<std::string, std::string>> pendientes;
  // When set, traer_pendiente throws as a throttled store would.
  bool falla = false;
  // Counts guardar_pendiente calls, showing whether a new request was generated.
  int guardados = 0;
  // Environments passed to guardar_certificados, in call order.
  std::vector<bool> certificados_guardados;

  // Every callback except cuit_del_comercio captures this, so the store's state lives in this
  // object. The business CUIT is always CUIT_COMERCIO.
  std::shared_ptr<alta_arca::AlmacenNube> gancho() {
    auto a = std::make_shared<alta_arca::AlmacenNube>();
    a->cuit_del_comercio = [] { return std::to_string(CUIT_COMERCIO); };
    a->guardar_pendiente = [this](bool p, const std::string& pedido, const std::string& clave) {
      ++guardados;
      pendientes[p] = {pedido, clave};
    };
    a->traer_pendiente = [this](bool p) -> std::optional<std::pair<std::string, std::string>> {
      if (falla) throw std::runtime_error("ParameterStore: ThrottlingException");
      auto it = pendientes.find(p);
      if (it == pendientes.end()) return std::nullopt;
      return it->second;
    };
    a->borrar_pendiente = [this](bool p) { pendientes.erase(p); };
    a->guardar_certificados = [this](bool p) { certificados_guardados.push_back(p); };
    return a;
  }
};

}  // namespace

TEST_F(Asistente, EnLaNube) {
  guardar(base());
  modo.fijar("nube");
  const std::string ruta_pedido = "/api/configuracion/asistente/pedido";

  // No store: nothing is generated in its place.
  auto r = http().post(ruta_pedido, Json::object());
  // With no store set, asking for a request fails with 502 and no key is generated locally.
  EXPECT_EQ(r.estado, 502);
  EXPECT_EQ(r.json()["detail"], alta_arca::MENSAJE_ALMACEN_NUBE);

  AlmacenDePrueba almacen;
  alta_arca::fijar_almacen_nube(almacen.gancho());
  r = http().post(ruta_pedido, Json::object());
  ASSERT_EQ(r.estado, 200) << r.cuerpo;
  const auto primero = r.json();
  // The request and its key live only in the store; nothing is written to the data folder.
  EXPECT_EQ(almacen.guardados, 1);
  EXPECT_EQ(almacen.pendientes[true].first, primero["pedido"]);
  EXPECT_NO_THROW(certificados::leer_clave(almacen.pendientes[true].second));
  EXPECT_FALSE(fs::exists(datos() / "pedido.csr"));
  EXPECT_FALSE(fs::exists(datos() / "clave_pendiente.key"));

  // A store that fails is not "no request": the key at ARCA is kept.
  almacen.falla = true;
  r = http().post(ruta_pedido, Json::object());
  EXPECT_EQ(r.estado, 502);
  EXPECT_EQ(http().get("/api/configuracion/asistente").estado, 502);
  EXPECT_EQ(almacen.guardados, 1);
  almacen.falla = false;
  // Once the store answers again, the same request comes back.
  EXPECT_EQ(http().post(ruta_pedido, Json::object()).json()["pedido"], primero["pedido"]);

  // Only the business's own CUIT.
  r = http().post(ruta_pedido, Json{{"cuit", std::to_string(OTRO_CUIT_ASISTENTE)}});
  // Another CUIT is refused with 403 and the configured CUIT is unchanged. The business's own CUIT
  // with dashes is accepted and reuses the pending request.
  EXPECT_EQ(r.estado, 403) << r.cuerpo;
  EXPECT_EQ(configuracion::cuit(*estado::CONFIG()), CUIT_COMERCIO);
  EXPECT_EQ(http().post(ruta_pedido, Json{{"cuit", "20-12345678-6"}}).estado, 200);
  EXPECT_EQ(almacen.guardados, 1);

  // The certificate comes as content; a path on the server is never read.
  auto cert = pares::Emision{};
  cert.emisor = "Computadores";
  // The certificate is issued from the stored pending request, so it matches the key kept in the
  // store.
  cert.pedido_pem = almacen.pendientes[true].first;
  cert.desde = Reloj::now() - UN_DIA;
  cert.hasta = Reloj::now() + 365 * UN_DIA;
  const std::string pem = pares::emitir_certificado(cert);
  escribir_archivo(casa / "cert.crt", pem);
  // A server path is rejected with 404 in the cloud. Detecting a certificate and opening ARCA are
  // also unavailable.
  r = http().post("/api/configuracion/asistente/certificado", Json{{"ruta", (casa / "cert.crt").string()}});
  EXPECT_EQ(r.estado, 404);
  EXPECT_EQ(r.json()["detail"], "No disponible en la versión en la nube.");
  EXPECT_EQ(http().get("/api/configuracion/asistente/certificado/detectar").estado, 404);
  EXPECT_EQ(http().post("/api/abrir-arca").estado, 404);

  r = http().post("/api/configuracion/asistente/certificado", Json{{"contenido", pem}});
  ASSERT_EQ(r.estado, 200) << r.cuerpo;
  // Installing saves the certificates for production, removes the pending request and writes the
  // certificate file.
  EXPECT_EQ(almacen.certificados_guardados, std::vector<bool>{true});
  EXPECT_TRUE(almacen.pendientes.empty());
  EXPECT_EQ(leer_archivo(datos() / "certificado.crt"), pem);
  // Clears the cloud mode so later tests run in the default mode.
  modo.fijar(std::nullopt);
}
