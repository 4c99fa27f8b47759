// The signed envelope, version numbers, the release-note rules and the host check.
#include <cstdio>

#include "common/texto.h"
#include "provider/comun.h"
#include "shell/marca.h"

using namespace tarvana;
using namespace tarvana::pruebas;

namespace {

// Builds a release note that passes every field rule. Tests sign its dump() and expect
// verification to return an object equal to nota(), so those comparisons rely on the default
// version. The sha256 is 64 lowercase hex characters, the format nota_aceptable requires.
Json nota(const std::string& version = "1.9.0") {
  return Json{{"tipo", "actualizacion"},
              {"version", version},
              {"archivo", "Tarvana-1.9.0.exe"},
              {"sha256", std::string(64, 'a')},
              {"fecha", "2025-03-01"},
              {"novedades", "Arreglos"}};
}

// An envelope whose parts are given already encoded.
Json sobre_crudo(const std::string& firmado) { return Json{{"firmado", firmado}}; }

}  // namespace

// Each case gives what is published, the type asked for and whether it passes. Trailing "=="
// padding on both parts is tolerated. Anything other than exactly one dot is refused, and so are a
// truncated signature, a non-Base64 character, or a payload that is not a UTF-8 JSON object with a
// string "tipo" matching the request.
TEST(Sobre, SoloPasaLaFirmaDelProveedorSobreLosBytesExactosYElTipoPedido) {
  // Earlier tests may have replaced the accepted keys; restoring them makes the test key the one
  // that verifies here.
  pares::restablecer_claves_aceptadas();
  const auto& clave = pares::clave_de_prueba();
  // A fresh key pair that is not among the accepted keys, used for the wrong-key case.
  pares::ClaveFirma otra;
  // The envelope is the URL-safe Base64 of the exact payload bytes, one dot, then the Base64 of
  // the signature over those bytes. p and s let broken envelopes be built by hand from valid
  // parts.
  const std::string carga = nota().dump();
  const std::string p = base64_url(carga), s = base64_url(clave.firmar(carga));
  // Signs arbitrary bytes, not only JSON, so payloads that are broken after decoding still carry a
  // good signature; only the payload check can then reject them.
  auto firmado_solo = [&](const std::string& bytes) { return pares::sobre_firmado(bytes); };
  std::string cambiada = carga;
  // Turns the first "1.9.0" into "2.9.0", so the payload differs by one byte while s still signs
  // the original.
  cambiada[cambiada.find("1.9.0")] = '2';

  struct Caso {
    const char* nombre;
    Json publicado;
    std::string tipo;
    bool aceptado;
  } casos[] = {
      {"válido", pares::sobre_firmado(carga), "actualizacion", true},
      {"con relleno", sobre_crudo(p + "==" + "." + s + "=="), "actualizacion", true},
      {"la misma nota pedida como reglas", pares::sobre_firmado(carga), "reglas", false},
      {"reglas firmadas leídas como nota", pares::sobre_firmado(Json{{"tipo", "reglas"}, {"emitidas", "1"}}),
       "actualizacion", false},
      {"dos puntos", sobre_crudo(p + "." + s + ".x"), "actualizacion", false},
      {"dos puntos seguidos", sobre_crudo(p + ".." + s), "actualizacion", false},
      {"sin punto", sobre_crudo(p + s), "actualizacion", false},
      {"otra clave", pares::sobre_firmado(carga, otra), "actualizacion", false},
      {"carga cambiada con la firma vieja", sobre_crudo(base64_url(cambiada) + "." + s), "actualizacion", false},
      {"firma corta", sobre_crudo(p + "." + s.substr(0, 40)), "actualizacion", false},
      {"Base64 inválido", sobre_crudo(p + "!." + s), "actualizacion", false},
      {"carga que no es objeto", firmado_solo("[\"actualizacion\"]"), "actualizacion", false},
      {"carga que no es JSON", firmado_solo("{\"tipo\": \"actualizacion\""), "actualizacion", false},
      {"carga con UTF-8 roto", firmado_solo("{\"tipo\": \"actualizacion\", \"x\": \"\xff\"}"), "actualizacion",
       false},
      {"tipo que no es texto", firmado_solo("{\"tipo\": 1}"), "actualizacion", false},
      {"firmado que no es texto", Json{{"firmado", 12}}, "actualizacion", false},
      {"sin firmado", Json{{"otro", p + "." + s}}, "actualizacion", false},
      {"no es objeto", Json::array({p + "." + s}), "actualizacion", false},
  };
  for (const auto& c : casos) {
    auto r = actualizacion::verificar_firma(c.publicado, c.tipo);
    EXPECT_EQ(r.has_value(), c.aceptado) << c.nombre;
    // On success the result is the parsed payload itself, which here is always nota().
    if (r && c.aceptado) {
      EXPECT_EQ(*r, nota()) << c.nombre;
    }
  }
}

