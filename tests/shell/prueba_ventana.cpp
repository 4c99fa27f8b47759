// The real window under a virtual X display: it opens on the local service, the page calls
// the bridge (answers come back asynchronously, failures reject), another origin is refused,
// and the save dialog offers one filter and appends the extension.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "common/errores.h"
#include "common/fechas.h"
#include "platform/ventana.h"
#include "shell/app.h"
#include "shell/estado.h"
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
    anteriores_.emplace_back(nombre, v ? std::optional<std::string>(v) : std::nullopt);
    setenv(nombre, valor.c_str(), 1);
  }
  ~Entorno() {
    for (auto it = anteriores_.rbegin(); it != anteriores_.rend(); ++it) {
      if (it->second) setenv(it->first.c_str(), it->second->c_str(), 1);
      else unsetenv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> anteriores_;
};

// What the save dialogs showed, and what the "person" did: a name without extension in the
// first, cancel in the second.
struct Dialogos {
  std::vector<std::vector<std::string>> filtros;
  std::vector<std::string> nombres;
};

gboolean atender_dialogos(gpointer p) {
  auto* d = static_cast<Dialogos*>(p);
  GList* ventanas = gtk_window_list_toplevels();
  for (GList* i = ventanas; i; i = i->next) {
    auto* w = GTK_WIDGET(i->data);
    if (!GTK_IS_FILE_CHOOSER_DIALOG(w) || !gtk_widget_get_visible(w)) continue;
    auto* selector = GTK_FILE_CHOOSER(w);
    if (g_object_get_data(G_OBJECT(w), "atendido")) {
      // The name typed on the previous tick: now "press" Guardar.
      if (g_object_get_data(G_OBJECT(w), "aceptar")) {
        g_object_set_data(G_OBJECT(w), "aceptar", nullptr);
        gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_ACCEPT);
      }
      continue;
    }
    g_object_set_data(G_OBJECT(w), "atendido", w);
    std::vector<std::string> filtros;
    GSList* lista = gtk_file_chooser_list_filters(selector);
    for (GSList* f = lista; f; f = f->next) filtros.push_back(gtk_file_filter_get_name(GTK_FILE_FILTER(f->data)));
    g_slist_free(lista);
    d->filtros.push_back(filtros);
    char* nombre = gtk_file_chooser_get_current_name(selector);
    d->nombres.push_back(nombre ? nombre : "");
    g_free(nombre);
    if (d->filtros.size() == 1) {
      gtk_file_chooser_set_current_name(selector, "copia");
      g_object_set_data(G_OBJECT(w), "aceptar", w);
    } else {
      gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_CANCEL);
    }
  }
  g_list_free(ventanas);
  return G_SOURCE_CONTINUE;
}

}  // namespace

