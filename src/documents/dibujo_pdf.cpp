/*
 * Builds PDF documents with libharu. A Lienzo owns one document and its current page, takes
 * positions in millimetres and converts them to points, and converts UTF-8 text to Windows-1252
 * for the three built-in Helvetica fonts. Library errors go through a callback into the canvas and
 * are only reported when bytes() serialises the document, while image loading runs with errors
 * tolerated. JPEGs are passed through as they are; PNGs are decoded with libpng, and pure
 * black-and-white ones are stored at one bit per pixel. A process-wide source supplies the logo
 * and legend, and the free functions format JSON values and draw the shared header, bands and
 * brand footer on a canvas.
 */
#include "documents/dibujo_pdf.h"

#include <hpdf.h>
#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>

#include "common/dinero.h"
#include "common/texto.h"
#include "shell/marca.h"
#include "shell/registros.h"

namespace tarvana::dibujo_pdf {

namespace {

constexpr double PI = 3.14159265358979323846;

// Millimetres to PDF points.
double pt(double mm) { return mm * PUNTOS_POR_MM; }

// Guards the source. personalizacion_actual copies it under the lock and calls it outside the
// lock.
std::mutex mutex_fuente;
std::function<Personalizacion()> fuente_personalizacion;

// Code points 0x80-0x9F of Windows-1252; 0 where the code page has no character.
constexpr char16_t CP1252_ALTOS[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Tab, newline and CR become spaces. Other C0 controls, DEL and C1 controls return 0, which
// a_cp1252 drops. ASCII and U+00A0 to U+00FF map to the same byte value, as in Windows-1252:
// U+00F1 gives byte 0xF1. Other code points are looked up in the table, whose index i gives byte
// 0x80 + i. Anything still unmatched becomes '?'.
char byte_cp1252(char32_t cp) {
  if (cp == '\t' || cp == '\n' || cp == '\r') return ' ';
  if (cp < 0x20 || cp == 0x7F) return 0;
  if (cp < 0x80) return static_cast<char>(cp);
  if (cp >= 0xA0 && cp <= 0xFF) return static_cast<char>(cp);
  if (cp >= 0x80 && cp < 0xA0) return 0;  // C1 controls
  for (int i = 0; i < 32; ++i)
    if (CP1252_ALTOS[i] != 0 && CP1252_ALTOS[i] == cp) return static_cast<char>(0x80 + i);
  return '?';
}

// Image limits: a logo or a QR code never needs more, and a forged header cannot make us
// allocate gigabytes.
constexpr png_uint_32 MAXIMO_LADO_PX = 4096;
// 4096 × 1024 pixels, so an image 4096 pixels wide can be at most 1024 tall.
constexpr std::size_t MAXIMO_PIXELES = 4u * 1024 * 1024;
constexpr std::size_t MAXIMO_BYTES_IMAGEN = 8u * 1024 * 1024;

// Pixels are packed row by row with no padding, 1 byte each for gray and 3 for RGB. alfa has one
// byte per pixel.
struct Decodificada {
  png_uint_32 ancho = 0, alto = 0;
  bool color = false;
  std::vector<unsigned char> pixeles;  // gray or RGB
  std::vector<unsigned char> alfa;     // empty when fully opaque
};

std::optional<Decodificada> decodificar_png(const std::string& bytes) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size())) return std::nullopt;
  if (img.width == 0 || img.height == 0 || img.width > MAXIMO_LADO_PX || img.height > MAXIMO_LADO_PX ||
      std::size_t{img.width} * img.height > MAXIMO_PIXELES) {
    png_image_free(&img);
    return std::nullopt;
  }
  Decodificada d;
  d.ancho = img.width;
  d.alto = img.height;
  d.color = (img.format & PNG_FORMAT_FLAG_COLOR) != 0;
  bool con_alfa = (img.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  img.format = d.color ? (con_alfa ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB)
                       : (con_alfa ? PNG_FORMAT_GA : PNG_FORMAT_GRAY);
  std::vector<unsigned char> todo(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, todo.data(), 0, nullptr)) {
    png_image_free(&img);
    return std::nullopt;
  }
  if (!con_alfa) {
    d.pixeles = std::move(todo);
    return d;
  }
  const std::size_t canales = d.color ? 3 : 1, n = std::size_t{d.ancho} * d.alto;
  d.pixeles.resize(n * canales);
  d.alfa.resize(n);
  bool opaca = true;
  for (std::size_t i = 0; i < n; ++i) {
    std::memcpy(&d.pixeles[i * canales], &todo[i * (canales + 1)], canales);
    d.alfa[i] = todo[i * (canales + 1) + canales];
    opaca = opaca && d.alfa[i] == 255;
  }
  if (opaca) d.alfa.clear();
  return d;
}

