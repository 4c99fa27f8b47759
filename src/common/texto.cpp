/*
 * UTF-8 text helpers built on utf8proc, plus Base64 and hex encoders. Every decoding loop goes
 * through decodificar, which reports invalid bytes as length 0; each caller then chooses to stop,
 * copy or replace them. The case, accent and mapping helpers first pass their input through
 * utf8_reparado, so utf8proc only sees valid text. largo_utf8 and cortar_utf8 look only at
 * continuation bits instead of decoding.
 */
#include "common/texto.h"

#include <utf8proc.h>

#include <cstdlib>
#include <cstring>

namespace tarvana {

namespace {

// Decodes one code point; returns its length or 0 when the bytes are not valid UTF-8.
std::size_t decodificar(std::string_view s, std::size_t i, int32_t& cp) {
  utf8proc_int32_t c = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &c);
  if (n <= 0) return 0;
  cp = c;
  return static_cast<std::size_t>(n);
}

bool es_blanco(int32_t cp) {
  // Covers ASCII space and tab through carriage return, then Unicode space, line and paragraph
  // separators. The next-line control 0x85 is added separately because it is not in those
  // categories.
  if (cp == ' ' || (cp >= 0x09 && cp <= 0x0D)) return true;
  auto cat = utf8proc_category(cp);
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP ||
         cp == 0x85;
}

std::string mapear(std::string_view s, int opciones) {
  // Repaired first so that utf8proc_map does not fail on bad bytes; if it fails anyway, the
  // repaired text is returned unmapped. utf8proc allocates the output with malloc, so it is
  // released with free once copied.
  std::string limpio = utf8_reparado(s);
  utf8proc_uint8_t* salida = nullptr;
  auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(limpio.data()),
                        static_cast<utf8proc_ssize_t>(limpio.size()), &salida,
                        static_cast<utf8proc_option_t>(opciones));
  if (n < 0 || !salida) return limpio;
  std::string r(reinterpret_cast<char*>(salida), static_cast<std::size_t>(n));
  std::free(salida);
  return r;
}

void agregar_utf8(std::string& out, int32_t cp) {
  // Four bytes hold any code point in UTF-8, and n is how many were written.
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(cp, buf);
  out.append(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
}

}  // namespace

bool es_utf8_valido(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    int32_t cp;
    auto n = decodificar(s, i, cp);
    if (!n) return false;
    i += n;
  }
  return true;
}

std::string utf8_reparado(std::string_view s) {
  std::string r;
  r.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    int32_t cp;
    auto n = decodificar(s, i, cp);
    // Each invalid byte becomes one replacement character, and decoding resumes at the next byte.
    // For example, "a" followed by a lone 0xC3 becomes "a" plus U+FFFD.
    if (!n) {
      r += "\xEF\xBF\xBD";
      ++i;
    } else {
      r.append(s.substr(i, n));
      i += n;
    }
  }
  return r;
}

std::string recortar(std::string_view s) {
  std::size_t inicio = 0, fin = s.size();
  while (inicio < fin) {
    int32_t cp;
    auto n = decodificar(s, inicio, cp);
    // A leading invalid byte stops the trim and is kept.
    if (!n || !es_blanco(cp)) break;
    inicio += n;
  }
  // Walk backwards over whole code points.
  while (fin > inicio) {
    // Example: for "x" followed by a no-break space (bytes C2 A0), fin is 3. j steps back from the
    // continuation byte at 2 to the lead byte at 1 and decodes two bytes ending exactly at fin.
    // That is a space separator, so fin moves to 1. Stray continuation bytes that do not decode to
    // a point ending at fin stop the trim.
    std::size_t j = fin - 1;
    while (j > inicio && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) --j;
    int32_t cp;
    auto n = decodificar(s, j, cp);
    if (!n || j + n != fin || !es_blanco(cp)) break;
    fin = j;
  }
  return std::string(s.substr(inicio, fin - inicio));
}

