/*
 * Loads the legal Markdown texts from a folder, fills their {NAME} fields from the brand settings,
 * and turns the result into plain text for an installer. texto reads a file through leer_texto and
 * checks every field name against valores() in one pass of recorrer_campos. It fills the fields in
 * a second pass, so a text with one unknown field yields nothing rather than half a text.
 * a_texto_plano then rewrites the filled Markdown line by line. The folder override and the test
 * values are shared state behind one mutex, while the default folder is searched once and then
 * cached.
 */
#include "portability/legal.h"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>

#include "common/texto.h"
#include "shell/marca.h"

namespace tarvana::legal {

// The order here is the order para_instalador joins the texts in, and the first entry's file is
// the marker buscar_carpeta_junto_al_programa looks for.
const std::vector<Documento> DOCUMENTOS = {
    {"terminos", "Términos y condiciones", "terminos.md"},
    {"privacidad", "Política de privacidad", "privacidad.md"},
};

namespace {

// A hand-edited text far beyond this is not a legal text: refuse it rather than serve it.
constexpr std::uintmax_t TAMANO_MAXIMO = 1024 * 1024;

// Every read and write of carpeta_fijada and valores_de_prueba takes this lock.
std::mutex mutex_ajustes;
std::filesystem::path carpeta_fijada;
std::map<std::string, std::string> valores_de_prueba;

// A newline is not blank here: every caller works on single lines that were already split on '\n'.
bool es_blanco(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

std::string sin_blancos_finales(std::string s) {
  while (!s.empty() && es_blanco(s.back())) s.pop_back();
  return s;
}

std::size_t primer_no_blanco(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size() && es_blanco(s[i])) ++i;
  return i;
}

// Field names are upper-case ASCII and '_' only, so "{nombre}" or "{}" stays as literal text.
bool es_letra_de_campo(char c) { return (c >= 'A' && c <= 'Z') || c == '_'; }

// An unknown key throws std::invalid_argument, not the std::runtime_error that missing files and
// unknown fields raise.
const Documento& documento_por_clave(const std::string& clave) {
  for (const auto& d : DOCUMENTOS)
    if (clave == d.clave) return d;
  throw std::invalid_argument("documento legal desconocido: " + clave);
}

// The size is checked before anything is read, so an oversized file never reaches memory. The
// error_code overload turns a missing file into this module's own message.
std::string leer_texto(const std::filesystem::path& ruta) {
  std::error_code ec;
  auto tamano = std::filesystem::file_size(ruta, ec);
  if (ec) throw std::runtime_error("no se encontró el texto legal " + ruta.string());
  if (tamano > TAMANO_MAXIMO) throw std::runtime_error("el texto legal " + ruta.string() + " es demasiado grande");
  std::ifstream f(ruta, std::ios::binary);
  if (!f) throw std::runtime_error("no se pudo leer el texto legal " + ruta.string());
  std::ostringstream s;
  s << f.rdbuf();
  std::string t = s.str();
  if (!es_utf8_valido(t)) throw std::runtime_error("el texto legal " + ruta.string() + " no es UTF-8 válido");
  if (empieza_con(t, "\xEF\xBB\xBF")) t.erase(0, 3);  // editors on Windows add it
  // Only LF line ends reach the field pass and the output, whatever editor saved the file.
  return reemplazar_todo(std::move(t), "\r\n", "\n");
}

// Calls `en_campo(nombre)` for each {NOMBRE} and `en_texto(tramo)` for what lies between them.
template <typename EnTexto, typename EnCampo>
void recorrer_campos(const std::string& t, EnTexto en_texto, EnCampo en_campo) {
  std::size_t desde = 0, i = 0;
  while ((i = t.find('{', i)) != std::string::npos) {
    std::size_t j = i + 1;
    while (j < t.size() && es_letra_de_campo(t[j])) ++j;
    // A brace that does not open a valid field stays in the text. For "a{B}c{d}": en_texto("a"),
    // en_campo("B"), then "{d}" fails at the lower-case letter, so the last call is
    // en_texto("c{d}").
    if (j == i + 1 || j >= t.size() || t[j] != '}') {
      ++i;
      continue;
    }
    // Each tramo is a view into t, so the callback must use it before returning.
    en_texto(std::string_view(t).substr(desde, i - desde));
    en_campo(t.substr(i + 1, j - i - 1));
    desde = i = j + 1;
  }
  en_texto(std::string_view(t).substr(desde));
}

// ---- plain text ----

bool es_separador_de_tabla(const std::string& linea) {
  // Drops Markdown alignment rows such as "|---|:--:|". A row with only pipes and blanks counts as
  // one too.
  std::string t = recortar(linea);
  if (t.size() < 2 || t.front() != '|' || t.back() != '|') return false;
  return std::all_of(t.begin(), t.end(), [](char c) { return c == '|' || c == ':' || c == '-' || es_blanco(c); });
}

// Empty cells are dropped: "| a | | b |" becomes "  a — b".
std::string fila_de_tabla(const std::string& linea) {
  std::vector<std::string> celdas;
  for (auto& c : partir(linea, '|')) {
    auto limpia = recortar(c);
    if (!limpia.empty()) celdas.push_back(std::move(limpia));
  }
  return "  " + unir(celdas, " — ");
}

// "# Título" → "TÍTULO", "## Título" → "Título"; false when the line is no heading.
bool encabezado(const std::string& linea, std::string& salida) {
  std::size_t n = 0;
  while (n < linea.size() && linea[n] == '#') ++n;
  // "#Title" (no blank after the hashes), a line of seven hashes and a lone "#" are not headings.
  if (n < 1 || n > 6 || n >= linea.size() || !es_blanco(linea[n])) return false;
  std::string texto = linea.substr(primer_no_blanco(linea.substr(n)) + n);
  salida = n == 1 ? mayusculas(texto) : texto;
  return true;
}

// Drops the pair of marks around non-empty text: "**a**" → "a", "`a`" → "a".
std::string sin_marca(const std::string& s, std::string_view marca) {
  // Only a closing mark found at least one character after the opening one counts. "x **a** y"
  // becomes "x a y", while an unmatched "**a" and "****" stay as written.
  std::string r;
  std::size_t i = 0;
  while (i < s.size()) {
    auto a = s.find(marca, i);
    if (a == std::string::npos) break;
    auto b = s.find(marca, a + marca.size() + 1);
    if (b == std::string::npos) break;
    r.append(s, i, a - i);
    r.append(s, a + marca.size(), b - a - marca.size());
    i = b + marca.size();
  }
  r.append(s, std::min(i, s.size()));
  return r;
}

// Keeps the indentation and collapses the blanks after the bullet: "  *   item" becomes "  -
// item". "-x" is not an item and is returned unchanged.
std::string item_de_lista(const std::string& linea) {
  std::size_t i = primer_no_blanco(linea);
  if (i + 1 >= linea.size() || (linea[i] != '-' && linea[i] != '*') || !es_blanco(linea[i + 1])) return linea;
  std::size_t resto = i + 1;
  while (resto < linea.size() && es_blanco(linea[resto])) ++resto;
  return linea.substr(0, i) + "- " + linea.substr(resto);
}

// Walks up from the executable's folder (read through /proc/self/exe) until some ancestor holds
// legal/<first document>. It stops at the root, where a path is its own parent. An empty path
// means the link could not be read or nothing was found.
std::filesystem::path buscar_carpeta_junto_al_programa() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  for (auto dir = exe.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (std::filesystem::is_regular_file(dir / "legal" / DOCUMENTOS.front().archivo, ec)) return dir / "legal";
    if (dir == dir.parent_path()) break;
  }
  return {};
}

}  // namespace

