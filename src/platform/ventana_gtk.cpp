// The desktop window on GTK 3 and WebKitGTK, built as a module of its own: only the launcher
// loads it, when it opens a window, so the service alone never maps the toolkit's libraries.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/ventana_modulo.h"

namespace tarvana::ventana {

namespace {

// Shared with other threads; everything else below belongs to the window thread.
std::mutex mutex_estado;
// Set under mutex_estado when the main window is shown and cleared when it goes away; abierta_,
// navegar_ and elegir_destino_ read it from any thread.
bool ventana_abierta = false;
// Filled by ejecutar_ and navegar_ and never emptied; al_recibir_mensaje compares origen_de of the
// view's current address against it.
std::set<std::string> origenes;  // origins allowed to call the bridge

// One save-dialog request, shared by the caller waiting on the future, the pendientes list and the
// loop callback that shows it.
struct PedidoDeDialogo {
  std::filesystem::path carpeta;
  std::string nombre;
  Filtro filtro;
  std::promise<std::optional<std::filesystem::path>> promesa;
  std::atomic<bool> resuelto{false};
  // exchange lets only the first resolver set the value, whether it is the dialog,
  // cancelar_pendientes or the closed-window path; later calls do nothing, so set_value is never
  // reached twice.
  void resolver(std::optional<std::filesystem::path> r) {
    if (!resuelto.exchange(true)) promesa.set_value(std::move(r));
  }
};
// Requests not yet answered, kept so cancelar_pendientes can answer them when the main window goes
// away.
std::vector<std::shared_ptr<PedidoDeDialogo>> pendientes;

bool origen_permitido(const std::string& direccion) {
  std::lock_guard<std::mutex> l(mutex_estado);
  return origenes.count(origen_de(direccion)) > 0;
}

// Unanswered save requests get "cancelled" when the window goes away.
void cancelar_pendientes() {
  // The list is swapped out under the lock and resolved outside it, so no promise is fulfilled
  // while mutex_estado is held.
  std::vector<std::shared_ptr<PedidoDeDialogo>> p;
  {
    std::lock_guard<std::mutex> l(mutex_estado);
    ventana_abierta = false;
    p.swap(pendientes);
  }
  for (auto& x : p) x->resolver(std::nullopt);
}

// Removes one answered request so cancelar_pendientes does not resolve it again.
void quitar_pendiente(const std::shared_ptr<PedidoDeDialogo>& x) {
  std::lock_guard<std::mutex> l(mutex_estado);
  pendientes.erase(std::remove(pendientes.begin(), pendientes.end(), x), pendientes.end());
}

}  // namespace


namespace {

// The bridge as the page sees it: window.puente.metodo(...args) answers a promise.
const char* const GUION_PUENTE = R"JS((() => {
  const canales = window.webkit && window.webkit.messageHandlers;
  if (window.puente || !canales || !canales.puente) return;
  const canal = canales.puente;
  const llamar = (metodo, argumentos) => canal.postMessage({metodo: String(metodo), argumentos: argumentos || []});
  window.puente = new Proxy(Object.freeze({llamar}), {
    get(objeto, nombre) {
      if (nombre in objeto) return objeto[nombre];
      if (typeof nombre !== 'string' || nombre === 'then') return undefined;
      return (...argumentos) => llamar(nombre, argumentos);
    }
  });
})();)JS";

// The window is an application, not a document: no text selection except where one types.
const char* const ESTILO_SIN_SELECCION =
    "*{-webkit-user-select:none;user-select:none}"
    "input,textarea,select,[contenteditable],[contenteditable] *{-webkit-user-select:text;user-select:text}";

// Window-thread state. cerrando_por_codigo skips the close question, dialogo_abierto keeps save
// dialogs to one at a time, and avisos lists the small windows cerrar_todas must destroy.
struct Ventanas {
  GtkWidget* principal = nullptr;
  WebKitWebView* vista = nullptr;
  std::vector<GtkWidget*> avisos;
  bool cerrando_por_codigo = false;
  bool dialogo_abierto = false;
  Opciones opciones;
};
Ventanas* V = nullptr;  // window thread only

// Carries one bridge answer from the worker thread back to the window thread; it holds its own
// references on the reply and the page's JavaScript context until devolver_respuesta releases
// them.
struct Respuesta {
  WebKitScriptMessageReply* destino;
  JSCContext* contexto;
  bool ok = false;
  std::string json, error;
};

