// The folder's routes over real HTTP: delivering, saving and opening an invoice PDF, opening a
// customer's folder, the listing, a stored file and the cloud zip.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <cstdlib>
#include <optional>

#include "common/texto.h"
#include "documents/carpeta.h"
#include "herramientas_pdf.h"
#include "records/database.h"
#include "shell/estado.h"
#include "shell/rutas.h"
#include "soporte/soporte.h"

using namespace tarvana;
using namespace tarvana::pruebas;
namespace fs = std::filesystem;

namespace {

// RAII guard for one environment variable: it sets the variable, or removes it when `valor` is
// nullopt, for as long as the object lives, and then puts back whatever was there before.
class Entorno {
 public:
  Entorno(const char* nombre, std::optional<std::string> valor) : nombre_(nombre) {
    // The earlier value is read before anything changes. An unset variable leaves `antes_` empty,
    // so the destructor can tell "was unset" apart from "was set to an empty string".
    if (const char* v = std::getenv(nombre)) antes_ = v;
    if (valor) ::setenv(nombre, valor->c_str(), 1);
    else ::unsetenv(nombre);
  }
  // If the variable was unset at construction, it is removed again rather than left empty, so
  // later tests find the environment as it was.
  ~Entorno() {
    if (antes_) ::setenv(nombre_.c_str(), antes_->c_str(), 1);
    else ::unsetenv(nombre_.c_str());
  }

 private:
  std::string nombre_;
  std::optional<std::string> antes_;
};

// A hook of the frame set for one test.
template <class F>
class Gancho {
 public:
  // Copies the current hook into `antes_` before overwriting it through the reference, and the
  // destructor copies it back. The referenced hook must outlive the guard. The tests use nested
  // scopes so that each replacement is undone before the next one is installed.
  Gancho(F& gancho, F valor) : gancho_(gancho), antes_(gancho) { gancho_ = std::move(valor); }
  ~Gancho() { gancho_ = antes_; }

 private:
  F& gancho_;
  F antes_;
};

using GuardarCopia = std::function<std::optional<std::string>(const std::string&)>;
using PublicarZip = std::function<std::string(const std::string&, long long, const std::string&)>;

// Each test gets its own ServicioDePrueba, and SetUp seeds it with one customer, one invoice sale
// with one item line, and one stored statement file. The tests rely on this data for folder names,
// file names and file counts.
class RutasCarpeta : public ::testing::Test {
 protected:
  // All rows are written inside one write session and committed together before any request is
  // sent.
  void SetUp() override {
    auto s = db::sesion();
    s->escribir();
    // The folder names expected in pdf() and RESUMEN come from this customer's name, with the
    // accent dropped, followed by the document number in parentheses.
    ana = s->insertar("clientes", {{"nombre", "Ana Pérez"}, {"numero_documento", "20111222"}});
    // Point of sale 1 and number 42 reappear zero-padded to four and eight digits in the expected
    // "0001-00000042" file name. The payment condition "contado" becomes the "Contado" subfolder.
    venta = s->insertar("ventas", {{"cliente", "Ana Pérez"},
                                   {"cliente_id", ana},
                                   {"cliente_numero_documento", "20111222"},
                                   {"total", 1500.0},
                                   {"cae", "74123456789012"},
                                   {"punto_de_venta", int64_t{1}},
                                   {"numero_comprobante", int64_t{42}},
                                   {"tipo_comprobante", int64_t{11}},
                                   {"condicion_pago", "contado"}});
    s->insertar("detalle_ventas", {{"venta_id", venta},
                                   {"sku_producto", "A1"},
                                   {"nombre_producto", "Yerba"},
                                   {"cantidad_vendida", 1.0},
                                   {"precio_unitario", 1500.0}});
    // The statement is stored only as a blob row in `archivos`, never as a disk file. It is the
    // second entry of the listing and of the zip.
    s->ejecutar("INSERT INTO archivos (ruta, contenido, actualizado) VALUES (?, ?, ?)",
                {std::string(RESUMEN), db::Blob{"%PDF resumen"}, std::string("2026-01-02 10:00:00")});
    s->confirmar();
  }

  std::string url(const std::string& resto) { return "/api/ventas/" + std::to_string(venta) + resto; }
  // Where the invoice routes are expected to write the drawn PDF: customer folder, then payment
  // condition, then file name.
  fs::path pdf() { return rutas::COMPROBANTES() / "Ana Perez (20111222)/Contado/Factura C 0001-00000042.pdf"; }
  // An opener that writes what it was given and ends with `codigo`.
  void abridor(int codigo = 0) {
    fs::create_directories(bin);
    escribir_archivo(bin / "xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > \"" + recibido.string() + "\"\nexit " +
                                           std::to_string(codigo) + "\n");
    ::chmod((bin / "xdg-open").c_str(), 0755);
  }

