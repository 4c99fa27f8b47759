// The connection wizard over real HTTP against the AfipSDK stand-in and the test certificate
// authority: the whole road from nothing to ready, the request, the certificate checks, renewal,
// the Downloads search, saving the request and opening ARCA's site.
#include <fcntl.h>
#include <sys/stat.h>

#include <regex>

#include "arca/certificados.h"
#include "prueba_asistente_comun.h"

using namespace tarvana;
using namespace tarvana::pruebas;
namespace fs = std::filesystem;

TEST_F(Asistente, DeCeroAListoParaFacturar) {
  auto config = base();
  config["cuit"] = 0;
  guardar(config);

  auto e = http().get("/api/configuracion/asistente").json();
  EXPECT_EQ(e["paso"], "pedido");
  EXPECT_EQ(e["hay_pedido"], false);
  EXPECT_EQ(e["comprobado"], false);
  EXPECT_EQ(ids(e), (std::vector<std::string>{"pedido", "certificado"}));
  EXPECT_EQ(resumen(paso(e, "pedido")), "pendiente | Se genera en la computadora, sin salir a internet.");
  EXPECT_FALSE(paso(e, "pedido").contains("accion"));

  // 1. The request, with the CUIT typed in the wizard; asking again gives the same one.
  auto r = http().post("/api/configuracion/asistente/pedido", Json{{"cuit", "20-12345678-6"}});
  ASSERT_EQ(r.estado, 200) << r.cuerpo;
  auto pedido = r.json();
  EXPECT_TRUE(std::regex_match(pedido["alias"].get<std::string>(), std::regex("tarvana\\d{10}"))) << pedido["alias"];
  EXPECT_EQ(pedido["cuit"], "20123456786");
  EXPECT_EQ(pedido["nuevo"], true);
  EXPECT_EQ(pedido["renovacion"], false);
  EXPECT_EQ(pedido["archivo"], "pedido.csr");
  EXPECT_EQ(configuracion::cuit(*estado::CONFIG()), CUIT_COMERCIO);
  auto datos_pedido = certificados::leer_pedido(pedido["pedido"].get<std::string>());
  EXPECT_EQ(datos_pedido.cuit, "20123456786");
  EXPECT_EQ(datos_pedido.alias, pedido["alias"]);
  // The pending key never sits in clear on disk.
  EXPECT_TRUE(secretos::esta_cifrado(leer_archivo(datos() / "clave_pendiente.key")));

  auto otra_vez = http().post("/api/configuracion/asistente/pedido", Json::object()).json();
  EXPECT_EQ(otra_vez["nuevo"], false);
  EXPECT_EQ(otra_vez["pedido"], pedido["pedido"]);
  EXPECT_EQ(otra_vez["alias"], pedido["alias"]);

  e = http().get("/api/configuracion/asistente").json();
  EXPECT_EQ(e["paso"], "certificado");
  EXPECT_EQ(e["hay_pedido"], true);
  EXPECT_EQ(e["alias"], pedido["alias"]);
  EXPECT_EQ(resumen(paso(e, "pedido")), "ok | Pedido generado con el alias «" + pedido["alias"].get<std::string>() + "».");

  // 2. The certificate ARCA issues for that request.
  r = http().post("/api/configuracion/asistente/certificado", Json{{"contenido", emitir_para_el_pedido(true)}});
  ASSERT_EQ(r.estado, 200) << r.cuerpo;
  auto instalado = r.json();
  EXPECT_EQ(instalado["alias"], pedido["alias"]);
  EXPECT_GE(instalado["dias_restantes"].get<long long>(), 363);
  EXPECT_EQ(instalado["asistente"]["paso"], "servicios");
  EXPECT_EQ(instalado["asistente"]["comprobado"], false);
  EXPECT_EQ(instalado["asistente"]["hay_pedido"], false);
  EXPECT_FALSE(fs::exists(datos() / "pedido.csr"));
  EXPECT_FALSE(fs::exists(datos() / "clave_pendiente.key"));
  EXPECT_TRUE(secretos::esta_cifrado(leer_archivo(datos() / "clave_privada.key")));
  EXPECT_EQ(alta_arca::cuit_del_certificado(true), std::optional<std::string>("20123456786"));
  EXPECT_TRUE(contiene(leer_archivo(datos() / "Registros" / "app.log"),
                       "certificado de ARCA instalado (alias " + pedido["alias"].get<std::string>() + ", vence " +
                           instalado["vence"].get<std::string>() + ")"));

  // 3. Invoicing not authorised yet: the wizard stays on the services.
  afip.no_autorizar("wsfe");
  e = http().get("/api/configuracion/asistente?comprobar=true").json();
  EXPECT_EQ(e["comprobado"], true);
  EXPECT_EQ(e["paso"], "servicios");
  EXPECT_EQ(resumen(paso(e, "wsfe")), "pendiente | Todavía no está autorizado en ARCA.");
  EXPECT_EQ(paso(e, "wsfe")["imprescindible"], true);
  EXPECT_EQ(paso(e, "wsfe")["titulo"], "Autorizar la factura electrónica");

  // Authorised, with points of sale 3 and 5 and the registry answering.
  afip.no_autorizar("wsfe", false);
  afip.fijar_puntos_de_venta(Json::array({{{"Nro", 5}, {"Bloqueado", "N"}, {"FchBaja", "NULL"}},
                                          {{"Nro", 3}, {"Bloqueado", "N"}, {"FchBaja", "NULL"}}}));
  afip.fijar_persona(CONSTANCIA, CUIT_COMERCIO, monotributista("A SOCIAL"));
  afip.fijar_persona(A13, CUIT_COMERCIO, Json{{"persona", {{"apellido", "SOL"}}}});
  e = http().get("/api/configuracion/asistente?comprobar=true").json();
  EXPECT_EQ(ids(e), (std::vector<std::string>{"pedido", "certificado", "wsfe", CONSTANCIA, A13, "punto_de_venta", "comercio"}));
  EXPECT_EQ(resumen(paso(e, CONSTANCIA)), "ok | Autorizado: ARCA responde ALMACEN EL SOL SRL.");
  EXPECT_EQ(resumen(paso(e, A13)), "ok | Autorizado.");
  EXPECT_EQ(e["paso"], "punto_de_venta");  // the configured 1 is not among them

  // 4 and 5. Completing: point of sale 3, and the business data from the registry.
  r = http().post("/api/configuracion/asistente/completar");
  ASSERT_EQ(r.estado, 200) << r.cuerpo;
  auto c = r.json();
  EXPECT_EQ(resumen(c["punto_de_venta"]), "ok | Se usa el punto de venta 3, habilitado para web services.");
  EXPECT_EQ(resumen(c["datos"]),
            "ok | ALMACEN EL SOL SRL. Se completó: razón social, domicilio, condición frente al IVA, inicio de "
            "actividades, Ingresos Brutos.");
  EXPECT_EQ(c["asistente"]["paso"], "listo");
  EXPECT_EQ(c["asistente"]["listo"], true);
  EXPECT_EQ(c["diagnostico"]["listo_para_facturar"], true);
  EXPECT_TRUE(esperas.empty());

  auto guardada = configuracion::cargar();
  EXPECT_EQ(guardada["punto_de_venta"], 3);
  EXPECT_EQ(guardada["razon_social"], "ALMACEN EL SOL SRL");
  EXPECT_EQ(guardada["domicilio_comercial"], "SAN MARTIN 100, ROSARIO, SANTA FE");
  // The registry's condition, not the default one.
  EXPECT_EQ(guardada["condicion_iva_emisor"], "Monotributista Social");
  EXPECT_EQ(guardada["inicio_actividades"], "03/2021");
  EXPECT_EQ(guardada["ingresos_brutos"], "20-12345678-6");

  // The readiness check agrees on its own.
  auto d = http().post("/api/configuracion/verificar").json();
  EXPECT_EQ(d["listo_para_facturar"], true) << d.dump();
}

