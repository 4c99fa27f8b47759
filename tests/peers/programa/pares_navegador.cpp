// Stand-ins for the browser tests, run as a separate process that node starts:
//
//   pares_navegador --datos DIR [--produccion] [--certificado bueno|vencido|ninguno] [--sin-datos]
//                   [--servicio [--legal-publicado] [--tope N] [--aviso TEXTO] [--actualizacion VERSION]]
//
// It fills DIR as a business ready to invoice (configuration, a certificate issued by the local
// authority, the private key protected for this user), starts the AfipSDK stand-in and prints
// one JSON line: {"afipsdk": url} (plus "puerto" with --servicio). Then it reads one JSON command
// per line from standard input and answers "ok" or "error: ..." per line; it ends when standard
// input closes.
//
// Without --servicio the test runs the real program on DIR with APP_URL_AFIPSDK = afipsdk. With
// --servicio the service runs in this process, for what the program takes only from the
// provider (published legal texts, signed rules with a threshold or a notice), and with the
// installer's password CLAVE_INSTALADOR; --actualizacion publishes that version on the download
// site's stand-in, already checked as the launcher would.
#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/todas_las_rutas.h"
#include "peers/afipsdk_par.h"
#include "peers/autoridad_arca.h"
#include "peers/descargas_par.h"
#include "portability/legal.h"
#include "provider/actualizacion.h"
#include "provider/instalador.h"
#include "provider/reglas.h"
#include "records/database.h"
#include "records/models.h"
#include "safekeeping/secretos.h"
#include "shell/configuracion.h"
#include "shell/estado.h"
#include "shell/registros.h"
#include "shell/rutas.h"
#include "shell/servicio.h"

using namespace tarvana;
using Reloj = std::chrono::system_clock;