// True only for opaque gray images whose every pixel is exactly 0 or 255.
bool es_blanco_y_negro(const Decodificada& d) {
  if (d.color || !d.alfa.empty()) return false;
  return std::all_of(d.pixeles.begin(), d.pixeles.end(), [](unsigned char p) { return p == 0 || p == 255; });
}

// Rows of bits, the first row on top, 1 for black (libharu's CCITT flag then says "black is 0":
// its name reads the other way round, the rendered page is what counts).
std::vector<unsigned char> a_un_bit(const Decodificada& d) {
  // Each row is padded to whole bytes. For a width of 10, rows take 2 bytes, and a black pixel at
  // x = 9 sets mask 0x80 >> 1 = 0x40 in byte 1.
  const std::size_t por_fila = (d.ancho + 7) / 8;
  std::vector<unsigned char> bits(por_fila * d.alto, 0);
  for (std::size_t y = 0; y < d.alto; ++y)
    for (std::size_t x = 0; x < d.ancho; ++x)
      if (d.pixeles[y * d.ancho + x] == 0) bits[y * por_fila + x / 8] |= static_cast<unsigned char>(0x80 >> (x % 8));
  return bits;
}

// Checks for the JPEG start-of-image marker followed by another marker byte. Everything else is
// tried as PNG.
bool es_jpeg(const std::string& b) {
  return b.size() > 3 && static_cast<unsigned char>(b[0]) == 0xFF && static_cast<unsigned char>(b[1]) == 0xD8 &&
         static_cast<unsigned char>(b[2]) == 0xFF;
}

}  // namespace

// An empty function makes personalizacion_actual return the default.
void fijar_fuente_personalizacion(std::function<Personalizacion()> fuente) {
  std::lock_guard<std::mutex> l(mutex_fuente);
  fuente_personalizacion = std::move(fuente);
}

// A throwing source is logged and the default is returned, so the document is still drawn without
// customization.
Personalizacion personalizacion_actual() {
  std::function<Personalizacion()> fuente;
  {
    std::lock_guard<std::mutex> l(mutex_fuente);
    fuente = fuente_personalizacion;
  }
  if (!fuente) return {};
  try {
    return fuente();
  } catch (const std::exception& e) {
    registros::log().aviso(std::string("Documento sin personalización: ") + e.what());
  } catch (...) {
    registros::log().aviso("Documento sin personalización: error desconocido");
  }
  return {};
}

