// Access-ticket reuse, the single retry on a refused ticket, and forgetting on reload.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <thread>

#include "entorno_pasarela.h"
#include "shell/rutas_shell.h"

using namespace tarvana;
using namespace tarvana::pruebas;
using namespace std::chrono_literals;

namespace {

// An instant written in a given UTC offset (minutes), "2025-06-16T09:10:00-03:00".
std::string con_desfase(std::chrono::system_clock::time_point t, int minutos) {
  // Shifting the epoch seconds by the offset lets gmtime_r print the wall-clock time in that zone.
  // For example, 12:10 UTC with -180 becomes 09:10.
  std::time_t s = std::chrono::system_clock::to_time_t(t) + minutos * 60;
  std::tm tm{};
  gmtime_r(&s, &tm);
  char b[40];
  std::strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%S", &tm);
  char d[16];
  // The sign comes from minutos and the magnitude is split into hours and minutes: 330 gives
  // "+05:30" and -180 gives "-03:00".
  std::snprintf(d, sizeof d, "%c%02d:%02d", minutos < 0 ? '-' : '+', std::abs(minutos) / 60, std::abs(minutos) % 60);
  return std::string(b) + d;
}

std::string token_usado(const pares::AfipSdkPar::Recibido& r) {
  // Returns the Auth.Token the operation carried in its params, or an empty string when the key is
  // absent.
  return r.cuerpo["params"]["Auth"].value("Token", std::string());
}

}  // namespace

TEST_F(Pasarela, DosOperacionesDentroDeLaVidaDelTicketPidenUnaSolaAutorizacion) {
  // Three wsfe operations share one ticket. Requests 1 and 3 are the first and last operations,
  // and both carry the same token.
  auto g = crear(config());
  g->ultimo_autorizado(1, 11);
  g->ultimo_autorizado(1, 11);
  g->puntos_de_venta();
  EXPECT_EQ(afip.cantidad("auth"), 1);
  auto llegados = afip.recibidos();
  ASSERT_EQ(llegados.size(), 4u);
  EXPECT_EQ(token_usado(llegados[1]), token_usado(llegados[3]));
  // Another web service needs its own ticket.
  afip.fijar_persona("ws_sr_padron_a13", 20111111112, Json{{"persona", {{"apellido", "Gómez"}}}});
  // ws_sr_padron_a13 needs its own ticket, fetched once for its two calls.
  g->a13(20111111112);
  g->a13(20111111112);
  EXPECT_EQ(afip.cantidad("auth"), 2);
  EXPECT_EQ(filas(), afip.cantidad());
}

TEST_F(Pasarela, ReusoSegunLaExpiracionYSuDesfase) {
  auto ahora = std::chrono::system_clock::now();
  struct Caso {
    std::string nombre;
    std::chrono::seconds duracion;
    std::string literal;
    int autorizaciones;
  };
  // Stored tickets are reused at 6 minutes left and refetched at 4, so the margin lies between the
  // two. A literal expiration is read with its offset, so ten minutes ahead in -03:00 is reused
  // and four minutes ahead in +05:30 is not. A literal with no offset, an unreadable one or a
  // blank one is never reused, even one far in the future.
  std::vector<Caso> casos{
      {"12 horas", 12h, "", 1},
      {"6 minutos", 6min, "", 1},
      {"4 minutos: dentro del margen", 4min, "", 2},
      {"10 minutos escritos en -03:00", 12h, con_desfase(ahora + 10min, -180), 1},
      {"4 minutos escritos en +05:30", 12h, con_desfase(ahora + 4min, 330), 2},
      {"sin desfase", 12h, "2099-01-01T00:00:00", 2},
      {"ilegible", 12h, "pronto", 2},
      {"vacía", 12h, " ", 2},
  };
  auto g = crear(config());
  for (auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    // The gateway is kept across cases, so the cache and the peer log are reset here instead.
    arca::olvidar_autorizaciones();
    afip.olvidar_recibidos();
    afip.vencimiento_de_tickets(c.duracion);
    afip.expiracion_literal(c.literal);
    g->ultimo_autorizado(1, 11);
    g->ultimo_autorizado(1, 11);
    EXPECT_EQ(afip.cantidad("auth"), c.autorizaciones);
    EXPECT_EQ(afip.cantidad("FECompUltimoAutorizado"), 2);
  }
}

