/*
 * Turns the raw bytes of a CSV file into UTF-8 text and splits that text into rows of text cells.
 * texto_csv picks the decoding: a UTF-16 mark, UTF-16 guessed from its zero bytes, valid UTF-8,
 * Windows-1252, or ISO-8859-1 as the last resort. Registros is a cursor that yields one field at a
 * time and flags the field that ends a record. Both leer_csv, which fills a Hoja within the given
 * Limites, and separadores_por_registro, which counts separators per record, consume it.
 */
#include "portability/csv_lector.h"

#include "common/texto.h"

namespace tarvana::planilla {

namespace {

// Encodes one code point as 1 to 4 UTF-8 bytes. For example, 0xE9 < 0x800 gives 0xC0|(0xE9>>6) =
// 0xC3, then 0x80|(0xE9&0x3F) = 0xA9.
void agregar_utf8(std::string& out, uint32_t cp) {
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

std::string sin_nulos(std::string s) {
  if (s.find('\0') != std::string::npos) std::erase(s, '\0');
  return s;
}

// Reads the bytes two at a time, so a trailing odd byte is dropped, and NUL units are skipped. A
// high surrogate followed by a low one is combined: D83D DE00 gives 0x10000 + (0x3D<<10) + 0x200 =
// 0x1F600. A surrogate left unpaired becomes U+FFFD.
std::string desde_utf16(std::string_view b, bool little_endian) {
  std::string out;
  out.reserve(b.size());
  auto unidad = [&](std::size_t i) -> uint32_t {
    auto a = static_cast<unsigned char>(b[i]), c = static_cast<unsigned char>(b[i + 1]);
    return little_endian ? (a | (c << 8)) : ((a << 8) | c);
  };
  for (std::size_t i = 0; i + 1 < b.size(); i += 2) {
    uint32_t u = unidad(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < b.size()) {
      uint32_t baja = unidad(i + 2);
      if (baja >= 0xDC00 && baja <= 0xDFFF) {
        agregar_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (baja - 0xDC00));
        i += 2;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
    if (u) agregar_utf8(out, u);
  }
  return out;
}

// Windows-1252 in 0x80–0x9F; 0 where the code page leaves the byte undefined.
constexpr uint16_t CP1252[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                 0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Any byte in 0x80–0x9F that has no entry in the table rules out Windows-1252. The text is then
// read as ISO-8859-1, where every byte is its own code point.
bool es_cp1252(std::string_view b) {
  for (unsigned char c : b)
    if (c >= 0x80 && c <= 0x9F && CP1252[c - 0x80] == 0) return false;
  return true;
}

std::string desde_un_byte(std::string_view b, bool cp1252) {
  std::string out;
  // Bytes of 0x80 and above grow to 2 or 3 bytes once encoded, so extra room is reserved.
  out.reserve(b.size() + b.size() / 8);
  for (unsigned char c : b) {
    if (c == 0) continue;
    if (c < 0x80) out += static_cast<char>(c);
    else if (cp1252 && c <= 0x9F) agregar_utf8(out, CP1252[c - 0x80]);
    else agregar_utf8(out, c);
  }
  return out;
}

// UTF-16 without a mark: text of a Latin script has a zero in every other byte.
int utf16_sin_marca(std::string_view b) {
  // Samples at most the first 1024 bytes, rounded down to an even count. For "a\0b\0c\0d\0", pares
  // = 4, ceros_impar = 4 and ceros_par = 0: since 40 ≥ 16 and 0 < 4, the result is 1, meaning
  // little-endian. Fewer than 4 bytes are never judged.
  std::size_t n = std::min<std::size_t>(b.size(), 1024) & ~std::size_t{1};
  if (n < 4) return 0;
  std::size_t pares = n / 2, ceros_par = 0, ceros_impar = 0;
  for (std::size_t i = 0; i < n; i += 2) {
    ceros_par += b[i] == 0;
    ceros_impar += b[i + 1] == 0;
  }
  if (ceros_impar * 10 >= pares * 4 && ceros_par * 10 < pares) return 1;  // little endian
  if (ceros_par * 10 >= pares * 4 && ceros_impar * 10 < pares) return 2;  // big endian
  return 0;
}

// One field at a time, with the record's end flagged.
class Registros {
 public:
  Registros(std::string_view t, char sep) : t_(t), sep_(sep) {}

  // False at the end of the text. `ultimo`: the record ends with this field.
  bool campo(std::string& out, bool& ultimo, std::size_t* separadores = nullptr) {
    out.clear();
    ultimo = false;
    const std::size_t n = t_.size();
    // A line break right before the end leaves p_ at the end, so no empty record follows it. A
    // trailing separator also ends reading without `ultimo` ever being set, which is why callers
    // track `abierto`.
    if (p_ >= n) return false;
    bool comillas = false;
    if (t_[p_] == '"') {
      comillas = true;
      ++p_;
    }
    while (p_ < n) {
      char c = t_[p_];
      if (comillas) {
        if (c == '"') {
          if (p_ + 1 < n && t_[p_ + 1] == '"') {
            out += '"';
            p_ += 2;
            continue;
          }
          comillas = false;
          ++p_;
          continue;
        }
        out += c;
        ++p_;
        continue;
      }
      if (c == sep_) {
        ++p_;
        if (separadores) ++*separadores;
        return true;
      }
      if (c == '\n' || c == '\r') {
        ++p_;
        if (c == '\r' && p_ < n && t_[p_] == '\n') ++p_;
        ultimo = true;
        return true;
      }
      out += c;
      ++p_;
    }
    ultimo = true;
    return true;
  }

 private:
  std::string_view t_;
  char sep_;
  std::size_t p_ = 0;
};

}  // namespace

std::string texto_csv(std::string_view b) {
  auto empieza = [&](std::string_view marca) { return b.substr(0, marca.size()) == marca; };
  if (empieza("\xFF\xFE")) return desde_utf16(b.substr(2), true);
  if (empieza("\xFE\xFF")) return desde_utf16(b.substr(2), false);
  // The else-if means that text carrying a UTF-8 mark is never tested for unmarked UTF-16.
  if (empieza("\xEF\xBB\xBF")) b.remove_prefix(3);
  else if (int u = utf16_sin_marca(b)) return desde_utf16(b, u == 1);
  if (es_utf8_valido(b)) return sin_nulos(std::string(b));
  return desde_un_byte(b, es_cp1252(b));
}

// Row numbers follow the record count: fila.numero starts at 1, and each cerrar gives the next row
// ++registro. Records that are blank are not stored but still use up their number.
Hoja leer_csv(std::string_view texto, char separador, const Limites& limites, std::size_t maximo_registros) {
  Hoja hoja;
  Registros r(texto, separador);
  std::string campo;
  bool ultimo = false, abierto = false, con_datos = false;
  uint32_t columna = 0, registro = 1;
  std::size_t celdas = 0;
  Fila fila;
  fila.numero = 1;
  bool contando = false;
  auto cerrar = [&] {
    if (con_datos) {
      if (contando) ++hoja.filas_sin_guardar;
      else hoja.filas.push_back(std::move(fila));
    }
    fila = Fila{};
    fila.numero = ++registro;
    columna = 0;
    con_datos = false;
    abierto = false;
    // The cell limit is checked only when a row closes, so the row that crosses it is stored
    // whole. Every later row that has data is only counted in filas_sin_guardar.
    contando = celdas >= limites.celdas;
  };
  while (r.campo(campo, ultimo)) {
    abierto = true;
    if (!en_blanco(campo)) {
      // Checked even while only counting. Blank fields past the last admitted column never throw,
      // because only non-blank fields reach this check.
      if (columna >= limites.columnas)
        throw PlanillaIlegible(Falla::muchas_columnas, "datos más allá de la última columna admitida");
      con_datos = true;
      if (!contando) {
        Celda c;
        c.columna = columna;
        c.texto = campo;
        fila.celdas.push_back(std::move(c));
        ++celdas;
      }
    }
    ++columna;
    if (ultimo) {
      cerrar();
      // After record k closes, registro is k+1. With maximo_registros = 2, the return comes right
      // after the second record.
      if (maximo_registros && registro > maximo_registros) return hoja;
    }
  }
  // Covers a last record whose final field ended on a separator, or whose text ended without a
  // line break.
  if (abierto) cerrar();
  return hoja;
}

std::vector<std::size_t> separadores_por_registro(std::string_view texto, char separador, std::size_t registros) {
  std::vector<std::size_t> r;
  Registros lector(texto, separador);
  std::string campo;
  bool ultimo = false;
  std::size_t cuenta = 0;
  bool abierto = false;
  // The counter passed in is incremented by campo for each separator that ends a field outside
  // quotes. It is reset whenever a record closes.
  while (r.size() < registros && lector.campo(campo, ultimo, &cuenta)) {
    abierto = true;
    if (ultimo) {
      r.push_back(cuenta);
      cuenta = 0;
      abierto = false;
    }
  }
  // A last record that was not closed by a line break is still reported.
  if (abierto && r.size() < registros) r.push_back(cuenta);
  return r;
}

}  // namespace tarvana::planilla