// Runs on the window thread through g_main_context_invoke: it parses the JSON text into a value in
// the page's context, or rejects with the error text, then drops both references and frees the
// Respuesta.
gboolean devolver_respuesta(gpointer p) {
  std::unique_ptr<Respuesta> r(static_cast<Respuesta*>(p));
  if (r->ok) {
    JSCValue* valor = jsc_value_new_from_json(r->contexto, r->json.c_str());
    webkit_script_message_reply_return_value(r->destino, valor);
    g_object_unref(valor);
  } else {
    webkit_script_message_reply_return_error_message(r->destino, r->error.c_str());
  }
  webkit_script_message_reply_unref(r->destino);
  g_object_unref(r->contexto);
  return G_SOURCE_REMOVE;
}

// Answers at once with an error; used only before any reference on the reply has been taken.
void rechazar(WebKitScriptMessageReply* destino, const char* mensaje) {
  webkit_script_message_reply_return_error_message(destino, mensaje);
}

// Runs on the window thread; the call itself goes to its own thread so that a slow method (a
// download, a save dialog) never freezes the window, and the answer comes back here.
gboolean al_recibir_mensaje(WebKitUserContentManager*, JSCValue* valor, WebKitScriptMessageReply* destino, gpointer) {
  // Every rejection answers the reply and returns TRUE, so the page's promise always settles.
  if (!V || !V->vista || !V->opciones.puente) {
    rechazar(destino, "El puente no está disponible.");
    return TRUE;
  }
  // The allowed-origin check uses the view's current address at the moment the message arrives.
  const char* uri = webkit_web_view_get_uri(V->vista);
  if (!uri || !origen_permitido(uri)) {
    rechazar(destino, "Esta página no puede usar el puente.");
    return TRUE;
  }
  // The message goes through JSON text: anything unparsable, not an object, or without a string
  // metodo is rejected, and a missing or non-array argumentos becomes [].
  char* texto = jsc_value_to_json(valor, 0);
  Json mensaje;
  bool leido = false;
  if (texto) {
    mensaje = Json::parse(texto, nullptr, false);
    leido = !mensaje.is_discarded();
  }
  g_free(texto);
  if (!leido || !mensaje.is_object() || !mensaje.contains("metodo") || !mensaje["metodo"].is_string()) {
    rechazar(destino, "Llamada al puente inválida.");
    return TRUE;
  }
  std::string metodo = mensaje["metodo"].get<std::string>();
  Json argumentos = mensaje.contains("argumentos") && mensaje["argumentos"].is_array() ? mensaje["argumentos"]
                                                                                      : Json::array();
  // References are taken here because the worker thread outlives this handler.
  auto* r = new Respuesta{webkit_script_message_reply_ref(destino),
                          JSC_CONTEXT(g_object_ref(jsc_value_get_context(valor))), false, "", ""};
  // The bridge is copied so the worker never touches V->opciones, which belongs to the window
  // thread.
  Puente puente = V->opciones.puente;
  std::thread([r, puente, metodo, argumentos] {
    try {
      // The replace handler keeps invalid UTF-8 in strings from throwing while dumping; any
      // exception the method throws becomes the rejection text.
      r->json = puente(metodo, argumentos).dump(-1, ' ', false, Json::error_handler_t::replace);
      r->ok = true;
    } catch (const std::exception& e) {
      r->error = e.what();
    } catch (...) {
      r->error = "Falló la llamada al puente.";
    }
    // Hands the answer to the default context, which the window thread owns, so the reply is sent
    // from there.
    g_main_context_invoke(nullptr, devolver_respuesta, r);
  }).detach();
  return TRUE;
}

void al_empezar_descarga(WebKitWebContext*, WebKitDownload* descarga, gpointer) {
  // Files reach the disk only through the save dialog.
  webkit_download_cancel(descarga);
}

void al_cambiar_carga(WebKitWebView* vista, WebKitLoadEvent evento, gpointer) {
  // Only finished loads reach al_cargar; a view without an address passes empty text.
  if (evento != WEBKIT_LOAD_FINISHED || !V || !V->opciones.al_cargar) return;
  const char* uri = webkit_web_view_get_uri(vista);
  V->opciones.al_cargar(uri ? uri : "");
}

