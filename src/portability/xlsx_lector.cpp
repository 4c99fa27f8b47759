/*
 * Reads an .xlsx workbook held in memory into Hoja values and refuses it with PlanillaIlegible
 * when it breaks a cap in Limites. leer_xlsx opens the ZIP through Zip, which charges every
 * inflated member against one byte budget. It follows the package relations to the workbook,
 * styles, shared strings and each worksheet. The small workbook and relation parts are parsed with
 * pugixml. Styles, shared strings and worksheets go through the forward-only LectorXml instead,
 * and LectorHoja turns its events into cells using the shared strings and per-format date flags. A
 * single cell counter, shared by every sheet, decides where keeping stops and counting starts.
 */
#include "portability/xlsx_lector.h"

#include <zip.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <utility>

#include "common/texto.h"

namespace tarvana::planilla {

namespace {

constexpr uint32_t COLUMNAS_EXCEL = 16384;     // A..XFD
constexpr uint32_t FILAS_EXCEL = 1048576;
// The small structural parts (relations, workbook) are read into a DOM; nothing real comes
// near this, and it keeps the DOM's memory small.
constexpr std::size_t TOPE_PARTE_CHICA = 4u << 20;
// Excel itself allows about 64,000 cell formats; more are not kept.
constexpr std::size_t TOPE_FORMATOS = 65536;

// Every malformed-file refusal goes through here with Falla::ilegible; the size refusals throw
// their own Falla.
[[noreturn]] void ilegible(const std::string& motivo) { throw PlanillaIlegible(Falla::ilegible, motivo); }

// Drops a namespace prefix: "x:row" becomes "row", so prefixed and unprefixed documents match the
// same names.
std::string_view local(std::string_view nombre) {
  auto dos_puntos = nombre.rfind(':');
  return dos_puntos == std::string_view::npos ? nombre : nombre.substr(dos_puntos + 1);
}

// Code point 0 is dropped, which keeps NUL out of every cell text. Surrogates and values past
// 0x10FFFF become U+FFFD. Example: 0xE9 is below 0x800, so it becomes 0xC3 0xA9.
void agregar_utf8(std::string& out, uint32_t cp) {
  if (cp == 0) return;
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Appends XML character data with its five named entities and character references decoded.
// Other entities stay as written: a DTD is never read, so nothing can expand.
void decodificar_xml(std::string_view crudo, std::string& out) {
  // Lone CR and CRLF both become LF. Raw NUL bytes are dropped.
  for (std::size_t i = 0; i < crudo.size(); ++i) {
    char c = crudo[i];
    if (c == '\r') {
      out += '\n';
      if (i + 1 < crudo.size() && crudo[i + 1] == '\n') ++i;
      continue;
    }
    if (c == '\0') continue;
    if (c != '&') {
      out += c;
      continue;
    }
    auto fin = crudo.find(';', i + 1);
    // An '&' with no ';' within the next 12 characters is copied literally, so "a & b" survives.
    if (fin == std::string_view::npos || fin - i > 12) {
      out += c;
      continue;
    }
    std::string_view e = crudo.substr(i + 1, fin - i - 1);
    if (e == "lt") out += '<';
    else if (e == "gt") out += '>';
    else if (e == "amp") out += '&';
    else if (e == "quot") out += '"';
    else if (e == "apos") out += '\'';
    else if (e.size() > 1 && e[0] == '#') {
      bool hexa = e[1] == 'x' || e[1] == 'X';
      std::string_view digitos = e.substr(hexa ? 2 : 1);
      uint32_t cp = 0;
      auto r = std::from_chars(digitos.data(), digitos.data() + digitos.size(), cp, hexa ? 16 : 10);
      // Empty, non-numeric or overflowing digits ("&#x;", "&#99999999999;") give U+FFFD, while
      // "&#0;" decodes to 0 and is then dropped.
      if (r.ec != std::errc() || r.ptr != digitos.data() + digitos.size() || digitos.empty()) cp = 0xFFFD;
      agregar_utf8(out, cp);
    } else {
      out.append(crudo.substr(i, fin - i + 1));
    }
    i = fin;
  }
}

// Excel writes characters that XML cannot carry as "_xHHHH_" (UTF-16 code units).
std::string sin_escapes_excel(std::string s) {
  if (s.find("_x") == std::string::npos) return s;
  auto unidad = [&](std::size_t i, uint32_t& u) {
    // Exactly "_x", four hex digits and "_" are required; anything else, such as "_x41_", is
    // copied as written.
    if (i + 7 > s.size() || s[i] != '_' || s[i + 1] != 'x' || s[i + 6] != '_') return false;
    auto r = std::from_chars(s.data() + i + 2, s.data() + i + 6, u, 16);
    return r.ec == std::errc() && r.ptr == s.data() + i + 6;
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    uint32_t u = 0;
    if (!unidad(i, u)) {
      out += s[i++];
      continue;
    }
    i += 7;
    uint32_t baja = 0;
    if (u >= 0xD800 && u <= 0xDBFF && unidad(i, baja) && baja >= 0xDC00 && baja <= 0xDFFF) {
      u = 0x10000 + ((u - 0xD800) << 10) + (baja - 0xDC00);
      i += 7;
    }
    agregar_utf8(out, u);
  }
  return out;
}

// The text is kept as is when it is valid UTF-8; otherwise it goes through utf8_reparado.
std::string texto_valido(std::string s) { return es_utf8_valido(s) ? s : utf8_reparado(s); }

// A forward-only reader of XML events. Worksheets and shared strings are read with it, so a
// large part never becomes a tree in memory: what is kept is only the cells themselves.
class LectorXml {
 public:
  // Names, attribute values and text are views into the source, so the XML must outlive the
  // reader. Values from nombre() and atributo() last only until the next siguiente().
  enum class Evento { abre, cierra, texto, fin };

  explicit LectorXml(std::string_view xml) : s_(xml) {}

  // A self-closing element "<a/>" is reported as abre, and the matching cierra comes on the next
  // call. Processing instructions and comments produce no events, and text between tags, white
  // space included, is one texto event whose content stays raw until texto() decodes it.
  Evento siguiente() {
    if (cierre_pendiente_) {
      cierre_pendiente_ = false;
      return Evento::cierra;
    }
    const std::size_t n = s_.size();
    while (p_ < n) {
      if (s_[p_] != '<') {
        auto q = s_.find('<', p_);
        if (q == std::string_view::npos) q = n;
        crudo_ = s_.substr(p_, q - p_);
        cdata_ = false;
        p_ = q;
        return Evento::texto;
      }
      if (empieza(p_, "<?")) {
        p_ = hasta(p_ + 2, "?>");
        continue;
      }
      if (empieza(p_, "<!--")) {
        p_ = hasta(p_ + 4, "-->");
        continue;
      }
      if (empieza(p_, "<![CDATA[")) {
        auto q = s_.find("]]>", p_ + 9);
        if (q == std::string_view::npos) ilegible("CDATA sin cerrar");
        crudo_ = s_.substr(p_ + 9, q - p_ - 9);
        cdata_ = true;
        p_ = q + 3;
        return Evento::texto;
      }
      if (empieza(p_, "<!")) {
        // A document type declaration is skipped whole, internal subset included.
        std::size_t q = p_ + 2;
        // Brackets are counted so that a '>' inside the internal subset does not end the
        // declaration early.
        int corchetes = 0;
        for (; q < n; ++q) {
          if (s_[q] == '[') ++corchetes;
          else if (s_[q] == ']') --corchetes;
          else if (s_[q] == '>' && corchetes <= 0) break;
        }
        if (q >= n) ilegible("declaración sin cerrar");
        p_ = q + 1;
        continue;
      }
      // Trailing blanks are cut from a closing tag's name, so "</x:row >" closes "row".
      if (p_ + 1 < n && s_[p_ + 1] == '/') {
        auto q = s_.find('>', p_ + 2);
        if (q == std::string_view::npos) ilegible("etiqueta sin cerrar");
        std::string_view nombre = s_.substr(p_ + 2, q - p_ - 2);
        while (!nombre.empty() && es_espacio(nombre.back())) nombre.remove_suffix(1);
        nombre_ = local(nombre);
        p_ = q + 1;
        return Evento::cierra;
      }
      return abrir();
    }
    return Evento::fin;
  }

  std::string_view nombre() const { return nombre_; }

  // A missing attribute and an empty one both give an empty view. Among duplicates the first one
  // wins. Values are raw, with no entities decoded.
  std::string_view atributo(std::string_view nombre_local) const {
    for (auto& a : atributos_)
      if (a.first == nombre_local) return a.second;
    return {};
  }

  // Appends the decoded text of the last text event.
  void texto(std::string& destino) const {
    if (cdata_) destino.append(crudo_);
    else decodificar_xml(crudo_, destino);
  }

 private:
  static bool es_espacio(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  bool empieza(std::size_t p, std::string_view x) const { return s_.compare(p, x.size(), x) == 0; }
  std::size_t hasta(std::size_t desde, std::string_view cierre) const {
    auto q = s_.find(cierre, desde);
    if (q == std::string_view::npos) ilegible("marca sin cerrar");
    return q + cierre.size();
  }

  // The tag name runs up to a blank, '>' or '/', so "<>" and "< a>" are refused. Attributes past
  // the 64th are read and checked but not kept.
  Evento abrir() {
    const std::size_t n = s_.size();
    std::size_t q = p_ + 1;
    while (q < n && !es_espacio(s_[q]) && s_[q] != '>' && s_[q] != '/') ++q;
    if (q == p_ + 1) ilegible("etiqueta sin nombre");
    nombre_ = local(s_.substr(p_ + 1, q - p_ - 1));
    atributos_.clear();
    for (;;) {
      while (q < n && es_espacio(s_[q])) ++q;
      if (q >= n) ilegible("etiqueta sin cerrar");
      if (s_[q] == '>') {
        p_ = q + 1;
        return Evento::abre;
      }
      if (s_[q] == '/') {
        if (q + 1 >= n || s_[q + 1] != '>') ilegible("etiqueta mal cerrada");
        p_ = q + 2;
        cierre_pendiente_ = true;
        return Evento::abre;
      }
      std::size_t inicio = q;
      while (q < n && s_[q] != '=' && !es_espacio(s_[q]) && s_[q] != '>' && s_[q] != '/') ++q;
      std::string_view nombre = s_.substr(inicio, q - inicio);
      while (q < n && es_espacio(s_[q])) ++q;
      if (q >= n || s_[q] != '=' || nombre.empty()) ilegible("atributo mal escrito");
      ++q;
      while (q < n && es_espacio(s_[q])) ++q;
      if (q >= n || (s_[q] != '"' && s_[q] != '\'')) ilegible("atributo sin comillas");
      char comilla = s_[q];
      auto cierre = s_.find(comilla, q + 1);
      if (cierre == std::string_view::npos) ilegible("atributo sin cerrar");
      if (atributos_.size() < 64) atributos_.emplace_back(local(nombre), s_.substr(q + 1, cierre - q - 1));
      q = cierre + 1;
    }
  }

  std::string_view s_;
  std::size_t p_ = 0;
  std::string_view nombre_;
  std::vector<std::pair<std::string_view, std::string_view>> atributos_;
  bool cierre_pendiente_ = false;
  std::string_view crudo_;
  bool cdata_ = false;
};

// ---- the ZIP container ----

class Zip {
 public:
  // The buffer source is created without ownership of the bytes, so they must outlive the Zip. If
  // opening fails the source is freed here; after a successful open, closing the archive releases
  // it.
  Zip(std::string_view bytes, const Limites& limites) : restante_(limites.bytes_inflados) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* fuente = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (!fuente) {
      zip_error_fini(&error);
      ilegible("no es un ZIP");
    }
    z_ = zip_open_from_source(fuente, ZIP_RDONLY, &error);
    zip_error_fini(&error);
    if (!z_) {
      zip_source_free(fuente);
      ilegible("no es un ZIP");
    }
    auto entradas = zip_get_num_entries(z_, 0);
    if (entradas < 0) ilegible("ZIP sin índice");
    if (static_cast<std::size_t>(entradas) > limites.entradas)
      throw PlanillaIlegible(Falla::demasiado_grande, "demasiadas entradas en el ZIP");
  }
  // zip_discard closes the archive without writing anything back to the buffer.
  ~Zip() {
    if (z_) zip_discard(z_);
  }
  Zip(const Zip&) = delete;
  Zip& operator=(const Zip&) = delete;

  // The inflated bytes of a member, counted against the budget as they come out (a forged
  // header can declare a tiny size for a huge member). nullopt when there is no such member.
  std::optional<std::string> leer(const std::string& nombre, std::size_t tope = SIZE_MAX) {
    zip_int64_t i = zip_name_locate(z_, nombre.c_str(), ZIP_FL_NOCASE);
    if (i < 0) return std::nullopt;
    // The per-call cap narrows the shared budget. With the default 48 MiB budget, a small part
    // read with a 4 MiB cap is refused at 5 MiB even while budget remains.
    std::size_t disponible = std::min(restante_, tope);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z_, static_cast<zip_uint64_t>(i), 0, &st) != 0) ilegible("entrada ilegible");
    // A declared size that is already too large refuses the member before it is inflated.
    if ((st.valid & ZIP_STAT_SIZE) && st.size > disponible) demasiado();
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> f(zip_fopen_index(z_, static_cast<zip_uint64_t>(i), 0),
                                                         zip_fclose);
    if (!f) ilegible("entrada ilegible");
    std::string out;
    if (st.valid & ZIP_STAT_SIZE) out.reserve(static_cast<std::size_t>(st.size));
    char buf[65536];
    for (;;) {
      zip_int64_t n = zip_fread(f.get(), buf, sizeof buf);
      if (n < 0) ilegible("entrada dañada");
      if (n == 0) break;
      // out.size() never exceeds disponible, so this subtraction cannot wrap.
      if (static_cast<std::size_t>(n) > disponible - out.size()) demasiado();
      out.append(buf, static_cast<std::size_t>(n));
    }
    // The budget is charged only once a member has been read whole. Reading the same member twice
    // charges it twice.
    restante_ -= out.size();
    return out;
  }

