// The local readiness steps, the reason against using ARCA (also as "/api/config" shows it) and
// the translation of ARCA's failures.
#include "prueba_diagnostico_comun.h"

#include "arca/certificados.h"
#include "common/errores.h"
#include "portability/aceptacion.h"

using namespace tarvana;
using namespace tarvana::pruebas;
using diagnostico::Paso;

namespace {

Json reglas_con(Json cambios) {
  Json r{{"tipo", "reglas"},  {"emitidas", "2025-03-01T10:00:00"}, {"version_minima", ""},
         {"aviso", ""},       {"errores", Json::array()},         {"tope_identificacion_cf", nullptr}};
  for (auto& [k, v] : cambios.items()) r[k] = v;
  return r;
}

}  // namespace

TEST_F(Diagnostico, CertificadoSegunArchivosCuitEntornoYVencimiento) {
  const auto ahora = Reloj::now();
  const auto en_30 = ahora + 30 * UN_DIA + std::chrono::hours(2);
  const auto en_31 = ahora + 31 * UN_DIA + std::chrono::hours(2);
  const auto ayer = ahora - UN_DIA;
  const std::string otra_clave = pares::clave_ec_pem();
  struct Caso {
    std::string nombre;
    std::function<void(configuracion::Config&)> preparar;
    std::string estado, detalle, accion;
  };
  std::vector<Caso> casos{
      {"sin archivos", [](auto&) {}, "pendiente", "Todavía no se conectó el comercio con ARCA.",
       "Conectalo en Configuración → paso 1: Conexión con ARCA."},
      {"sin clave",
       [&](auto&) { escribir_archivo(configuracion::par_de_certificados(false).certificado, certificado(clave(), en_31)); },
       "pendiente", "Todavía no se conectó el comercio con ARCA.", ""},
      {"sin CUIT",
       [&](auto& c) {
         instalar_bueno();
         c["cuit"] = 0;
       },
       "omitido", "No se puede comprobar de quién es el certificado sin un CUIT válido.", ""},
      {"vence en 30 días", [&](auto&) { instalar(false, certificado(clave(), en_30), clave()); }, "aviso",
       "Válido hasta el " + fecha_utc(en_30) + " (faltan 30 días).",
       "Renovalo antes de que venza: sin certificado no se puede facturar."},
      {"vence en 31 días", [&](auto&) { instalar(false, certificado(clave(), en_31), clave()); }, "ok",
       "Válido hasta el " + fecha_utc(en_31) + " (faltan 31 días).", ""},
      {"venció ayer", [&](auto&) { instalar(false, certificado(clave(), ayer), clave()); }, "error",
       "El certificado de ARCA venció el " + fecha_utc(ayer) +
           ". Mientras no se renueve, ARCA no autoriza facturas ni consultas.",
       "Renovalo en Configuración → paso 1: Conexión con ARCA. Las autorizaciones y el punto de venta se conservan."},
      // The environment is judged before the expiry.
      {"de producción en pruebas", [&](auto&) { instalar(false, certificado(clave(), ayer, "Computadores"), clave()); },
       "error", "El certificado es de producción, pero la app está en pruebas.",
       "Cargá el certificado que corresponde a este entorno."},
      {"de otro emisor en producción",
       [&](auto& c) {
         c["production"] = true;
         instalar(true, certificado(clave(), en_31, "Otra Autoridad"), clave());
       },
       "error", "El certificado es de origen desconocido, pero la app está en producción.", ""},
      {"de pruebas en producción",
       [&](auto& c) {
         c["production"] = true;
         instalar(true, certificado(clave(), en_31), clave());
       },
       "error", "El certificado es de pruebas, pero la app está en producción.", ""},
      // The CUIT is judged before the pair and the environment.
      {"de otro CUIT",
       [&](auto&) { instalar(false, certificado(clave(), ayer, "Computadores", OTRO_CUIT), otra_clave); }, "error",
       "El certificado es del CUIT 20111111112, pero el comercio es 20123456786.",
       "Volvé a hacer la conexión con ARCA con el CUIT correcto."},
      {"clave de otro pedido", [&](auto&) { instalar(false, certificado(clave(), ayer, "Computadores"), otra_clave); },
       "error", "El certificado y la clave privada no son pareja: vienen de pedidos distintos.",
       "Volvé a hacer la conexión con ARCA."},
      {"certificado ilegible", [&](auto&) { instalar(false, "-----BEGIN CERTIFICATE-----\nbasura\n", clave()); }, "error",
       certificados::MENSAJE_CERTIFICADO_INVALIDO, "Volvé a hacer la conexión con ARCA."},
      {"clave ilegible", [&](auto&) { instalar(false, certificado(clave(), en_31), "no es una clave"); }, "error",
       certificados::MENSAJE_CLAVE_INVALIDA, "Volvé a hacer la conexión con ARCA."},
      {"clave protegida en otra computadora",
       [&](auto&) {
         auto par = configuracion::par_de_certificados(false);
         escribir_archivo(par.certificado, certificado(clave(), en_31));
         escribir_archivo(par.clave, std::string(secretos::PREFIJO_ARCHIVO) + std::string(200, '\x5a'));
       },
       "error",
       "La clave del certificado está protegida para otra computadora u otro usuario de Windows (por ejemplo, "
       "porque se copiaron los datos o se reinstaló Windows) y no se puede usar acá.",
       "Volvé a hacer la conexión con ARCA: se genera un certificado nuevo y no se pierde ningún dato."},
  };
  for (auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    quitar_certificados();
    auto config = completa();
    c.preparar(config);
    Paso p = diagnostico::verificar_certificado(config);
    EXPECT_EQ(p.id, "certificado");
    EXPECT_EQ(p.titulo, "Certificado de ARCA");
    EXPECT_EQ(p.estado, c.estado);
    EXPECT_EQ(p.detalle, c.detalle);
    if (!c.accion.empty() || c.estado == "ok" || c.estado == "omitido") {
      EXPECT_EQ(p.accion, c.accion);
    }
  }
}