TEST(Sobre, LasClavesSePruebanEnOrdenYSinClavesNadaPasa) {
  pares::ClaveFirma otra;
  auto publicado = pares::sobre_firmado(nota());
  const std::string mia = pares::clave_de_prueba().publica_pem();

  // The unparsable first entry and the wrong second key do not end the search; the third key still
  // verifies.
  pares::fijar_claves_aceptadas({"no es una clave", otra.publica_pem(), mia});
  EXPECT_TRUE(actualizacion::verificar_firma(publicado));

  // Another Ed25519 key alone verifies nothing.
  pares::fijar_claves_aceptadas({otra.publica_pem()});
  EXPECT_FALSE(actualizacion::verificar_firma(publicado));

  // With no keys at all, no envelope verifies.
  pares::fijar_claves_aceptadas({});
  EXPECT_FALSE(actualizacion::verificar_firma(publicado));
  // Leaves the default keys for the tests that follow.
  pares::restablecer_claves_aceptadas();
}

TEST(Sobre, ClavesDelAjusteDeCompilacion) {
  // The setting carries the Base64 bodies; each becomes a key that verifies.
  auto cuerpo = [](const std::string& pem) {
    std::string b;
    for (auto& linea : partir(pem, '\n'))
      if (!linea.empty() && !empieza_con(linea, "-----")) b += linea;
    return b;
  };
  pares::ClaveFirma otra;
  // Blanks around entries are trimmed, and the empty entries from ",," and the trailing comma are
  // dropped. That leaves exactly two keys, in the given order.
  auto claves = actualizacion::claves_de_ajuste(" " + cuerpo(otra.publica_pem()) + " ,," +
                                                cuerpo(pares::clave_de_prueba().publica_pem()) + ",");
  ASSERT_EQ(claves.size(), 2u);
  // Sixty is the Base64 length of 44 bytes: 14 full groups of three plus a padded last group make
  // 15 groups, and 15 × 4 = 60.
  EXPECT_EQ(cuerpo(pares::clave_de_prueba().publica_pem()).size(), 60u);
  pares::fijar_claves_aceptadas(claves);
  EXPECT_TRUE(actualizacion::verificar_firma(pares::sobre_firmado(nota())));
  // Keeping only the first key, the other pair's, shows that the second one was the key that
  // verified.
  pares::fijar_claves_aceptadas({claves[0]});
  EXPECT_FALSE(actualizacion::verificar_firma(pares::sobre_firmado(nota())));
  pares::restablecer_claves_aceptadas();
  // An empty setting yields no keys rather than one empty key.
  EXPECT_TRUE(actualizacion::claves_de_ajuste("").empty());
}

TEST(Sobre, ElProgramaNoLlevaElGanchoDeClavesDePrueba) {
  // The test key must never be accepted by the program: the hook that supplies it has no
  // definition there (at most the weak reference to it).
  std::string orden = std::string("nm -C ") + TARVANA_BINARIO + " 2>/dev/null";
  // If nm cannot be started, the check is skipped rather than failed.
  FILE* f = popen(orden.c_str(), "r");
  if (!f) GTEST_SKIP() << "sin nm";
  std::string salida;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) salida.append(buf, n);
  pclose(f);
  // A binary without a symbol table lists nothing, so the check cannot be made.
  if (salida.empty()) GTEST_SKIP() << "nm no listó nada";
  bool referencia = false;
  for (auto& linea : partir(salida, '\n')) {
    if (!contiene(linea, "actualizacion::claves_de_prueba")) continue;
    referencia = true;
    // nm marks defined code with T or t, weak definitions with W or V, and indirect functions with
    // i. An undefined weak reference carries none of these, so it is allowed.
    for (const char* definida : {" T ", " t ", " W ", " V ", " i "})
      EXPECT_FALSE(contiene(linea, definida)) << linea;
  }
  // Requiring at least one matching line keeps the test from passing just because the symbol was
  // renamed or stripped.
  EXPECT_TRUE(referencia) << "la lista de símbolos no muestra la referencia";
  // And this test program does carry it, so the test key is accepted here.
  EXPECT_FALSE(actualizacion::CLAVES().empty());
}

TEST(Version, NumeroYComparacion) {
  using V = std::vector<long long>;
  // numero keeps at most three numeric parts and skips a leading "v". It gives {0} for text
  // without a leading number, and clamps an overlong part to 10^18, as the 23-digit case shows.
  EXPECT_EQ(actualizacion::numero("1.9.0"), (V{1, 9, 0}));
  EXPECT_EQ(actualizacion::numero("v2.10.3.7"), (V{2, 10, 3}));
  EXPECT_EQ(actualizacion::numero("1.10"), (V{1, 10}));
  EXPECT_EQ(actualizacion::numero("abc"), (V{0}));
  EXPECT_EQ(actualizacion::numero(""), (V{0}));
  EXPECT_EQ(actualizacion::numero("99999999999999999999999.1"), (V{1000000000000000000LL, 1}));

  struct Caso {
    const char *a, *b;
    bool mas_nueva;
  } casos[] = {
      {"1.10.0", "1.9.10", true}, {"1.9.10", "1.10.0", false}, {"1.10.2", "1.9.9", true},
      {"1.10.0", "1.10", true},   {"1.10", "1.10.0", false},   {"1.8.2", "1.8.2", false},
      {"1.8.1", "1.8.2", false},  {"2.0.0", "1.99.99", true},  {"abc", "0.0.1", false},
  };
  // mas_nueva(a, b) is true only when a is strictly newer. "1.10.0" beats "1.10" because a missing
  // part counts as older, not as zero, and "abc" reads as {0}, which is below "0.0.1".
  for (const auto& c : casos) EXPECT_EQ(actualizacion::mas_nueva(c.a, c.b), c.mas_nueva) << c.a << " vs " << c.b;
}

