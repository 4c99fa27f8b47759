#pragma once
// Reading PDFs back the way a person would: poppler's text, word boxes and image list, a page
// rendered to PNG and its QR code read by zbar.
#include <filesystem>
#include <string>
#include <vector>

#include "common/json.h"

namespace tarvana::pruebas {

// Runs a program (no shell) and returns what it wrote on standard output; throws when it fails.
std::string ejecutar(const std::vector<std::string>& argumentos);

// pdftotext -layout of one page (0: all pages).
std::string texto_pdf(const std::filesystem::path& pdf, int pagina = 0);
int paginas_pdf(const std::filesystem::path& pdf);
std::string titulo_pdf(const std::filesystem::path& pdf);

// A word and its box in points, y measured from the top of the page.
struct Palabra {
  int pagina = 0;
  double x_min = 0, y_min = 0, x_max = 0, y_max = 0;
  std::string texto;
};
std::vector<Palabra> palabras_pdf(const std::filesystem::path& pdf);
// The first word equal to `texto`; fails the test when there is none.
Palabra palabra(const std::vector<Palabra>& palabras, const std::string& texto);

// One image as pdfimages -list shows it: type ("image"/"smask"), pixels and resolution.
struct ImagenPdf {
  std::string tipo;
  int ancho = 0, alto = 0;
  double ppp_x = 0, ppp_y = 0;
};
std::vector<ImagenPdf> imagenes_pdf(const std::filesystem::path& pdf);

// The QR codes zbarimg reads on page 1 rendered at `ppp` dots per inch.
std::vector<std::string> codigos_qr(const std::filesystem::path& pdf, const std::filesystem::path& carpeta,
                                    int ppp = 150);

// Images made in the test: a QR code as the voucher record carries it (data address of a PNG,
// level M, 6 px per module, 1-module border) and an RGBA logo with a transparent border.
std::string qr_como_data_uri(const std::string& texto);
std::string png_rgba(int ancho, int alto);

// A complete invoice record with `lineas` items ("Producto 01", ...).
Json factura_de_prueba(int lineas = 3);

}  // namespace tarvana::pruebas
