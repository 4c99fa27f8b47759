#pragma once
// The routes of every subsystem at once; the program and the route tests use it.
namespace tarvana {
void registrar_todas_las_rutas();
}  // namespace tarvana