TEST_F(Diagnostico, DatosDelComercioPrimeraReglaQueAplica) {
  struct Caso {
    Json cambios;
    std::string estado, detalle, accion;
  };
  std::vector<Caso> casos{
      {{{"cuit", 0}, {"condicion_iva_emisor", "IVA Responsable Inscripto"}}, "pendiente",
       "Todavía no hay CUIT: se carga al conectar el comercio con ARCA.", "Hacé el paso 1: conexión con ARCA."},
      {{{"cuit", 20123456789}}, "error", "El CUIT 20123456789 no es válido.", "Revisá que no haya un dígito mal."},
      {{{"condicion_iva_emisor", "IVA Responsable Inscripto"}, {"domicilio_comercial", ""}}, "error",
       "El comercio figura como «IVA Responsable Inscripto». Este sistema emite Factura C, que es sólo para "
       "monotributistas.",
       "Si el comercio pasó a Responsable Inscripto, este sistema no le sirve todavía."},
      {{{"domicilio_comercial", "   "}, {"inicio_actividades", ""}, {"condicion_iva_emisor", ""}}, "pendiente",
       "Falta el domicilio comercial, la fecha de inicio de actividades. Son obligatorios en la factura impresa.",
       "Completalos en el paso 2: datos de la factura."},
      {{{"razon_social", ""}, {"domicilio_comercial", ""}, {"ingresos_brutos", ""}, {"inicio_actividades", " "}},
       "pendiente",
       "Falta la razón social, el domicilio comercial, el número de Ingresos Brutos, la fecha de inicio de "
       "actividades. Son obligatorios en la factura impresa.",
       ""},
      {{{"condicion_iva_emisor", "Monotributista Social"}}, "ok", "Almacén Ñandú SRL · CUIT 20123456786", ""},
      {{{"nombre_fantasia", "El Ñandú"}, {"cuit", "20-12345678-6"}}, "ok", "El Ñandú · CUIT 20123456786", ""},
  };
  for (auto& c : casos) {
    SCOPED_TRACE(c.cambios.dump());
    auto config = completa();
    for (auto& [k, v] : c.cambios.items()) config[k] = v;
    Paso p = diagnostico::verificar_comercio(config);
    EXPECT_EQ(p.id, "comercio");
    EXPECT_EQ(p.titulo, "Datos del comercio");
    EXPECT_EQ(p.estado, c.estado);
    EXPECT_EQ(p.detalle, c.detalle);
    if (!c.accion.empty() || c.estado == "ok") {
      EXPECT_EQ(p.accion, c.accion);
    }
  }
}

TEST_F(Diagnostico, ServicioDeFacturacionSegunElModo) {
  auto config = completa();
  auto p = diagnostico::verificar_servicio(config);
  EXPECT_EQ(std::tie(p.id, p.estado, p.detalle), std::make_tuple("servicio", "ok", "Código propio cargado."));
  config["access_token"] = "";
  p = diagnostico::verificar_servicio(config);
  EXPECT_EQ(std::tie(p.estado, p.detalle, p.accion),
            std::make_tuple("pendiente", "Esta copia no tiene servicio de facturación.",
                            "Pedile a tu proveedor la versión actualizada."));
  Variable relevo("APP_URL_SERVICIO", "http://127.0.0.1:9/v1/afipsdk");
  p = diagnostico::verificar_servicio(config);
  EXPECT_EQ(std::tie(p.estado, p.detalle), std::make_tuple("ok", "Servicio del proveedor."));
}