  static constexpr const char* RESUMEN = "Ana Perez (20111222)/Resumenes de Cuenta/Resumen de cuenta 2026-01-02.pdf";
  ServicioDePrueba servicio;
  // Binds to the service's client, so it must be declared after `servicio`, because members
  // initialize in declaration order.
  ClienteHttp& http = servicio.cliente();
  fs::path bin = servicio.datos() / "bin", recibido = servicio.datos() / "recibido";
  int64_t ana = 0, venta = 0;
};

}  // namespace

// Three things are checked here. `ver=true` serves the PDF inline and omitting `ver` serves it as
// an attachment. A `ver` value that is not a boolean gives 422, and an unknown sale gives 404 with
// a Spanish message.
TEST_F(RutasCarpeta, EntregaElPdfDeLaFactura) {
  auto r = http.get(url("/pdf?ver=true"));
  ASSERT_EQ(r.estado, 200) << r.cuerpo;
  EXPECT_EQ(r.cabeceras["content-type"], "application/pdf");
  EXPECT_TRUE(empieza_con(r.cabeceras["content-disposition"], "inline;")) << r.cabeceras["content-disposition"];
  // The test client decodes percent escapes in header values.
  EXPECT_TRUE(contiene(r.cabeceras["content-disposition"], "filename*=UTF-8''Factura C 0001-00000042.pdf"))
      << r.cabeceras["content-disposition"];
  // The served body equals the file on disk, so the route both saves the PDF and serves the same
  // bytes.
  EXPECT_EQ(r.cuerpo, leer_archivo(pdf()));
  EXPECT_TRUE(contiene(texto_pdf(pdf()), "0001-00000042"));

  r = http.get(url("/pdf"));
  EXPECT_EQ(r.estado, 200);
  EXPECT_TRUE(empieza_con(r.cabeceras["content-disposition"], "attachment;"));

  r = http.get(url("/pdf?ver=quizas"));
  EXPECT_EQ(r.estado, 422);
  r = http.get("/api/ventas/99999/pdf");
  EXPECT_EQ(r.estado, 404);
  EXPECT_EQ(r.json()["detail"], "Esa venta no existe.");

  // Nowhere to draw it: a file stands where the customer folder goes.
  fs::remove_all(rutas::COMPROBANTES());
  // A plain file sitting where the customer folder must go makes directory creation fail. The
  // route turns that failure into a 500 whose message starts with the given prefix.
  escribir_archivo(rutas::COMPROBANTES() / "Ana Perez (20111222)", "estorbo");
  r = http.get(url("/pdf"));
  EXPECT_EQ(r.estado, 500);
  EXPECT_TRUE(empieza_con(r.json()["detail"].get<std::string>(), "No se pudo generar el PDF: no se pudo crear la carpeta"))
      << r.cuerpo;
}

TEST_F(RutasCarpeta, GuardarUnaCopia) {
  auto destino = servicio.datos() / "elegido" / "copia.pdf";
  auto escritorio = std::make_shared<EscritorioDePrueba>();
  // Swaps in a test desktop for the whole test. Each inner block then replaces only its `guardar`
  // hook.
  ganchos::Reemplazo<ganchos::Escritorio> puesto(escritorio);
  auto& gancho = escritorio->guardar;
  {
    // The hook gets the path of the generated PDF and returns where the copy went. Copying the
    // file for real lets the test compare bytes afterwards.
    Gancho g(gancho, GuardarCopia([&](const std::string& origen) -> std::optional<std::string> {
               fs::create_directories(destino.parent_path());
               fs::copy_file(origen, destino, fs::copy_options::overwrite_existing);
               return destino.string();
             }));
    auto r = http.post(url("/guardar-pdf"));
    ASSERT_EQ(r.estado, 200) << r.cuerpo;
    EXPECT_EQ(r.json(), (Json{{"cancelado", false}, {"archivo", destino.string()}}));
    EXPECT_EQ(leer_archivo(destino), leer_archivo(pdf()));
  }
  {
    // A nullopt from the hook means the user cancelled. The route still answers 200, with
    // `cancelado` true and a null `archivo`.
    Gancho g(gancho, GuardarCopia([](const std::string&) -> std::optional<std::string> { return std::nullopt; }));
    EXPECT_EQ(http.post(url("/guardar-pdf")).json(), (Json{{"cancelado", true}, {"archivo", nullptr}}));
  }
  {
    // A throwing hook yields 500, with the exception text appended to the route's prefix.
    Gancho g(gancho, GuardarCopia([](const std::string&) -> std::optional<std::string> {
               throw std::runtime_error("el disco está lleno");
             }));
    auto r = http.post(url("/guardar-pdf"));
    EXPECT_EQ(r.estado, 500);
    EXPECT_EQ(r.json()["detail"], "No se pudo guardar la copia: el disco está lleno");
  }
}