// Returning TRUE keeps the window open. With no question set, or when cerrar_todas is closing, it
// closes at once; otherwise only Cerrar closes it, and Cancelar or dismissing the dialog keeps it.
gboolean al_pedir_cierre(GtkWidget* ventana, GdkEvent*, gpointer) {
  if (!V || V->cerrando_por_codigo || V->opciones.pregunta_al_cerrar.empty()) return FALSE;
  GtkWidget* d = gtk_message_dialog_new(GTK_WINDOW(ventana), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                        GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
                                        V->opciones.pregunta_al_cerrar.c_str());
  gtk_window_set_title(GTK_WINDOW(d), V->opciones.titulo.c_str());
  gtk_dialog_add_buttons(GTK_DIALOG(d), "_Cancelar", GTK_RESPONSE_CANCEL, "_Cerrar", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
  int r = gtk_dialog_run(GTK_DIALOG(d));
  // GTK_RESPONSE_NONE means the dialog was already destroyed along with its parent, so only other
  // responses destroy it here.
  if (r != GTK_RESPONSE_NONE) gtk_widget_destroy(d);
  return r == GTK_RESPONSE_ACCEPT ? FALSE : TRUE;
}

// The main window is gone: the pointers are cleared so late callbacks find no view, pending save
// requests get nothing, and the gtk_main started by ejecutar_ ends.
void al_destruir_principal(GtkWidget*, gpointer) {
  if (V) {
    V->principal = nullptr;
    V->vista = nullptr;
  }
  cancelar_pendientes();
  gtk_main_quit();
}

// Each HTML window runs its own nested gtk_main; destroying the window ends that level.
void al_destruir_aviso(GtkWidget* w, gpointer) {
  if (V) V->avisos.erase(std::remove(V->avisos.begin(), V->avisos.end(), w), V->avisos.end());
  gtk_main_quit();
}

Ventanas& ventanas() {
  if (!V) V = new Ventanas;  // lives for the process: callbacks may still arrive late
  return *V;
}

// cerrando_por_codigo is set first so al_pedir_cierre does not ask; a copy of avisos is walked
// because each destroy can erase itself from the list through al_destruir_aviso.
gboolean cerrar_en_hilo(gpointer) {
  if (!V) return G_SOURCE_REMOVE;
  V->cerrando_por_codigo = true;
  auto avisos = V->avisos;
  for (auto* w : avisos) gtk_widget_destroy(w);
  if (V->principal) gtk_widget_destroy(V->principal);
  return G_SOURCE_REMOVE;
}

gboolean navegar_en_hilo(gpointer p) {
  // Takes ownership of the string allocated by navegar_, so it is freed even when the view is
  // already gone.
  std::unique_ptr<std::string> direccion(static_cast<std::string*>(p));
  if (V && V->vista) webkit_web_view_load_uri(V->vista, direccion->c_str());
  return G_SOURCE_REMOVE;
}

// The dialog is modal over the main window and dies with it; then gtk_dialog_run returns
// GTK_RESPONSE_NONE and nothing is chosen.
std::optional<std::filesystem::path> mostrar_dialogo(const PedidoDeDialogo& p) {
  GtkWidget* d = gtk_file_chooser_dialog_new("Guardar una copia", GTK_WINDOW(V->principal), GTK_FILE_CHOOSER_ACTION_SAVE,
                                             "_Cancelar", GTK_RESPONSE_CANCEL, "_Guardar", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(d), TRUE);
  auto* selector = GTK_FILE_CHOOSER(d);
  gtk_file_chooser_set_do_overwrite_confirmation(selector, TRUE);
  gtk_file_chooser_set_current_folder(selector, p.carpeta.c_str());
  gtk_file_chooser_set_current_name(selector, p.nombre.c_str());
  GtkFileFilter* filtro = gtk_file_filter_new();
  gtk_file_filter_set_name(filtro, p.filtro.etiqueta.c_str());
  gtk_file_filter_add_pattern(filtro, p.filtro.patron.c_str());
  gtk_file_chooser_add_filter(selector, filtro);  // takes ownership
  // Set while this dialog runs so dialogo_en_hilo makes later requests wait.
  V->dialogo_abierto = true;
  int r = gtk_dialog_run(GTK_DIALOG(d));
  V->dialogo_abierto = false;
  std::optional<std::filesystem::path> elegido;
  if (r == GTK_RESPONSE_ACCEPT) {
    char* archivo = gtk_file_chooser_get_filename(selector);
    if (archivo) elegido = std::filesystem::path(archivo);
    g_free(archivo);
  }
  if (r != GTK_RESPONSE_NONE) gtk_widget_destroy(d);
  return elegido;
}

gboolean dialogo_en_hilo(gpointer p) {
  // The heap-held shared_ptr keeps the request alive while this timeout repeats; it is deleted
  // only when the source is removed.
  auto* pedido = static_cast<std::shared_ptr<PedidoDeDialogo>*>(p);
  // Already answered, for example cancelled when the window closed: only the reference is dropped.
  if ((*pedido)->resuelto) {
    delete pedido;
    return G_SOURCE_REMOVE;
  }
  if (!V || !V->principal) {
    (*pedido)->resolver(std::nullopt);
    delete pedido;
    return G_SOURCE_REMOVE;
  }
  // One dialog at a time; the next one waits here until this one closes.
  if (V->dialogo_abierto) return G_SOURCE_CONTINUE;
  auto elegido = mostrar_dialogo(**pedido);
  // Removed from pendientes before resolving, so a window closing afterwards does not touch it.
  quitar_pendiente(*pedido);
  (*pedido)->resolver(elegido);
  delete pedido;
  return G_SOURCE_REMOVE;
}

// True only on the thread that acquired the default context in iniciar_.
bool en_hilo_de_ventana() { return g_main_context_is_owner(g_main_context_default()); }

bool iniciar_() {
  // gtk_init_check returns false when no display can be opened instead of ending the process.
  if (!gtk_init_check(nullptr, nullptr)) return false;
  // Take the default context as ours so the functions above can tell the window thread.
  g_main_context_acquire(g_main_context_default());
  ventanas();
  return true;
}

// Builds the main window and blocks in gtk_main until it is destroyed; the first address's origin
// is allowed before the load starts, so its earliest bridge calls pass.
void ejecutar_(const Opciones& o) {
  auto& v = ventanas();
  v.opciones = o;
  v.cerrando_por_codigo = false;
  {
    std::lock_guard<std::mutex> l(mutex_estado);
    origenes.insert(origen_de(o.direccion));
  }

  WebKitWebsiteDataManager* datos;
  // Without a storage folder nothing the page stores outlives the window; with one, data and cache
  // go under that folder.
  if (o.almacenamiento.empty()) {
    datos = webkit_website_data_manager_new_ephemeral();
  } else {
    std::filesystem::create_directories(o.almacenamiento);
    auto cache = o.almacenamiento / "Cache";
    datos = webkit_website_data_manager_new("base-data-directory", o.almacenamiento.c_str(), "base-cache-directory",
                                            cache.c_str(), nullptr);
  }
  WebKitWebContext* contexto = webkit_web_context_new_with_website_data_manager(datos);
  g_signal_connect(contexto, "download-started", G_CALLBACK(al_empezar_descarga), nullptr);

  WebKitUserContentManager* contenido = webkit_user_content_manager_new();
  // Registers the reply-capable handler named puente, which the injected script reaches as
  // window.webkit.messageHandlers.puente.
  webkit_user_content_manager_register_script_message_handler_with_reply(contenido, "puente", nullptr);
  g_signal_connect(contenido, "script-message-with-reply-received::puente", G_CALLBACK(al_recibir_mensaje), nullptr);
  // Injected into the top frame at document start, so window.puente exists before the page's own
  // scripts run; frames get no bridge.
  WebKitUserScript* guion = webkit_user_script_new(GUION_PUENTE, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(contenido, guion);
  webkit_user_script_unref(guion);
  WebKitUserStyleSheet* estilo = webkit_user_style_sheet_new(ESTILO_SIN_SELECCION, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                             WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
  webkit_user_content_manager_add_style_sheet(contenido, estilo);
  webkit_user_style_sheet_unref(estilo);

  auto* vista = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", contexto, "user-content-manager", contenido, nullptr));
  WebKitSettings* ajustes = webkit_web_view_get_settings(vista);
  // No developer tools, and page scripts cannot open windows on their own.
  webkit_settings_set_enable_developer_extras(ajustes, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(ajustes, FALSE);
  g_signal_connect(vista, "load-changed", G_CALLBACK(al_cambiar_carga), nullptr);

  GtkWidget* ventana = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(ventana), o.titulo.c_str());
  gtk_window_set_default_size(GTK_WINDOW(ventana), o.ancho, o.alto);
  GdkGeometry limites{};
  limites.min_width = o.ancho_minimo;
  limites.min_height = o.alto_minimo;
  gtk_window_set_geometry_hints(GTK_WINDOW(ventana), nullptr, &limites, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(ventana), GTK_WIDGET(vista));
  g_signal_connect(ventana, "delete-event", G_CALLBACK(al_pedir_cierre), nullptr);
  g_signal_connect(ventana, "destroy", G_CALLBACK(al_destruir_principal), nullptr);
  v.principal = ventana;
  v.vista = vista;
  {
    std::lock_guard<std::mutex> l(mutex_estado);
    // Marked open before the load so navegar_ and elegir_destino_ accept work from the first page
    // on.
    ventana_abierta = true;
  }
  webkit_web_view_load_uri(vista, o.direccion.c_str());
  gtk_widget_show_all(ventana);
  gtk_main();

  // Answers any request still pending once the loop ends, then drops this function's references to
  // the content manager, web context and data manager.
  cancelar_pendientes();
  g_object_unref(contenido);
  g_object_unref(contexto);
  g_object_unref(datos);
}

// A separate ephemeral context without bridge or storage; the window is listed in avisos so
// cerrar_todas can close it, and this call blocks in a nested gtk_main until al_destruir_aviso
// ends it.
void mostrar_html_(const std::string& titulo, const std::string& html, int ancho, int alto) {
  auto& v = ventanas();
  WebKitWebContext* contexto = webkit_web_context_new_ephemeral();
  auto* vista = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", contexto, nullptr));
  GtkWidget* ventana = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(ventana), titulo.c_str());
  gtk_window_set_default_size(GTK_WINDOW(ventana), ancho, alto);
  gtk_container_add(GTK_CONTAINER(ventana), GTK_WIDGET(vista));
  g_signal_connect(ventana, "destroy", G_CALLBACK(al_destruir_aviso), nullptr);
  v.avisos.push_back(ventana);
  webkit_web_view_load_html(vista, html.c_str(), nullptr);
  gtk_widget_show_all(ventana);
  gtk_main();
  g_object_unref(contexto);
}

bool abierta_() {
  std::lock_guard<std::mutex> l(mutex_estado);
  return ventana_abierta;
}

// Posts the close to the window thread; when called on that thread, g_main_context_invoke runs it
// at once.
void cerrar_todas_() { g_main_context_invoke(nullptr, cerrar_en_hilo, nullptr); }

// Refuses when no window is open; the new origin is allowed before the load is posted, so the page
// at that address can call the bridge.
bool navegar_(const std::string& direccion) {
  {
    std::lock_guard<std::mutex> l(mutex_estado);
    if (!ventana_abierta) return false;
    origenes.insert(origen_de(direccion));
  }
  g_main_context_invoke(nullptr, navegar_en_hilo, new std::string(direccion));
  return true;
}

bool elegir_destino_(const std::filesystem::path& carpeta, const std::string& nombre, const Filtro& filtro,
                     std::optional<std::filesystem::path>& elegido) {
  // The future is taken before the request is published; with no window open it returns false and
  // no dialog is queued.
  auto pedido = std::make_shared<PedidoDeDialogo>();
  pedido->carpeta = carpeta;
  pedido->nombre = nombre;
  pedido->filtro = filtro;
  auto futuro = pedido->promesa.get_future();
  {
    std::lock_guard<std::mutex> l(mutex_estado);
    if (!ventana_abierta) return false;
    pendientes.push_back(pedido);
  }
  // Shown from the loop; on the window thread itself the loop is turned here until answered.
  g_timeout_add(20, dialogo_en_hilo, new std::shared_ptr<PedidoDeDialogo>(pedido));
  // On the window thread, waiting on the future would block the loop that shows the dialog, so the
  // loop is turned until the request is resolved; other threads wait in futuro.get.
  if (en_hilo_de_ventana())
    while (!pedido->resuelto) g_main_context_iteration(nullptr, TRUE);
  elegido = futuro.get();
  return true;
}


// A notice sized to its text, with one button.
void mostrar_aviso_(const std::string& titulo, const std::string& texto) {
  // No parent, centered, a single Aceptar button; listed in avisos while it runs so cerrar_todas
  // can destroy it.
  GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s", texto.c_str());
  gtk_window_set_title(GTK_WINDOW(d), titulo.c_str());
  gtk_window_set_position(GTK_WINDOW(d), GTK_WIN_POS_CENTER);
  gtk_dialog_add_button(GTK_DIALOG(d), "_Aceptar", GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
  auto& v = ventanas();
  v.avisos.push_back(d);
  int r = gtk_dialog_run(GTK_DIALOG(d));
  v.avisos.erase(std::remove(v.avisos.begin(), v.avisos.end(), d), v.avisos.end());
  if (r != GTK_RESPONSE_NONE) gtk_widget_destroy(d);
}

// The entries follow the member order of Modulo, since aggregate initialization assigns them in
// declaration order.
const Modulo MODULO{VERSION_MODULO, iniciar_,     ejecutar_, mostrar_html_, mostrar_aviso_,
                    abierta_,       cerrar_todas_, navegar_,  elegir_destino_};

}  // namespace

}  // namespace tarvana::ventana

// C linkage and default visibility let dlsym find this plain name; it returns a static table that
// stays valid while the module is loaded.
extern "C" __attribute__((visibility("default"))) const tarvana::ventana::Modulo* tarvana_modulo_ventana() {
  return &tarvana::ventana::MODULO;
}
