#pragma once
// Route registration of the data portability and privacy subsystem.
namespace tarvana::portability {
void registrar_rutas();
}  // namespace tarvana::portability
