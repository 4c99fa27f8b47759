// Built against one layer's headers only: includes the data folder module of the shell.
#include "shell/rutas.h"

std::filesystem::path carpeta_de_prueba() { return tarvana::rutas::DATOS(); }