std::string a_cp1252(std::string_view s) {
  std::string salida;
  salida.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    // Decodes UTF-8 by hand. An invalid sequence emits one '?' and moves on by a single byte, so
    // decoding picks up again at the next byte. "\xC3\xB1" gives code point 0xF1 and byte 0xF1,
    // while a lone "\xC3" at the end gives '?'. Continuation bytes and 0xF8 or higher as a lead
    // byte leave largo at 0 and count as invalid.
    auto b = static_cast<unsigned char>(s[i]);
    char32_t cp = 0;
    std::size_t largo = 0;
    if (b < 0x80) cp = b, largo = 1;
    else if ((b & 0xE0) == 0xC0) cp = b & 0x1F, largo = 2;
    else if ((b & 0xF0) == 0xE0) cp = b & 0x0F, largo = 3;
    else if ((b & 0xF8) == 0xF0) cp = b & 0x07, largo = 4;
    bool valido = largo > 0 && i + largo <= s.size();
    for (std::size_t k = 1; valido && k < largo; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      valido = (c & 0xC0) == 0x80;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Overlong forms and surrogates are as broken as a stray byte.
    static constexpr char32_t MINIMO[5] = {0, 0, 0x80, 0x800, 0x10000};
    // Indexed by sequence length. "\xC0\x80" decodes to 0, which is below 0x80, so it gives '?',
    // and the following 0x80 then gives a second '?'.
    if (valido && (cp < MINIMO[largo] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) valido = false;
    if (!valido) {
      salida += '?';
      ++i;
      continue;
    }
    // Characters mapped to 0 are dropped.
    if (char c = byte_cp1252(cp)) salida += c;
    i += largo;
  }
  return salida;
}

// ---------------------------------------------------------------------------------------------
// Canvas

struct Lienzo::Impl {
  HPDF_Doc doc = nullptr;
  HPDF_Page pagina = nullptr;
  // Indexed by the Fuente value cast to int, in the order the constructor loads them.
  HPDF_Font fuentes[3] = {nullptr, nullptr, nullptr};
  int paginas = 0;
  // The current colour, kept because a graphics-state restore and a new page both reset the colour
  // on the page.
  double rgb[3] = {0, 0, 0};
  // One entry per open guardar_estado on the current page.
  std::vector<std::array<double, 3>> colores_guardados;
  Personalizacion personalizacion;
  std::vector<HPDF_Image> imagenes;
  // One ExtGState per alpha value, created once and reused.
  std::map<int, HPDF_ExtGState> opacidades;  // by alpha in thousandths
  // The first libharu error and its detail, reported by bytes().
  HPDF_STATUS error = HPDF_OK, detalle = 0;
  bool tolerar = false;  // an image that fails to load is not a document error

  // libharu's error handler. Only the first error is kept, and none are kept while an image is
  // loading.
  static void al_fallar(HPDF_STATUS error_no, HPDF_STATUS detalle_no, void* datos) {
    auto* yo = static_cast<Impl*>(datos);
    if (yo->tolerar || yo->error != HPDF_OK) return;
    yo->error = error_no;
    yo->detalle = detalle_no;
  }

  HPDF_Font fuente(Fuente f) const { return fuentes[static_cast<int>(f)]; }

  void texto(double x, double y, const std::string& cp, Fuente f, double tamano) {
    if (cp.empty()) return;
    HPDF_Page_BeginText(pagina);
    HPDF_Page_SetFontAndSize(pagina, fuente(f), static_cast<HPDF_REAL>(tamano));
    HPDF_Page_TextOut(pagina, static_cast<HPDF_REAL>(pt(x)), static_cast<HPDF_REAL>(pt(y)), cp.c_str());
    HPDF_Page_EndText(pagina);
  }

  // libharu gives widths in thousandths of the font size. Times the size that makes points, and
  // dividing by PUNTOS_POR_MM gives millimetres: 500 at size 10 is 5 points.
  double ancho(const std::string& cp, Fuente f, double tamano) const {
    if (cp.empty()) return 0;
    HPDF_TextWidth w = HPDF_Font_TextWidth(fuente(f), reinterpret_cast<const HPDF_BYTE*>(cp.data()),
                                           static_cast<HPDF_UINT>(cp.size()));
    return w.width * tamano / 1000.0 / PUNTOS_POR_MM;
  }

  void aplicar_color() {
    HPDF_Page_SetRGBFill(pagina, rgb[0], rgb[1], rgb[2]);
    HPDF_Page_SetRGBStroke(pagina, rgb[0], rgb[1], rgb[2]);
  }

  // Appends a circular arc to the path with cubic curves of at most 90 degrees each.
  void tramo_arco(double cx, double cy, double r, double a0, double recorrido, bool mover) {
    // ceil(|sweep| / 90) segments, at least one. The 1e-9 stops exactly 90 or 180 degrees from
    // rounding up: 276 degrees gives 4 segments of 69. k = 4/3·tan(θ/4)·r is the control-point
    // distance along each tangent for a cubic close to the arc. A negative sweep runs clockwise.
    int tramos = std::max(1, static_cast<int>(std::ceil(std::fabs(recorrido) / 90.0 - 1e-9)));
    double paso = recorrido / tramos * PI / 180.0;
    double a = a0 * PI / 180.0;
    if (mover) HPDF_Page_MoveTo(pagina, pt(cx + r * std::cos(a)), pt(cy + r * std::sin(a)));
    for (int i = 0; i < tramos; ++i, a += paso) {
      double b = a + paso, k = 4.0 / 3.0 * std::tan(paso / 4.0) * r;
      double x0 = cx + r * std::cos(a), y0 = cy + r * std::sin(a);
      double x3 = cx + r * std::cos(b), y3 = cy + r * std::sin(b);
      HPDF_Page_CurveTo(pagina, pt(x0 - k * std::sin(a)), pt(y0 + k * std::cos(a)), pt(x3 + k * std::sin(b)),
                        pt(y3 - k * std::cos(b)), pt(x3), pt(y3));
    }
  }
};

Lienzo::Lienzo(std::optional<Personalizacion> personalizacion) : impl_(std::make_unique<Impl>()) {
  // An explicit personalization wins. Otherwise the current source is asked.
  impl_->personalizacion = personalizacion ? std::move(*personalizacion) : personalizacion_actual();
  // The error handler receives the Impl, so libharu errors land in its fields.
  impl_->doc = HPDF_New(&Impl::al_fallar, impl_.get());
  if (!impl_->doc) throw std::runtime_error("no se pudo crear el documento PDF");
  HPDF_SetCompressionMode(impl_->doc, HPDF_COMP_ALL);
  static const char* const NOMBRES[3] = {"Helvetica", "Helvetica-Bold", "Helvetica-Oblique"};
  for (int i = 0; i < 3; ++i) impl_->fuentes[i] = HPDF_GetFont(impl_->doc, NOMBRES[i], "WinAnsiEncoding");
  // Info strings are written as UTF-16 only with an encoder set; otherwise "—" shows wrong.
  HPDF_SetCurrentEncoder(impl_->doc, "WinAnsiEncoding");
  HPDF_SetInfoAttr(impl_->doc, HPDF_INFO_CREATOR, a_cp1252(marca::NOMBRE).c_str());
  HPDF_SetInfoAttr(impl_->doc, HPDF_INFO_PRODUCER, a_cp1252(marca::NOMBRE).c_str());
  // Every canvas starts with one page, so drawing can begin at once.
  nueva_pagina();
}

Lienzo::~Lienzo() {
  // Freeing the document releases its pages, fonts, images and states too.
  if (impl_ && impl_->doc) HPDF_Free(impl_->doc);
}

const Personalizacion& Lienzo::personalizacion() const { return impl_->personalizacion; }

void Lienzo::titulo(const std::string& texto) {
  HPDF_SetInfoAttr(impl_->doc, HPDF_INFO_TITLE, a_cp1252(texto).c_str());
}

void Lienzo::nueva_pagina() {
  while (!impl_->colores_guardados.empty()) restaurar_estado();  // q and Q pair up within a page
  impl_->pagina = HPDF_AddPage(impl_->doc);
  if (!impl_->pagina) throw std::runtime_error("no se pudo agregar una página al PDF");
  HPDF_Page_SetSize(impl_->pagina, HPDF_PAGE_SIZE_A4, HPDF_PAGE_PORTRAIT);
  ++impl_->paginas;
  // A new page starts with the default colour, so the current one is applied again.
  impl_->aplicar_color();
}

int Lienzo::paginas() const { return impl_->paginas; }

void Lienzo::texto(double x, double y, const std::string& s, Fuente f, double tamano) {
  impl_->texto(x, y, a_cp1252(s), f, tamano);
}

void Lienzo::texto_derecha(double x, double y, const std::string& s, Fuente f, double tamano) {
  std::string cp = a_cp1252(s);
  // x is the right edge. The width is measured on the converted text, so it matches what is drawn.
  impl_->texto(x - impl_->ancho(cp, f, tamano), y, cp, f, tamano);
}

void Lienzo::texto_centrado(double x, double y, const std::string& s, Fuente f, double tamano) {
  std::string cp = a_cp1252(s);
  impl_->texto(x - impl_->ancho(cp, f, tamano) / 2, y, cp, f, tamano);
}

double Lienzo::ancho_texto(const std::string& s, Fuente f, double tamano) const {
  return impl_->ancho(a_cp1252(s), f, tamano);
}

void Lienzo::color(double r, double g, double b) {
  impl_->rgb[0] = r;
  impl_->rgb[1] = g;
  impl_->rgb[2] = b;
  impl_->aplicar_color();
}

void Lienzo::linea(double x1, double y1, double x2, double y2, double grosor) {
  HPDF_Page_SetLineWidth(impl_->pagina, grosor);
  HPDF_Page_MoveTo(impl_->pagina, pt(x1), pt(y1));
  HPDF_Page_LineTo(impl_->pagina, pt(x2), pt(y2));
  HPDF_Page_Stroke(impl_->pagina);
}

void Lienzo::rectangulo(double x, double y, double ancho, double alto, double grosor) {
  HPDF_Page_SetLineWidth(impl_->pagina, grosor);
  HPDF_Page_Rectangle(impl_->pagina, pt(x), pt(y), pt(ancho), pt(alto));
  HPDF_Page_Stroke(impl_->pagina);
}

void Lienzo::rectangulo_blanco(double x, double y, double ancho, double alto, double grosor) {
  // Fills in white and strokes with the current stroke colour, then restores the fill colour.
  HPDF_Page_SetRGBFill(impl_->pagina, 1, 1, 1);
  HPDF_Page_SetLineWidth(impl_->pagina, grosor);
  HPDF_Page_Rectangle(impl_->pagina, pt(x), pt(y), pt(ancho), pt(alto));
  HPDF_Page_FillStroke(impl_->pagina);
  impl_->aplicar_color();
}

void Lienzo::rectangulo_lleno(double x, double y, double ancho, double alto, double radio) {
  // The radius is clamped to half the shorter side: a 10 × 4 box with radius 3 gets 2. The path
  // starts on the bottom edge and goes counterclockwise, one quarter arc per corner, and is filled
  // with the current colour.
  radio = std::clamp(radio, 0.0, std::min(ancho, alto) / 2);
  if (radio <= 0) {
    HPDF_Page_Rectangle(impl_->pagina, pt(x), pt(y), pt(ancho), pt(alto));
  } else {
    HPDF_Page_MoveTo(impl_->pagina, pt(x + radio), pt(y));
    HPDF_Page_LineTo(impl_->pagina, pt(x + ancho - radio), pt(y));
    impl_->tramo_arco(x + ancho - radio, y + radio, radio, -90, 90, false);
    HPDF_Page_LineTo(impl_->pagina, pt(x + ancho), pt(y + alto - radio));
    impl_->tramo_arco(x + ancho - radio, y + alto - radio, radio, 0, 90, false);
    HPDF_Page_LineTo(impl_->pagina, pt(x + radio), pt(y + alto));
    impl_->tramo_arco(x + radio, y + alto - radio, radio, 90, 90, false);
    HPDF_Page_LineTo(impl_->pagina, pt(x), pt(y + radio));
    impl_->tramo_arco(x + radio, y + radio, radio, 180, 90, false);
    HPDF_Page_ClosePath(impl_->pagina);
  }
  HPDF_Page_Fill(impl_->pagina);
}

void Lienzo::arco(double cx, double cy, double radio, double desde, double recorrido, double grosor,
                  bool puntas_redondas) {
  // Angles are in degrees, counterclockwise from +x. The width is in points, not millimetres.
  // Round caps are set back to butt ends afterwards.
  HPDF_Page_SetLineWidth(impl_->pagina, grosor);
  if (puntas_redondas) HPDF_Page_SetLineCap(impl_->pagina, HPDF_ROUND_END);
  impl_->tramo_arco(cx, cy, radio, desde, recorrido, true);
  HPDF_Page_Stroke(impl_->pagina);
  if (puntas_redondas) HPDF_Page_SetLineCap(impl_->pagina, HPDF_BUTT_END);
}

std::optional<Lienzo::Imagen> Lienzo::cargar_imagen(const std::string& bytes) {
  // Empty input and input over 8 MiB are refused before any decoding.
  if (bytes.empty() || bytes.size() > MAXIMO_BYTES_IMAGEN) return std::nullopt;
  HPDF_Image imagen = nullptr;
  // While this is set, library errors from a failed image are not recorded as document errors.
  // ResetError below clears libharu's own error state.
  impl_->tolerar = true;
  if (es_jpeg(bytes)) {
    imagen = HPDF_LoadJpegImageFromMem(impl_->doc, reinterpret_cast<const HPDF_BYTE*>(bytes.data()),
                                       static_cast<HPDF_UINT>(bytes.size()));
  } else if (auto d = decodificar_png(bytes); d && es_blanco_y_negro(*d)) {
    // QR codes: one bit per pixel keeps the file small and the compression cheap.
    auto bits = a_un_bit(*d);
    imagen = HPDF_Image_LoadRaw1BitImageFromMem(impl_->doc, bits.data(), d->ancho, d->alto, (d->ancho + 7) / 8,
                                                HPDF_FALSE, HPDF_TRUE);
  } else if (d) {
    imagen = HPDF_LoadRawImageFromMem(impl_->doc, d->pixeles.data(), d->ancho, d->alto,
                                      d->color ? HPDF_CS_DEVICE_RGB : HPDF_CS_DEVICE_GRAY, 8);
    if (imagen && !d->alfa.empty()) {
      HPDF_Image mascara =
          HPDF_LoadRawImageFromMem(impl_->doc, d->alfa.data(), d->ancho, d->alto, HPDF_CS_DEVICE_GRAY, 8);
      // When the mask cannot be made or attached, the whole image counts as failed.
      if (!mascara || HPDF_Image_AddSMask(imagen, mascara) != HPDF_OK) imagen = nullptr;
    }
  }
  impl_->tolerar = false;
  if (!imagen) {
    HPDF_ResetError(impl_->doc);
    return std::nullopt;
  }
  Imagen salida;
  salida.ancho_px = static_cast<int>(HPDF_Image_GetWidth(imagen));
  salida.alto_px = static_cast<int>(HPDF_Image_GetHeight(imagen));
  if (salida.ancho_px <= 0 || salida.alto_px <= 0) return std::nullopt;
  // The id is the image's index in this canvas's list. It can be drawn on any page of the same
  // document.
  salida.id = static_cast<int>(impl_->imagenes.size());
  impl_->imagenes.push_back(imagen);
  return salida;
}

void Lienzo::dibujar_imagen(const Imagen& imagen, double x, double y, double ancho, double alto) {
  // Ids that do not belong to this canvas are ignored.
  if (imagen.id < 0 || imagen.id >= static_cast<int>(impl_->imagenes.size())) return;
  HPDF_Page_DrawImage(impl_->pagina, impl_->imagenes[imagen.id], pt(x), pt(y), pt(ancho), pt(alto));
}

void Lienzo::guardar_estado() {
  HPDF_Page_GSave(impl_->pagina);
  impl_->colores_guardados.push_back({impl_->rgb[0], impl_->rgb[1], impl_->rgb[2]});
}

void Lienzo::restaurar_estado() {
  // Restoring with nothing saved does nothing, so q and Q stay balanced.
  if (impl_->colores_guardados.empty()) return;
  HPDF_Page_GRestore(impl_->pagina);
  const auto& c = impl_->colores_guardados.back();
  std::copy(c.begin(), c.end(), impl_->rgb);
  impl_->colores_guardados.pop_back();
}

void Lienzo::opacidad_relleno(double alfa) {
  // Alpha is clamped to 0–1 and rounded to thousandths: 0.4567 uses the state for 457. It affects
  // fills only and is part of the graphics state, so restaurar_estado undoes it.
  int clave = static_cast<int>(std::lround(std::clamp(alfa, 0.0, 1.0) * 1000));
  auto it = impl_->opacidades.find(clave);
  if (it == impl_->opacidades.end()) {
    HPDF_ExtGState estado = HPDF_CreateExtGState(impl_->doc);
    HPDF_ExtGState_SetAlphaFill(estado, static_cast<HPDF_REAL>(clave / 1000.0));
    it = impl_->opacidades.emplace(clave, estado).first;
  }
  HPDF_Page_SetExtGState(impl_->pagina, it->second);
}

void Lienzo::rotar(double cx, double cy, double grados) {
  double a = grados * PI / 180.0, c = std::cos(a), s = std::sin(a);
  double x = pt(cx), y = pt(cy);
  // Rotates about (cx, cy) in millimetres. The translation keeps that point fixed: at 90 degrees,
  // c = 0 and s = 1, so x' = −y + (x + y) = x and y' = x + (y − x) = y.
  HPDF_Page_Concat(impl_->pagina, c, s, -s, c, x - c * x + s * y, y - s * x - c * y);
}

std::string Lienzo::bytes() {
  auto fallo = [this](const char* paso) {
    char texto[160];
    std::snprintf(texto, sizeof texto, "no se pudo %s el PDF (error 0x%04X, detalle %u)", paso,
                  static_cast<unsigned>(impl_->error), static_cast<unsigned>(impl_->detalle));
    return std::runtime_error(texto);
  };
  // Any libharu error during drawing fails the whole document here.
  if (impl_->error != HPDF_OK) throw fallo("dibujar");
  if (HPDF_SaveToStream(impl_->doc) != HPDF_OK || impl_->error != HPDF_OK) throw fallo("guardar");
  std::string salida(HPDF_GetStreamSize(impl_->doc), '\0');
  std::size_t leidos = 0;
  // Reads the saved stream in as many chunks as libharu returns. A short total throws.
  while (leidos < salida.size()) {
    HPDF_UINT32 cuanto = static_cast<HPDF_UINT32>(salida.size() - leidos);
    HPDF_ReadFromStream(impl_->doc, reinterpret_cast<HPDF_BYTE*>(&salida[leidos]), &cuanto);
    if (cuanto == 0) break;
    leidos += cuanto;
  }
  if (leidos != salida.size()) throw fallo("leer");
  return salida;
}

// ---------------------------------------------------------------------------------------------
// Formats

std::string campo(const Json& obj, const char* clave) {
  // Returns "" when obj is not an object, the key is missing, or the value is neither a string nor
  // a number. Integers are dumped as they are. Whole floats below 1e15 lose their decimals, so
  // 12.0 gives "12". Other floats go through numero_py.
  if (!obj.is_object()) return "";
  auto it = obj.find(clave);
  if (it == obj.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer()) return it->dump();
  if (it->is_number_float()) {
    double v = it->get<double>();
    if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.0f", v);
      return buf;
    }
    return numero_py(v);
  }
  return "";
}

