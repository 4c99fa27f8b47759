#include "provider/rutas_provider.h"
#include "shell/rutas_shell.h"

namespace tarvana {

// One line per subsystem, in the order of building.
void registrar_todas_las_rutas() {
  shell::registrar_rutas();
  provider::registrar_rutas();
}

}  // namespace tarvana