TEST_F(RutasCarpeta, AbrirElPdfYLaCarpeta) {
  // PATH is narrowed to `bin`, which does not exist yet, so at first no xdg-open can be found.
  Entorno path("PATH", bin.string());  // only the opener of the test, or none
  {
    // With neither display variable set, the route fails before it looks for an opener.
    Entorno x("DISPLAY", std::nullopt), w("WAYLAND_DISPLAY", std::nullopt);
    auto r = http.post(url("/abrir-pdf"));
    EXPECT_EQ(r.estado, 500);
    EXPECT_EQ(r.json()["detail"], "No se pudo abrir el PDF: no hay una pantalla donde mostrarlo en esta computadora");
  }
  // Any DISPLAY value passes the display check, which exposes the next failure: xdg-open is
  // missing.
  Entorno pantalla("DISPLAY", ":99");
  auto r = http.post(url("/abrir-pdf"));
  EXPECT_EQ(r.estado, 500);
  EXPECT_TRUE(empieza_con(r.json()["detail"].get<std::string>(), "No se pudo abrir el PDF: no está instalado xdg-open"))
      << r.cuerpo;

  // With exit status 0 the route succeeds, and the opener receives the absolute path of the
  // invoice PDF.
  abridor(0);
  r = http.post(url("/abrir-pdf"));
  ASSERT_EQ(r.estado, 200) << r.cuerpo;
  EXPECT_EQ(r.json(), (Json{{"archivo", pdf().string()}}));
  EXPECT_EQ(leer_archivo(recibido), pdf().string());

  r = http.post("/api/clientes/" + std::to_string(ana) + "/abrir-carpeta");
  ASSERT_EQ(r.estado, 200) << r.cuerpo;
  auto carpeta = rutas::COMPROBANTES() / "Ana Perez (20111222)";
  EXPECT_EQ(r.json(), (Json{{"carpeta", carpeta.string()}}));
  EXPECT_EQ(leer_archivo(recibido), carpeta.string());

  // A new customer's folder is created to be opened.
  auto s = db::sesion();
  // A customer with only a name gets a folder named by the name alone. Opening it creates the
  // folder.
  auto beto = s->insertar("clientes", {{"nombre", "Beto"}});
  s->confirmar();
  r = http.post("/api/clientes/" + std::to_string(beto) + "/abrir-carpeta");
  EXPECT_EQ(r.estado, 200);
  EXPECT_TRUE(fs::is_directory(rutas::COMPROBANTES() / "Beto"));

  // An opener exiting with status 3 is reported with the "no program installed" message.
  abridor(3);
  r = http.post("/api/clientes/" + std::to_string(ana) + "/abrir-carpeta");
  EXPECT_EQ(r.estado, 500);
  EXPECT_EQ(r.json()["detail"], "No se pudo abrir la carpeta: no hay ningún programa instalado para abrirlo");
  EXPECT_EQ(http.post("/api/clientes/99999/abrir-carpeta").json()["detail"], "Ese cliente no existe.");
}

// The listing names the customer folder and lists two files: the invoice first, addressed by its
// sale route, and then the stored statement with its relative path.
TEST_F(RutasCarpeta, ListaYArchivoGuardado) {
  auto r = http.get("/api/carpeta?cliente_id=" + std::to_string(ana));
  ASSERT_EQ(r.estado, 200) << r.cuerpo;
  auto j = r.json();
  EXPECT_EQ(j["carpeta"], "Ana Perez (20111222)");
  ASSERT_EQ(j["archivos"].size(), 2u);
  EXPECT_EQ(j["archivos"][0]["url"], url("/pdf"));
  EXPECT_EQ(j["archivos"][1]["ruta"], RESUMEN);

  // A missing cliente_id gives an empty folder name rather than an error. An unknown id gives 404
  // and a non-numeric one gives 422.
  EXPECT_EQ(http.get("/api/carpeta").json()["carpeta"], "");
  EXPECT_EQ(http.get("/api/carpeta?cliente_id=99999").estado, 404);
  EXPECT_EQ(http.get("/api/carpeta?cliente_id=x").estado, 422);

  // The listing's own address delivers the stored file.
  r = http.get(j["archivos"][1]["url"].get<std::string>() + "&ver=1");
  ASSERT_EQ(r.estado, 200) << r.cuerpo;
  // The body is exactly the blob inserted in SetUp.
  EXPECT_EQ(r.cuerpo, "%PDF resumen");
  EXPECT_EQ(r.cabeceras["content-type"], "application/pdf");
  EXPECT_TRUE(empieza_con(r.cabeceras["content-disposition"], "inline;"));
  EXPECT_TRUE(contiene(r.cabeceras["content-disposition"],
                       "filename*=UTF-8''Resumen de cuenta 2026-01-02.pdf"));
  // Three paths get the same 404 and message: a file inside the real folder that has no row, an
  // escaping relative path, and an empty path.
  for (const char* ruta : {"Ana%20Perez%20%2820111222%29/otro.pdf", "..%2F..%2Fetc%2Fpasswd.pdf", ""}) {
    r = http.get(std::string("/api/carpeta/archivo?ruta=") + ruta);
    EXPECT_EQ(r.estado, 404) << ruta;
    EXPECT_EQ(r.json()["detail"], "Ese archivo no existe.") << ruta;
  }
}