TEST_F(Asistente, PedidoRehacerYOtroCuit) {
  guardar(base());
  auto primero = http().post("/api/configuracion/asistente/pedido", Json::object()).json();
  ASSERT_EQ(primero["nuevo"], true);

  auto rehecho = http().post("/api/configuracion/asistente/pedido", Json{{"rehacer", true}}).json();
  EXPECT_EQ(rehecho["nuevo"], true);
  EXPECT_NE(rehecho["pedido"], primero["pedido"]);
  EXPECT_EQ(asistente_arca::leer_pendiente(true)->pedido, rehecho["pedido"]);

  // Another CUIT: stored, and the pending request of the old one replaced.
  auto otro = http().post("/api/configuracion/asistente/pedido", Json{{"cuit", std::to_string(OTRO_CUIT_ASISTENTE)}});
  ASSERT_EQ(otro.estado, 200) << otro.cuerpo;
  EXPECT_EQ(otro.json()["nuevo"], true);
  EXPECT_EQ(otro.json()["cuit"], std::to_string(OTRO_CUIT_ASISTENTE));
  EXPECT_EQ(asistente_arca::leer_pendiente(true)->cuit, std::to_string(OTRO_CUIT_ASISTENTE));
  EXPECT_EQ(configuracion::cargar()["cuit"], OTRO_CUIT_ASISTENTE);

  // Testing keeps its own pair.
  auto config = base(false);
  guardar(config);
  auto prueba = http().post("/api/configuracion/asistente/pedido", Json::object()).json();
  EXPECT_EQ(prueba["archivo"], "pedido_homologacion.csr");
  EXPECT_TRUE(fs::exists(datos() / "clave_pendiente_homologacion.key"));
  EXPECT_EQ(asistente_arca::leer_pendiente(true)->cuit, std::to_string(OTRO_CUIT_ASISTENTE));

  // Refusals change nothing.
  auto antes = leer_archivo(datos() / "pedido_homologacion.csr");
  auto mal = http().post("/api/configuracion/asistente/pedido", Json{{"cuit", "20-12345678-9"}});
  EXPECT_EQ(mal.estado, 400);
  EXPECT_EQ(mal.json()["detail"], "El CUIT 20123456789 no es válido. Revisá los dígitos.");
  config["cuit"] = 0;
  guardar(config);
  auto sin_cuit = http().post("/api/configuracion/asistente/pedido", Json::object());
  EXPECT_EQ(sin_cuit.estado, 400);
  EXPECT_EQ(sin_cuit.json()["detail"], "Antes de generar el pedido hace falta el CUIT del comercio.");
  EXPECT_EQ(leer_archivo(datos() / "pedido_homologacion.csr"), antes);
  EXPECT_EQ(http().post("/api/configuracion/asistente/pedido", Json{{"rehacer", "sí"}}).estado, 422);
}

