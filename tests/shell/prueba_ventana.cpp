// The real window under a virtual X display: it opens on the local service, the page calls
// the bridge (answers come back asynchronously, failures reject), another origin is refused,
// and the save dialog offers one filter and appends the extension.
#include <gtest/gtest.h>

#include "shell/rutas_shell.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "common/errores.h"
#include "common/fechas.h"
#include "platform/instancia.h"
#include "platform/ventana.h"
#include "app/app.h"
#include "shell/estado.h"
#include "shell/marca.h"
#include "shell/procesos_de_prueba.h"
#include "soporte/soporte.h"

#if TARVANA_CON_VENTANA
#include <gtk/gtk.h>
#endif

using namespace tarvana;
using namespace tarvana::pruebas;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

#if TARVANA_CON_VENTANA

namespace {

const char* const PAGINA = R"HTML(<!doctype html><html><head><meta charset="utf-8"><title>prueba</title></head>
<body><p>Página de prueba</p><script>
(async () => {
  const consulta = new URLSearchParams(location.search);
  if (location.hostname === 'localhost') {
    let r = 'aceptado';
    try { await window.puente.eco(1); } catch (e) { r = String(e.message || e); }
    location.href = 'http://127.0.0.1:' + location.port + '/?ajeno=' + encodeURIComponent(r);
    return;
  }
  if (!consulta.has('ajeno')) { location.href = 'http://localhost:' + location.port + '/'; return; }
  const informe = {ajeno: consulta.get('ajeno'), direccion: location.href};
  try {
    informe.eco = await window.puente.eco({numero: 7, texto: 'ñandú'}, [1, 2]);
    try { await window.puente.fallar(); informe.rechazo = 'no'; } catch (e) { informe.rechazo = String(e.message || e); }
    informe.pdf = await window.puente.guardar('Factura 0001.pdf');
    informe.zip = await window.puente.guardar('Mis datos.zip');
    informe.seleccion = getComputedStyle(document.body).webkitUserSelect;
    localStorage.setItem('visto', 'si');
  } catch (e) {
    informe.error = String(e.message || e);
  }
  await window.puente.fin(informe);
})();
</script></body></html>)HTML";

class Entorno {
 public:
  void fijar(const char* nombre, const std::string& valor) {
    const char* v = std::getenv(nombre);
    // Keeps the earlier value, or its absence, before overwriting.
    anteriores_.emplace_back(nombre, v ? std::optional<std::string>(v) : std::nullopt);
    setenv(nombre, valor.c_str(), 1);
  }
  ~Entorno() {
    // Restores in reverse order, so a variable set twice ends with its very first value.
    for (auto it = anteriores_.rbegin(); it != anteriores_.rend(); ++it) {
      if (it->second) setenv(it->first.c_str(), it->second->c_str(), 1);
      else unsetenv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> anteriores_;
};

// The "person" in front of the window, driven from the window's own loop: answers the save
// dialogs (a name without extension in the first, cancel in the second) and, once the page is
// ready, closes the window with the title-bar button, first cancelling the confirmation.
struct Persona {
  // Atomic because the bridge callback, which runs off the window's thread, sets it; the other
  // fields are touched only from atender on the window loop.
  std::atomic<bool> pagina_lista{false};
  bool cerrar = false;
  std::vector<std::vector<std::string>> filtros;
  std::vector<std::string> nombres, preguntas;
  // 0 before any close, 1 after the first close request, 2 after the retry that follows the
  // cancelled question.
  int cierres = 0;
  bool esperando_para_reintentar = false;
  bool seguia_abierta = false;
};

// Returns the last visible top-level that is not a dialog; only the list is freed, since its
// widgets belong to GTK.
GtkWidget* ventana_principal() {
  GtkWidget* r = nullptr;
  GList* ventanas = gtk_window_list_toplevels();
  for (GList* i = ventanas; i; i = i->next)
    if (!GTK_IS_DIALOG(i->data) && gtk_widget_get_visible(GTK_WIDGET(i->data))) r = GTK_WIDGET(i->data);
  g_list_free(ventanas);
  return r;
}

gboolean cerrar_como_persona(gpointer) {
  if (auto* w = ventana_principal()) gtk_window_close(GTK_WINDOW(w));
  // Runs once from idle; gtk_window_close acts like the title-bar button, so the program's close
  // question appears.
  return G_SOURCE_REMOVE;
}

// A dialog is handled over two ticks: the first records its filters and suggested name and, for
// the first dialog only, types "copia" and marks it to accept; the next tick presses accept.
// "atendido" stops the same dialog being recorded twice; later dialogs are cancelled at once.
void atender_selector(Persona& d, GtkWidget* w) {
  auto* selector = GTK_FILE_CHOOSER(w);
  if (g_object_get_data(G_OBJECT(w), "atendido")) {
    // The name was typed on the previous tick: now press Guardar.
    if (g_object_get_data(G_OBJECT(w), "aceptar")) {
      g_object_set_data(G_OBJECT(w), "aceptar", nullptr);
      gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_ACCEPT);
    }
    return;
  }
  g_object_set_data(G_OBJECT(w), "atendido", w);
  std::vector<std::string> filtros;
  GSList* lista = gtk_file_chooser_list_filters(selector);
  for (GSList* f = lista; f; f = f->next) filtros.push_back(gtk_file_filter_get_name(GTK_FILE_FILTER(f->data)));
  g_slist_free(lista);
  d.filtros.push_back(filtros);
  char* nombre = gtk_file_chooser_get_current_name(selector);
  // A missing suggested name is stored as empty.
  d.nombres.push_back(nombre ? nombre : "");
  g_free(nombre);
  if (d.filtros.size() == 1) {
    gtk_file_chooser_set_current_name(selector, "copia");
    g_object_set_data(G_OBJECT(w), "aceptar", w);
  } else {
    gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_CANCEL);
  }
}