 private:
  [[noreturn]] static void demasiado() {
    throw PlanillaIlegible(Falla::demasiado_grande, "el contenido descomprimido pasa el tope");
  }
  zip_t* z_ = nullptr;
  std::size_t restante_;
};

// "xl/" + "worksheets/sheet1.xml", "/xl/worksheets/sheet1.xml", "../x.xml" → a member name.
std::string resolver(const std::string& carpeta, std::string destino) {
  std::replace(destino.begin(), destino.end(), '\\', '/');
  std::string ruta = (!destino.empty() && destino[0] == '/') ? destino.substr(1) : carpeta + destino;
  std::vector<std::string> partes;
  for (auto& p : partir(ruta, '/')) {
    if (p.empty() || p == ".") continue;
    if (p == "..") {
      if (!partes.empty()) partes.pop_back();
      continue;
    }
    partes.push_back(p);
  }
  return unir(partes, "/");
}

// "xl/workbook.xml" gives "xl/", and a name with no slash gives "".
std::string carpeta_de(const std::string& parte) {
  auto barra = parte.rfind('/');
  return barra == std::string::npos ? "" : parte.substr(0, barra + 1);
}

bool termina_en(std::string_view s, std::string_view fin) {
  return s.size() >= fin.size() && s.compare(s.size() - fin.size(), fin.size(), fin) == 0;
}

struct Relacion {
  std::string tipo, destino;
};

pugi::xml_document documento(const std::string& xml) {
  pugi::xml_document d;
  if (!d.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8)) ilegible("XML dañado");
  return d;
}

