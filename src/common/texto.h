#pragma once
// Text helpers shared by every subsystem. All texts are UTF-8.
#include <string>
#include <string_view>
#include <vector>

namespace tarvana {

std::string recortar(std::string_view s);            // trims ASCII and Unicode blanks at both ends
std::string colapsar_blancos(std::string_view s);    // runs of white space → one space, trimmed
bool es_utf8_valido(std::string_view s);
std::string utf8_reparado(std::string_view s);       // invalid bytes replaced by U+FFFD
std::string sin_acentos(std::string_view s);         // NFKD, then drops what is not ASCII
std::string minusculas(std::string_view s);          // Unicode case folding
std::string mayusculas(std::string_view s);
std::size_t largo_utf8(std::string_view s);          // code points
std::string cortar_utf8(std::string_view s, std::size_t maximo);  // first `maximo` code points
bool empieza_con(std::string_view s, std::string_view prefijo);
bool termina_con(std::string_view s, std::string_view sufijo);
bool contiene(std::string_view s, std::string_view parte);
std::vector<std::string> partir(std::string_view s, char separador);
std::string unir(const std::vector<std::string>& partes, std::string_view separador);
std::string reemplazar_todo(std::string s, std::string_view de, std::string_view por);

// Base64 (standard alphabet with padding, and URL-safe without padding).
std::string base64(std::string_view bytes);
bool de_base64(std::string_view texto, std::string& bytes);
std::string base64_url(std::string_view bytes);
bool de_base64_url(std::string_view texto, std::string& bytes);
std::string hex(std::string_view bytes);

}  // namespace tarvana
