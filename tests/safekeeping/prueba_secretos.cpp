// Protected files and texts, the start-up protection of plain secrets, and the installation
// identity.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <regex>
#include <set>
#include <thread>

#include "common/errores.h"
#include "common/json.h"
#include "common/texto.h"
#include "entorno.h"
#include "platform/proteccion.h"
#include "safekeeping/secretos.h"
#include "shell/rutas.h"
#include "soporte/soporte.h"

namespace tarvana {
namespace {

using pruebas::CarpetaTemporal;
using pruebas::leer_archivo;
using pruebas::VariableTemporal;

const std::string PEM = "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEAq1w2\nñ\n-----END RSA PRIVATE KEY-----\n";
const std::string OTRO_USUARIO = "El secreto fue cifrado por otro usuario de Windows o en otra computadora.";
const std::string SIN_PROTECCION = "El secreto está cifrado con Windows y no se puede abrir en este equipo.";

std::string ilegible(const std::function<void()>& f) {
  try {
    f();
  } catch (const SecretoIlegible& e) {
    return e.what();
  }
  return "(sin SecretoIlegible)";
}

// Another operating-system user: a key file of its own.
std::unique_ptr<VariableTemporal> como_otro_usuario(const CarpetaTemporal& c) {
  return std::make_unique<VariableTemporal>(proteccion::VARIABLE_CLAVE, (c / "otro-usuario/clave").string());
}

std::unique_ptr<VariableTemporal> en_la_nube() { return std::make_unique<VariableTemporal>("APP_MODO", "nube"); }

std::set<std::string> archivos(const std::filesystem::path& carpeta) {
  std::set<std::string> r;
  for (auto& e : std::filesystem::directory_iterator(carpeta)) r.insert(e.path().filename());
  return r;
}

TEST(SecretosArchivos, EscribirYLeerConPrefijo) {
  CarpetaTemporal c;
  auto ruta = c / "clave_privada.key";
  secretos::escribir(ruta, PEM);
  std::string guardado = leer_archivo(ruta);
  ASSERT_GE(guardado.size(), 11u);
  EXPECT_EQ(guardado.substr(0, 11), std::string("MV-DPAPI-1\n", 11));
  EXPECT_EQ(guardado.find("BEGIN RSA"), std::string::npos);
  EXPECT_TRUE(secretos::esta_cifrado(guardado));
  EXPECT_EQ(secretos::leer(ruta), PEM);
  struct stat st {};
  ::stat(ruta.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(archivos(c.ruta()), std::set<std::string>{"clave_privada.key"});

  // Already protected content is stored as it is, not protected twice.
  EXPECT_EQ(secretos::a_guardar(guardado), guardado);
  secretos::escribir(c / "copia.key", guardado);
  EXPECT_EQ(secretos::leer(c / "copia.key"), PEM);

  // A plain file of an earlier version is read as it is.
  pruebas::escribir_archivo(c / "viejo.key", PEM);
  EXPECT_EQ(secretos::leer(c / "viejo.key"), PEM);
  EXPECT_THROW(secretos::leer(c / "no-existe.key"), secretos::ErrorDeArchivo);
}

TEST(SecretosArchivos, OtroUsuarioOAlteradoEsIlegible) {
  CarpetaTemporal c;
  auto ruta = c / "clave_privada.key";
  secretos::escribir(ruta, PEM);
  {
    auto otro = como_otro_usuario(c);
    EXPECT_EQ(ilegible([&] { secretos::leer(ruta); }), OTRO_USUARIO);
  }
  std::string guardado = leer_archivo(ruta);
  guardado[guardado.size() / 2] ^= 0x20;
  pruebas::escribir_archivo(c / "alterado.key", guardado);
  EXPECT_EQ(ilegible([&] { secretos::leer(c / "alterado.key"); }), OTRO_USUARIO);
  pruebas::escribir_archivo(c / "solo-prefijo.key", "MV-DPAPI-1\n");
  EXPECT_EQ(ilegible([&] { secretos::leer(c / "solo-prefijo.key"); }), OTRO_USUARIO);
  EXPECT_EQ(secretos::leer(ruta), PEM);
}

TEST(SecretosArchivos, CifrarArchivoEnSuLugar) {
  CarpetaTemporal c;
  auto ruta = c / "clave.key";
  pruebas::escribir_archivo(ruta, PEM);
  EXPECT_TRUE(secretos::cifrar_archivo(ruta));
  EXPECT_TRUE(secretos::esta_cifrado(leer_archivo(ruta)));
  EXPECT_EQ(secretos::leer(ruta), PEM);
  std::string una_vez = leer_archivo(ruta);
  EXPECT_FALSE(secretos::cifrar_archivo(ruta));
  EXPECT_EQ(leer_archivo(ruta), una_vez);
  EXPECT_EQ(archivos(c.ruta()), std::set<std::string>{"clave.key"}) << "sin .cifrando sobrante";

  for (std::string vacio : {std::string(), std::string(" \n\t\r\n")}) {
    pruebas::escribir_archivo(c / "vacia.key", vacio);
    EXPECT_FALSE(secretos::cifrar_archivo(c / "vacia.key"));
    EXPECT_EQ(leer_archivo(c / "vacia.key"), vacio);
  }
  EXPECT_FALSE(secretos::cifrar_archivo(c / "no-existe.key"));
  EXPECT_FALSE(std::filesystem::exists(c / "no-existe.key"));
}

TEST(SecretosArchivos, SiNoSePuedeEscribirLaCopiaElOriginalQuedaIntacto) {
  CarpetaTemporal c;
  auto ruta = c / "clave.key";
  pruebas::escribir_archivo(ruta, PEM);
  std::filesystem::create_directory(c / "clave.key.cifrando");
  EXPECT_THROW(secretos::cifrar_archivo(ruta), secretos::ErrorDeArchivo);
  EXPECT_EQ(leer_archivo(ruta), PEM);

  // Nor when the user's key cannot be used.
  std::filesystem::remove(c / "clave.key.cifrando");
  pruebas::escribir_archivo(c / "clave-danada", "no es una clave");
  VariableTemporal danada(proteccion::VARIABLE_CLAVE, (c / "clave-danada").string());
  try {
    secretos::cifrar_archivo(ruta);
    ADD_FAILURE() << "tenía que fallar";
  } catch (const secretos::ErrorDeArchivo& e) {
    EXPECT_TRUE(std::regex_match(std::string(e.what()), std::regex(R"(Windows no pudo cifrar el secreto \(error \d+\)\.)")))
        << e.what();
  }
  EXPECT_EQ(leer_archivo(ruta), PEM);
}

TEST(SecretosArchivos, CifrarExistentesSoloLasClavesPlanasDeLaCarpeta) {
  CarpetaTemporal c;
  pruebas::escribir_archivo(c / "z.key", PEM + "z");
  pruebas::escribir_archivo(c / "b.key", PEM + "b");
  pruebas::escribir_archivo(c / "a.key", PEM + "a");
  std::filesystem::create_directory(c / "a.key.cifrando");  // a.key fails and is skipped
  secretos::escribir(c / "ya.key", PEM);
  std::string ya = leer_archivo(c / "ya.key");
  pruebas::escribir_archivo(c / "vacia.key", "  \n");
  pruebas::escribir_archivo(c / "certificado.crt", "cert");
  pruebas::escribir_archivo(c / "sub/d.key", PEM);

  EXPECT_EQ(secretos::cifrar_existentes(c.ruta()), (std::vector<std::string>{"b.key", "z.key"}));
  EXPECT_EQ(leer_archivo(c / "a.key"), PEM + "a");
  EXPECT_EQ(secretos::leer(c / "b.key"), PEM + "b");
  EXPECT_EQ(secretos::leer(c / "z.key"), PEM + "z");
  EXPECT_EQ(leer_archivo(c / "ya.key"), ya);
  EXPECT_EQ(leer_archivo(c / "vacia.key"), "  \n");
  EXPECT_EQ(leer_archivo(c / "certificado.crt"), "cert");
  EXPECT_EQ(leer_archivo(c / "sub/d.key"), PEM);
  EXPECT_TRUE(secretos::cifrar_existentes(c / "no-existe").empty());
}

TEST(SecretosTextos, FormaProtegidaIdempotenteYLectura) {
  CarpetaTemporal c;
  EXPECT_EQ(secretos::cifrar_texto(""), "");
  std::string token = "tok-ñandú-123";
  std::string protegido = secretos::cifrar_texto(token);
  ASSERT_TRUE(empieza_con(protegido, "dpapi1:"));
  std::string blob;
  EXPECT_TRUE(de_base64(protegido.substr(7), blob));
  EXPECT_EQ(base64(blob), protegido.substr(7)) << "Base64 estándar con relleno";
  EXPECT_EQ(secretos::cifrar_texto(protegido), protegido);
  EXPECT_EQ(secretos::descifrar_texto(protegido), token);
  EXPECT_EQ(secretos::descifrar_texto("plano-de-antes"), "plano-de-antes");
  EXPECT_EQ(secretos::descifrar_texto(""), "");

  // Whatever cannot be opened reads as empty.
  std::string utf8_roto = "dpapi1:" + base64(secretos::cifrar("\xff\xfe"));
  for (const std::string& malo : {std::string("dpapi1:"), std::string("dpapi1:%%%no-base64"),
                                  std::string("dpapi1:") + base64("corto"), utf8_roto})
    EXPECT_EQ(secretos::descifrar_texto(malo), "") << malo;
  auto otro = como_otro_usuario(c);
  EXPECT_EQ(secretos::descifrar_texto(protegido), "");
}

TEST(SecretosNube, NadaSeProtegeYLoProtegidoNoSeAbre) {
  CarpetaTemporal c;
  secretos::escribir(c / "protegida.key", PEM);
  std::string protegido = secretos::cifrar_texto("tok");
  pruebas::escribir_archivo(c / "plana.key", PEM);

  auto nube = en_la_nube();
  EXPECT_FALSE(secretos::disponible());
  EXPECT_EQ(secretos::a_guardar(PEM), PEM);
  secretos::escribir(c / "nueva.key", PEM);
  EXPECT_EQ(leer_archivo(c / "nueva.key"), PEM);
  EXPECT_EQ(secretos::cifrar_texto("tok"), "tok");
  EXPECT_EQ(secretos::descifrar_texto(protegido), "");
  EXPECT_EQ(ilegible([&] { secretos::leer(c / "protegida.key"); }), SIN_PROTECCION);
  EXPECT_FALSE(secretos::cifrar_archivo(c / "plana.key"));
  EXPECT_TRUE(secretos::cifrar_existentes(c.ruta()).empty());
  EXPECT_TRUE(secretos::proteger_secretos().empty());
  EXPECT_EQ(leer_archivo(c / "plana.key"), PEM);
}

// ---- installation identity ----

std::string sha256_hex(const std::string& s) {
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_sha256(), nullptr);
  return hex(std::string_view(reinterpret_cast<char*>(d), n));
}

Json leer_instalacion(const CarpetaTemporal& c) { return leer_json(c / "instalacion.json"); }

TEST(Instalacion, SeCreaUnaVezConSusFormas) {
  CarpetaTemporal c;
  auto i = secretos::instalacion();
  EXPECT_TRUE(std::regex_match(i.id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << i.id;
  EXPECT_TRUE(std::regex_match(i.clave, std::regex("[A-Za-z0-9_-]{43}"))) << i.clave;
  EXPECT_EQ(secretos::huella(), sha256_hex(i.clave));
  EXPECT_EQ(secretos::huella().size(), 64u);
  EXPECT_EQ(secretos::instalacion_id(), i.id);

  Json archivo = leer_instalacion(c);
  EXPECT_EQ(archivo["id"], i.id);
  std::string guardada = archivo["clave"];
  EXPECT_TRUE(empieza_con(guardada, "dpapi1:"));
  EXPECT_EQ(guardada.find(i.clave), std::string::npos);

  // Later calls read the same identity and leave the file alone.
  std::string antes = leer_archivo(c / "instalacion.json");
  auto mtime = std::filesystem::last_write_time(c / "instalacion.json");
  auto otra = secretos::credenciales();
  EXPECT_EQ(otra.id, i.id);
  EXPECT_EQ(otra.clave, i.clave);
  EXPECT_EQ(leer_archivo(c / "instalacion.json"), antes);
  EXPECT_EQ(std::filesystem::last_write_time(c / "instalacion.json"), mtime);

  std::filesystem::remove(c / "instalacion.json");
  auto nueva = secretos::instalacion();
  EXPECT_NE(nueva.id, i.id);
  EXPECT_NE(nueva.clave, i.clave);
}

TEST(Instalacion, OtrosMiembrosSeConservanYLaClavePlanaSeProtege) {
  CarpetaTemporal c;
  Json viejo = Json::object();
  viejo["id"] = "0f1e2d3c-4b5a-4697-8877-665544332211";
  viejo["clave"] = "clave-plana-de-una-version-anterior_12345678";
  viejo["extra"] = Json::array({1, "dos"});
  escribir_json_atomico(c / "instalacion.json", viejo);
  auto i = secretos::instalacion();
  EXPECT_EQ(i.id, "0f1e2d3c-4b5a-4697-8877-665544332211");
  EXPECT_EQ(i.clave, "clave-plana-de-una-version-anterior_12345678");
  Json ahora = leer_instalacion(c);
  EXPECT_EQ(ahora["extra"], viejo["extra"]);
  EXPECT_TRUE(empieza_con(ahora["clave"].get<std::string>(), "dpapi1:"));
  EXPECT_EQ(secretos::instalacion().clave, i.clave);
}

TEST(Instalacion, UnaCopiaEnOtraCuentaTieneIdentidadPropia) {
  CarpetaTemporal c;
  auto original = secretos::instalacion();
  auto clave_de_esta_cuenta = proteccion::archivo_de_clave();
  std::string archivo = leer_archivo(c / "instalacion.json");

  CarpetaTemporal copia;  // another account: a data folder and a user key of its own
  ASSERT_NE(proteccion::archivo_de_clave(), clave_de_esta_cuenta);
  pruebas::escribir_archivo(copia / "instalacion.json", archivo);
  auto alla = secretos::instalacion();
  EXPECT_NE(alla.id, original.id);
  EXPECT_NE(alla.clave, original.clave);
  EXPECT_EQ(secretos::instalacion().id, alla.id) << "y la conserva";

  rutas::fijar_datos(c.ruta());
  VariableTemporal de_vuelta(proteccion::VARIABLE_CLAVE, clave_de_esta_cuenta.string());
  auto aca = secretos::instalacion();
  EXPECT_EQ(aca.id, original.id);
  EXPECT_EQ(aca.clave, original.clave);
}

TEST(Instalacion, ArchivosDanadosDanUnaIdentidadNueva) {
  CarpetaTemporal c;
  struct Caso {
    std::string contenido;
    bool conserva_id;
  } casos[] = {
      {"", false},
      {"no es json", false},
      {"[1,2]", false},
      {R"({"id": 5, "clave": ["x"]})", false},
      // The id travels in a header: anything but a UUID is replaced.
      {R"({"id": "abc\r\nX-Otra: 1", "clave": "clave-plana-valida_123456789012345678901234"})", false},
      {R"({"id": "0f1e2d3c-4b5a-4697-8877-665544332211"})", true},
      {R"({"id": "0f1e2d3c-4b5a-4697-8877-665544332211", "clave": "dpapi1:AAAA"})", false},
  };
  for (auto& caso : casos) {
    pruebas::escribir_archivo(c / "instalacion.json", caso.contenido);
    auto i = secretos::instalacion();
    EXPECT_TRUE(std::regex_match(i.id, std::regex("[0-9a-f-]{36}"))) << caso.contenido;
    EXPECT_TRUE(std::regex_match(i.clave, std::regex("[A-Za-z0-9_-]{43}"))) << caso.contenido;
    EXPECT_EQ(i.id == "0f1e2d3c-4b5a-4697-8877-665544332211", caso.conserva_id) << caso.contenido;
    EXPECT_EQ(secretos::instalacion().clave, i.clave) << caso.contenido;
  }
}

TEST(Instalacion, VariosHilosAlMismoTiempoVenLaMismaIdentidad) {
  CarpetaTemporal c;
  std::vector<secretos::Instalacion> vistas(12);
  std::vector<std::thread> hilos;
  for (std::size_t i = 0; i < vistas.size(); ++i) hilos.emplace_back([&, i] { vistas[i] = secretos::instalacion(); });
  for (auto& h : hilos) h.join();
  for (auto& v : vistas) {
    EXPECT_EQ(v.id, vistas[0].id);
    EXPECT_EQ(v.clave, vistas[0].clave);
  }
  EXPECT_EQ(secretos::instalacion().id, vistas[0].id);
}

TEST(Instalacion, EnLaNubeLaClaveQuedaPlana) {
  CarpetaTemporal c;
  auto nube = en_la_nube();
  auto i = secretos::instalacion();
  EXPECT_EQ(leer_instalacion(c)["clave"], i.clave);
  EXPECT_EQ(secretos::instalacion().clave, i.clave);
}

}  // namespace
}  // namespace tarvana