// The zip route exists only in cloud mode. Elsewhere it answers 404 with a hint to open the folder
// on the computer.
TEST_F(RutasCarpeta, ZipEnLaNube) {
  auto r = http.post("/api/carpeta/zip?cliente_id=" + std::to_string(ana));
  EXPECT_EQ(r.estado, 404);
  EXPECT_EQ(r.json()["detail"], "En la computadora, abrí la carpeta del cliente.");

  Entorno nube("APP_MODO", "nube");
  auto nube_de_prueba = std::make_shared<NubeDePrueba>();
  ganchos::Reemplazo<ganchos::Nube> puesto(nube_de_prueba);
  auto& gancho = nube_de_prueba->publicar;
  {
    // A default-constructed std::function is empty, so publishing fails, and the route answers 500
    // with its prefix.
    Gancho g(gancho, PublicarZip());
    r = http.post("/api/carpeta/zip?cliente_id=" + std::to_string(ana));
    EXPECT_EQ(r.estado, 500);
    EXPECT_TRUE(empieza_con(r.json()["detail"].get<std::string>(), "No se pudo publicar el zip: ")) << r.cuerpo;
  }

  auto publicado = servicio.datos() / "publicado.zip";
  long long cliente_publicado = 0;
  std::string nombre_publicado, origen;
  // The hook copies the zip out immediately, because the route removes its scratch folder after
  // publishing, as checked below. It also records the arguments it was given.
  Gancho g(gancho, PublicarZip([&](const std::string& archivo, long long cliente, const std::string& nombre) {
             fs::copy_file(archivo, publicado);
             origen = archivo;
             cliente_publicado = cliente;
             nombre_publicado = nombre;
             return std::string("https://almacen.example/carpetas/x.zip?firma=1");
           }));
  r = http.post("/api/carpeta/zip?cliente_id=" + std::to_string(ana));
  ASSERT_EQ(r.estado, 200) << r.cuerpo;
  // `archivos` counts the zipped files. `faltantes` is empty because both listed files could be
  // read.
  EXPECT_EQ(r.json(), (Json{{"url", "https://almacen.example/carpetas/x.zip?firma=1"},
                            {"archivos", 2},
                            {"faltantes", Json::array()}}));
  EXPECT_EQ(cliente_publicado, ana);
  EXPECT_EQ(nombre_publicado, "Ana Perez (20111222).zip");
  int error = 0;
  // ZIP_CHECKCONS makes libzip verify the archive's consistency on open. Entry index 1 must be the
  // stored statement under its full relative path.
  zip_t* z = zip_open(publicado.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(zip_get_num_entries(z, 0), 2);
  EXPECT_EQ(std::string(zip_get_name(z, 1, 0)), RESUMEN);
  zip_close(z);
  // The scratch copy is gone once published.
  EXPECT_FALSE(fs::exists(fs::path(origen).parent_path()));

  auto s = db::sesion();
  // A customer with no invoices or stored files has nothing to zip, so the route answers 404.
  auto nadie = s->insertar("clientes", {{"nombre", "Sin Nada"}});
  s->confirmar();
  r = http.post("/api/carpeta/zip?cliente_id=" + std::to_string(nadie));
  EXPECT_EQ(r.estado, 404);
  EXPECT_EQ(r.json()["detail"], "Este cliente todavía no tiene comprobantes.");
  r = http.post("/api/carpeta/zip?cliente_id=99999");
  EXPECT_EQ(r.json()["detail"], "Ese cliente no existe.");
  EXPECT_EQ(http.post("/api/carpeta/zip").estado, 422);

  // Desktop-only routes are not there in the cloud.
  EXPECT_EQ(http.post(url("/abrir-pdf")).estado, 404);
}
