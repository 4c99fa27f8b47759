#pragma once
// Route and hook registration of the ARCA subsystem.
namespace tarvana::arca {
void registrar_rutas();
}  // namespace tarvana::arca