TEST_F(Asistente, PedidoIlegibleCuentaComoAusente) {
  guardar(base());
  http().post("/api/configuracion/asistente/pedido", Json::object());

  // A damaged request file, then a key protected somewhere else.
  escribir_archivo(datos() / "pedido.csr", "esto no es un pedido");
  auto r = http().get("/api/configuracion/asistente");
  ASSERT_EQ(r.estado, 200) << r.cuerpo;
  EXPECT_EQ(r.json()["hay_pedido"], false);
  EXPECT_EQ(r.json()["paso"], "pedido");

  auto nuevo = http().post("/api/configuracion/asistente/pedido", Json::object()).json();
  EXPECT_EQ(nuevo["nuevo"], true);
  escribir_archivo(datos() / "clave_pendiente.key", std::string(secretos::PREFIJO_ARCHIVO) + "de otra computadora");
  r = http().get("/api/configuracion/asistente");
  EXPECT_EQ(r.json()["hay_pedido"], false);
  auto instalar = http().post("/api/configuracion/asistente/certificado",
                              Json{{"contenido", emitir(pares::clave_ec_pem(), CUIT_COMERCIO, "Computadores")}});
  EXPECT_EQ(instalar.estado, 400);
  EXPECT_EQ(instalar.json()["detail"], "No hay un pedido de certificado en curso. Generá el pedido y subilo a ARCA.");
}