TEST(NotaDeVersion, ReglasDeLosCampos) {
  EXPECT_TRUE(actualizacion::nota_aceptable(nota()));
  struct Caso {
    const char* campo;
    Json valor;
  } malos[] = {
      {"archivo", "../Tarvana.exe"},       {"archivo", "dir/Tarvana.exe"}, {"archivo", "dir\\Tarvana.exe"},
      {"archivo", "Tarvana.EXE"},          {"archivo", "Tarvana.msi"},     {"archivo", "Tarvana.exe.txt"},
      {"archivo", ".exe"},                 {"archivo", "Tarvana 1.exe"},   {"archivo", "Tarváña.exe"},
      {"archivo", 5},                      {"version", "1.9"},             {"version", "1.9.0.1"},
      {"version", "v1.9.0"},               {"version", "1.9.0 "},          {"version", "1..9"},
      {"version", 190},                    {"sha256", std::string(63, 'a')}, {"sha256", std::string(64, 'A')},
      {"sha256", std::string(64, 'g')},    {"sha256", nullptr},
  };
  // Each case changes one field of an acceptable note, so the refusal comes from that field alone.
  // The file must be a bare name with no separators, spaces or non-ASCII letters, ending in
  // lowercase ".exe" with something before it. The version must be exactly three dot-separated
  // numbers, and the hash 64 lowercase hex characters.
  for (const auto& c : malos) {
    auto d = nota();
    d[c.campo] = c.valor;
    EXPECT_FALSE(actualizacion::nota_aceptable(d)) << c.campo << " = " << c.valor.dump();
  }
  auto d = nota();
  // Underscores, hyphens and inner dots in the file name are allowed.
  d["archivo"] = "Tarvana_Setup-1.9.0.win64.exe";
  EXPECT_TRUE(actualizacion::nota_aceptable(d));
}

TEST(Direccion, ControlDelAnfitrion) {
  // APP_MODO is cleared so that cloud mode cannot hide the address; it is set only at the end.
  VariableDeEntorno modo("APP_MODO", std::nullopt);
  struct Caso {
    std::optional<std::string> variable;
    std::string esperado;
  } casos[] = {
      {"https://descargas.tarvana.com.ar/", "https://descargas.tarvana.com.ar"},
      {"https://cdn.tarvana.com.ar/canal//", "https://cdn.tarvana.com.ar/canal"},
      {"HTTPS://CDN.Tarvana.com.ar", "HTTPS://CDN.Tarvana.com.ar"},
      {"http://127.0.0.1:8123", "http://127.0.0.1:8123"},
      {"http://localhost", "http://localhost"},
      {"http://descargas.tarvana.com.ar", ""},
      {"https://otro.com", ""},
      {"https://eviltarvana.com.ar", ""},
      {"https://tarvana.com.ar.otro.com", ""},
      {"https://otro.com\\@cdn.tarvana.com.ar", ""},
      {"https://otro.com?.tarvana.com.ar", ""},
      {"https://otro.com#.tarvana.com.ar", ""},
      {"https://cdn.tarvana.com.ar:443x", ""},
      {"https://", ""},
      {"descargas.tarvana.com.ar", ""},
      {"", ""},
  };
  // https addresses on subdomains of the product's domain pass, with trailing slashes removed and
  // letter case kept. Plain http passes for loopback only. A host that merely ends with the domain
  // name, or carries it after "\\@", "?" or "#", gives "". So do a bad port, a missing host and a
  // missing scheme.
  for (const auto& c : casos) {
    VariableDeEntorno v("APP_URL_DESCARGAS", c.variable);
    EXPECT_EQ(actualizacion::url_base(), c.esperado) << c.variable.value_or("(sin variable)");
  }
  VariableDeEntorno v("APP_URL_DESCARGAS", "http://127.0.0.1:8123");
  VariableDeEntorno nube("APP_MODO", "nube");
  // In cloud mode even an accepted loopback address gives "".
  EXPECT_EQ(actualizacion::url_base(), "");
}

// The agent is the fixed product prefix, a slash and the build version, with no blanks.
TEST(Agente, NombreSinBlancosYVersion) { EXPECT_EQ(actualizacion::AGENTE(), std::string("Tarvana/") + marca::VERSION); }
