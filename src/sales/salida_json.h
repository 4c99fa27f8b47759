#pragma once
// JSON text written as it goes. The long lists (thousands of invoices, the whole catalogue) skip
// building a tree of values first: building and then printing the tree cost about ten times
// more than the text itself. The text is what the frame would print: non-ASCII kept, invalid
// UTF-8 replaced, numbers in their shortest form ("5.0", "2.5"), non-finite numbers as null.
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace tarvana {

class EscritorJson {
 public:
  EscritorJson& objeto();
  EscritorJson& fin_objeto();
  EscritorJson& lista();
  EscritorJson& fin_lista();
  // A member name: ASCII written as given.
  EscritorJson& clave(std::string_view nombre);

  EscritorJson& valor(std::string_view texto);
  EscritorJson& valor(const char* texto) { return valor(std::string_view(texto)); }
  EscritorJson& valor(const std::string& texto) { return valor(std::string_view(texto)); }
  EscritorJson& valor(bool x);
  EscritorJson& valor(std::nullptr_t);
  EscritorJson& valor(double x);
  EscritorJson& valor(const Json& x);  // a value already built
  EscritorJson& crudo(std::string_view json);  // a value already written as JSON text
  template <std::integral T>
  EscritorJson& valor(T x) {
    return entero(static_cast<int64_t>(x));
  }
  // Absent is null.
  template <class T>
  EscritorJson& valor(const std::optional<T>& x) {
    return x ? valor(*x) : valor(nullptr);
  }

  template <class T>
  EscritorJson& campo(std::string_view nombre, const T& x) {
    clave(nombre);
    return valor(x);
  }

  const std::string& texto() const { return s_; }
  std::string tomar() { return std::move(s_); }

 private:
  EscritorJson& entero(int64_t x);
  void separar();
  std::string s_;
  bool coma_ = false;
};

}  // namespace tarvana