TEST_F(Asistente, CertificadosQueNoSeInstalan) {
  guardar(base());
  http().post("/api/configuracion/asistente/pedido", Json::object());
  const std::string clave = asistente_arca::leer_pendiente(true)->clave;
  const std::string ajena = pares::clave_ec_pem();
  auto grande = casa / "grande.crt";
  escribir_archivo(grande, std::string(2 << 20, 'A'));

  struct Caso {
    const char* que;
    Json cuerpo;
    std::string detalle;
  };
  const std::string pareja =
      "Ese certificado no corresponde al pedido que generó la app. Suelen ser dos pedidos distintos: subí a ARCA el "
      "pedido que descargaste de acá.";
  std::vector<Caso> casos{
      {"otra clave, aunque también otro CUIT y entorno",
       Json{{"contenido", emitir(ajena, OTRO_CUIT_ASISTENTE, "Computadores Test")}}, pareja},
      {"otro CUIT", Json{{"contenido", emitir(clave, OTRO_CUIT_ASISTENTE, "Computadores")}},
       "ARCA devolvió un certificado del CUIT 20111111112, no del 20123456786."},
      {"otro CUIT y otro entorno: el CUIT primero",
       Json{{"contenido", emitir(clave, OTRO_CUIT_ASISTENTE, "Computadores Test")}},
       "ARCA devolvió un certificado del CUIT 20111111112, no del 20123456786."},
      {"de pruebas en producción", Json{{"contenido", emitir(clave, CUIT_COMERCIO, "Computadores Test")}},
       "El certificado recibido es de homologacion y se esperaba de produccion."},
      {"emisor desconocido", Json{{"contenido", emitir(clave, CUIT_COMERCIO, "Otra Autoridad")}},
       "El certificado recibido es de desconocido y se esperaba de produccion."},
      {"basura", Json{{"contenido", "-----BEGIN CERTIFICATE-----\nhola\n"}}, certificados::MENSAJE_CERTIFICADO_INVALIDO},
      {"en blanco", Json{{"contenido", " \n\t "}}, "Elegí el archivo del certificado (.crt) que bajaste de ARCA."},
      {"sin nada", Json::object(), "No se encontró ese archivo."},
      {"ruta inexistente", Json{{"ruta", (casa / "no-esta.crt").string()}}, "No se encontró ese archivo."},
      {"ruta a una carpeta", Json{{"ruta", casa.ruta().string()}}, "No se encontró ese archivo."},
      {"ruta a un dispositivo", Json{{"ruta", "/dev/zero"}}, "No se encontró ese archivo."},
      {"archivo demasiado grande", Json{{"ruta", grande.string()}}, certificados::MENSAJE_CERTIFICADO_INVALIDO},
  };
  for (const auto& c : casos) {
    auto r = http().post("/api/configuracion/asistente/certificado", c.cuerpo);
    EXPECT_EQ(r.estado, 400) << c.que << ": " << r.cuerpo;
    EXPECT_EQ(r.json()["detail"], c.detalle) << c.que;
  }
  EXPECT_FALSE(fs::exists(datos() / "certificado.crt"));
  EXPECT_TRUE(asistente_arca::leer_pendiente(true).has_value());

  // The good one, from a path.
  auto bueno = casa / "certificado de ARCA.crt";
  escribir_archivo(bueno, emitir_para_el_pedido(true));
  auto r = http().post("/api/configuracion/asistente/certificado", Json{{"ruta", bueno.string()}});
  ASSERT_EQ(r.estado, 200) << r.cuerpo;
  EXPECT_EQ(leer_archivo(datos() / "certificado.crt"), leer_archivo(bueno));

  // Nothing pending any more.
  r = http().post("/api/configuracion/asistente/certificado", Json{{"ruta", bueno.string()}});
  EXPECT_EQ(r.estado, 400);
  EXPECT_EQ(r.json()["detail"], "No hay un pedido de certificado en curso. Generá el pedido y subilo a ARCA.");
}