// Infinite and NaN amounts are shown as 0.
std::string _plata(double valor) { return texto_plata(std::isfinite(valor) ? valor : 0.0); }

std::string _plata(const Json& valor) { return _plata(valor.is_number() ? valor.get<double>() : 0.0); }

// Uses %g, so 6 significant digits, with a comma as the decimal mark: 1.5 gives "1,5" and 1234567
// gives "1,23457e+06". Non-numbers show as "0".
std::string cifra(const Json& valor) {
  double v = valor.is_number() ? valor.get<double>() : 0.0;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", v);
  std::string s = buf;
  std::replace(s.begin(), s.end(), '.', ',');
  return s;
}

std::string texto_cantidad(const Json& item) {
  Json cantidad = item.is_object() && item.contains("cantidad") ? item["cantidad"] : Json();
  std::string s = cifra(cantidad);
  // Quantity 250 with unit "g" gives "250 g".
  if (campo(item, "unidad") == "g") s += " g";
  return s;
}

double tamano_que_entra(const Lienzo& c, const std::string& s, Fuente f, double tamano, double ancho) {
  while (tamano > 6.0 && c.ancho_texto(s, f, tamano) > ancho) tamano -= 0.5;
  return tamano;
}

// ---------------------------------------------------------------------------------------------
// Shared pieces