TEST(Ventana, AbreElServicioLocalYLaPaginaUsaElPuente) {
  if (!PantallaVirtual::disponible()) GTEST_SKIP() << "falta Xvfb";
  TurnoDePuertos turno;
  PantallaVirtual pantalla;
  CarpetaTemporal datos;
  CarpetaTemporal casa(false), run(false), frontend(false), archivos(false);
  fs::permissions(run.ruta(), fs::perms::owner_all, fs::perm_options::replace);
  fs::create_directories(casa / "Downloads");
  escribir_archivo(frontend / "index.html", PAGINA);
  escribir_archivo(archivos / "Factura 0001.pdf", "%PDF-1.4 factura");
  escribir_archivo(archivos / "Mis datos.zip", "PK");
  Entorno entorno;
  entorno.fijar("DISPLAY", pantalla.display());
  entorno.fijar("XDG_RUNTIME_DIR", run.ruta().string());
  entorno.fijar("HOME", casa.ruta().string());
  entorno.fijar("GSETTINGS_BACKEND", "memory");

  auto& g = estado::ganchos();
  std::mutex m;
  Json informe;
  bool fuera_del_hilo_de_ventana = true;
  auto hilo_principal = std::this_thread::get_id();
  g.puente = [&](const std::string& metodo, const Json& argumentos) -> Json {
    {
      std::lock_guard<std::mutex> l(m);
      fuera_del_hilo_de_ventana = fuera_del_hilo_de_ventana && std::this_thread::get_id() != hilo_principal;
    }
    if (metodo == "eco") return Json{{"argumentos", argumentos}};
    if (metodo == "fallar") throw ErrorDeValor("Ahora no se puede.");
    if (metodo == "guardar") {
      auto r = g.guardar_copia((archivos / argumentos.at(0).get<std::string>()).string());
      return r ? Json(*r) : Json(nullptr);
    }
    if (metodo == "fin") {
      std::lock_guard<std::mutex> l(m);
      informe = argumentos.at(0);
      g.cerrar_ventanas();
      return true;
    }
    throw ErrorDeBusqueda("no existe");
  };
  Dialogos dialogos;
  guint fuente = g_timeout_add(100, atender_dialogos, &dialogos);
  // A page that never reports must not hang the test.
  std::atomic<bool> terminado{false};
  std::thread guardia([&] {
    for (int i = 0; i < 900 && !terminado; ++i) std::this_thread::sleep_for(100ms);
    if (!terminado) ventana::cerrar_todas();
  });

  app::Opciones o;
  o.frontend = frontend.ruta();
  int codigo = app::ejecutar(o);
  terminado = true;
  guardia.join();
  g_source_remove(fuente);
  g.puente = nullptr;

  EXPECT_EQ(codigo, 0);
  std::lock_guard<std::mutex> l(m);
  ASSERT_TRUE(informe.is_object()) << "la página no llegó a informar";
  EXPECT_FALSE(informe.contains("error")) << informe.dump();
  EXPECT_TRUE(informe.value("direccion", "").starts_with("http://127.0.0.1:80")) << informe.dump();
  // Member order is the script engine's business: compare as plain JSON.
  EXPECT_EQ(nlohmann::json::parse(informe["eco"].dump()),
            nlohmann::json::parse(R"({"argumentos":[{"numero":7,"texto":"ñandú"},[1,2]]})"));
  EXPECT_EQ(informe["rechazo"], "Ahora no se puede.");
  EXPECT_EQ(informe["ajeno"], "Esta página no puede usar el puente.");
  EXPECT_EQ(informe["seleccion"], "none");
  EXPECT_TRUE(fuera_del_hilo_de_ventana);

  ASSERT_EQ(dialogos.filtros.size(), 2u);
  EXPECT_EQ(dialogos.filtros[0], std::vector<std::string>{"Documento PDF (*.pdf)"});
  EXPECT_EQ(dialogos.filtros[1], std::vector<std::string>{"Carpeta comprimida (*.zip)"});
  EXPECT_EQ(dialogos.nombres[0], "Factura 0001.pdf");
  // The dialog started in Downloads, and the typed name got its extension.
  EXPECT_EQ(informe["pdf"], (casa / "Downloads" / "copia.pdf").string());
  EXPECT_EQ(leer_archivo(casa / "Downloads" / "copia.pdf"), "%PDF-1.4 factura");
  EXPECT_TRUE(informe["zip"].is_null());

  // Browser storage lives in the data folder.
  EXPECT_TRUE(fs::is_directory(datos / "Navegador"));
  auto log = leer_archivo(datos / "Registros" / "app.log");
  EXPECT_NE(log.find(" INFO ventana abierta en http://"), std::string::npos) << log;
  // The start-up tasks made the day's backup meanwhile.
  auto respaldo = datos / "Respaldos" / ("respaldo-automatico-" + FechaHora::ahora().fecha_iso() + ".zip");
  for (int i = 0; i < 100 && !fs::exists(respaldo); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(fs::exists(respaldo));
}

#endif