// Test overrides replace values by name under the lock. Override names that are not in this table
// are ignored.
std::vector<std::pair<std::string, std::string>> valores() {
  std::vector<std::pair<std::string, std::string>> v = {
      {"PRODUCTO", marca::NOMBRE},
      {"VERSION_LEGAL", marca::VERSION_LEGAL},
      {"VIGENCIA", marca::VIGENCIA_LEGAL},
      {"TITULAR", marca::TITULAR_LEGAL},
      {"CUIL_TITULAR", marca::CUIL_TITULAR},
      {"DOMICILIO_TITULAR", marca::DOMICILIO_TITULAR},
      {"CONTACTO", marca::CONTACTO_PRIVACIDAD},
      {"CONTACTO_PRIVACIDAD", marca::CONTACTO_PRIVACIDAD},
      {"REGISTRO_AAIP", marca::REGISTRO_AAIP},
  };
  std::lock_guard<std::mutex> l(mutex_ajustes);
  for (auto& [nombre, valor] : v) {
    auto it = valores_de_prueba.find(nombre);
    if (it != valores_de_prueba.end()) valor = it->second;
  }
  return v;
}

// Reads the values after any test override, so a test can make the texts a draft or stop them
// being one.
std::vector<std::string> pendientes() {
  std::vector<std::string> r;
  for (auto& [nombre, valor] : valores())
    if (contiene(valor, "PENDIENTE")) r.push_back(nombre);
  return r;
}