std::string colapsar_blancos(std::string_view s) {
  std::string r;
  bool blanco = false;
  for (std::size_t i = 0; i < s.size();) {
    int32_t cp;
    auto n = decodificar(s, i, cp);
    if (!n) {
      r += s[i];
      ++i;
      blanco = false;
      continue;
    }
    // A run of blanks only sets the flag. One space is written before the next visible character,
    // and never at the start, so leading and trailing blanks vanish.
    if (es_blanco(cp)) {
      blanco = true;
    } else {
      if (blanco && !r.empty()) r += ' ';
      blanco = false;
      r.append(s.substr(i, n));
    }
    i += n;
  }
  return r;
}

std::string sin_acentos(std::string_view s) {
  // Compatibility decomposition splits an accented letter into its base letter plus a combining
  // mark, and the loop then keeps only ASCII bytes. So "ñ" becomes "n", while letters with no
  // ASCII base disappear.
  std::string d = mapear(s, UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT);
  std::string r;
  for (char c : d)
    if (static_cast<unsigned char>(c) < 0x80) r += c;
  return r;
}

std::string minusculas(std::string_view s) {
  std::string limpio = utf8_reparado(s), r;
  for (std::size_t i = 0; i < limpio.size();) {
    int32_t cp = 0;
    auto n = decodificar(limpio, i, cp);
    if (!n) break;  // cannot happen after utf8_reparado; never loop for ever
    // Maps each code point to exactly one code point, so the output has as many code points as the
    // repaired input.
    agregar_utf8(r, utf8proc_tolower(cp));
    i += n;
  }
  return r;
}

std::string mayusculas(std::string_view s) {
  std::string limpio = utf8_reparado(s), r;
  for (std::size_t i = 0; i < limpio.size();) {
    int32_t cp = 0;
    auto n = decodificar(limpio, i, cp);
    if (!n) break;  // cannot happen after utf8_reparado; never loop for ever
    agregar_utf8(r, utf8proc_toupper(cp));
    i += n;
  }
  return r;
}

std::size_t largo_utf8(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string cortar_utf8(std::string_view s, std::size_t maximo) {
  std::size_t cuenta = 0, i = 0;
  // Example: "ñab" (bytes C3 B1 61 62) with maximo 2. The starts at bytes 0 and 2 raise the count
  // to 2, and the start at byte 3 finds the count full and stops, giving "ña". The cut always
  // falls before a lead byte, never inside a code point, and a maximo of 0 gives an empty string.
  for (; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (cuenta == maximo) break;
      ++cuenta;
    }
  }
  return std::string(s.substr(0, i));
}