double encabezado(Lienzo& c, const Json& emisor, const std::string& letra, const std::string& leyenda_letra,
                  const std::string& titulo, const std::string& numero, const std::string& fecha_emision,
                  const std::string& aclaracion) {
  // The box is 30 mm tall and starts 18 mm below the top of the page. Its bottom edge is returned
  // so the next band can start there.
  constexpr double ARRIBA = ALTO_PAGINA - 18, ALTO = 30, ABAJO = ARRIBA - ALTO;
  constexpr double CENTRO = IZQ + ANCHO / 2;
  c.rectangulo(IZQ, ABAJO, ANCHO, ALTO, 1.2);

  // The letter square sits over the top edge of the box.
  c.rectangulo_blanco(CENTRO - 9, ARRIBA - 12, 18, 18, 1.2);
  c.texto_centrado(CENTRO, ARRIBA - 6, letra, Fuente::negrita, 26);
  if (!leyenda_letra.empty()) c.texto_centrado(CENTRO, ARRIBA - 10, leyenda_letra, Fuente::normal, 6.5);

  double x = IZQ + 4;
  if (const auto& logo = c.personalizacion().logo) {
    if (auto img = c.cargar_imagen(*logo)) {
      // The logo is 22 mm tall and at most 34 mm wide: a 400 × 100 px logo would be 88 mm, so it
      // becomes 34 × 8.5 mm. Text then starts 4 mm after it.
      double alto = 22, ancho = alto * img->ancho_px / img->alto_px;
      if (ancho > 34) {
        ancho = 34;
        alto = ancho * img->alto_px / img->ancho_px;
      }
      c.dibujar_imagen(*img, x, ABAJO + (ALTO - alto) / 2, ancho, alto);
      x += ancho + 4;
    }
  }
  // Text width up to 11 mm left of centre, which is the letter square's 9 mm half-width plus 2 mm.
  const double lugar = CENTRO - 11 - x;
  auto renglon = [&](double y, const std::string& s, Fuente f, double tamano) {
    c.texto(x, y, s, f, tamano_que_entra(c, s, f, tamano, lugar));
  };
  // Lines step down from the top. The trade name is optional and pushes the other lines down when
  // present.
  double y = ARRIBA - 7;
  std::string fantasia = campo(emisor, "nombre_fantasia");
  if (!fantasia.empty()) {
    renglon(y, fantasia, Fuente::negrita, 13);
    y -= 5.5;
  }
  renglon(y, campo(emisor, "razon_social"), Fuente::negrita, 10);
  y -= 4.5;
  renglon(y, campo(emisor, "domicilio"), Fuente::normal, 8.5);
  y -= 4;
  renglon(y, campo(emisor, "condicion_iva"), Fuente::normal, 8.5);

  const double xd = DER - 4;
  y = ARRIBA - 7;
  c.texto_derecha(xd, y, titulo, Fuente::negrita, 12);
  y -= 5.5;
  if (!numero.empty()) {
    c.texto_derecha(xd, y, "N° " + numero, Fuente::negrita, 10);
    y -= 4.5;
  }
  c.texto_derecha(xd, y, "Fecha de emisión: " + fecha_emision, Fuente::normal, 8.5);
  if (!aclaracion.empty()) c.texto_derecha(xd, y - 4.5, aclaracion, Fuente::oblicua, 7.5);
  return ABAJO;
}

