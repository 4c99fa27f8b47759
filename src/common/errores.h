#pragma once
// Typed errors that carry the user's message. Routes turn them into statuses in one place
// (shell/respuestas); anything else is an unexpected failure.
#include <stdexcept>
#include <string>

#include "common/json.h"

namespace tarvana {

struct ErrorTarvana : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// 400: the input breaks a rule.
struct ErrorDeValor : ErrorTarvana {
  using ErrorTarvana::ErrorTarvana;
};
// 403: access refused.
struct ErrorDePermiso : ErrorTarvana {
  using ErrorTarvana::ErrorTarvana;
};
// 404: the record does not exist.
struct ErrorDeBusqueda : ErrorTarvana {
  using ErrorTarvana::ErrorTarvana;
};
// 409: the state does not allow the operation.
struct ErrorDeEstado : ErrorTarvana {
  using ErrorTarvana::ErrorTarvana;
};
// A remote service could not be reached.
struct SinConexion : ErrorTarvana {
  using ErrorTarvana::ErrorTarvana;
};
// A remote service answered with a failure.
struct ErrorServidor : ErrorTarvana {
  using ErrorTarvana::ErrorTarvana;
};
// Protected data that cannot be opened by this user on this computer.
struct SecretoIlegible : ErrorTarvana {
  using ErrorTarvana::ErrorTarvana;
};
// A request to ARCA's automation services, which the program never sends; a refusal of access.
struct AutomatizacionProhibida : ErrorDePermiso {
  using ErrorDePermiso::ErrorDePermiso;
};
// A unique index refused a row.
struct ErrorDeDuplicado : ErrorTarvana {
  using ErrorTarvana::ErrorTarvana;
};

// A refusal with an explicit status and a detail that is a text or a structured object.
struct ErrorHttp : std::runtime_error {
  int estado;
  Json detalle;
  ErrorHttp(int estado_, Json detalle_)
      : std::runtime_error(detalle_.is_string() ? detalle_.get<std::string>() : detalle_.dump()),
        estado(estado_), detalle(std::move(detalle_)) {}
};

// The structured error detail shown as a notice.
Json detalle_estructurado(const std::string& titulo, const std::string& motivo,
                          const std::string& accion, const std::string& paso);

}  // namespace tarvana