// Relations of a part, by id; external targets are left out.
std::map<std::string, Relacion> relaciones(Zip& zip, const std::string& parte) {
  std::map<std::string, Relacion> r;
  std::string carpeta = carpeta_de(parte);
  auto xml = zip.leer(carpeta + "_rels/" + parte.substr(carpeta.size()) + ".rels", TOPE_PARTE_CHICA);
  if (!xml) return r;
  auto d = documento(*xml);
  for (auto nodo : d.document_element().children()) {
    if (local(nodo.name()) != "Relationship") continue;
    if (std::string_view(nodo.attribute("TargetMode").value()) == "External") continue;
    r[nodo.attribute("Id").value()] = Relacion{nodo.attribute("Type").value(),
                                               resolver(carpeta, nodo.attribute("Target").value())};
  }
  return r;
}

// Matching by suffix accepts any relationship namespace ending in that type. When several
// relations match, the one with the smallest Id in string order wins.
std::optional<std::string> relacion_de_tipo(const std::map<std::string, Relacion>& rels, std::string_view tipo) {
  for (auto& [_, rel] : rels)
    if (termina_en(rel.tipo, tipo)) return rel.destino;
  return std::nullopt;
}

// ---- styles: which cell formats show numbers as dates or times ----

bool codigo_de_fecha(std::string_view codigo) {
  for (std::size_t i = 0; i < codigo.size(); ++i) {
    char c = codigo[i];
    if (c == '"') {
      auto fin = codigo.find('"', i + 1);
      if (fin == std::string_view::npos) return false;
      i = fin;
    } else if (c == '\\' || c == '_' || c == '*') {
      ++i;  // the next character is literal (or a fill / a width)
    } else if (c == '[') {
      auto fin = codigo.find(']', i + 1);
      if (fin == std::string_view::npos) return false;
      std::string_view dentro = codigo.substr(i + 1, fin - i - 1);
      // Elapsed time ([h], [mm], [ss]) is a time; colours and locales are not.
      if (!dentro.empty() && dentro.find_first_not_of("hHmMsS") == std::string_view::npos) return true;
      i = fin;
    } else {
      // Setting bit 0x20 lower-cases ASCII letters, so "DD" and "dd" are treated alike.
      char m = static_cast<char>(c | 0x20);
      if (m == 'd' || m == 'm' || m == 'y' || m == 'h' || m == 's') return true;
    }
  }
  return false;
}

