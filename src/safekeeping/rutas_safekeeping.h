#pragma once
// Plugs the safekeeping subsystem into the frame: secret protection for the configuration
// file, the start-up protection of plain secrets, the installation identity and the CUIT of
// the installed certificate; and the read-only list of the daily backups.
#include "shell/ganchos.h"

namespace tarvana::safekeeping {

// Safekeeping's side of the frame. In the cloud nothing is protected: the protection members
// keep the frame's own behaviour.
class ResguardoLocal : public ganchos::Resguardo {
 public:
  explicit ResguardoLocal(bool en_la_nube) : en_la_nube_(en_la_nube) {}
  bool proteccion_disponible() override;
  std::string cifrar_texto(const std::string& texto) override;
  std::string descifrar_texto(const std::string& texto) override;
  std::optional<std::string> leer_archivo(const std::filesystem::path& ruta) override;
  std::vector<std::string> proteger_secretos() override;
  std::pair<std::string, std::string> identidad_instalacion() override;
  std::optional<std::string> cuit_del_certificado(const ganchos::Config& config) override;

 private:
  bool en_la_nube_;
};

void registrar_rutas();

}  // namespace tarvana::safekeeping
