// Published rules: validation, fetching with its anti-rollback rule, the stored copy, and what
// the rest of the program reads from them.
#include "common/texto.h"
#include "provider/comun.h"
#include "shell/marca.h"

using namespace tarvana;
using namespace tarvana::pruebas;
namespace fs = std::filesystem;

namespace {

// Entry i, counted from 1, is "codigo i" with "Mensaje i". Entry k therefore sits at index k - 1,
// and every entry is distinct.
Json errores(int n) {
  Json e = Json::array();
  for (int i = 1; i <= n; ++i)
    e.push_back({{"contiene", "codigo " + std::to_string(i)}, {"mensaje", "Mensaje " + std::to_string(i)}});
  return e;
}

// A document that every rule accepts.
Json reglas_base() {
  return Json{{"tipo", "reglas"},
              {"emitidas", "2025-03-01T10:00:00"},
              {"version_minima", ""},
              {"aviso", "ARCA en mantenimiento el domingo"},
              {"errores", errores(3)},
              {"tope_identificacion_cf", 10000000}};
}

// Works on a copy, so the base passed in stays as it was.
Json con(Json base, const std::string& clave, Json valor) {
  base[clave] = std::move(valor);
  return base;
}

Json sin(Json base, const std::string& clave) {
  base.erase(clave);
  return base;
}

// Replaces the entry at 1-based posicion among n good ones.
Json con_error_en(int n, int posicion, Json entrada) {
  auto e = errores(n);
  e[posicion - 1] = std::move(entrada);
  return con(reglas_base(), "errores", e);
}

}  // namespace