// The first question is cancelled and flags a retry; any later one is accepted.
void atender_pregunta(Persona& d, GtkWidget* w) {
  if (g_object_get_data(G_OBJECT(w), "atendido")) return;
  g_object_set_data(G_OBJECT(w), "atendido", w);
  char* texto = nullptr;
  g_object_get(w, "text", &texto, nullptr);
  d.preguntas.push_back(texto ? texto : "");
  g_free(texto);
  bool primera = d.preguntas.size() == 1;
  d.esperando_para_reintentar = primera;
  gtk_dialog_response(GTK_DIALOG(w), primera ? GTK_RESPONSE_CANCEL : GTK_RESPONSE_ACCEPT);
}

// Runs every 100 ms on the window loop, set up in abrir, and answers whatever dialogs are visible.
gboolean atender(gpointer p) {
  auto& d = *static_cast<Persona*>(p);
  bool hay_pregunta = false;
  GList* ventanas = gtk_window_list_toplevels();
  for (GList* i = ventanas; i; i = i->next) {
    auto* w = GTK_WIDGET(i->data);
    if (!gtk_widget_get_visible(w)) continue;
    if (GTK_IS_FILE_CHOOSER_DIALOG(w)) atender_selector(d, w);
    if (GTK_IS_MESSAGE_DIALOG(w)) {
      hay_pregunta = true;
      atender_pregunta(d, w);
    }
  }
  g_list_free(ventanas);
  // Once the page said it is ready, the first close is asked for; atender_pregunta then cancels
  // the question and sets esperando_para_reintentar.
  if (d.cerrar && d.pagina_lista && d.cierres == 0) {
    d.cierres = 1;
    g_idle_add(cerrar_como_persona, nullptr);
  } else if (d.esperando_para_reintentar && !hay_pregunta) {
    d.esperando_para_reintentar = false;
    d.seguia_abierta = ventana_principal() != nullptr;
    d.cierres = 2;
    g_idle_add(cerrar_como_persona, nullptr);
  }
  return G_SOURCE_CONTINUE;
}

// The window's surroundings: a virtual display, temporary data, home, runtime and front-end
// folders, and the person.
class VentanaDePrueba : public testing::Test {
 protected:
  void SetUp() override {
    // Skipped when no virtual display can be run.
    if (!PantallaVirtual::disponible()) GTEST_SKIP() << "falta Xvfb";
    turno_ = std::make_unique<TurnoDePuertos>();
    fs::permissions(run_.ruta(), fs::perms::owner_all, fs::perm_options::replace);
    // Downloads must exist, as the test expects the save dialog to start there.
    fs::create_directories(casa_ / "Downloads");
    entorno_.fijar("DISPLAY", PantallaVirtual::compartida().display());
    entorno_.fijar("XDG_RUNTIME_DIR", run_.ruta().string());
    entorno_.fijar("HOME", casa_.ruta().string());
    // The memory backend keeps the dialogs from reading or writing lasting settings.
    entorno_.fijar("GSETTINGS_BACKEND", "memory");
  }
  void TearDown() override {
    // Dropping the bridge replacement and the update hook keeps them out of later tests.
    puesto_nube_.reset();
    app::usar_novedades(nullptr);
  }

