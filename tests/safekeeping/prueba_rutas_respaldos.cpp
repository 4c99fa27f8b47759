// The list of the daily backups as the screen reads it, and opening their folder: only the
// archives, newest first, on the desktop only.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/fechas.h"
#include "common/texto.h"
#include "safekeeping/entorno.h"
#include "soporte/soporte.h"

using namespace tarvana;
using namespace tarvana::pruebas;
namespace fs = std::filesystem;

namespace {

void con_fecha(const fs::path& p, std::chrono::hours antiguedad) {
  fs::last_write_time(p, fs::file_time_type::clock::now() - antiguedad);
}

TEST(RutasRespaldos, ListaSoloLosArchivosDelMasNuevoAlMasViejo) {
  ServicioDePrueba servicio([](const fs::path& datos) {
    auto r = datos / "Respaldos";
    fs::create_directories(r / "carpeta.zip");
    escribir_archivo(r / "respaldo-automatico-2026-03-01.zip", std::string(1500, 'a'));
    escribir_archivo(r / "respaldo-automatico-2026-03-02.zip", std::string(700, 'b'));
    escribir_archivo(r / "antes de restaurar.zip", "c");
    escribir_archivo(r / "respaldo-automatico-2026-03-03.zip.tmp", "a medio escribir");
    escribir_archivo(r / "notas.txt", "del comercio");
    escribir_archivo(datos / "afuera.zip", "no es un respaldo");
    fs::create_symlink(datos / "afuera.zip", r / "enlace.zip");
    con_fecha(r / "respaldo-automatico-2026-03-01.zip", std::chrono::hours(48));
    con_fecha(r / "respaldo-automatico-2026-03-02.zip", std::chrono::hours(24));
  });
  auto& http = servicio.cliente();
  auto r = http.get("/api/respaldos");
  ASSERT_EQ(r.estado, 200) << r.cuerpo;
  Json j = r.json();
  EXPECT_EQ(j["carpeta"], (servicio.datos() / "Respaldos").string());
  EXPECT_EQ(j["conservados"], 30);
  std::vector<std::string> nombres;
  for (const auto& a : j["respaldos"]) nombres.push_back(a["nombre"]);
  EXPECT_EQ(nombres, (std::vector<std::string>{"antes de restaurar.zip", "respaldo-automatico-2026-03-02.zip",
                                               "respaldo-automatico-2026-03-01.zip"}))
      << j;
  ASSERT_EQ(j["respaldos"].size(), 3u);
  const Json& viejo = j["respaldos"][2];
  EXPECT_EQ(viejo["tamanio"], 1500);
  EXPECT_EQ(viejo["automatico"], true);
  EXPECT_EQ(j["respaldos"][0]["automatico"], false);
  // The date is when it was written, in local time.
  auto fecha = FechaHora::leer(viejo["fecha"].get<std::string>());
  ASSERT_TRUE(fecha) << viejo;
  auto hace_dos_dias = FechaHora::ahora().epoca_local_micro() - 48LL * 3600 * 1000000;
  EXPECT_LT(std::llabs(fecha->epoca_local_micro() - hace_dos_dias), 120LL * 1000000) << viejo;

  fs::remove_all(servicio.datos() / "Respaldos");
  r = http.get("/api/respaldos");
  ASSERT_EQ(r.estado, 200) << r.cuerpo;
  EXPECT_EQ(r.json()["respaldos"], Json::array());
}

TEST(RutasRespaldos, AbreLaCarpetaYNoExisteEnLaNube) {
  ServicioDePrueba servicio;
  auto& http = servicio.cliente();
  auto bin = servicio.datos() / "bin", recibido = servicio.datos() / "recibido";
  fs::create_directories(bin);
  escribir_archivo(bin / "xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > \"" + recibido.string() + "\"\nexit 0\n");
  ::chmod((bin / "xdg-open").c_str(), 0755);
  VariableTemporal path("PATH", bin.string()), pantalla("DISPLAY", ":99");

  auto r = http.post("/api/respaldos/abrir-carpeta");
  ASSERT_EQ(r.estado, 200) << r.cuerpo;
  auto carpeta = servicio.datos() / "Respaldos";
  EXPECT_EQ(r.json(), (Json{{"carpeta", carpeta.string()}}));
  EXPECT_EQ(leer_archivo(recibido), carpeta.string());
  EXPECT_TRUE(fs::is_directory(carpeta));
  {
    VariableTemporal sin_pantalla("DISPLAY", std::nullopt), sin_wayland("WAYLAND_DISPLAY", std::nullopt);
    r = http.post("/api/respaldos/abrir-carpeta");
    EXPECT_EQ(r.estado, 500);
    EXPECT_TRUE(empieza_con(r.json()["detail"].get<std::string>(), "No se pudo abrir la carpeta: ")) << r.cuerpo;
  }

  VariableTemporal nube("APP_MODO", "nube");
  EXPECT_EQ(http.get("/api/respaldos").estado, 404);
  EXPECT_EQ(http.post("/api/respaldos/abrir-carpeta").estado, 404);
}

}  // namespace