namespace {

constexpr long long CUIT_COMERCIO = 20123456786;
constexpr const char* CLAVE_INSTALADOR = "clave del instalador de prueba";
constexpr const char* SAL_INSTALADOR = "00112233445566778899aabbccddeeff";

struct Opciones {
  std::string datos;
  bool produccion = false;
  std::string certificado = "bueno";
  bool servicio = false;
  bool sin_datos = false;
  bool legal_publicado = false;
  std::optional<double> tope;
  std::string aviso;
  std::string actualizacion;
};

void preparar_carpeta(const Opciones& o) {
  auto c = configuracion::VALORES_POR_DEFECTO();
  c["cuit"] = CUIT_COMERCIO;
  c["production"] = o.produccion;
  c["access_token"] = "token-de-las-pruebas-del-navegador-0123456789";
  if (!o.sin_datos) {
    c["razon_social"] = "Almacén Ñandú SRL";
    c["nombre_fantasia"] = "Almacén Ñandú";
    c["domicilio_comercial"] = "San Martín 123, Rosario";
    c["ingresos_brutos"] = "20-12345678-6";
    c["inicio_actividades"] = "03/2021";
    c["condicion_iva_emisor"] = "Responsable Monotributo";
  }
  configuracion::guardar(c);
  if (o.certificado == "ninguno") return;
  const auto hasta = o.certificado == "vencido" ? Reloj::now() - std::chrono::hours(24 * 3)
                                                : Reloj::now() + std::chrono::hours(24 * 365);
  const std::string clave = pares::clave_ec_pem();
  pares::Emision e;
  e.emisor = o.produccion ? "Computadores" : "Computadores Test";
  e.sujeto = {{"CN", "tarvana01"}, {"serialNumber", "CUIT " + std::to_string(CUIT_COMERCIO)}};
  e.clave_pem = clave;
  e.desde = Reloj::now() - std::chrono::hours(24 * 400);
  e.hasta = hasta;
  auto par = configuracion::par_de_certificados(o.produccion);
  secretos::escribir(par.clave, clave);
  std::ofstream(par.certificado, std::ios::binary) << pares::emitir_certificado(e);
}

void publicar_reglas(const Opciones& o) {
  if (!o.tope && o.aviso.empty()) return;
  Json r{{"tipo", "reglas"}, {"emitidas", "2026-01-01T00:00:00"}, {"version_minima", ""},
         {"aviso", o.aviso}, {"errores", Json::array()}, {"tope_identificacion_cf", nullptr}};
  if (o.tope) r["tope_identificacion_cf"] = *o.tope;
  std::ofstream(reglas::archivo(), std::ios::binary) << volcar(pares::sobre_firmado(r));
  reglas::_olvidar();
}

// One command: {"persona": {"wsid", "cuit", "datos"}}, {"demorar": {"tipo", "ms", "veces"}},
// {"error_arca": {"tipo", "codigo", "mensaje", "veces"}}, {"cortar": {"tipo", "veces"}},
// {"firmar": {"pedido", "destino", "produccion"}} (ARCA's authority signs a request; the
// certificate is written to destino, as a browser download would leave it), {"retener": ruta}
// and {"soltar": true} (the download site stops halfway through that file, then goes on).
void ejecutar(pares::AfipSdkPar& afip, pares::DescargasPar* descargas, const Json& orden) {
  if ((orden.contains("retener") || orden.contains("soltar")) && !descargas)
    throw std::runtime_error("sin sitio de descargas (falta --actualizacion)");
  if (orden.contains("retener")) {
    descargas->retener(orden["retener"].get<std::string>());
  } else if (orden.contains("soltar")) {
    descargas->soltar();
  } else if (orden.contains("firmar")) {
    const auto& f = orden["firmar"];
    pares::Emision e;
    e.emisor = f.value("produccion", false) ? "Computadores" : "Computadores Test";
    e.pedido_pem = f["pedido"].get<std::string>();
    e.desde = Reloj::now() - std::chrono::hours(1);
    e.hasta = Reloj::now() + std::chrono::hours(24 * 730);
    const std::filesystem::path destino = f["destino"].get<std::string>();
    std::filesystem::create_directories(destino.parent_path());
    std::ofstream(destino, std::ios::binary) << pares::emitir_certificado(e);
  } else if (orden.contains("persona")) {
    const auto& p = orden["persona"];
    afip.fijar_persona(p.value("wsid", "ws_sr_constancia_inscripcion"), p["cuit"].get<long long>(), p["datos"]);
  } else if (orden.contains("demorar")) {
    const auto& d = orden["demorar"];
    afip.demorar(d["tipo"].get<std::string>(), std::chrono::milliseconds(d["ms"].get<long long>()), d.value("veces", 1));
  } else if (orden.contains("error_arca")) {
    const auto& d = orden["error_arca"];
    afip.error_arca(d["tipo"].get<std::string>(), d["codigo"].get<int>(), d["mensaje"].get<std::string>(),
                    d.value("veces", 1));
  } else if (orden.contains("cortar")) {
    const auto& d = orden["cortar"];
    afip.cortar(d["tipo"].get<std::string>(), d.value("veces", 1));
  } else {
    throw std::runtime_error("orden desconocida");
  }
}

Opciones leer_opciones(int argc, char** argv) {
  Opciones o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto valor = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error("falta el valor de " + a);
      return argv[++i];
    };
    if (a == "--datos") o.datos = valor();
    else if (a == "--produccion") o.produccion = true;
    else if (a == "--certificado") o.certificado = valor();
    else if (a == "--servicio") o.servicio = true;
    else if (a == "--sin-datos") o.sin_datos = true;
    else if (a == "--legal-publicado") o.legal_publicado = true;
    else if (a == "--tope") o.tope = std::stod(valor());
    else if (a == "--aviso") o.aviso = valor();
    else if (a == "--actualizacion") o.actualizacion = valor();
    else throw std::runtime_error("opción desconocida: " + a);
  }
  if (o.datos.empty()) throw std::runtime_error("falta --datos");
  return o;
}

}  // namespace