TEST_F(Pasarela, UnTicketForzadoSaltaElGuardadoYQuedaGuardado) {
  auto g = crear(config());
  g->ultimo_autorizado(1, 11);
  // Forcing sends force_create true and skips the stored ticket. The next operation then uses the
  // second issued ticket, so the forced one replaced it in the cache.
  g->ticket("wsfe", true);
  g->ultimo_autorizado(1, 11);
  auto llegados = afip.recibidos();
  ASSERT_EQ(llegados.size(), 4u);
  EXPECT_EQ(llegados[0].cuerpo["force_create"], false);
  EXPECT_EQ(llegados[2].tipo, "auth");
  EXPECT_EQ(llegados[2].cuerpo["force_create"], true);
  EXPECT_EQ(token_usado(llegados[3]), afip.tickets_emitidos().at(1));
}

TEST_F(Pasarela, TicketRechazadoSeRenuevaYElPedidoSeRepiteUnaSolaVez) {
  auto g = crear(config());
  constexpr long long OTRO = 20222222223;
  afip.fijar_persona("ws_sr_constancia_inscripcion", OTRO, Json{{"datosGenerales", {{"apellido", "Pérez"}}}});
  struct Caso {
    std::string nombre;
    std::function<void()> antes;      // after a first good operation has stored a ticket
    std::function<void()> operacion;
    std::string metodo;
    bool falla;
    int autorizaciones, operaciones;  // counted from the start of the case
  };
  auto ultimo = [&] { g->ultimo_autorizado(1, 11); };
  // Counts traced for "ticket recién obtenido": the first operation makes 1 auth and 1 operation.
  // The cache is then cleared and the next ticket refused, so the call makes auth 2, a refused
  // operation 2, auth 3 and operation 3. When the repeat is also refused, the error surfaces with
  // no third try.
  std::vector<Caso> casos{
      {"ticket guardado rechazado", [&] { afip.rechazar_tickets_emitidos(); }, ultimo, "FECompUltimoAutorizado",
       false, 2, 3},
      {"la repetición también rechazada", [&] { afip.rechazar_proximos_tickets(2); }, ultimo,
       "FECompUltimoAutorizado", true, 2, 3},
      {"ticket recién obtenido y rechazado",
       [&] {
         arca::olvidar_autorizaciones();
         afip.rechazar_proximos_tickets(1);
       },
       ultimo, "FECompUltimoAutorizado", false, 3, 3},
      {"ticket sin vencimiento legible: sin reintento",
       [&] {
         arca::olvidar_autorizaciones();
         afip.expiracion_literal("pronto");
         afip.rechazar_proximos_tickets(1);
       },
       ultimo, "FECompUltimoAutorizado", true, 2, 2},
      {"otro error: sin reintento",
       [&] { afip.error_arca("FECompUltimoAutorizado", 602, "Sin Resultados: - Metodo FECompUltimoAutorizado"); },
       ultimo, "FECompUltimoAutorizado", true, 1, 2},
      {"padrón con ticket rechazado", [&] { afip.rechazar_tickets_emitidos(); },
       [&] { g->constancia(OTRO); }, "getPersona_v2", false, 2, 3},
  };
  for (auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    arca::olvidar_autorizaciones();
    afip.olvidar_recibidos();
    // Resets any literal left by the previous case, so the first operation stores a normal ticket.
    afip.expiracion_literal("");
    c.operacion();
    c.antes();
    if (c.falla) {
      try {
        c.operacion();
        ADD_FAILURE() << "no falló";
      } catch (const std::exception& e) {
        // Only the ARCA error case expects a message without ValidacionDeToken.
        bool por_ticket = c.nombre != "otro error: sin reintento";
        EXPECT_EQ(std::string(e.what()).find("ValidacionDeToken") != std::string::npos, por_ticket) << e.what();
      }
    } else {
      EXPECT_NO_THROW(c.operacion());
    }
    EXPECT_EQ(afip.cantidad("auth"), c.autorizaciones);
    EXPECT_EQ(afip.cantidad(c.metodo), c.operaciones);
  }
}