// Built-in format ids counted as dates when the file defines no custom format with the same id.
bool id_de_fecha(uint32_t id) {
  return (id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) || (id >= 50 && id <= 58);
}

// Empty text, a sign, trailing characters or overflow give por_defecto: "12a" returns it, "12"
// returns 12.
uint32_t a_entero(std::string_view s, uint32_t por_defecto = 0) {
  uint32_t r = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), r);
  return (res.ec == std::errc() && res.ptr == s.data() + s.size()) ? r : por_defecto;
}

// The result is indexed by a cell's s attribute, which is its position among the xf children of
// cellXfs. A custom format is looked up when its xf is met, so only numFmt elements that come
// earlier in the file can affect it. Past TOPE_FORMATOS entries, later styles are not recorded and
// cells using them are never dates.
std::vector<bool> estilos_de_fecha(const std::string& xml) {
  std::map<uint32_t, bool> propios;
  std::vector<bool> xf;
  LectorXml x(xml);
  // en_xfs holds the depth of the open cellXfs, or -1. Only xf elements one level below it count,
  // so the xf elements under cellStyleXfs are left out.
  int profundidad = 0, en_xfs = -1;
  for (auto ev = x.siguiente(); ev != LectorXml::Evento::fin; ev = x.siguiente()) {
    if (ev == LectorXml::Evento::abre) {
      ++profundidad;
      auto n = x.nombre();
      if (n == "numFmt" && propios.size() < TOPE_FORMATOS) {
        std::string codigo;
        decodificar_xml(x.atributo("formatCode"), codigo);
        // A numFmt without a usable id is stored under UINT32_MAX, a key that an xf without
        // numFmtId (read as 0) never looks up.
        propios[a_entero(x.atributo("numFmtId"), UINT32_MAX)] = codigo_de_fecha(codigo);
      } else if (n == "cellXfs") {
        en_xfs = profundidad;
      } else if (n == "xf" && en_xfs >= 0 && profundidad == en_xfs + 1 && xf.size() < TOPE_FORMATOS) {
        uint32_t id = a_entero(x.atributo("numFmtId"));
        auto it = propios.find(id);
        xf.push_back(it != propios.end() ? it->second : id_de_fecha(id));
      }
    } else if (ev == LectorXml::Evento::cierra) {
      if (x.nombre() == "cellXfs" && profundidad == en_xfs) en_xfs = -1;
      --profundidad;
    }
  }
  return xf;
}

