#pragma once
// Engine-specific connections behind Sesion. Private to the records subsystem.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "records/database.h"

namespace tarvana::db {

class Conexion {
 public:
  virtual ~Conexion() = default;
  virtual Resultado ejecutar(std::string_view sql, const Parametros& params, int64_t* filas) = 0;
  // Row by row without keeping them; engines that cannot stream read the result first.
  virtual void recorrer(std::string_view sql, const Parametros& params, const std::function<void(const Fila&)>& fila) {
    for (const auto& f : ejecutar(sql, params, nullptr)) fila(f);
  }
  virtual void comenzar(bool escritura) = 0;
  virtual void confirmar() = 0;
  virtual void deshacer() = 0;
  virtual TipoMotor motor() const = 0;
  virtual void relajar_durabilidad() = 0;
};

std::unique_ptr<Conexion> abrir_sqlite(const std::string& ruta);
std::unique_ptr<Conexion> abrir_postgres(std::shared_ptr<const ConfigPostgres> config, const std::string& esquema);

struct Columnas {
  std::vector<std::string> nombres;
  int indice(std::string_view nombre) const;
};

}  // namespace tarvana::db
