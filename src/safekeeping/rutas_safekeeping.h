#pragma once
// Plugs the safekeeping subsystem into the frame: secret protection for the configuration
// file, the start-up protection of plain secrets, the installation identity and the CUIT of
// the installed certificate. No routes yet.
namespace tarvana::safekeeping {
void registrar_rutas();
}  // namespace tarvana::safekeeping