// The first pass only collects unknown names. Only when all names are known does the second pass
// fill them, so at() in the second pass cannot throw.
std::string texto(const std::string& documento) {
  const auto& doc = documento_por_clave(documento);
  std::string crudo = leer_texto(carpeta() / doc.archivo);
  auto campos = valores();
  std::map<std::string, std::string> por_nombre(campos.begin(), campos.end());

  std::set<std::string> desconocidos;
  recorrer_campos(crudo, [](std::string_view) {}, [&](const std::string& nombre) {
    if (!por_nombre.count(nombre)) desconocidos.insert(nombre);
  });
  if (!desconocidos.empty())
    throw std::runtime_error(std::string(doc.clave) + ".md usa campos que no existen: " +
                             unir({desconocidos.begin(), desconocidos.end()}, ", "));

  std::string lleno;
  lleno.reserve(crudo.size() + 256);
  recorrer_campos(crudo, [&](std::string_view tramo) { lleno.append(tramo); },
                  [&](const std::string& nombre) { lleno += por_nombre.at(nombre); });
  return lleno;
}

// Each line gets these steps in this order: trailing blanks cut, separator rows dropped, a table
// row or a heading rewritten, bold and code marks removed, list bullets normalised. The result is
// trimmed and ends in exactly one newline, so empty input gives "\n".
std::string a_texto_plano(std::string_view markdown) {
  std::vector<std::string> salida;
  for (auto& cruda : partir(markdown, '\n')) {
    std::string linea = sin_blancos_finales(cruda);
    if (es_separador_de_tabla(linea)) continue;
    std::string h;
    if (primer_no_blanco(linea) < linea.size() && linea[primer_no_blanco(linea)] == '|')
      linea = fila_de_tabla(linea);
    else if (encabezado(linea, h))
      linea = std::move(h);
    // "**" is removed before "`", so code marks inside bold text are still removed.
    linea = sin_marca(sin_marca(linea, "**"), "`");
    salida.push_back(item_de_lista(linea));
  }
  return recortar(unir(salida, "\n")) + "\n";
}

std::string texto_plano(const std::string& documento) { return a_texto_plano(texto(documento)); }

std::string para_instalador() {
  std::string separador = "\n" + std::string(72, '=') + "\n\n";
  std::string r;
  for (const auto& d : DOCUMENTOS) {
    if (!r.empty()) r += separador;
    r += texto_plano(d.clave);
  }
  return r;
}

// A function-local static: the search runs once per process, and an empty result is cached too. A
// folder added later is not seen unless fijar_carpeta sets it.
std::filesystem::path carpeta_legal_por_defecto() {
  static const std::filesystem::path encontrada = buscar_carpeta_junto_al_programa();
  return encontrada;
}

// The lock is released before the default lookup, and an override always takes precedence over it.
std::filesystem::path carpeta() {
  {
    std::lock_guard<std::mutex> l(mutex_ajustes);
    if (!carpeta_fijada.empty()) return carpeta_fijada;
  }
  auto c = carpeta_legal_por_defecto();
  if (c.empty()) throw std::runtime_error("no se encontró la carpeta legal junto al programa");
  return c;
}

void fijar_carpeta(const std::filesystem::path& c) {
  std::lock_guard<std::mutex> l(mutex_ajustes);
  carpeta_fijada = c;
}

// Replaces the whole map, so earlier overrides not repeated in cambios are dropped.
void fijar_valores_para_pruebas(const std::map<std::string, std::string>& cambios) {
  std::lock_guard<std::mutex> l(mutex_ajustes);
  valores_de_prueba = cambios;
}

}  // namespace tarvana::legal