TEST(ValidarReglas, ValidacionTodoONada) {
  // One bad member anywhere rejects the whole document. "version_minima" must read as a nonzero
  // version. "errores" must be an array of objects, each with a non-blank "contiene" and a
  // non-empty string "mensaje". The ceiling must be a positive number, not a boolean, string or
  // array.
  const Json invalidas[] = {
      Json::array(),
      con(reglas_base(), "tipo", "actualizacion"),
      sin(reglas_base(), "tipo"),
      sin(reglas_base(), "emitidas"),
      con(reglas_base(), "emitidas", 20250301),
      con(reglas_base(), "version_minima", "abc"),
      con(reglas_base(), "version_minima", "0"),
      con(reglas_base(), "version_minima", "0.0"),
      con(reglas_base(), "version_minima", 2),
      con(reglas_base(), "aviso", Json::object()),
      con(reglas_base(), "errores", "10015"),
      con(reglas_base(), "errores", Json::object()),
      con_error_en(150, 50, {{"contiene", ""}, {"mensaje", "M"}}),
      con_error_en(150, 50, {{"contiene", "   "}, {"mensaje", "M"}}),
      con_error_en(150, 50, {{"mensaje", "M"}}),
      con_error_en(150, 50, {{"contiene", "x"}, {"mensaje", ""}}),
      con_error_en(150, 50, {{"contiene", "x"}, {"mensaje", nullptr}}),
      con_error_en(150, 50, {{"contiene", true}, {"mensaje", "M"}}),
      con_error_en(150, 50, "x"),
      con(reglas_base(), "tope_identificacion_cf", 0),
      con(reglas_base(), "tope_identificacion_cf", -5000),
      con(reglas_base(), "tope_identificacion_cf", true),
      con(reglas_base(), "tope_identificacion_cf", "10000000"),
      con(reglas_base(), "tope_identificacion_cf", Json::array({1})),
  };
  // Dumps are cut to 300 characters to keep failure messages short.
  for (const auto& d : invalidas) EXPECT_FALSE(reglas::validar(d)) << d.dump().substr(0, 300);

  auto r = reglas::validar(reglas_base());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->emitidas, "2025-03-01T10:00:00");
  EXPECT_EQ(r->aviso, "ARCA en mantenimiento el domingo");
  EXPECT_EQ(r->errores.size(), 3u);
  ASSERT_TRUE(r->tope_identificacion_cf);
  EXPECT_EQ(*r->tope_identificacion_cf, 10000000.0);

  // Only the first 100 entries are read: a bad 120th does not matter.
  r = reglas::validar(con(reglas_base(), "errores", errores(150)));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->errores.size(), 100u);
  EXPECT_EQ(r->errores.back().contiene, "codigo 100");
  r = reglas::validar(con_error_en(150, 120, {{"contiene", ""}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->errores.size(), 100u);

  // Missing or null members take their defaults.
  r = reglas::validar(Json{{"tipo", "reglas"}, {"emitidas", ""}, {"errores", nullptr}, {"tope_identificacion_cf", nullptr}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->version_minima, "");
  EXPECT_EQ(r->aviso, "");
  EXPECT_TRUE(r->errores.empty());
  EXPECT_FALSE(r->tope_identificacion_cf);

  // A version of one or two parts is enough, as long as it is not all zeros.
  for (const char* v : {"1.9", "0.0.1", "2"}) EXPECT_TRUE(reglas::validar(con(reglas_base(), "version_minima", v))) << v;
  // A fractional ceiling is allowed.
  r = reglas::validar(con(reglas_base(), "tope_identificacion_cf", 0.5));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r->tope_identificacion_cf, 0.5);
}

// Overlong texts are cut rather than refused. The issue date is cut to 25, the notice to 400 and
// "contiene" to 200, counted in characters so multi-byte letters are never split. "mensaje" is cut
// to 600 and "accion" to 300; here they are ASCII, so bytes equal characters.
TEST(ValidarReglas, RecortesEnCaracteresYTextosDeLasEntradas) {
  std::string largo_e, largo_a, largo_c, largo_m, largo_x;
  for (int i = 0; i < 30; ++i) largo_e += "é";
  for (int i = 0; i < 500; ++i) largo_a += "ñ";
  for (int i = 0; i < 250; ++i) largo_c += "á";
  for (int i = 0; i < 700; ++i) largo_m += "m";
  for (int i = 0; i < 400; ++i) largo_x += "x";
  auto d = reglas_base();
  d["emitidas"] = largo_e;
  d["aviso"] = largo_a;
  d["errores"] = Json::array({{{"contiene", largo_c}, {"mensaje", largo_m}, {"accion", largo_x}},
                              {{"contiene", 10015}, {"mensaje", "Código numérico"}, {"accion", nullptr}}});
  auto r = reglas::validar(d);
  ASSERT_TRUE(r);
  EXPECT_EQ(largo_utf8(r->emitidas), 25u);
  EXPECT_EQ(largo_utf8(r->aviso), 400u);
  // Cutting 500 two-byte letters at 400 characters still leaves valid UTF-8.
  EXPECT_TRUE(es_utf8_valido(r->aviso));
  EXPECT_EQ(largo_utf8(r->errores[0].contiene), 200u);
  EXPECT_EQ(r->errores[0].mensaje.size(), 600u);
  EXPECT_EQ(r->errores[0].accion.size(), 300u);
  // A numeric "contiene" becomes its digits as text, and a null "accion" becomes "".
  EXPECT_EQ(r->errores[1].contiene, "10015");
  EXPECT_EQ(r->errores[1].accion, "");
}

namespace {

class Reglas : public ConSitio {
 protected:
  // Publishes the document, signed with the test key, at the path the program fetches.
  void publicar(const Json& datos) { sitio.publicar_json("/reglas.json", pares::sobre_firmado(datos)); }
};

}  // namespace

TEST_F(Reglas, ConsultarGuardaLasNuevasYNuncaVuelveAtras) {
  EXPECT_EQ(reglas::aviso(), "");
  // With nothing published the fetch fails, and that is reported as no connection.
  EXPECT_EQ(reglas::consultar(), "sin_conexion");  // nothing published yet

  publicar(reglas_base());
  EXPECT_EQ(reglas::consultar(), "nuevas");
  EXPECT_EQ(reglas::aviso(), "ARCA en mantenimiento el domingo");
  EXPECT_EQ(reglas::tope_identificacion(), 10000000.0);
  // The stored file keeps the signed envelope as published; verifying it as "reglas" gives back
  // the document.
  const auto guardado = leer_archivo(reglas::archivo());
  EXPECT_EQ(actualizacion::verificar_firma(leer_json(reglas::archivo()), "reglas"), reglas_base());
  // The fetch sends the program's agent string.
  EXPECT_EQ(sitio.ultimas_cabeceras("/reglas.json")["user-agent"], std::string("Tarvana/") + marca::VERSION);

  // The same issue date, an earlier one, or a bad document change nothing.
  auto igual = con(reglas_base(), "aviso", "otro aviso");
  auto anterior = con(con(reglas_base(), "emitidas", "2025-02-28T23:59:59"), "tope_identificacion_cf", nullptr);
  // The wrong type, the wrong key and a zero ceiling are all "invalidas", even with a later date.
  auto como_nota = con(con(reglas_base(), "tipo", "actualizacion"), "emitidas", "2026");
  pares::ClaveFirma otra;
  struct Caso {
    Json publicado;
    const char* respuesta;
  } casos[] = {
      {pares::sobre_firmado(igual), "sin_cambios"},
      {pares::sobre_firmado(anterior), "sin_cambios"},
      {pares::sobre_firmado(como_nota), "invalidas"},
      {pares::sobre_firmado(con(reglas_base(), "emitidas", "2026"), otra), "invalidas"},
      {pares::sobre_firmado(con(con(reglas_base(), "emitidas", "2026"), "tope_identificacion_cf", 0)), "invalidas"},
      {Json{{"firmado", "x"}}, "invalidas"},
  };
  // After each refusal, the stored bytes and the values in force are unchanged.
  for (const auto& c : casos) {
    sitio.publicar_json("/reglas.json", c.publicado);
    EXPECT_EQ(reglas::consultar(), c.respuesta) << c.publicado.dump().substr(0, 120);
    EXPECT_EQ(leer_archivo(reglas::archivo()), guardado);
    EXPECT_EQ(reglas::aviso(), "ARCA en mantenimiento el domingo");
    EXPECT_EQ(reglas::tope_identificacion(), 10000000.0);
  }

  // A later date written without a time still counts as newer.
  publicar(con(con(reglas_base(), "emitidas", "2025-03-02"), "aviso", "nuevo aviso"));
  EXPECT_EQ(reglas::consultar(), "nuevas");
  EXPECT_EQ(reglas::aviso(), "nuevo aviso");

  // Without an acceptable address nothing is asked and the rules in force stay.
  direccion.fijar(std::string(""));
  EXPECT_EQ(reglas::consultar(), "sin_servidor");
  direccion.fijar(std::string("http://descargas.tarvana.com.ar"));
  EXPECT_EQ(reglas::consultar(), "sin_servidor");
  EXPECT_EQ(reglas::aviso(), "nuevo aviso");
}

TEST_F(Reglas, LaCopiaGuardadaSeVerificaAlCargar) {
  // The copy on disk is the envelope, pretty-printed; that whitespace does not affect
  // verification.
  auto publicado = pares::sobre_firmado(reglas_base());
  escribir_archivo(reglas::archivo(), volcar(publicado, 2));
  EXPECT_EQ(reglas::aviso(), "ARCA en mantenimiento el domingo");

  // Any character changed by hand: the next start uses the factory rules.
  auto firmado = publicado["firmado"].get<std::string>();
  // Touches the envelope text near the start, in the middle and at the end; swapping 'A' and 'B'
  // always changes the character.
  for (std::size_t i : {std::size_t{5}, firmado.size() / 2, firmado.size() - 1}) {
    auto tocado = firmado;
    tocado[i] = tocado[i] == 'A' ? 'B' : 'A';
    escribir_archivo(reglas::archivo(), volcar(Json{{"firmado", tocado}}, 2));
    // _olvidar drops the cached rules so that the next read reloads the file.
    reglas::_olvidar();
    EXPECT_EQ(reglas::aviso(), "") << i;
    EXPECT_FALSE(reglas::tope_identificacion()) << i;
  }
  // Empty, truncated, non-object and non-string envelopes also fall back to the factory rules.
  for (const char* roto : {"", "{", "[1,2]", "{\"firmado\": 3}"}) {
    escribir_archivo(reglas::archivo(), roto);
    reglas::_olvidar();
    EXPECT_EQ(reglas::aviso(), "") << roto;
  }

  // Read once per process: a later edit on disk is not seen until the next start.
  escribir_archivo(reglas::archivo(), volcar(publicado, 2));
  reglas::_olvidar();
  EXPECT_EQ(reglas::aviso(), "ARCA en mantenimiento el domingo");
  fs::remove(reglas::archivo());
  // The rules stay cached after the file is deleted.
  EXPECT_EQ(reglas::aviso(), "ARCA en mantenimiento el domingo");

  // With a damaged copy in force, a newer document is accepted again.
  escribir_archivo(reglas::archivo(), "{");
  reglas::_olvidar();
  publicar(con(reglas_base(), "emitidas", "2025-01-01"));
  EXPECT_EQ(reglas::consultar(), "nuevas");
  EXPECT_EQ(reglas::aviso(), "ARCA en mantenimiento el domingo");

  // The cloud serves many businesses: the factory rules apply there.
  VariableDeEntorno nube("APP_MODO", "nube");
  // In the cloud the stored rules are ignored and none are fetched.
  EXPECT_EQ(reglas::aviso(), "");
  EXPECT_EQ(reglas::consultar(), "sin_servidor");
}

TEST_F(Reglas, BloqueoPorVersionYTraduccionDeErrores) {
  // Without rules there is no minimum version and no translation.
  EXPECT_FALSE(reglas::bloqueo_por_version());
  EXPECT_FALSE(reglas::traducir("Error 10015"));

  auto d = reglas_base();
  // With a minimum of "1.9", versions "1.9.0" and later are not blocked.
  d["version_minima"] = "1.9";
  d["errores"] = Json::array({{{"contiene", "10015"}, {"mensaje", "El CUIT del comprador no es válido."},
                               {"accion", "Revisalo en la ficha del cliente."}},
                              {{"contiene", "Token Vencido"}, {"mensaje", "  La sesión con ARCA venció.  "}},
                              {{"contiene", "10"}, {"mensaje", "Nunca llega"}, {"accion", "porque otra va antes"}}});
  publicar(d);
  ASSERT_EQ(reglas::consultar(), "nuevas");

  // A version older than the minimum yields the block, and its text names both versions.
  auto b = reglas::bloqueo_por_version("1.8.2");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->detalle,
            "ARCA cambió algo que esta versión (1.8.2) no contempla: para facturar hace falta la 1.9 o posterior.");
  EXPECT_EQ(b->accion,
            "Actualizá el programa desde el aviso de arriba o en Configuración → Actualizaciones (es un clic; tus "
            "datos no se tocan).");
  EXPECT_TRUE(reglas::bloqueo_por_version());  // the running 1.8.2
  EXPECT_FALSE(reglas::bloqueo_por_version("1.9.0"));
  EXPECT_FALSE(reglas::bloqueo_por_version("1.10.0"));

  // Entries are tried in order, and the first whose "contiene" appears, ignoring case, wins; so
  // the "10" entry is never reached for 10015. The message is trimmed, and the action follows
  // after one space.
  EXPECT_EQ(reglas::traducir("Observación 10015: DocNro inválido"),
            "El CUIT del comprador no es válido. Revisalo en la ficha del cliente.");
  EXPECT_EQ(reglas::traducir("ERROR: TOKEN VENCIDO"), "La sesión con ARCA venció.");
  // A text that matches no entry gives no translation.
  EXPECT_FALSE(reglas::traducir("Error 602: sin resultados"));
}

// /api/config shows an empty notice and a null ceiling until rules are loaded.
TEST_F(Reglas, ElAvisoYElTopeLleganAApiConfig) {
  ServicioDePrueba s;
  auto antes = s.cliente().get("/api/config").json();
  EXPECT_EQ(antes["aviso_proveedor"], "");
  EXPECT_TRUE(antes["tope_identificacion_cf"].is_null());
  escribir_archivo(reglas::archivo(), volcar(pares::sobre_firmado(reglas_base())));
  // After the cache is dropped, the next request reads the newly written file.
  reglas::_olvidar();
  auto despues = s.cliente().get("/api/config").json();
  EXPECT_EQ(despues["aviso_proveedor"], "ARCA en mantenimiento el domingo");
  EXPECT_EQ(despues["tope_identificacion_cf"], 10000000.0);
}
