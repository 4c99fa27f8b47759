#pragma once
// The terms and conditions and the privacy policy: Markdown texts in the folder "legal" next to
// the program, with fields in braces filled from the brand settings.
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvana::legal {

struct Documento {
  const char* clave;
  const char* titulo;
  const char* archivo;
};

// In reading order: terms first, then privacy.
extern const std::vector<Documento> DOCUMENTOS;

// Field name → value, in the order of the field table.
std::vector<std::pair<std::string, std::string>> valores();

// Names of the fields whose value still contains "PENDIENTE" (the texts are then a draft).
std::vector<std::string> pendientes();

// The document's Markdown with every field filled in. Throws std::runtime_error for a missing
// file or a field that does not exist; the routes answer that as an unexpected failure.
std::string texto(const std::string& documento);

// Plain-text forms for an installer page.
std::string texto_plano(const std::string& documento);
std::string para_instalador();
// The line rules of texto_plano over any Markdown.
std::string a_texto_plano(std::string_view markdown);

// The folder that holds the texts: the one set with fijar_carpeta, else "legal" next to the
// program (or next to its build folder).
std::filesystem::path carpeta();
std::filesystem::path carpeta_legal_por_defecto();
void fijar_carpeta(const std::filesystem::path& carpeta);  // empty: back to the default

// Tests: replaces the value of some fields; an empty map goes back to the brand settings.
void fijar_valores_para_pruebas(const std::map<std::string, std::string>& cambios);

}  // namespace tarvana::legal
