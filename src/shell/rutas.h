#pragma once
// The data folder: chosen once per process, read by every Part at the moment it needs it
// (the cloud re-points it per request).
#include <filesystem>

namespace tarvana::rutas {

extern const char* const VARIABLE_DATOS;   // "APP_CARPETA_DATOS"
extern const char* const VARIABLE_ANTIGUA; // "FERVAL_DATOS"

std::filesystem::path DATOS();
std::filesystem::path COMPROBANTES();
std::filesystem::path carpeta_por_defecto();

// Re-points the data folder (cloud business switch, tests). Creates it.
void fijar_datos(const std::filesystem::path& carpeta);
// Runs the choice again from the environment (tests).
void elegir_de_nuevo();

}  // namespace tarvana::rutas