double franja(Lienzo& c, double y, double alto, const std::vector<std::string>& lineas) {
  // Draws a box from y downward. Lines go 5 mm below its top and 4.2 mm apart, and the box's
  // bottom is returned.
  c.rectangulo(IZQ, y - alto, ANCHO, alto, 0.8);
  double base = y - 5;
  for (const auto& l : lineas) {
    c.texto(IZQ + 4, base, l, Fuente::normal, 8.5);
    base -= 4.2;
  }
  return y - alto;
}

double franja_fiscal(Lienzo& c, double y, const Json& emisor) {
  std::string linea = "CUIT: " + campo(emisor, "cuit") + "    Ingresos Brutos: " + campo(emisor, "ingresos_brutos") +
                      "    Inicio de actividades: " + campo(emisor, "inicio_actividades");
  return franja(c, y, 9, {linea});
}

double franja_cliente(Lienzo& c, double y, const Json& receptor, const std::vector<std::string>& lineas_extra) {
  std::vector<std::string> lineas{"Cliente: " + campo(receptor, "nombre")};
  std::vector<std::string> partes;
  std::string documento = campo(receptor, "documento");
  // A document of "—" counts as absent.
  if (!documento.empty() && documento != "—") partes.push_back(documento);
  partes.push_back("Condición frente al IVA: " + campo(receptor, "condicion_iva"));
  std::string domicilio = campo(receptor, "domicilio");
  if (!domicilio.empty()) partes.push_back(domicilio);
  lineas.push_back(unir(partes, "    "));
  lineas.insert(lineas.end(), lineas_extra.begin(), lineas_extra.end());
  // 5 mm plus 4 mm per line: three lines give 17 mm.
  return franja(c, y, 5 + 4.0 * lineas.size(), lineas);
}

