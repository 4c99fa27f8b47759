#pragma once
// The drawing pieces every paper of the business shares (invoice, credit note, receipt,
// statement, personal-data report): an A4 canvas measured in millimetres from the bottom-left
// corner, the header box with the voucher letter, the framed strips, the brand footer and the
// money and quantity formats. The PDF library stays inside dibujo_pdf.cpp.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace tarvana::dibujo_pdf {

// Page and margins, in millimetres.
constexpr double ANCHO_PAGINA = 210.0;
constexpr double ALTO_PAGINA = 297.0;
constexpr double IZQ = 15.0;
constexpr double DER = 195.0;
constexpr double ANCHO = 180.0;

constexpr double PUNTOS_POR_MM = 72.0 / 25.4;

enum class Fuente { normal, negrita, oblicua };  // Helvetica, Helvetica-Bold, Helvetica-Oblique

// Footer legend and logo of the business. Any failure while fetching it gives an empty one.
struct Personalizacion {
  std::string leyenda;
  std::optional<std::string> logo;  // raw image bytes (PNG or JPEG)
};

// Where the current personalisation comes from; the provider subsystem plugs its reader in at
// start-up. Without a source, documents carry no legend and no logo.
void fijar_fuente_personalizacion(std::function<Personalizacion()> fuente);
// Never fails: an error of the source is logged and yields an empty personalisation.
Personalizacion personalizacion_actual();

// Text for the base-14 fonts: UTF-8 mapped to Windows-1252; what the code page lacks becomes
// "?", control characters are dropped.
std::string a_cp1252(std::string_view utf8);

// A document being drawn, one page at a time. Positions and lengths in mm, font sizes in pt.
// Drawing errors are collected and reported when the document is saved.
class Lienzo {
 public:
  // Without an explicit personalisation the current one is read once, here.
  explicit Lienzo(std::optional<Personalizacion> personalizacion = std::nullopt);
  ~Lienzo();
  Lienzo(const Lienzo&) = delete;
  Lienzo& operator=(const Lienzo&) = delete;

  const Personalizacion& personalizacion() const;

  void titulo(const std::string& texto);  // document title metadata
  void nueva_pagina();                    // A4 portrait; the first one is opened by the constructor
  int paginas() const;

  // Text with its base line at y: from x, ending at x, or centred on x.
  void texto(double x, double y, const std::string& s, Fuente f, double tamano);
  void texto_derecha(double x, double y, const std::string& s, Fuente f, double tamano);
  void texto_centrado(double x, double y, const std::string& s, Fuente f, double tamano);
  double ancho_texto(const std::string& s, Fuente f, double tamano) const;  // mm

  // Colour of text, fills and strokes; black until changed.
  void color(double r, double g, double b);
  void gris(double nivel) { color(nivel, nivel, nivel); }

  void linea(double x1, double y1, double x2, double y2, double grosor);
  void rectangulo(double x, double y, double ancho, double alto, double grosor);
  // A rectangle filled with white and stroked in the current colour.
  void rectangulo_blanco(double x, double y, double ancho, double alto, double grosor);
  void rectangulo_lleno(double x, double y, double ancho, double alto, double radio = 0);
  // An open arc of a circle, angles in degrees counter-clockwise from the 3 o'clock direction.
  void arco(double cx, double cy, double radio, double desde, double recorrido, double grosor,
            bool puntas_redondas);

  // Images from PNG or JPEG bytes, alpha kept. Returns false (drawing nothing) when the bytes
  // are not a readable image of sensible size.
  struct Imagen {
    int id = -1;
    int ancho_px = 0, alto_px = 0;
  };
  std::optional<Imagen> cargar_imagen(const std::string& bytes);
  void dibujar_imagen(const Imagen& imagen, double x, double y, double ancho, double alto);

  // Graphics state for stamps: save/restore, fill opacity, rotation about a point.
  void guardar_estado();
  void restaurar_estado();
  void opacidad_relleno(double alfa);
  void rotar(double cx, double cy, double grados);

  // The finished document. Throws std::runtime_error when a drawing step failed.
  std::string bytes();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Header box of every document; returns the y of its bottom edge.
double encabezado(Lienzo& c, const Json& emisor, const std::string& letra, const std::string& leyenda_letra,
                  const std::string& titulo, const std::string& numero, const std::string& fecha_emision,
                  const std::string& aclaracion = "");
// Framed full-width strip with text lines; returns y - alto.
double franja(Lienzo& c, double y, double alto, const std::vector<std::string>& lineas);
double franja_fiscal(Lienzo& c, double y, const Json& emisor);
double franja_cliente(Lienzo& c, double y, const Json& receptor,
                      const std::vector<std::string>& lineas_extra = {});
// Brand footer at the bottom of the current page: legend, mark text, symbol and contact.
void firma_marca(Lienzo& c);
void simbolo_marca(Lienzo& c, double x, double y, double lado, double gris = 0.45);

// "$ 11.250,50"; an absent or non-numeric value counts as 0.
std::string _plata(const Json& valor);
std::string _plata(double valor);
// A quantity as printf's %g with a decimal comma: 1,5; 250; 0,25.
std::string cifra(const Json& valor);
// The quantity of an item with " g" for lines sold by weight.
std::string texto_cantidad(const Json& item);

// A member of a record as text: strings as they are, numbers written out, anything else empty.
std::string campo(const Json& obj, const char* clave);
// Fits `s` in `ancho` mm starting at `tamano` and shrinking by 0.5 pt down to 6 pt.
double tamano_que_entra(const Lienzo& c, const std::string& s, Fuente f, double tamano, double ancho);

}  // namespace tarvana::dibujo_pdf
