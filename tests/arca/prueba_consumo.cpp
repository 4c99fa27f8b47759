// The monthly AfipSDK consumption summary, on SQLite and on PostgreSQL.
#include <gtest/gtest.h>

#include <memory>

#include "arca/arca.h"
#include "records/database.h"
#include "records/models.h"
#include "soporte/soporte.h"

using namespace tarvana;
using namespace tarvana::pruebas;

namespace {

class Consumo : public ::testing::TestWithParam<std::string> {
 protected:
  CarpetaTemporal carpeta;
  std::unique_ptr<EsquemaDePrueba> esquema;

  void SetUp() override {
    if (GetParam() == "postgres") {
      REQUIERE_POSTGRES();
      esquema = std::make_unique<EsquemaDePrueba>();
    }
    db::preparar_base();
  }

  // `cantidad` rows of a type and detail at a date-time ("2025-06-03 10:00:00").
  static void agregar(const std::string& fecha, const std::string& tipo, const std::string& detalle, int cantidad = 1) {
    auto s = db::sesion();
    s->escribir();
    for (int i = 0; i < cantidad; ++i)
      s->insertar("consumo_arca",
                  {{"fecha", db::v(fecha)}, {"tipo", db::v(tipo)}, {"detalle", db::v(detalle)}, {"entorno", db::v("dev")}});
    s->confirmar();
  }

  static Json resumen(const std::string& hoy) {
    auto s = db::sesion();
    return arca::resumen_consumo(*s, FechaHora::leer(hoy));
  }
};

}  // namespace

TEST_P(Consumo, MesEnCursoConProyeccionYVentanaDeTreceMeses) {
  agregar("2025-06-02 09:00:00", "operacion", "FECAESolicitar", 20);
  agregar("2025-06-02 09:30:00", "otro", "/api/v1/afip/requests/last-xml", 2);
  agregar("2025-06-03 09:00:00", "autorizacion", "wsfe", 6);
  agregar("2025-06-04 09:00:00", "operacion", "FECompUltimoAutorizado", 2);
  agregar("2025-06-05 09:00:00", "autorizacion", "ws_sr_constancia_inscripcion", 2);
  agregar("2025-05-20 10:00:00", "operacion", "FECAESolicitar", 4);
  agregar("2025-05-21 10:00:00", "autorizacion", "wsfe", 1);
  agregar("2025-01-10 10:00:00", "otro", "/api/v1/algo");  // only "otro": listed with total 0
  agregar("2024-05-01 00:00:00", "operacion", "FECAESolicitar");  // first day of the window
  agregar("2024-04-30 23:59:59", "operacion", "FECAESolicitar", 3);  // before it

  auto r = resumen("2025-06-16 12:00:00");
  EXPECT_EQ(r["mes_actual"], "2025-06");
  EXPECT_EQ(r["este_mes"], (Json{{"autorizacion", 8}, {"operacion", 22}, {"total", 30}}));
  EXPECT_EQ(r["proyeccion_fin_de_mes"], 58);  // 30 / 15.5 × 30 = 58.06
  EXPECT_DOUBLE_EQ(r["dias_transcurridos"].get<double>(), 15.5);
  Json meses = Json::array({Json{{"mes", "2025-06"}, {"total", 30}, {"autorizacion", 8}, {"operacion", 22}},
                            Json{{"mes", "2025-05"}, {"total", 5}, {"autorizacion", 1}, {"operacion", 4}},
                            Json{{"mes", "2025-01"}, {"total", 0}, {"autorizacion", 0}, {"operacion", 0}},
                            Json{{"mes", "2024-05"}, {"total", 1}, {"autorizacion", 0}, {"operacion", 1}}});
  EXPECT_EQ(r["meses"], meses);
  // Largest first; equal counts keep the order in which they were first met.
  Json detalle = Json::array({Json{{"tipo", "operacion"}, {"detalle", "FECAESolicitar"}, {"cantidad", 20}},
                              Json{{"tipo", "autorizacion"}, {"detalle", "wsfe"}, {"cantidad", 6}},
                              Json{{"tipo", "otro"}, {"detalle", "/api/v1/afip/requests/last-xml"}, {"cantidad", 2}},
                              Json{{"tipo", "operacion"}, {"detalle", "FECompUltimoAutorizado"}, {"cantidad", 2}},
                              Json{{"tipo", "autorizacion"}, {"detalle", "ws_sr_constancia_inscripcion"}, {"cantidad", 2}}});
  EXPECT_EQ(r["detalle_este_mes"], detalle);
}

TEST_P(Consumo, ProyeccionSegunLosDiasTranscurridos) {
  agregar("2025-07-01 08:00:00", "operacion", "FECAESolicitar", 3);
  struct Caso {
    std::string hoy;
    Json proyeccion;
    double dias;
  };
  std::vector<Caso> casos{
      {"2025-07-01 10:00:00", nullptr, 0.4},  // first day: no projection
      {"2025-07-01 23:59:59", nullptr, 1.0},  // seconds are ignored: 0.9993 days
      {"2025-07-02 00:00:00", 93, 1.0},       // 3 / 1 × 31
      {"2025-07-03 00:00:00", 46, 2.0},       // 46.5: halves go to the even neighbour
      {"2025-07-04 00:00:00", 31, 3.0},
  };
  for (auto& c : casos) {
    auto r = resumen(c.hoy);
    EXPECT_EQ(r["proyeccion_fin_de_mes"], c.proyeccion) << c.hoy;
    EXPECT_DOUBLE_EQ(r["dias_transcurridos"].get<double>(), c.dias) << c.hoy;
  }
}

TEST_P(Consumo, VentanaQueCruzaElAnio) {
  agregar("2024-11-30 23:59:59", "operacion", "FECAESolicitar");
  agregar("2024-12-01 00:00:00", "autorizacion", "wsfe");
  auto r = resumen("2026-01-10 12:00:00");
  EXPECT_EQ(r["mes_actual"], "2026-01");
  EXPECT_EQ(r["este_mes"], (Json{{"autorizacion", 0}, {"operacion", 0}, {"total", 0}}));
  EXPECT_EQ(r["proyeccion_fin_de_mes"], 0);
  EXPECT_EQ(r["meses"], Json::array({Json{{"mes", "2024-12"}, {"total", 1}, {"autorizacion", 1}, {"operacion", 0}}}));
  EXPECT_EQ(r["detalle_este_mes"], Json::array());
}

INSTANTIATE_TEST_SUITE_P(Motores, Consumo, ::testing::Values("sqlite", "postgres"));