// ---- shared strings ----

// More texts than the cells a file may keep cannot be of use: a list of empty texts would
// otherwise cost several times its XML.
std::vector<std::string> cadenas_compartidas(const std::string& xml, std::size_t tope) {
  std::vector<std::string> r;
  LectorXml x(xml);
  bool en_si = false, en_t = false;
  int en_fonetica = 0;
  std::string actual;
  for (auto ev = x.siguiente(); ev != LectorXml::Evento::fin; ev = x.siguiente()) {
    if (ev == LectorXml::Evento::abre) {
      auto n = x.nombre();
      if (n == "si") {
        if (r.size() >= tope) throw PlanillaIlegible(Falla::demasiado_grande, "demasiados textos compartidos");
        en_si = true;
        actual.clear();
      } else if (n == "rPh") {
        ++en_fonetica;  // phonetic reading runs are not part of the text
      } else if (n == "t" && en_si && !en_fonetica) {
        en_t = true;
      }
    } else if (ev == LectorXml::Evento::texto) {
      if (en_t) x.texto(actual);
    } else {
      auto n = x.nombre();
      if (n == "t") en_t = false;
      else if (n == "rPh" && en_fonetica) --en_fonetica;
      else if (n == "si" && en_si) {
        r.push_back(texto_valido(sin_escapes_excel(std::move(actual))));
        actual.clear();
        en_si = false;
      }
    }
  }
  return r;
}