  // The page's bridge, in force until the end of the test.
  void usar_puente(std::function<Json(const std::string&, const Json&)> puente) {
    auto nube = std::make_shared<NubeDePrueba>();
    nube->puente_ = std::move(puente);
    puesto_nube_.emplace(nube);
  }

  // Runs the launcher with `pagina` as the front end; a page that never gets closed does not
  // hang the test.
  int abrir(const std::string& pagina) {
    escribir_archivo(frontend_ / "index.html", pagina);
    // The 100 ms tick plays the person; it receives persona_ and stays active until abrir removes
    // it.
    guint fuente = g_timeout_add(100, atender, &persona_);
    std::atomic<bool> terminado{false};
    std::thread guardia([&] {
      // Watchdog: after 900 × 100 ms = 90 s it closes every window, so ejecutar returns even if
      // the page never finished.
      for (int i = 0; i < 900 && !terminado; ++i) std::this_thread::sleep_for(100ms);
      if (!terminado) ventana::cerrar_todas();
    });
    app::Opciones o;
    o.frontend = frontend_.ruta();
    int codigo = app::ejecutar(o);
    // Set before the join, so the watchdog stops within one 100 ms sleep.
    terminado = true;
    guardia.join();
    // Removed so atender no longer runs with this test's persona_.
    g_source_remove(fuente);
    return codigo;
  }

  void esperar_el_respaldo() {
    // Polls 100 × 100 ms = 10 s for the day's backup file.
    auto respaldo = datos_ / "Respaldos" / ("respaldo-automatico-" + FechaHora::ahora().fecha_iso() + ".zip");
    for (int i = 0; i < 100 && !fs::exists(respaldo); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(fs::exists(respaldo));
  }

  // Optional so TearDown can drop the replacement before the other members are destroyed.
  std::optional<ganchos::Reemplazo<ganchos::Nube>> puesto_nube_;
  std::unique_ptr<TurnoDePuertos> turno_;
  CarpetaTemporal datos_;
  CarpetaTemporal casa_{false}, run_{false}, frontend_{false}, archivos_{false};
  Entorno entorno_;
  Persona persona_;
};

}  // namespace

TEST_F(VentanaDePrueba, AbreElServicioLocalYLaPaginaUsaElPuente) {
  escribir_archivo(archivos_ / "Factura 0001.pdf", "%PDF-1.4 factura");
  escribir_archivo(archivos_ / "Mis datos.zip", "PK");
  std::mutex m;
  Json informe;
  bool fuera_del_hilo_de_ventana = true;
  auto hilo_principal = std::this_thread::get_id();
  usar_puente([&](const std::string& metodo, const Json& argumentos) -> Json {
    {
      std::lock_guard<std::mutex> l(m);
      // The bridge stays true only if every call ran off this thread, which is the one running
      // ejecutar and the window loop.
      fuera_del_hilo_de_ventana = fuera_del_hilo_de_ventana && std::this_thread::get_id() != hilo_principal;
    }
    if (metodo == "eco") return Json{{"argumentos", argumentos}};
    if (metodo == "fallar") throw ErrorDeValor("Ahora no se puede.");
    if (metodo == "guardar") {
      auto r = ganchos::escritorio()->guardar_copia((archivos_ / argumentos.at(0).get<std::string>()).string());
      // A cancelled dialog gives no path, returned to the page as null.
      return r ? Json(*r) : Json(nullptr);
    }
    if (metodo == "fin") {
      std::lock_guard<std::mutex> l(m);
      informe = argumentos.at(0);
      // Closing this way asks nothing, so preguntas must stay empty afterwards.
      ganchos::escritorio()->cerrar_ventanas();  // as the update does: no question asked
      return true;
    }
    throw ErrorDeBusqueda("no existe");
  });

  EXPECT_EQ(abrir(PAGINA), 0);

  std::lock_guard<std::mutex> l(m);
  ASSERT_TRUE(informe.is_object()) << "la página no llegó a informar";
  EXPECT_FALSE(informe.contains("error")) << informe.dump();
  // The prefix fits any port 8000–8099 on the loopback address.
  EXPECT_TRUE(informe.value("direccion", "").starts_with("http://127.0.0.1:80")) << informe.dump();
  // Member order is the script engine's business: compare as plain JSON.
  EXPECT_EQ(nlohmann::json::parse(informe["eco"].dump()),
            nlohmann::json::parse(R"({"argumentos":[{"numero":7,"texto":"ñandú"},[1,2]]})"));
  EXPECT_EQ(informe["rechazo"], "Ahora no se puede.");
  // The load at localhost was refused the bridge, and its message came back through ?ajeno=.
  EXPECT_EQ(informe["ajeno"], "Esta página no puede usar el puente.");
  EXPECT_EQ(informe["seleccion"], "none");
  EXPECT_TRUE(fuera_del_hilo_de_ventana);
  EXPECT_TRUE(persona_.preguntas.empty());

  ASSERT_EQ(persona_.filtros.size(), 2u);
  // Trace: the first dialog offered only the PDF filter and suggested the source name; the person
  // typed "copia", saved as Downloads/copia.pdf. The second offered only the zip filter and was
  // cancelled, so zip is null.
  EXPECT_EQ(persona_.filtros[0], std::vector<std::string>{"Documento PDF (*.pdf)"});
  EXPECT_EQ(persona_.filtros[1], std::vector<std::string>{"Carpeta comprimida (*.zip)"});
  EXPECT_EQ(persona_.nombres[0], "Factura 0001.pdf");
  // The dialog started in Downloads, and the typed name got its extension.
  EXPECT_EQ(informe["pdf"], (casa_ / "Downloads" / "copia.pdf").string());
  EXPECT_EQ(leer_archivo(casa_ / "Downloads" / "copia.pdf"), "%PDF-1.4 factura");
  EXPECT_TRUE(informe["zip"].is_null());

  // Browser storage lives in the data folder.
  EXPECT_TRUE(fs::is_directory(datos_ / "Navegador"));
  auto log = leer_archivo(datos_ / "Registros" / "app.log");
  EXPECT_NE(log.find(" INFO ventana abierta en http://127.0.0.1:80"), std::string::npos) << log;
  esperar_el_respaldo();  // the start-up tasks made the day's backup meanwhile
}

