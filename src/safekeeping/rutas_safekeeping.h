#pragma once
// Plugs the safekeeping subsystem into the frame: secret protection for the configuration
// file, the start-up protection of plain secrets, the installation identity and the CUIT of
// the installed certificate; and the read-only list of the daily backups.
namespace tarvana::safekeeping {
void registrar_rutas();
}  // namespace tarvana::safekeeping