// The reason against ARCA, in its order, and what "/api/config" makes of it.
TEST_F(Diagnostico, MotivoParaNoUsarArcaEnSuOrden) {
  struct Caso {
    std::string nombre;
    Json cambios;
    bool con_certificado;
    std::string paso, estado, detalle;  // paso "" = ARCA may be used
  };
  std::vector<Caso> casos{
      {"sin CUIT ni certificado", {{"cuit", 0}}, false, "certificado", "pendiente",
       "Todavía no se conectó el comercio con ARCA."},
      {"sin CUIT con certificado", {{"cuit", 0}}, true, "comercio", "pendiente",
       "Todavía no hay CUIT: se carga al conectar el comercio con ARCA."},
      {"CUIT mal con certificado", {{"cuit", 20123456789}}, true, "comercio", "error", "El CUIT 20123456789 no es válido."},
      {"falta el domicilio", {{"domicilio_comercial", ""}}, true, "", "", ""},
      {"responsable inscripto sin servicio",
       {{"condicion_iva_emisor", "Responsable Inscripto"}, {"access_token", ""}},
       false, "comercio", "error", ""},
      {"sin servicio ni certificado", {{"access_token", ""}}, false, "servicio", "pendiente", ""},
      {"sin certificado", Json::object(), false, "certificado", "pendiente", ""},
      {"todo listo", Json::object(), true, "", "", ""},
  };
  for (auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    quitar_certificados();
    if (c.con_certificado) instalar_bueno();
    auto config = completa();
    for (auto& [k, v] : c.cambios.items()) config[k] = v;
    auto m = diagnostico::motivo_para_no_usar_arca(config);
    ASSERT_EQ(m.has_value(), !c.paso.empty());
    if (!m) continue;
    EXPECT_EQ(m->id, c.paso);
    EXPECT_EQ(m->estado, c.estado);
    if (!c.detalle.empty()) {
      EXPECT_EQ(m->detalle, c.detalle);
    }
  }
}

TEST_F(Diagnostico, ConfigMuestraConfiguradoAlertaYBloqueo) {
  // Address missing: ARCA may be used, but the business is not fully set up.
  instalar_bueno();
  auto config = completa();
  config["domicilio_comercial"] = "";
  guardar(config);
  auto r = http().get("/api/config").json();
  EXPECT_EQ(r["configurado"], false);
  EXPECT_TRUE(r["alerta"].is_null());
  EXPECT_TRUE(r["bloqueo"].is_null());

  // A certificate close to expiry is an alert, not a block.
  const auto pronto = Reloj::now() + 10 * UN_DIA + std::chrono::hours(2);
  instalar(false, certificado(clave(), pronto), clave());
  guardar(completa());
  r = http().get("/api/config").json();
  EXPECT_EQ(r["configurado"], true);
  EXPECT_EQ(r["alerta"], "Certificado de ARCA: Válido hasta el " + fecha_utc(pronto) + " (faltan 10 días).");
  EXPECT_TRUE(r["bloqueo"].is_null());

  // A wrong VAT condition blocks.
  config = completa();
  config["condicion_iva_emisor"] = "IVA Responsable Inscripto";
  guardar(config);
  r = http().get("/api/config").json();
  EXPECT_EQ(r["configurado"], false);
  const std::string motivo =
      "El comercio figura como «IVA Responsable Inscripto». Este sistema emite Factura C, que es sólo para monotributistas.";
  EXPECT_EQ(r["alerta"], "Certificado de ARCA: Válido hasta el " + fecha_utc(pronto) + " (faltan 10 días).");
  EXPECT_EQ(r["bloqueo"], (Json{{"motivo", motivo},
                                {"accion", "Si el comercio pasó a Responsable Inscripto, este sistema no le sirve todavía."},
                                {"paso", "comercio"}}));

  // Nothing connected yet: pending only, no block shown.
  quitar_certificados();
  config = completa();
  config["cuit"] = 0;
  guardar(config);
  r = http().get("/api/config").json();
  EXPECT_EQ(r["configurado"], false);
  EXPECT_TRUE(r["alerta"].is_null());
  EXPECT_TRUE(r["bloqueo"].is_null());

  // "/api/configuracion" carries the local check.
  auto d = http().get("/api/configuracion").json()["diagnostico"];
  EXPECT_EQ(d["remoto"], false);
  EXPECT_EQ(d["conectable"], false);
  EXPECT_EQ(d["listo_para_facturar"], false);
  ASSERT_EQ(d["pasos"].size(), 6u);
  EXPECT_EQ(d["pasos"][0]["id"], "servicio");
  EXPECT_EQ(d["pasos"][1]["id"], "certificado");
  EXPECT_EQ(d["pasos"][2]["id"], "comercio");
}

