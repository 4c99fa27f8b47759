/*
 * EscritorJson builds JSON text by appending to s_, and coma_ records whether the next item needs
 * a comma before it. Opening an object or list, or writing a key, clears it; values and closings
 * set it. Callers can chain calls without tracking separators, but they must balance opens and
 * closes themselves.
 */
#include "sales/salida_json.h"

#include <charconv>
#include <cmath>

#include "common/texto.h"

namespace tarvana {

void EscritorJson::separar() {
  if (coma_) s_ += ',';
  coma_ = true;
}

EscritorJson& EscritorJson::objeto() {
  separar();
  s_ += '{';
  coma_ = false;
  return *this;
}

EscritorJson& EscritorJson::fin_objeto() {
  s_ += '}';
  coma_ = true;
  return *this;
}

EscritorJson& EscritorJson::lista() {
  separar();
  s_ += '[';
  coma_ = false;
  return *this;
}

EscritorJson& EscritorJson::fin_lista() {
  s_ += ']';
  coma_ = true;
  return *this;
}

EscritorJson& EscritorJson::clave(std::string_view nombre) {
  separar();
  s_ += '"';
  s_ += nombre;
  s_ += "\":";
  // Cleared so that the value following the key gets no comma.
  coma_ = false;
  return *this;
}

EscritorJson& EscritorJson::valor(std::string_view texto) {
  separar();
  std::string reparado;
  // Invalid UTF-8 is repaired before escaping, so the quoted text is valid UTF-8.
  if (!es_utf8_valido(texto)) texto = reparado = utf8_reparado(texto);
  s_ += '"';
  for (char c : texto) {
    switch (c) {
      case '"':
        s_ += "\\\"";
        break;
      case '\\':
        s_ += "\\\\";
        break;
      case '\b':
        s_ += "\\b";
        break;
      case '\f':
        s_ += "\\f";
        break;
      case '\n':
        s_ += "\\n";
        break;
      case '\r':
        s_ += "\\r";
        break;
      case '\t':
        s_ += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          static const char* hex = "0123456789abcdef";
          s_ += "\\u00";
          s_ += hex[(c >> 4) & 0xF];
          s_ += hex[c & 0xF];
        } else {
          s_ += c;
        }
    }
  }
  s_ += '"';
  return *this;
}

EscritorJson& EscritorJson::valor(bool x) {
  separar();
  s_ += x ? "true" : "false";
  return *this;
}

EscritorJson& EscritorJson::valor(std::nullptr_t) {
  separar();
  s_ += "null";
  return *this;
}

EscritorJson& EscritorJson::valor(double x) {
  // NaN and infinities have no JSON form, so they are written as null.
  if (!std::isfinite(x)) return valor(nullptr);
  separar();
  char b[64];
  double a = std::fabs(x);
  // Plain digits in the usual range, as the frame prints them; exponents beyond it.
  bool fijo = a == 0 || (a >= 1e-4 && a < 1e15);
  auto r = fijo ? std::to_chars(b, b + sizeof b, x, std::chars_format::fixed) : std::to_chars(b, b + sizeof b, x);
  std::string_view t(b, static_cast<std::size_t>(r.ptr - b));
  s_ += t;
  // Example: 2050 prints "2050" and becomes "2050.0", so a reader keeps it as a real number;
  // entero adds no ".0".
  if (t.find_first_of(".e") == std::string_view::npos) s_ += ".0";
  return *this;
}

EscritorJson& EscritorJson::valor(const Json& x) {
  separar();
  s_ += volcar(x);
  return *this;
}

// Nothing is checked: json must already be one complete value.
EscritorJson& EscritorJson::crudo(std::string_view json) {
  separar();
  s_ += json;
  return *this;
}

EscritorJson& EscritorJson::entero(int64_t x) {
  separar();
  char b[32];
  auto r = std::to_chars(b, b + sizeof b, x);
  s_.append(b, r.ptr);
  return *this;
}

}  // namespace tarvana