// ---- worksheets ----

bool numero_de_texto(std::string_view s, double& valor) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\n' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t')) s.remove_suffix(1);
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), valor);
  return r.ec == std::errc() && r.ptr == s.data() + s.size() && std::isfinite(valor);
}

// Holds references to the shared strings, the date flags, the limits and the cell counter owned by
// leer_xlsx, so the cell cap spans all sheets; one instance reads one sheet. Its state follows the
// nesting row, c, then v or is/t.
class LectorHoja {
 public:
  LectorHoja(const std::vector<std::string>& compartidas, const std::vector<bool>& fechas, const Limites& limites,
             std::size_t& celdas)
      : compartidas_(compartidas), fechas_(fechas), limites_(limites), celdas_(celdas) {}

  void leer(const std::string& xml, Hoja& hoja) {
    LectorXml x(xml);
    for (auto ev = x.siguiente(); ev != LectorXml::Evento::fin; ev = x.siguiente()) {
      if (ev == LectorXml::Evento::abre) abre(x);
      else if (ev == LectorXml::Evento::texto) texto(x);
      else cierra(x.nombre(), hoja);
    }
    // An open row or cell at the end of the events means the XML was cut off.
    if (en_fila_ || en_celda_) ilegible("hoja cortada");
    // The sort is stable, so rows with the same number keep file order. They are not merged.
    std::stable_sort(hoja.filas.begin(), hoja.filas.end(),
                     [](const Fila& a, const Fila& b) { return a.numero < b.numero; });
  }

 private:
  void abre(const LectorXml& x) {
    auto n = x.nombre();
    if (n == "row") {
      en_fila_ = true;
      fila_ = Fila{};
      fila_.numero = 0;
      if (auto r = x.atributo("r"); !r.empty()) {
        fila_.numero = a_entero(r);
        if (fila_.numero == 0 || fila_.numero > FILAS_EXCEL) ilegible("número de fila inválido");
      }
      columna_siguiente_ = 0;
      // Keeping or counting is decided when a row opens. A row that starts below the cap is kept
      // whole, so the final count can go past limites.celdas.
      contando_ = celdas_ >= limites_.celdas;
      con_datos_ = false;
    } else if (n == "c" && en_fila_) {
      en_celda_ = true;
      // A cell without r takes the column after the previous one: A1, then a cell with no r, then
      // a third with no r give columns 0, 1, 2.
      columna_ = columna_siguiente_;
      if (auto r = x.atributo("r"); !r.empty()) {
        uint32_t fila = 0;
        if (!referencia_de_celda(r, columna_, fila)) ilegible("referencia de celda inválida");
        // A cell's row part is used only to number a row that had no r of its own; otherwise it is
        // not compared with the row.
        if (fila_.numero == 0) fila_.numero = fila;
      }
      tipo_ = std::string(x.atributo("t"));
      auto s = x.atributo("s");
      // A missing or unreadable style becomes UINT32_MAX, which is past any flag list, so such a
      // cell is never a date.
      estilo_ = s.empty() ? UINT32_MAX : a_entero(s, UINT32_MAX);
      valor_.clear();
      en_linea_.clear();
      tiene_valor_ = false;
      // captura_ is 0 when no text is being captured, 1 while filling valor_ from v, and 2 while
      // filling en_linea_ from is/t.
      captura_ = 0;
    } else if (en_celda_ && n == "v") {
      captura_ = 1;
      tiene_valor_ = true;
    } else if (en_celda_ && n == "is") {
      en_is_ = true;
    } else if (en_is_ && n == "rPh") {
      ++en_fonetica_;
    } else if (en_is_ && n == "t" && !en_fonetica_) {
      captura_ = 2;
    }
  }

  void texto(const LectorXml& x) {
    if (captura_ == 1) x.texto(valor_);
    else if (captura_ == 2) x.texto(en_linea_);
  }

  void cierra(std::string_view n, Hoja& hoja) {
    if (n == "v" || n == "t") captura_ = 0;
    else if (n == "rPh" && en_fonetica_) --en_fonetica_;
    else if (n == "is") en_is_ = false;
    else if (n == "c" && en_celda_) terminar_celda();
    else if (n == "row" && en_fila_) terminar_fila(hoja);
  }