TEST_F(Diagnostico, AceptacionYVersionVanAntesQueTodo) {
  auto config = completa();
  config["condicion_iva_emisor"] = "Responsable Inscripto";  // would block on its own
  instalar_bueno();

  legal::fijar_valores_para_pruebas(LEGAL_PUBLICADO());
  const std::string version = marca::VERSION_LEGAL;
  auto m = diagnostico::motivo_para_no_usar_arca(config);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, "aceptacion");
  EXPECT_EQ(m->titulo, "Términos y condiciones");
  EXPECT_EQ(m->estado, "pendiente");
  EXPECT_EQ(m->detalle,
            "Faltan aceptar los términos y condiciones y la política de privacidad (versión " + version + ").");
  EXPECT_EQ(m->accion, "Abrí el programa: la pantalla para leerlos y aceptarlos aparece apenas entrás.");

  // Accepted: its date shows, and the next reason is the published minimum version.
  config["legal_aceptaciones"] = Json::array({{{"version", version}, {"fecha", "2026-03-05T14:02:11-03:00"}}});
  auto a = diagnostico::verificar_aceptacion(config);
  EXPECT_EQ(std::tie(a.estado, a.detalle), std::make_tuple("ok", "Aceptados el 05/03/2026 (versión " + version + ")."));

  publicar_reglas(reglas_con({{"version_minima", "999.0"}}));
  auto b = reglas::bloqueo_por_version();
  ASSERT_TRUE(b);
  m = diagnostico::motivo_para_no_usar_arca(config);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, "actualizacion");
  EXPECT_EQ(m->titulo, "Versión del programa");
  EXPECT_EQ(m->estado, "error");
  EXPECT_EQ(m->detalle, b->detalle);
  EXPECT_EQ(m->accion, b->accion);

  publicar_reglas(reglas_con({}));
  m = diagnostico::motivo_para_no_usar_arca(config);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, "comercio");

  // A draft needs no acceptance; nothing to date.
  legal::fijar_valores_para_pruebas({});
  config["legal_aceptaciones"] = Json::array();
  a = diagnostico::verificar_aceptacion(config);
  EXPECT_EQ(std::tie(a.estado, a.detalle), std::make_tuple("ok", "Aceptados (versión " + version + ")."));
}

TEST_F(Diagnostico, TraduccionDeErroresEnSuOrden) {
  struct Caso {
    std::string texto, esperado;
  };
  const std::string untrusted =
      "ARCA no reconoce el certificado: es de otro entorno (pruebas o producción) o no lo emitió ARCA.";
  std::vector<Caso> casos{
      {"ns1:CMS.CERT.UNTRUSTED: Certificado no emitido por AC de confianza", untrusted},
      {"HTTP 400: ns1:coe.notAuthorized Computador no autorizado a acceder al servicio",
       "El certificado no tiene autorizado este servicio en ARCA."},
      {"HTTP 401: {\"message\":\"Unauthenticated.\"}", "El código de servicio de facturación (AfipSDK) no es válido."},
      {"Se alcanzó el LÍMITE DE CUITS del plan",
       "La cuenta del servicio de facturación de tu proveedor llegó al límite de comercios de su plan. Avisale a tu "
       "proveedor: se resuelve de su lado."},
      {"Could not resolve host (getaddrinfo)", "No hay conexión a internet."},
      {"Operation timed out after 30000 ms", "ARCA tardó demasiado en responder. Probá de nuevo en unos minutos."},
      {"cms.cert.expired y además timed out", "El certificado está vencido. Hay que generar uno nuevo."},
      {"ARCA respondió con error: 10016 - El numero o fecha del comprobante no se corresponde",
       "ARCA respondió con error: 10016 - El numero o fecha del comprobante no se corresponde"},
      {"Error interno del servidor", "ARCA respondió: Error interno del servidor"},
      {"arca en minúsculas", "ARCA respondió: arca en minúsculas"},
  };
  for (auto& c : casos) EXPECT_EQ(diagnostico::traducir_error(c.texto), c.esperado) << c.texto;

  // A published rule wins over the table; the relay's own message wins over both.
  publicar_reglas(reglas_con(
      {{"errores", Json::array({{{"contiene", "CMS.cert.untrusted"}, {"mensaje", "Explicación publicada."},
                                 {"accion", "Hacé esto."}}})}}));
  EXPECT_EQ(diagnostico::traducir_error("ns1:cms.cert.untrusted"), "Explicación publicada. Hacé esto.");
  EXPECT_EQ(diagnostico::traducir_error("Operation timed out"),
            "ARCA tardó demasiado en responder. Probá de nuevo en unos minutos.");
  const std::string del_relevo =
      "HTTP 403: {\"origen\": \"servicio\", \"error\": \"Tu suscripción está suspendida.\"} cms.cert.untrusted";
  EXPECT_EQ(diagnostico::traducir_error(del_relevo), "Tu suscripción está suspendida.");
}