TEST_F(Asistente, CertificadoVencidoVuelveAlPedidoYSeRenueva) {
  guardar(base());
  const std::string clave = pares::clave_ec_pem();
  auto par = configuracion::par_de_certificados(true);
  const std::string vencido = emitir(clave, CUIT_COMERCIO, "Computadores", Reloj::now() - 3 * UN_DIA, "tarvana2301011200");
  escribir_archivo(par.certificado, vencido);
  secretos::escribir(par.clave, clave);
  guardar(base());

  auto e = http().get("/api/configuracion/asistente?comprobar=true").json();
  EXPECT_EQ(e["paso"], "pedido");
  EXPECT_EQ(e["renovacion"], true);
  EXPECT_EQ(e["comprobado"], false);
  EXPECT_EQ(e["alias"], "tarvana2301011200");
  EXPECT_EQ(paso(e, "certificado")["estado"], "error");
  EXPECT_EQ(afip.cantidad(), 0);

  // The renewal keeps the alias: ARCA's authorisations and point of sale belong to it.
  auto pedido = http().post("/api/configuracion/asistente/pedido", Json::object()).json();
  EXPECT_EQ(pedido["alias"], "tarvana2301011200");
  EXPECT_EQ(pedido["renovacion"], true);
  EXPECT_EQ(pedido["nuevo"], true);
  e = http().get("/api/configuracion/asistente").json();
  EXPECT_EQ(e["paso"], "certificado");
  EXPECT_EQ(e["renovacion"], true);
  EXPECT_EQ(http().post("/api/configuracion/asistente/pedido", Json::object()).json()["renovacion"], true);

  auto r = http().post("/api/configuracion/asistente/certificado", Json{{"contenido", emitir_para_el_pedido(true)}});
  ASSERT_EQ(r.estado, 200) << r.cuerpo;
  EXPECT_EQ(r.json()["asistente"]["paso"], "servicios");
  EXPECT_EQ(resumen(paso(r.json()["asistente"], "pedido")),
            "ok | Ya no hace falta: el certificado «tarvana2301011200» está instalado.");

  // The expired pair stays beside the new one under dated names.
  std::vector<std::string> anteriores;
  for (auto& f : fs::directory_iterator(datos()))
    if (contiene(f.path().filename().string(), ".anterior-")) anteriores.push_back(f.path().filename().string());
  std::sort(anteriores.begin(), anteriores.end());
  ASSERT_EQ(anteriores.size(), 2u);
  EXPECT_TRUE(std::regex_match(anteriores[0], std::regex(R"(certificado\.anterior-\d{8}-\d{6}\.crt)"))) << anteriores[0];
  EXPECT_TRUE(std::regex_match(anteriores[1], std::regex(R"(clave_privada\.anterior-\d{8}-\d{6}\.key)"))) << anteriores[1];
  EXPECT_EQ(leer_archivo(datos() / anteriores[0]), vencido);
  EXPECT_EQ(secretos::leer(datos() / anteriores[1]), clave);
}