  // Reading state is reset before any early return, so a skipped cell still advances the implicit
  // column. Shared, boolean and numeric cells without a v are dropped. "str", "e" and "d" keep
  // their text as written, with "d" also flagged as a date. A cell with no recognised type is a
  // number when its value parses, and text otherwise.
  void terminar_celda() {
    en_celda_ = false;
    en_is_ = false;
    en_fonetica_ = 0;
    captura_ = 0;
    columna_siguiente_ = columna_ + 1;
    Celda c;
    c.columna = columna_;
    if (tipo_ == "s") {
      if (!tiene_valor_) return;
      double i = 0;
      // The index must be a whole number inside the list: "3" works when there are four or more
      // texts, while "3.5", "-1" and an index with no shared strings at all refuse the file.
      if (!numero_de_texto(valor_, i) || i < 0 || i >= static_cast<double>(compartidas_.size()) || i != std::floor(i))
        ilegible("texto compartido inexistente");
      c.texto = compartidas_[static_cast<std::size_t>(i)];
    } else if (tipo_ == "inlineStr") {
      c.texto = texto_valido(sin_escapes_excel(std::move(en_linea_)));
    } else if (tipo_ == "str" || tipo_ == "e" || tipo_ == "d") {
      c.texto = texto_valido(std::move(valor_));
      c.fecha = tipo_ == "d";
    } else if (tipo_ == "b") {
      if (!tiene_valor_) return;
      c.tipo = TipoCelda::booleano;
      // Only "1" and "true" are true; any other value is 0.
      c.numero = (recortar(valor_) == "1" || recortar(valor_) == "true") ? 1 : 0;
    } else {
      if (!tiene_valor_) return;
      if (numero_de_texto(valor_, c.numero)) {
        c.tipo = TipoCelda::numero;
        c.fecha = estilo_ < fechas_.size() && fechas_[estilo_];
      } else {
        c.texto = texto_valido(std::move(valor_));
      }
    }
    // Blank text is dropped before the column check, so empty cells past the cap do not refuse the
    // file.
    if (c.tipo == TipoCelda::texto && en_blanco(c.texto)) return;
    if (columna_ >= limites_.columnas)
      throw PlanillaIlegible(Falla::muchas_columnas, "datos más allá de la última columna admitida");
    con_datos_ = true;
    if (contando_) return;
    fila_.celdas.push_back(std::move(c));
    ++celdas_;
  }

  // A row with no number gets previa_ + 1: after row 5, an unnumbered row is 6. Rows without data
  // still move previa_ on but are not stored.
  void terminar_fila(Hoja& hoja) {
    en_fila_ = false;
    if (fila_.numero == 0) fila_.numero = previa_ + 1;
    if (fila_.numero > FILAS_EXCEL) ilegible("número de fila inválido");
    previa_ = fila_.numero;
    if (!con_datos_) return;
    if (contando_) {
      ++hoja.filas_sin_guardar;
      return;
    }
    auto& cs = fila_.celdas;
    auto por_columna = [](const Celda& a, const Celda& b) { return a.columna < b.columna; };
    if (!std::is_sorted(cs.begin(), cs.end(), por_columna)) std::stable_sort(cs.begin(), cs.end(), por_columna);
    // A column written twice keeps its last cell.
    for (std::size_t i = 1; i < cs.size();) {
      // The stable sort keeps file order within a column, so erasing the earlier cell keeps the
      // last one. Columns [2, 0, 2] end as [0, second 2].
      if (cs[i].columna == cs[i - 1].columna) cs.erase(cs.begin() + static_cast<std::ptrdiff_t>(i - 1));
      else ++i;
    }
    hoja.filas.push_back(std::move(fila_));
  }

  const std::vector<std::string>& compartidas_;
  const std::vector<bool>& fechas_;
  const Limites& limites_;
  std::size_t& celdas_;

  Fila fila_;
  uint32_t previa_ = 0;
  bool en_fila_ = false, contando_ = false, con_datos_ = false;
  bool en_celda_ = false, en_is_ = false, tiene_valor_ = false;
  int en_fonetica_ = 0, captura_ = 0;
  uint32_t columna_ = 0, columna_siguiente_ = 0, estilo_ = UINT32_MAX;
  std::string tipo_, valor_, en_linea_;
};

}  // namespace

