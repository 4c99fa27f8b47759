#pragma once
// Route registration of the shell subsystem.
namespace tarvana::shell {
void registrar_rutas();
}  // namespace tarvana::shell
