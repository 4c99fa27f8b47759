// The local service answers only its own window and local tools: foreign Host or Origin headers
// and non-JSON bodies are refused before any route runs, and nothing changes on disk.
#include <gtest/gtest.h>

#include "soporte/soporte.h"

using namespace tarvana;
using namespace tarvana::pruebas;

TEST(SoloLaVentana, ForeignHostsOriginsAndBodyTypes) {
  ServicioDePrueba s;
  auto& c = s.cliente();
  const std::string puerto = std::to_string(s.puerto());
  const std::string propio = "127.0.0.1:" + puerto;
  const std::string json = R"({"nombre_fantasia":"Almacén Nuevo"})";
  const std::string ruta = "/api/configuracion/comercio";
  auto config = s.datos() / "configuracion.json";

  // Each case sends a JSON body that would rename the commerce to the settings route, with one
  // header wrong.
  struct Caso {
    const char* que;
    std::string metodo, host, origen, tipo;
    int estado;
  } casos[] = {
      {"text/plain from a foreign site", "PUT", "malo.example", "http://malo.example", "text/plain", 403},
      {"text/plain POST from a foreign site", "POST", "malo.example:" + puerto, "http://malo.example",
       "text/plain", 403},
      {"rebound name with the right port", "PUT", "malo.example:" + puerto, "", "application/json", 403},
      {"own address, wrong port", "PUT", "127.0.0.1:1", "", "application/json", 403},
      {"foreign origin with our Host", "PUT", propio, "http://malo.example", "application/json", 403},
      {"opaque origin", "PUT", propio, "null", "application/json", 403},
      {"text/plain without Origin", "PUT", propio, "", "text/plain", 415},
      {"form body", "PUT", propio, "", "application/x-www-form-urlencoded", 415},
  };
  for (const auto& k : casos) {
    // The file is read before each request, so any write by a refused request is caught.
    auto antes = leer_archivo(config);
    std::multimap<std::string, std::string> h{{"Host", k.host}, {"Content-Type", k.tipo}};
    // An empty origen sends no Origin header at all; "null" is sent as that literal text.
    if (!k.origen.empty()) h.emplace("Origin", k.origen);
    auto r = c.pedir(k.metodo, ruta, json, h);
    EXPECT_EQ(r.estado, k.estado) << k.que << ": " << r.cuerpo;
    EXPECT_TRUE(r.json()["detail"].is_string()) << k.que;
    // No refusal may carry an access-control-allow-origin header.
    EXPECT_EQ(r.cabeceras.count("access-control-allow-origin"), 0u) << k.que;
    EXPECT_EQ(leer_archivo(config), antes) << k.que;
  }

  // Reading answers through a rebound name is refused too.
  EXPECT_EQ(c.pedir("GET", "/api/config", "", {{"Host", "malo.example:" + puerto}}).estado, 403);
  // No cross-origin permission, whatever is asked.
  auto pre = c.pedir("OPTIONS", ruta, "",
                     {{"Host", propio}, {"Origin", "http://malo.example"}, {"Access-Control-Request-Method", "PUT"}});
  // A preflight from a foreign origin gets an error status and no permission header.
  EXPECT_GE(pre.estado, 400);
  EXPECT_EQ(pre.cabeceras.count("access-control-allow-origin"), 0u);

  // Each refused origin is logged once per run, however often it knocks.
  for (int i = 0; i < 3; ++i)
    c.pedir("PUT", ruta, json, {{"Host", propio}, {"Origin", "http://otro.example"}, {"Content-Type", "text/plain"}});
  auto log = leer_archivo(s.datos() / "Registros" / "app.log");
  std::size_t veces = 0;
  for (auto i = log.find("Origin http://otro.example"); i != std::string::npos;
       i = log.find("Origin http://otro.example", i + 1))
    ++veces;
  EXPECT_EQ(veces, 1u) << log;

  // The window itself, local tools, and "localhost".
  struct Bueno {
    std::string host, origen;
  } buenos[] = {{propio, "http://" + propio}, {propio, ""}, {"localhost:" + puerto, "http://localhost:" + puerto},
                {"LOCALHOST:" + puerto, ""}};
  for (const auto& b : buenos) {
    std::multimap<std::string, std::string> h{{"Host", b.host}, {"Content-Type", "application/json; charset=utf-8"}};
    if (!b.origen.empty()) h.emplace("Origin", b.origen);
    auto r = c.pedir("PUT", ruta, json, h);
    EXPECT_EQ(r.estado, 200) << b.host << " " << b.origen << ": " << r.cuerpo;
  }
  // The accepted PUTs really wrote the new name.
  EXPECT_NE(leer_archivo(config).find("Almacén Nuevo"), std::string::npos);
  EXPECT_EQ(c.get("/api/config").estado, 200);
}
