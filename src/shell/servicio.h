#pragma once
// The HTTP service frame: the route table, the request pipeline, the refusal conventions and
// the answer to unexpected failures. Subsystems register their routes with registrar(); the
// HTTP library stays inside servicio.cpp.
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "shell/estado.h"

namespace tarvana::db {
class Sesion;
}

namespace tarvana::servicio {

extern const char* const DESCRIPCION;
extern const char* const MENSAJE_ERROR_INESPERADO;

enum class TipoCampo { texto, entero, numero, booleano, lista, objeto, cualquiera };

struct Campo {
  std::string nombre;
  TipoCampo tipo = TipoCampo::cualquiera;
  bool requerido = false;
};

enum class Modo {
  ambos,
  solo_escritorio,  // 404 "No disponible en la versión en la nube." in the cloud
  solo_nube,        // exists only in the cloud
};

struct ArchivoSubido {
  std::string nombre, tipo, contenido;
};

class Pedido {
 public:
  std::string metodo, ruta;
  std::map<std::string, std::string> parametros;  // path parameters by name
  std::multimap<std::string, std::string> consulta;
  std::map<std::string, std::string> cabeceras;   // lower-case names
  std::string cuerpo_crudo;
  Json cuerpo;  // the parsed JSON body (validated when the route declares fields)
  std::map<std::string, ArchivoSubido> archivos;  // multipart uploads
  std::map<std::string, std::string> campos_formulario;

  // CONFIG as it was when the route started.
  std::shared_ptr<const configuracion::Config> config;

  // The request's own database session, opened on first use and closed at the end.
  db::Sesion& db();
  bool tiene_db() const { return sesion_ != nullptr; }

  std::string parametro(const std::string& nombre) const;
  long long parametro_entero(const std::string& nombre) const;
  std::optional<std::string> valor_consulta(const std::string& nombre) const;

  ~Pedido();

 private:
  std::unique_ptr<db::Sesion> sesion_;
};

struct Respuesta {
  int estado = 200;
  Json cuerpo;
  bool es_archivo = false;
  std::string bytes, tipo_contenido;
  std::vector<std::pair<std::string, std::string>> cabeceras;

  static Respuesta json(Json j, int estado = 200);
  // A file handed out as such; `nombre` fills Content-Disposition when not empty.
  static Respuesta archivo(std::string bytes, std::string tipo, const std::string& nombre = "",
                           bool adjunto = false);
};

using Manejador = std::function<Respuesta(Pedido&)>;

struct Ruta {
  std::string metodo;    // GET, POST, PUT, DELETE
  std::string patron;    // "/api/clientes/{cliente_id}"
  std::string operacion; // "ver_cuenta"
  Manejador manejador;
  Modo modo = Modo::ambos;
  std::vector<Campo> cuerpo;     // declared body fields (checked for type; 422 otherwise)
  bool cuerpo_json = false;      // the route takes a JSON object body
  std::vector<Campo> consulta;   // declared query parameters
  std::string resumen;           // for the API description
  // Media types accepted for the body besides JSON ("multipart/form-data" for uploads, ...).
  // Any other non-empty body is refused with 415 before the route runs.
  std::vector<std::string> tipos_de_cuerpo;
  std::size_t cuerpo_maximo = 0; // bytes; a larger body is refused (413) before it is parsed
};

void registrar(Ruta r);
const std::vector<Ruta>& rutas_registradas();

// Runs the start-up sequence: database, log, CONFIG, secret protection, gateway, signature.
// Throws with a user-readable message when the service cannot start.
void preparar();

struct Opciones {
  std::string host = "127.0.0.1";
  int puerto = 0;  // 0: any free port
  std::filesystem::path frontend;  // empty: only the programming interface
  int hilos = 16;
};

class Servidor {
 public:
  explicit Servidor(Opciones o);
  ~Servidor();
  // Binds the socket; returns the port or throws.
  int enlazar();
  // Serves until detener(); blocks.
  void atender();
  void detener();
  int puerto() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The folder "frontend" next to the program (or next to its build folder).
std::filesystem::path carpeta_frontend_por_defecto();

// Refusals of the guards before ARCA.
void exigir_arca(const std::string& accion);
void exigir_padron_real(const std::string& accion);
extern const char* const MENSAJE_PADRON_EN_PRUEBAS;

// Maps a typed error to its status and detail; false for an unexpected failure.
bool respuesta_de_error(std::exception_ptr e, int& estado, Json& detalle);

}  // namespace tarvana::servicio