// Up to four letters, in either case, then one to seven digits. "AA10" gives c = 1·26 + 1 = 27, so
// column 26 and row 10. "XFD" gives (24·26 + 6)·26 + 4 = 16384, the last column allowed. "$A$1"
// and row 0 are refused. On failure columna and fila are left as they were.
bool referencia_de_celda(std::string_view ref, uint32_t& columna, uint32_t& fila) {
  std::size_t i = 0;
  uint32_t c = 0;
  while (i < ref.size() && i < 4) {
    char l = static_cast<char>(ref[i] & ~0x20);
    if (l < 'A' || l > 'Z') break;
    c = c * 26 + static_cast<uint32_t>(l - 'A' + 1);
    ++i;
  }
  if (i == 0 || c > COLUMNAS_EXCEL) return false;
  std::string_view digitos = ref.substr(i);
  if (digitos.empty() || digitos.size() > 7) return false;
  uint32_t f = 0;
  auto r = std::from_chars(digitos.data(), digitos.data() + digitos.size(), f);
  if (r.ec != std::errc() || r.ptr != digitos.data() + digitos.size() || f == 0 || f > FILAS_EXCEL) return false;
  columna = c - 1;
  fila = f;
  return true;
}

std::vector<Hoja> leer_xlsx(std::string_view bytes, const Limites& limites) {
  Zip zip(bytes, limites);

  std::string libro = "xl/workbook.xml";
  // The workbook path comes from the root officeDocument relation, and xl/workbook.xml is used
  // when there is none.
  if (auto destino = relacion_de_tipo(relaciones(zip, ""), "/officeDocument")) libro = *destino;
  auto rels = relaciones(zip, libro);
  auto xml_libro = zip.leer(libro, TOPE_PARTE_CHICA);
  if (!xml_libro) ilegible("falta el libro");

  std::vector<bool> fechas;
  auto estilos = relacion_de_tipo(rels, "/styles");
  // When there is no styles relation, the file next to the workbook is tried. A missing styles
  // part means no cell is a date, and it is read under the overall budget only.
  if (auto xml = zip.leer(estilos.value_or(carpeta_de(libro) + "styles.xml"))) fechas = estilos_de_fecha(*xml);

  std::vector<std::string> compartidas;
  auto cadenas = relacion_de_tipo(rels, "/sharedStrings");
  if (auto xml = zip.leer(cadenas.value_or(carpeta_de(libro) + "sharedStrings.xml")))
    compartidas = cadenas_compartidas(*xml, limites.celdas);

  std::vector<Hoja> hojas;
  // One counter for all sheets, which is what makes limites.celdas apply to the workbook as a
  // whole.
  std::size_t celdas = 0;
  auto d = documento(*xml_libro);
  for (auto sheets : d.document_element().children()) {
    if (local(sheets.name()) != "sheets") continue;
    for (auto sheet : sheets.children()) {
      if (local(sheet.name()) != "sheet") continue;
      std::string id;
      for (auto a : sheet.attributes()) {
        std::string_view nombre = a.name();
        // Only a prefixed attribute with local name "id" is taken (the relationship id), so the
        // unprefixed sheetId never matches.
        if (nombre.find(':') != std::string_view::npos && local(nombre) == "id") id = a.value();
      }
      auto rel = rels.find(id);
      if (rel == rels.end()) ilegible("hoja sin destino");
      // Chart and dialog sheets hold no cells and are skipped; a workbook with nothing else ends
      // in the "libro sin hojas" refusal.
      if (termina_en(rel->second.tipo, "/chartsheet") || termina_en(rel->second.tipo, "/dialogsheet")) continue;
      auto xml = zip.leer(rel->second.destino);
      if (!xml) ilegible("falta una hoja");
      Hoja hoja;
      hoja.nombre = texto_valido(sheet.attribute("name").value());
      LectorHoja(compartidas, fechas, limites, celdas).leer(*xml, hoja);
      hojas.push_back(std::move(hoja));
    }
  }
  if (hojas.empty()) ilegible("libro sin hojas");
  return hojas;
}

// ASCII is checked byte by byte: space and 0x09–0x0D are blank, and any other ASCII byte means not
// blank. At the first non-ASCII byte the whole text is handed to recortar instead, and empty text
// is blank.
bool en_blanco(std::string_view texto) {
  for (unsigned char c : texto) {
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) continue;
    if (c < 0x80) return false;
    return recortar(texto).empty();
  }
  return true;
}

}  // namespace tarvana::planilla
