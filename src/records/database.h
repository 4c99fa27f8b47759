#pragma once
// One way into the database, whatever the engine: SQLite on the desktop, PostgreSQL with one
// schema per business in the cloud. Statements use "?" placeholders; the PostgreSQL engine
// numbers them. Every unqualified table name refers to the schema chosen with usar_esquema.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tarvana::db {

struct Blob {
  std::string bytes;
};
using Valor = std::variant<std::monostate, int64_t, double, std::string, Blob, bool>;

inline Valor nulo() { return std::monostate{}; }
inline Valor v(int64_t x) { return x; }
inline Valor v(int x) { return static_cast<int64_t>(x); }
inline Valor v(double x) { return x; }
inline Valor v(bool x) { return x; }
inline Valor v(std::string x) { return x; }
inline Valor v(const char* x) { return std::string(x); }
template <class T>
Valor v(const std::optional<T>& x) {
  return x ? v(*x) : nulo();
}

struct Columnas;

class Fila {
 public:
  Fila(std::shared_ptr<const Columnas> columnas, std::vector<Valor> valores);

  std::size_t tamano() const { return valores_.size(); }
  const Valor& en(std::size_t i) const { return valores_.at(i); }
  const Valor& operator[](std::string_view columna) const;
  bool tiene(std::string_view columna) const;
  const std::string& nombre(std::size_t i) const;

  bool nulo(std::string_view c) const;
  int64_t entero(std::string_view c, int64_t por_defecto = 0) const;
  double real(std::string_view c, double por_defecto = 0) const;
  std::string texto(std::string_view c, const std::string& por_defecto = "") const;
  bool booleano(std::string_view c, bool por_defecto = false) const;
  std::optional<int64_t> entero_opt(std::string_view c) const;
  std::optional<double> real_opt(std::string_view c) const;
  std::optional<std::string> texto_opt(std::string_view c) const;
  std::string bytes(std::string_view c) const;

  // For the engines that refill one row in place while streaming.
  Valor& celda(std::size_t i) { return valores_.at(i); }

 private:
  std::shared_ptr<const Columnas> columnas_;
  std::vector<Valor> valores_;
};

using Resultado = std::vector<Fila>;
using Parametros = std::vector<Valor>;

enum class TipoMotor { sqlite, postgres };

class Conexion;

// A unit of work. Nothing is committed unless confirmar() is called; destroying an open session
// rolls back. One thread at a time.
class Sesion {
 public:
  explicit Sesion(std::unique_ptr<Conexion> conexion);
  ~Sesion();
  Sesion(const Sesion&) = delete;
  Sesion& operator=(const Sesion&) = delete;

  Resultado consultar(std::string_view sql, const Parametros& params = {});
  std::optional<Fila> una(std::string_view sql, const Parametros& params = {});
  // Calls `fila` for each row as it is read, without keeping the rows: scans of many thousands
  // of rows stay flat in memory. The row is valid only during the call.
  void recorrer(std::string_view sql, const Parametros& params, const std::function<void(const Fila&)>& fila);
  // A single number from the first column of the first row (0 when there is no row or it is NULL).
  int64_t escalar(std::string_view sql, const Parametros& params = {});
  // Rows changed.
  int64_t ejecutar(std::string_view sql, const Parametros& params = {});
  // Inserts a row, filling the table's on-insert defaults, and returns the new id (0 for the
  // tables with text keys).
  int64_t insertar(std::string_view tabla, std::vector<std::pair<std::string, Valor>> columnas);

  // Starts a writing transaction now. On SQLite it takes the write lock up front, so a
  // read-then-write unit never fails half-way because another writer came in between.
  void escribir();
  void confirmar();
  void deshacer();
  bool en_transaccion() const;
  TipoMotor motor() const;
  // Commits of this session do not wait for the disk: a crash of the process loses nothing, a
  // power cut may lose the last ones. Only for records whose loss does no harm (metering); sales,
  // receipts and credit notes keep full durability. Call before the first statement.
  void relajar_durabilidad();

 private:
  void comenzar(bool escritura);
  std::unique_ptr<Conexion> conexion_;
  bool abierta_ = false;
};

// ---- Engine selection (process-wide) ----

struct ConfigPostgres {
  std::string conexion;  // libpq connection string: host, port, user, dbname, sslmode...
  // Called for every new connection when set; its result is the password (short-lived tokens).
  std::function<std::string()> clave;
  int conexiones_fijas = 2;
  int conexiones_extra = 3;
  int segundos_de_vida = 600;
};

// The data folder, given once by the program when it is put together; asked again for each
// session because the folder may be re-pointed (tests, the cloud's business switch).
void usar_carpeta_de_datos(std::function<std::filesystem::path()> carpeta);
// Desktop: "inventario.db" in the data folder, looked up when each session opens.
void usar_sqlite();
// A fixed SQLite file (tests, backups).
void usar_sqlite(const std::string& ruta);
void usar_postgres(const ConfigPostgres& config);
TipoMotor motor_actual();
// Cloud mode: PostgreSQL named by BASE_HOST (required), BASE_PUERTO (5432), BASE_USUARIO,
// BASE_NOMBRE; TLS verify-full against "rds-ca.pem" beside the program or in its "nube" folder
// (PGSSLROOTCERT overrides both); the password a database token made for each new connection
// when AWS credentials are set, else libpq's own (PGPASSWORD, PGPASSFILE). Throws with a message
// for whoever starts the service when something is missing.
ConfigPostgres config_postgres_del_entorno();
// The root bundle found in `carpeta_del_programa` ("rds-ca.pem", then "nube/rds-ca.pem"), or empty.
std::string raiz_de_la_base(const std::string& carpeta_del_programa);
std::string ruta_sqlite();
// Closes the idle SQLite handles kept between sessions. Whoever replaces the database file in
// place (rather than renaming a new one over it) calls this first, with no session open.
void soltar_conexiones_sqlite();

// Schema of the business being served (cloud). Empty means none.
void usar_esquema(const std::string& nombre);
std::string esquema_actual();
// Quoted identifier, for the few statements that must name a schema.
std::string identificador(std::string_view nombre);

std::unique_ptr<Sesion> sesion();

}  // namespace tarvana::db