// The installer's password of the service run in this process; the program itself never has one.
namespace tarvana::clave_instalador {
std::optional<Constantes> constantes_de_prueba() {
  static const Constantes c{SAL_INSTALADOR, instalador::derivar(CLAVE_INSTALADOR, SAL_INSTALADOR, ITERACIONES)};
  return c;
}
}  // namespace tarvana::clave_instalador

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  try {
    const Opciones o = leer_opciones(argc, argv);
    pares::AfipSdkPar afip;
    rutas::fijar_datos(o.datos);
    db::usar_carpeta_de_datos(rutas::DATOS);
    db::usar_sqlite();
    registros::reiniciar();

    std::unique_ptr<servicio::Servidor> servidor;
    std::thread hilo;
    Json listo{{"afipsdk", afip.url()}};
    std::unique_ptr<pares::DescargasPar> descargas;
    if (o.servicio) {
      ::setenv("APP_URL_AFIPSDK", afip.url().c_str(), 1);
      ::setenv("APP_URL_SERVICIO", "", 1);
      ::setenv("APP_URL_DESCARGAS", "", 1);
      if (!o.actualizacion.empty()) {
        descargas = std::make_unique<pares::DescargasPar>();
        const std::string instalador(3 << 20, 'x');
        const std::string archivo = "Tarvana_" + o.actualizacion + ".exe";
        descargas->publicar_archivo("/" + archivo, instalador);
        descargas->publicar_json("/version.json",
                                 pares::sobre_firmado(Json{{"tipo", "actualizacion"},
                                                           {"version", o.actualizacion},
                                                           {"archivo", archivo},
                                                           {"sha256", pares::sha256_hex(instalador)},
                                                           {"fecha", "10/12/2026"},
                                                           {"novedades", "Recibos por WhatsApp.\nArreglos en la caja."}}));
        ::setenv("APP_URL_DESCARGAS", descargas->url().c_str(), 1);
      }
      ::unsetenv("APP_MODO");
      if (o.legal_publicado)
        legal::fijar_valores_para_pruebas({{"TITULAR", "Ana María Núñez"},
                                           {"CUIL_TITULAR", "27-28123456-4"},
                                           {"DOMICILIO_TITULAR", "Av. Siempre Viva 742, Rosario"},
                                           {"CONTACTO", "privacidad@ejemplo.com.ar"},
                                           {"CONTACTO_PRIVACIDAD", "privacidad@ejemplo.com.ar"},
                                           {"REGISTRO_AAIP", "Base inscripta ante la AAIP"}});
      registrar_todas_las_rutas();
      preparar_carpeta(o);
      publicar_reglas(o);
      {
        // The engine this program chose stays (a test schema in the cloud mode).
        struct NubeLocal : ganchos::Nube {
          bool preparar_base() override {
            db::preparar_base();
            return true;
          }
        };
        ganchos::Reemplazo<ganchos::Nube> puesto(std::make_shared<NubeLocal>());
        servicio::preparar();
      }
      if (descargas) actualizacion::consultar(true);
      servicio::Opciones so;
      so.puerto = 0;
      so.frontend = std::filesystem::path(TARVANA_RAIZ) / "frontend";
      servidor = std::make_unique<servicio::Servidor>(so);
      listo["puerto"] = servidor->enlazar();
      hilo = std::thread([&] { servidor->atender(); });
    } else {
      preparar_carpeta(o);
    }
    std::cout << volcar(listo) << std::endl;

    std::string linea;
    while (std::getline(std::cin, linea)) {
      if (linea.empty()) continue;
      try {
        Json orden;
        if (!analizar(linea, orden)) throw std::runtime_error("no es JSON");
        ejecutar(afip, descargas.get(), orden);
        std::cout << "ok" << std::endl;
      } catch (const std::exception& e) {
        std::cout << "error: " << e.what() << std::endl;
      }
    }
    if (servidor) {
      servidor->detener();
      hilo.join();
    }
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "pares_navegador: " << e.what() << std::endl;
    return 1;
  }
}