void simbolo_marca(Lienzo& c, double x, double y, double lado, double gris) {
  // Grid rows count from the top, so each bar's bottom is at 100 − arriba − alto: the bar {60, 34,
  // 8, 34} starts 32 units above the bottom edge.
  const double u = lado / 100;  // the symbol is drawn on a 100 x 100 grid
  c.gris(gris);
  // An arc of 276 degrees from 42 degrees, so part of the ring stays open. Its width is given in
  // points.
  c.arco(x + 50 * u, y + 50 * u, 33 * u, 42, 276, 12 * u * PUNTOS_POR_MM, true);
  struct Barra {
    double izquierda, arriba, ancho, alto;
  };
  static constexpr Barra BARRAS[3] = {{36, 54, 8, 14}, {48, 45, 8, 23}, {60, 34, 8, 34}};
  for (const auto& b : BARRAS)
    c.rectangulo_lleno(x + b.izquierda * u, y + (100 - b.arriba - b.alto) * u, b.ancho * u, b.alto * u, 2 * u);
  c.gris(0);
}

void firma_marca(Lienzo& c) {
  constexpr double TAMANO = 7.5;
  constexpr double BASE = 7.0;
  // The symbol is sized and placed from the font's cap height, in points.
  const double mayuscula = 0.718 * TAMANO;
  const double lado = mayuscula * 1.06 / 0.78;
  const double lugar_simbolo = (0.8 * lado + 0.02 * TAMANO) / PUNTOS_POR_MM;

  // The legend line sits 3.8 mm above the brand line and is cut with cortar_utf8 at 120.
  const std::string& leyenda = c.personalizacion().leyenda;
  if (!leyenda.empty()) {
    c.gris(0.25);
    c.texto_centrado(ANCHO_PAGINA / 2, BASE + 3.8, cortar_utf8(leyenda, 120), Fuente::normal, 8);
  }
  std::string texto_marca = std::string("Emitido con ") + marca::NOMBRE + " ";
  // The contact part appears only when the constant is non-empty.
  std::string contacto = *marca::INSTAGRAM ? std::string("  ·  ") + marca::INSTAGRAM : std::string();
  double ancho_marca = c.ancho_texto(texto_marca, Fuente::normal, TAMANO);
  // The brand text, the space kept for the symbol and the contact text are measured together so
  // the whole line is centred on the page.
  double total = ancho_marca + lugar_simbolo + c.ancho_texto(contacto, Fuente::normal, TAMANO);
  double x = (ANCHO_PAGINA - total) / 2;

  c.gris(0.45);
  c.texto(x, BASE, texto_marca, Fuente::normal, TAMANO);
  double xs = x + ancho_marca + (0.02 * TAMANO - 0.11 * lado) / PUNTOS_POR_MM;
  double ys = BASE - (0.11 * lado + 0.03 * mayuscula) / PUNTOS_POR_MM;
  simbolo_marca(c, xs, ys, lado / PUNTOS_POR_MM, 0.45);
  if (!contacto.empty()) {
    c.gris(0.45);
    c.texto(x + ancho_marca + lugar_simbolo, BASE, contacto, Fuente::normal, TAMANO);
  }
  c.gris(0);
}

}  // namespace tarvana::dibujo_pdf
