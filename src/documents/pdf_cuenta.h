#pragma once
// The papers of the current account that are not fiscal vouchers: the receipt handed to a
// customer who pays and the account statement. They share the header box, strips, money
// format and brand footer of the invoice, and lend their table and paragraph pieces to the
// personal-data report.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "documents/dibujo_pdf.h"

namespace tarvana::pdf_cuenta {

// Height kept free at the bottom of every page for the page footer, in mm.
constexpr double PIE = 22.0;

struct Rgb {
  double r, g, b;
};
constexpr Rgb ROJO{0.75, 0.1, 0.1};   // debt, the voided stamp and notice
constexpr Rgb VERDE{0.1, 0.45, 0.2};  // credit in the customer's favour

// Table pieces.
enum class Alineacion { izq, der };  // text starts at x / text ends at x
struct Columna {
  std::string encabezado;
  double x = 0;
  Alineacion alineacion = Alineacion::izq;
};
struct FilaTabla {
  std::vector<std::string> celdas;  // in column order
  bool negrita = false;
};
// Finishes the full page, opens the next one and returns the y to continue at.
using AlSaltar = std::function<double()>;

// Headings, rows and a closing rule; returns the closing rule's y. With `al_saltar`, a row that
// would end below PIE + 10 mm goes to a new page, where the headings are drawn again. The last
// row additionally needs its closing rule to stay at or above `piso_ultima` (room for what the
// caller draws under the table), so the table never ends on a page without space for it.
double _tabla(dibujo_pdf::Lienzo& c, double y, const std::vector<Columna>& columnas,
              const std::vector<FilaTabla>& filas, double alto_fila = 6.0, const AlSaltar& al_saltar = {},
              double piso_ultima = 0.0);

// The lines `texto` takes when word-wrapped at blanks to `ancho` mm; a word longer than the
// line is broken wherever it has to be. With `maximo_lineas` > 0 the text is cut there and the
// last line ends in "…".
std::vector<std::string> _lineas(const dibujo_pdf::Lienzo& c, const std::string& texto, double ancho,
                                 dibujo_pdf::Fuente fuente, double tamano, int maximo_lineas = 0);

// Draws `texto` word-wrapped to `ancho`, the first line on `y` and the others `interlineado`
// apart; returns y one spacing below the last line drawn.
double _parrafo(dibujo_pdf::Lienzo& c, const std::string& texto, double x, double y, double ancho,
                dibujo_pdf::Fuente fuente = dibujo_pdf::Fuente::normal, double tamano = 10,
                double interlineado = 5, int maximo_lineas = 0);

// A running balance with its side: "$ 150,00 D", "$ 150,00 AF", "$ 0,00".
std::string _saldo(double valor);

// "ANULADO" across the page, in faint red.
void sello_anulado(dibujo_pdf::Lienzo& c);

// Documents as bytes (for storing in the database) and written to `destino` (parent folders
// created, the file replaced in one step). Drawing and writing errors propagate.
std::string dibujar_recibo(const Json& comp,
                           std::optional<dibujo_pdf::Personalizacion> personalizacion = std::nullopt);
std::string dibujar_resumen(const Json& comp,
                            std::optional<dibujo_pdf::Personalizacion> personalizacion = std::nullopt);
std::filesystem::path generar_recibo(const Json& comp, const std::filesystem::path& destino);
std::filesystem::path generar_resumen(const Json& comp, const std::filesystem::path& destino);

}  // namespace tarvana::pdf_cuenta