// substr clamps, so a prefix longer than s never matches.
bool empieza_con(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool termina_con(std::string_view s, std::string_view x) {
  return s.size() >= x.size() && s.substr(s.size() - x.size()) == x;
}
bool contiene(std::string_view s, std::string_view parte) { return s.find(parte) != std::string_view::npos; }

// Always returns at least one piece: "" gives one empty string, and "a,,b" split on ',' gives "a",
// "", "b".
std::vector<std::string> partir(std::string_view s, char sep) {
  std::vector<std::string> r;
  std::size_t inicio = 0;
  while (true) {
    auto p = s.find(sep, inicio);
    r.emplace_back(s.substr(inicio, p == std::string_view::npos ? std::string_view::npos : p - inicio));
    if (p == std::string_view::npos) break;
    inicio = p + 1;
  }
  return r;
}

std::string unir(const std::vector<std::string>& partes, std::string_view sep) {
  std::string r;
  for (std::size_t i = 0; i < partes.size(); ++i) {
    if (i) r += sep;
    r += partes[i];
  }
  return r;
}

std::string reemplazar_todo(std::string s, std::string_view de, std::string_view por) {
  // An empty pattern would match everywhere without advancing, so the text comes back unchanged.
  if (de.empty()) return s;
  std::size_t p = 0;
  while ((p = s.find(de, p)) != std::string::npos) {
    s.replace(p, de.size(), por);
    // Skipping past the inserted text keeps a replacement that contains the pattern, such as "a"
    // replaced by "aa", from being matched again.
    p += por.size();
  }
  return s;
}

static const char* ALFABETO = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
static const char* ALFABETO_URL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

static std::string codificar64(std::string_view b, const char* alfabeto, bool relleno) {
  std::string r;
  r.reserve((b.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Each full 3-byte group becomes four characters of 6 bits each.
  for (; i + 2 < b.size(); i += 3) {
    uint32_t v = (uint8_t(b[i]) << 16) | (uint8_t(b[i + 1]) << 8) | uint8_t(b[i + 2]);
    r += alfabeto[v >> 18];
    r += alfabeto[(v >> 12) & 63];
    r += alfabeto[(v >> 6) & 63];
    r += alfabeto[v & 63];
  }
  // One trailing byte yields two characters and two pads; two trailing bytes yield three
  // characters and one pad. base64_url leaves the pads out.
  if (i + 1 == b.size()) {
    uint32_t v = uint8_t(b[i]) << 16;
    r += alfabeto[v >> 18];
    r += alfabeto[(v >> 12) & 63];
    if (relleno) r += "==";
  } else if (i + 2 == b.size()) {
    uint32_t v = (uint8_t(b[i]) << 16) | (uint8_t(b[i + 1]) << 8);
    r += alfabeto[v >> 18];
    r += alfabeto[(v >> 12) & 63];
    r += alfabeto[(v >> 6) & 63];
    if (relleno) r += '=';
  }
  return r;
}

static bool decodificar64(std::string_view t, const char* alfabeto, bool relleno_obligatorio, std::string& out) {
  int tabla[256];
  std::fill(std::begin(tabla), std::end(tabla), -1);
  // Characters outside the chosen alphabet stay at -1 and make decoding fail.
  for (int i = 0; i < 64; ++i) tabla[static_cast<unsigned char>(alfabeto[i])] = i;
  std::size_t fin = t.size();
  std::size_t relleno = 0;
  while (fin > 0 && t[fin - 1] == '=') {
    --fin;
    ++relleno;
  }
  if (relleno > 2) return false;
  // The standard form needs whole groups of four characters, pads included, while the URL form
  // rejects any '='. Once pads are removed, a remainder of one character cannot carry a whole
  // byte.
  if (relleno_obligatorio && t.size() % 4 != 0) return false;
  if (!relleno_obligatorio && relleno) return false;
  if (fin % 4 == 1) return false;
  out.clear();
  uint32_t acumulado = 0;
  int bits = 0;
  // Bits build up six per character, and a byte is emitted whenever eight are available. Four
  // characters give 24 bits and three bytes; three characters give 18 bits and two bytes, with the
  // leftover bits dropped.
  for (std::size_t i = 0; i < fin; ++i) {
    int v = tabla[static_cast<unsigned char>(t[i])];
    if (v < 0) return false;
    acumulado = (acumulado << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acumulado >> bits) & 0xFF);
    }
  }
  return true;
}

std::string base64(std::string_view bytes) { return codificar64(bytes, ALFABETO, true); }
bool de_base64(std::string_view texto, std::string& bytes) { return decodificar64(texto, ALFABETO, true, bytes); }
std::string base64_url(std::string_view bytes) { return codificar64(bytes, ALFABETO_URL, false); }
bool de_base64_url(std::string_view texto, std::string& bytes) {
  return decodificar64(texto, ALFABETO_URL, false, bytes);
}

// Lower-case digits, two per byte, high nibble first.
std::string hex(std::string_view bytes) {
  static const char* d = "0123456789abcdef";
  std::string r;
  r.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    r += d[c >> 4];
    r += d[c & 15];
  }
  return r;
}

}  // namespace tarvana