TEST_F(Asistente, BuscaElCertificadoEnDescargas) {
  guardar(base());
  EXPECT_EQ(http().get("/api/configuracion/asistente/certificado/detectar").json(), (Json{{"encontrado", false}}));
  http().post("/api/configuracion/asistente/pedido", Json::object());
  const std::string bueno = emitir_para_el_pedido(true);

  auto poner = [&](const fs::path& ruta, const std::string& contenido, std::chrono::hours antiguedad) {
    fs::create_directories(ruta.parent_path());
    escribir_archivo(ruta, contenido);
    auto t = Reloj::to_time_t(Reloj::now() - antiguedad);
    struct timespec tiempos[2] = {{t, 0}, {t, 0}};
    ::utimensat(AT_FDCWD, ruta.c_str(), tiempos, 0);
  };
  using std::chrono::hours;
  poner(casa / "Downloads" / "viejo.crt", bueno, hours(73));                 // too old
  poner(casa / "Desktop" / "anterior.pem", bueno, hours(30));                 // matches, older
  poner(casa / "Descargas" / "ARCA.CRT", bueno, hours(5));                    // matches: the one
  poner(casa / "Descargas" / "otro.cer", emitir(pares::clave_ec_pem(), CUIT_COMERCIO, "Computadores"), hours(1));
  poner(casa / "Escritorio" / "roto.crt", "-----BEGIN CERTIFICATE-----\nxx", hours(1));
  poner(casa / "Downloads" / "sub" / "dentro.crt", bueno, hours(1));          // subfolders are not searched
  poner(casa / "Downloads" / "certificado.txt", bueno, hours(1));             // not a certificate's extension

  auto r = http().get("/api/configuracion/asistente/certificado/detectar");
  ASSERT_EQ(r.estado, 200) << r.cuerpo;
  auto d = r.json();
  EXPECT_EQ(d["encontrado"], true);
  EXPECT_EQ(d["nombre"], "ARCA.CRT");
  EXPECT_EQ(fs::path(d["ruta"].get<std::string>()), casa / "Descargas" / "ARCA.CRT");
  EXPECT_TRUE(std::regex_match(d["modificado"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")));
  EXPECT_EQ(d["alias"], asistente_arca::leer_pendiente(true)->alias);
  EXPECT_EQ(d["vence"], certificados::inspeccionar(bueno).vence);

  // The XDG download folder counts too, with $HOME expanded.
  poner(casa / ".config" / "user-dirs.dirs", "# carpetas\nXDG_DOWNLOAD_DIR=\"$HOME/Bajados\"\n", hours(0));
  poner(casa / "Bajados" / "nuevo.crt", bueno, hours(2));
  EXPECT_EQ(http().get("/api/configuracion/asistente/certificado/detectar").json()["nombre"], "nuevo.crt");

  // Only the key pairing is tested here: a certificate of another CUIT for this key is found.
  poner(casa / "Bajados" / "nuevo.crt", emitir(asistente_arca::leer_pendiente(true)->clave, OTRO_CUIT_ASISTENTE, "Computadores"),
        hours(2));
  EXPECT_EQ(http().get("/api/configuracion/asistente/certificado/detectar").json()["nombre"], "nuevo.crt");
}

TEST_F(Asistente, GuardaElPedidoDondeEligeLaPersona) {
  guardar(base());
  // Without a window the copy goes to the Downloads folder of the home folder.
  auto r = http().post("/api/configuracion/asistente/pedido/guardar");
  ASSERT_EQ(r.estado, 200) << r.cuerpo;
  auto g = r.json();
  EXPECT_EQ(g["cancelado"], false);
  EXPECT_EQ(fs::path(g["archivo"].get<std::string>()), casa / "Downloads" / "pedido.csr");
  EXPECT_EQ(leer_archivo(casa / "Downloads" / "pedido.csr"), asistente_arca::leer_pendiente(true)->pedido);
  EXPECT_EQ(g["alias"], asistente_arca::leer_pendiente(true)->alias);

  // A failure of the copy is the dialog's.
  fs::remove_all(casa / "Downloads");
  escribir_archivo(casa / "Downloads", "un archivo donde iría la carpeta");
  r = http().post("/api/configuracion/asistente/pedido/guardar");
  EXPECT_EQ(r.estado, 500);
  EXPECT_TRUE(empieza_con(r.json()["detail"].get<std::string>(), "No se pudo guardar la copia: ")) << r.cuerpo;

  // Cancelled.
  {
    auto escritorio = std::make_shared<EscritorioDePrueba>();
    escritorio->guardar = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    ganchos::Reemplazo<ganchos::Escritorio> puesto(escritorio);
    r = http().post("/api/configuracion/asistente/pedido/guardar");
  }
  EXPECT_EQ(r.json(), (Json{{"cancelado", true}, {"archivo", nullptr}, {"alias", asistente_arca::leer_pendiente(true)->alias}}));
}

TEST_F(Asistente, AbreLaPaginaDeArca) {
  auto bin = casa / "bin";
  fs::create_directories(bin);
  auto recibido = casa / "recibido";
  escribir_archivo(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > \"" + recibido.string() + "\"\n");
  ::chmod((bin / "xdg-open").c_str(), 0755);
  Variable path("PATH", bin.string() + ":/usr/bin:/bin");
  Variable pantalla("DISPLAY", ":99");

  auto r = http().post("/api/abrir-arca");
  ASSERT_EQ(r.estado, 200) << r.cuerpo;
  EXPECT_EQ(r.json(), (Json{{"url", asistente_arca::ARCA_PORTAL}}));
  EXPECT_EQ(leer_archivo(recibido), std::string("1\n") + asistente_arca::ARCA_PORTAL + "\n");

  escribir_archivo(bin / "xdg-open", "#!/bin/sh\nexit 3\n");
  r = http().post("/api/abrir-arca");
  EXPECT_EQ(r.estado, 500);
  auto detalle = r.json()["detail"].get<std::string>();
  EXPECT_TRUE(contiene(detalle, "Entrá a mano a ")) << detalle;
  EXPECT_TRUE(contiene(detalle, asistente_arca::ARCA_PORTAL)) << detalle;
}
