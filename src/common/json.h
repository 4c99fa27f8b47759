#pragma once
// JSON with members kept in the order they were written.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

namespace tarvana {

using Json = nlohmann::ordered_json;

// Text of a value, 2-space indent when pedido, non-ASCII kept; invalid UTF-8 is replaced
// instead of throwing so that a stray byte never breaks an answer or a file.
std::string volcar(const Json& valor, int sangria = -1);

// Parses without exceptions for the caller that needs the error position.
struct ErrorDeJson {
  std::size_t posicion = 0;
  std::string mensaje;
};
bool analizar(const std::string& texto, Json& destino, ErrorDeJson* error = nullptr);

// Reads a whole file as JSON; throws ErrorDeValor naming the file and the position.
Json leer_json(const std::filesystem::path& ruta);

// Writes to "<ruta>.tmp" beside the target and renames it over the target.
void escribir_json_atomico(const std::filesystem::path& ruta, const Json& valor);
void escribir_archivo_atomico(const std::filesystem::path& ruta, const std::string& contenido);

// Small typed readers that tolerate absent keys and wrong types.
std::string texto_de(const Json& obj, const char* clave, const std::string& por_defecto = "");
long long entero_de(const Json& obj, const char* clave, long long por_defecto = 0);
bool booleano_de(const Json& obj, const char* clave, bool por_defecto = false);

}  // namespace tarvana
