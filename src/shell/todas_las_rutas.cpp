#include "portability/rutas_portability.h"
#include "shell/rutas_shell.h"

namespace tarvana {

// One line per subsystem, in the order of building.
void registrar_todas_las_rutas() {
  shell::registrar_rutas();
  portability::registrar_rutas();
}

}  // namespace tarvana