TEST_F(VentanaDePrueba, CerrarConElBotonPideConfirmacion) {
  // A downloaded update is waiting: it starts after the window, and finds the program's lock free.
  struct InstaladorListo : app::Novedades {
    std::optional<std::string>* lanzado;
    bool* bloqueo_libre;
    std::optional<std::string> instalador_listo() override {
      // Reports an installer as ready, so closing the window must launch it.
      return std::optional<std::string>("/descargas/Tarvana-2.0-instalador.exe");
    }
    void lanzar_instalador(const std::string& ruta) override {
      EXPECT_FALSE(ventana::abierta());
      // ocupado false means the program had already let go of its own lock when the installer
      // starts.
      instancia::Bloqueo otro(marca::MUTEX);
      *bloqueo_libre = !otro.ocupado();
      *lanzado = ruta;
    }
  };
  std::optional<std::string> lanzado;
  bool bloqueo_libre = false;
  auto novedades = std::make_shared<InstaladorListo>();
  novedades->lanzado = &lanzado;
  novedades->bloqueo_libre = &bloqueo_libre;
  app::usar_novedades(novedades);
  usar_puente([&](const std::string& metodo, const Json&) -> Json {
    // Any bridge call, here the page's lista, marks the page ready and allows the first close.
    persona_.pagina_lista = true;
    return nullptr;
  });
  persona_.cerrar = true;
  EXPECT_EQ(abrir("<!doctype html><meta charset=utf-8><script>window.puente.lista()</script>"), 0);
  // Trace: first close, question cancelled, window kept; second close, same question accepted;
  // exit 0 with cierres at 2, then the installer is launched.
  EXPECT_EQ(persona_.preguntas, (std::vector<std::string>{"¿Querés cerrar Tarvana?", "¿Querés cerrar Tarvana?"}));
  EXPECT_TRUE(persona_.seguia_abierta);  // cancelling kept the window
  EXPECT_EQ(persona_.cierres, 2);
  EXPECT_EQ(lanzado, "/descargas/Tarvana-2.0-instalador.exe");
  EXPECT_TRUE(bloqueo_libre);
  auto log = leer_archivo(datos_ / "Registros" / "app.log");
  EXPECT_NE(log.find(" INFO actualización: se lanzó Tarvana-2.0-instalador.exe\n"), std::string::npos) << log;
  esperar_el_respaldo();
}

#endif