TEST(PasarelaDelServicio, ElCambioDeConfiguracionOlvidaLosTicketsYRecreaLaPasarela) {
  pares::AfipSdkPar afip;
  Variable url("APP_URL_AFIPSDK", afip.url());
  Variable servicio("APP_URL_SERVICIO", "");
  ServicioDePrueba s;
  auto escribir_config = [&](const std::string& razon) {
    auto c = configuracion::VALORES_POR_DEFECTO();
    c["cuit"] = CUIT_COMERCIO;
    c["production"] = false;
    c["access_token"] = TOKEN_PROPIO;
    c["razon_social"] = razon;
    escribir_archivo(s.datos() / "configuracion.json", c.dump());
  };
  std::this_thread::sleep_for(20ms);  // a modification time surely newer than the start-up's file
  escribir_config("Primera");
  // Any request makes the service check the configuration file. The new file's later modification
  // time triggers a reload.
  ASSERT_EQ(s.cliente().get("/api/config").estado, 200);  // the request pipeline reloads
  auto primera = arca::cliente();
  ASSERT_NE(primera, nullptr);
  EXPECT_EQ(primera->cuit(), CUIT_COMERCIO);
  primera->ultimo_autorizado(1, 11);
  primera->ultimo_autorizado(1, 11);
  EXPECT_EQ(afip.cantidad("auth"), 1);
  std::this_thread::sleep_for(20ms);
  escribir_config("Segunda");
  ASSERT_EQ(s.cliente().get("/api/config").estado, 200);
  auto segunda = arca::cliente();
  ASSERT_NE(segunda, nullptr);
  // Pointer inequality shows the gateway was rebuilt, and the second auth shows its ticket cache
  // started empty.
  EXPECT_NE(segunda, primera);
  segunda->ultimo_autorizado(1, 11);
  EXPECT_EQ(afip.cantidad("auth"), 2);
  // No change: the same gateway and the same ticket.
  ASSERT_EQ(s.cliente().get("/api/config").estado, 200);
  // An unchanged file keeps the same gateway and therefore the same ticket.
  EXPECT_EQ(arca::cliente(), segunda);
  segunda->ultimo_autorizado(1, 11);
  EXPECT_EQ(afip.cantidad("auth"), 2);
}

TEST_F(Pasarela, VariosHilosALaVezYCadaPedidoMedido) {
  auto g = crear(config());
  std::atomic<int> fallas{0};
  std::vector<std::thread> hilos;
  // Eight threads make five calls each, 40 operations in all. The auth count may vary with timing
  // but must stay between 1 and 8, and every request must be metered.
  for (int i = 0; i < 8; ++i)
    hilos.emplace_back([&, i] {
      for (int j = 0; j < 5; ++j) try {
          if (j % 2)
            g->ultimo_autorizado(1, 11);
          else
            g->metodo_wsfe("FEParamGetCondicionIvaReceptor");
        } catch (...) {
          ++fallas;
        }
      (void)i;
    });
  for (auto& h : hilos) h.join();
  EXPECT_EQ(fallas, 0);
  EXPECT_GE(afip.cantidad("auth"), 1);
  EXPECT_LE(afip.cantidad("auth"), 8);
  EXPECT_EQ(afip.cantidad("*"), afip.cantidad("auth") + 40);
  EXPECT_EQ(filas(), afip.cantidad());
}

TEST_F(Pasarela, ElCandadoNoSeRetieneDuranteUnPedidoDeTicket) {
  auto g = crear(config());
  constexpr long long OTRO = 20222222223;
  afip.fijar_persona("ws_sr_constancia_inscripcion", OTRO, Json::object());
  g->constancia(OTRO);  // its ticket is stored
  // Only the next wsfe auth is slowed. The constancia ticket is already stored, so the timed call
  // needs no auth.
  afip.demorar("auth", 1500ms);
  std::thread lento([&] { g->ultimo_autorizado(1, 11); });
  while (afip.cantidad("auth") < 2) std::this_thread::sleep_for(1ms);
  auto inicio = std::chrono::steady_clock::now();
  g->constancia(OTRO);
  auto demora = std::chrono::steady_clock::now() - inicio;
  lento.join();
  // Finishing well under the 1500 ms delay shows the cache lock is released while a ticket is
  // being fetched.
  EXPECT_LT(demora, 700ms);
  EXPECT_EQ(afip.cantidad("auth"), 2);
}
