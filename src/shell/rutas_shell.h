#pragma once
// Route registration of the shell subsystem, and of every subsystem at once.
namespace tarvana::shell {
void registrar_rutas();
}  // namespace tarvana::shell

namespace tarvana {
// Calls each subsystem's registrar_rutas(); the program and the route tests use it.
void registrar_todas_las_rutas();
}  // namespace tarvana
