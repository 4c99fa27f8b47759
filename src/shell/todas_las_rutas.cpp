#include "shell/escritorio.h"
#include "shell/rutas_shell.h"

namespace tarvana {

// One line per subsystem, in the order of building.
void registrar_todas_las_rutas() {
  shell::registrar_rutas();
  escritorio::instalar();
}

}  // namespace tarvana
