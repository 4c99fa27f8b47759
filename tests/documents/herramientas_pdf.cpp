#include "herramientas_pdf.h"

#include <gtest/gtest.h>
#include <png.h>
#include <qrencode.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstring>
#include <sstream>
#include <stdexcept>

#include "common/texto.h"

extern char** environ;

namespace tarvana::pruebas {

std::string ejecutar(const std::vector<std::string>& argumentos) {
  int tubo[2];
  if (pipe(tubo) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t acciones;
  posix_spawn_file_actions_init(&acciones);
  posix_spawn_file_actions_adddup2(&acciones, tubo[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&acciones, tubo[0]);
  posix_spawn_file_actions_addopen(&acciones, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : argumentos) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int r = posix_spawnp(&pid, argv[0], &acciones, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&acciones);
  close(tubo[1]);
  if (r != 0) {
    close(tubo[0]);
    throw std::runtime_error("no se pudo ejecutar " + argumentos[0]);
  }
  std::string salida;
  char buf[65536];
  for (ssize_t n; (n = read(tubo[0], buf, sizeof buf)) > 0;) salida.append(buf, static_cast<std::size_t>(n));
  close(tubo[0]);
  int estado = 0;
  waitpid(pid, &estado, 0);
  if (!WIFEXITED(estado) || WEXITSTATUS(estado) != 0)
    throw std::runtime_error(argumentos[0] + " terminó con error " + std::to_string(WEXITSTATUS(estado)));
  return salida;
}

std::string texto_pdf(const std::filesystem::path& pdf, int pagina) {
  std::vector<std::string> a{"pdftotext", "-layout", "-enc", "UTF-8"};
  if (pagina > 0) a.insert(a.end(), {"-f", std::to_string(pagina), "-l", std::to_string(pagina)});
  a.insert(a.end(), {pdf.string(), "-"});
  return ejecutar(a);
}

static std::string campo_pdfinfo(const std::filesystem::path& pdf, const std::string& nombre) {
  std::istringstream in(ejecutar({"pdfinfo", "-enc", "UTF-8", pdf.string()}));
  for (std::string linea; std::getline(in, linea);)
    if (empieza_con(linea, nombre + ":")) return recortar(linea.substr(nombre.size() + 1));
  return "";
}

int paginas_pdf(const std::filesystem::path& pdf) { return std::stoi(campo_pdfinfo(pdf, "Pages")); }

std::string titulo_pdf(const std::filesystem::path& pdf) { return campo_pdfinfo(pdf, "Title"); }

static double atributo(const std::string& s, const std::string& nombre) {
  auto p = s.find(nombre + "=\"");
  if (p == std::string::npos) return 0;
  return std::stod(s.substr(p + nombre.size() + 2));
}

static std::string sin_entidades(std::string s) {
  s = reemplazar_todo(s, "&lt;", "<");
  s = reemplazar_todo(s, "&gt;", ">");
  s = reemplazar_todo(s, "&quot;", "\"");
  s = reemplazar_todo(s, "&apos;", "'");
  return reemplazar_todo(s, "&amp;", "&");
}

std::vector<Palabra> palabras_pdf(const std::filesystem::path& pdf) {
  std::istringstream in(ejecutar({"pdftotext", "-bbox", "-enc", "UTF-8", pdf.string(), "-"}));
  std::vector<Palabra> salida;
  int pagina = 0;
  for (std::string linea; std::getline(in, linea);) {
    if (linea.find("<page ") != std::string::npos) ++pagina;
    auto p = linea.find("<word ");
    if (p == std::string::npos) continue;
    Palabra w;
    w.pagina = pagina;
    w.x_min = atributo(linea, "xMin");
    w.y_min = atributo(linea, "yMin");
    w.x_max = atributo(linea, "xMax");
    w.y_max = atributo(linea, "yMax");
    auto a = linea.find('>', p), b = linea.find("</word>", p);
    w.texto = sin_entidades(linea.substr(a + 1, b - a - 1));
    salida.push_back(w);
  }
  return salida;
}

Palabra palabra(const std::vector<Palabra>& palabras, const std::string& texto) {
  for (const auto& w : palabras)
    if (w.texto == texto) return w;
  ADD_FAILURE() << "no está la palabra " << texto;
  return {};
}

std::vector<ImagenPdf> imagenes_pdf(const std::filesystem::path& pdf) {
  std::istringstream in(ejecutar({"pdfimages", "-list", pdf.string()}));
  std::vector<ImagenPdf> salida;
  std::string linea;
  std::getline(in, linea);  // headings
  std::getline(in, linea);  // dashes
  while (std::getline(in, linea)) {
    std::istringstream campos(linea);
    std::string pagina, num, tipo, color, comp, bpc, enc, interp, objeto, id;
    ImagenPdf i;
    campos >> pagina >> num >> i.tipo >> i.ancho >> i.alto >> color >> comp >> bpc >> enc >> interp >> objeto >> id >>
        i.ppp_x >> i.ppp_y;
    if (campos) salida.push_back(i);
  }
  return salida;
}

std::vector<std::string> codigos_qr(const std::filesystem::path& pdf, const std::filesystem::path& carpeta, int ppp) {
  auto base = carpeta / "pagina";
  ejecutar({"pdftoppm", "-r", std::to_string(ppp), "-f", "1", "-l", "1", "-singlefile", "-png", pdf.string(),
            base.string()});
  std::string salida;
  try {
    salida = ejecutar({"zbarimg", "--quiet", "--raw", "-Sdisable", "-Sqrcode.enable", base.string() + ".png"});
  } catch (const std::exception&) {
    return {};  // zbarimg ends with an error when it finds no code
  }
  std::vector<std::string> codigos;
  std::istringstream in(salida);
  for (std::string linea; std::getline(in, linea);)
    if (!linea.empty()) codigos.push_back(linea);
  return codigos;
}

static std::string png_en_memoria(png_image& img, const std::vector<unsigned char>& pixeles) {
  png_alloc_size_t tamano = 0;
  if (!png_image_write_to_memory(&img, nullptr, &tamano, 0, pixeles.data(), 0, nullptr))
    throw std::runtime_error("png");
  std::string bytes(tamano, '\0');
  if (!png_image_write_to_memory(&img, bytes.data(), &tamano, 0, pixeles.data(), 0, nullptr))
    throw std::runtime_error("png");
  bytes.resize(tamano);
  return bytes;
}

std::string qr_como_data_uri(const std::string& texto) {
  QRcode* qr = QRcode_encodeString8bit(texto.c_str(), 0, QR_ECLEVEL_M);
  if (!qr) throw std::runtime_error("qrencode");
  const int modulo = 6, borde = 1, lado = (qr->width + 2 * borde) * modulo;
  std::vector<unsigned char> gris(static_cast<std::size_t>(lado) * lado, 255);
  for (int y = 0; y < qr->width; ++y)
    for (int x = 0; x < qr->width; ++x) {
      if (!(qr->data[y * qr->width + x] & 1)) continue;
      for (int dy = 0; dy < modulo; ++dy)
        for (int dx = 0; dx < modulo; ++dx)
          gris[static_cast<std::size_t>((y + borde) * modulo + dy) * lado + (x + borde) * modulo + dx] = 0;
    }
  QRcode_free(qr);
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = static_cast<png_uint_32>(lado);
  img.height = static_cast<png_uint_32>(lado);
  img.format = PNG_FORMAT_GRAY;
  return "data:image/png;base64," + base64(png_en_memoria(img, gris));
}

std::string png_rgba(int ancho, int alto) {
  std::vector<unsigned char> px(static_cast<std::size_t>(ancho) * alto * 4);
  for (int y = 0; y < alto; ++y)
    for (int x = 0; x < ancho; ++x) {
      unsigned char* p = &px[(static_cast<std::size_t>(y) * ancho + x) * 4];
      bool borde = x < ancho / 10 || x >= ancho - ancho / 10 || y < alto / 10 || y >= alto - alto / 10;
      p[0] = static_cast<unsigned char>(40 + 200 * x / ancho);
      p[1] = 90;
      p[2] = static_cast<unsigned char>(200 - 150 * y / alto);
      p[3] = borde ? 0 : 255;
    }
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = static_cast<png_uint_32>(ancho);
  img.height = static_cast<png_uint_32>(alto);
  img.format = PNG_FORMAT_RGBA;
  return png_en_memoria(img, px);
}

Json factura_de_prueba(int lineas) {
  Json items = Json::array();
  for (int i = 1; i <= lineas; ++i) {
    char nombre[32];
    std::snprintf(nombre, sizeof nombre, "Producto %02d", i);
    items.push_back({{"nombre", nombre}, {"cantidad", i}, {"unidad", "un"}, {"precio_unitario", 100.0},
                     {"subtotal", 100.0 * i}});
  }
  double total = 100.0 * lineas * (lineas + 1) / 2;
  return Json{{"tipo_nombre", "FACTURA C"},
              {"letra", "C"},
              {"codigo_tipo", "011"},
              {"numero", "0001-00000042"},
              {"identificado", true},
              {"fecha_emision", "05/03/2026"},
              {"emisor",
               {{"nombre_fantasia", "Almacén Ñandú"},
                {"razon_social", "José Núñez"},
                {"domicilio", "Av. Siempreviva 742, Córdoba"},
                {"cuit", "20123456786"},
                {"condicion_iva", "Responsable Monotributo"},
                {"ingresos_brutos", "—"},
                {"inicio_actividades", "01/02/2020"}}},
              {"receptor",
               {{"nombre", "María Pérez"},
                {"condicion_iva", "Consumidor Final"},
                {"documento", "DNI 30111222"},
                {"domicilio", "Calle 5 N° 100"}}},
              {"items", items},
              {"condicion_pago", "Cuenta corriente"},
              {"subtotal", total},
              {"bonificaciones", Json::array()},
              {"total", total},
              {"cae", "74123456789012"},
              {"vencimiento_cae", "15/03/2026"},
              {"qr", ""},
              {"qr_url", ""}};
}

}  // namespace tarvana::pruebas
