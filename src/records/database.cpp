#include "records/database.h"

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "common/firma_aws.h"
#include "records/conexion.h"
#include "records/models.h"

namespace tarvana::db {

// ---- Fila ----

int Columnas::indice(std::string_view nombre) const {
  for (std::size_t i = 0; i < nombres.size(); ++i)
    if (nombres[i] == nombre) return static_cast<int>(i);
  return -1;
}

Fila::Fila(std::shared_ptr<const Columnas> columnas, std::vector<Valor> valores)
    : columnas_(std::move(columnas)), valores_(std::move(valores)) {}

static const Valor NULO{};

const Valor& Fila::operator[](std::string_view c) const {
  int i = columnas_->indice(c);
  if (i < 0) throw std::out_of_range("columna desconocida: " + std::string(c));
  return valores_[static_cast<std::size_t>(i)];
}

bool Fila::tiene(std::string_view c) const { return columnas_->indice(c) >= 0; }
const std::string& Fila::nombre(std::size_t i) const { return columnas_->nombres.at(i); }
bool Fila::nulo(std::string_view c) const { return std::holds_alternative<std::monostate>((*this)[c]); }

std::optional<int64_t> Fila::entero_opt(std::string_view c) const {
  const Valor& x = (*this)[c];
  if (auto p = std::get_if<int64_t>(&x)) return *p;
  if (auto p = std::get_if<double>(&x)) return static_cast<int64_t>(*p);
  if (auto p = std::get_if<bool>(&x)) return *p ? 1 : 0;
  if (auto p = std::get_if<std::string>(&x)) {
    int64_t r = 0;
    auto res = std::from_chars(p->data(), p->data() + p->size(), r);
    if (res.ec == std::errc() && res.ptr == p->data() + p->size()) return r;
  }
  return std::nullopt;
}

std::optional<double> Fila::real_opt(std::string_view c) const {
  const Valor& x = (*this)[c];
  if (auto p = std::get_if<double>(&x)) return *p;
  if (auto p = std::get_if<int64_t>(&x)) return static_cast<double>(*p);
  if (auto p = std::get_if<bool>(&x)) return *p ? 1.0 : 0.0;
  if (auto p = std::get_if<std::string>(&x)) {
    double r = 0;
    auto res = std::from_chars(p->data(), p->data() + p->size(), r);
    if (res.ec == std::errc() && res.ptr == p->data() + p->size()) return r;
  }
  return std::nullopt;
}

std::optional<std::string> Fila::texto_opt(std::string_view c) const {
  const Valor& x = (*this)[c];
  if (auto p = std::get_if<std::string>(&x)) return *p;
  if (auto p = std::get_if<int64_t>(&x)) return std::to_string(*p);
  if (auto p = std::get_if<double>(&x)) {
    char b[64];
    auto r = std::to_chars(b, b + sizeof b, *p);
    return std::string(b, r.ptr);
  }
  if (auto p = std::get_if<Blob>(&x)) return p->bytes;
  if (auto p = std::get_if<bool>(&x)) return *p ? "1" : "0";
  return std::nullopt;
}

int64_t Fila::entero(std::string_view c, int64_t d) const { return entero_opt(c).value_or(d); }
double Fila::real(std::string_view c, double d) const { return real_opt(c).value_or(d); }
std::string Fila::texto(std::string_view c, const std::string& d) const { return texto_opt(c).value_or(d); }
bool Fila::booleano(std::string_view c, bool d) const {
  auto e = entero_opt(c);
  return e ? *e != 0 : d;
}
std::string Fila::bytes(std::string_view c) const { return texto(c); }

// ---- Sesion ----

Sesion::Sesion(std::unique_ptr<Conexion> conexion) : conexion_(std::move(conexion)) {}

Sesion::~Sesion() {
  if (abierta_) {
    try {
      conexion_->deshacer();
    } catch (...) {
    }
  }
}

void Sesion::comenzar(bool escritura) {
  if (abierta_) return;
  conexion_->comenzar(escritura);
  abierta_ = true;
}

Resultado Sesion::consultar(std::string_view sql, const Parametros& params) {
  comenzar(false);
  return conexion_->ejecutar(sql, params, nullptr);
}

void Sesion::recorrer(std::string_view sql, const Parametros& params, const std::function<void(const Fila&)>& fila) {
  comenzar(false);
  conexion_->recorrer(sql, params, fila);
}

std::optional<Fila> Sesion::una(std::string_view sql, const Parametros& params) {
  auto r = consultar(sql, params);
  if (r.empty()) return std::nullopt;
  return std::move(r.front());
}

int64_t Sesion::escalar(std::string_view sql, const Parametros& params) {
  auto r = consultar(sql, params);
  if (r.empty() || r.front().tamano() == 0) return 0;
  return r.front().entero(r.front().nombre(0), 0);
}

int64_t Sesion::ejecutar(std::string_view sql, const Parametros& params) {
  comenzar(false);
  int64_t filas = 0;
  conexion_->ejecutar(sql, params, &filas);
  return filas;
}

int64_t Sesion::insertar(std::string_view tabla, std::vector<std::pair<std::string, Valor>> columnas) {
  completar_por_defecto(tabla, columnas);
  std::string sql = "INSERT INTO " + std::string(tabla) + " (";
  std::string marcas;
  Parametros params;
  for (std::size_t i = 0; i < columnas.size(); ++i) {
    if (i) {
      sql += ", ";
      marcas += ", ";
    }
    sql += columnas[i].first;
    marcas += "?";
    params.push_back(std::move(columnas[i].second));
  }
  sql += ") VALUES (" + marcas + ")";
  if (!tiene_id_entero(tabla)) {
    ejecutar(sql, params);
    return 0;
  }
  sql += " RETURNING id";
  comenzar(false);
  auto r = conexion_->ejecutar(sql, params, nullptr);
  return r.empty() ? 0 : r.front().entero("id");
}

void Sesion::escribir() { comenzar(true); }

void Sesion::confirmar() {
  if (!abierta_) return;
  abierta_ = false;
  conexion_->confirmar();
}

void Sesion::deshacer() {
  if (!abierta_) return;
  abierta_ = false;
  conexion_->deshacer();
}

bool Sesion::en_transaccion() const { return abierta_; }
void Sesion::relajar_durabilidad() { conexion_->relajar_durabilidad(); }
TipoMotor Sesion::motor() const { return conexion_->motor(); }

// ---- Engine selection ----

namespace {

struct EstadoMotor {
  TipoMotor tipo = TipoMotor::sqlite;
  std::string ruta_fija;
  std::shared_ptr<const ConfigPostgres> postgres;
};

std::mutex mutex_motor;
EstadoMotor estado_motor;
std::mutex mutex_esquema;
std::string esquema;
std::mutex mutex_carpeta;
std::function<std::filesystem::path()> carpeta_de_datos;

EstadoMotor leer_estado() {
  std::lock_guard<std::mutex> l(mutex_motor);
  return estado_motor;
}

}  // namespace

void usar_carpeta_de_datos(std::function<std::filesystem::path()> carpeta) {
  std::lock_guard<std::mutex> l(mutex_carpeta);
  carpeta_de_datos = std::move(carpeta);
}

void usar_sqlite() {
  std::lock_guard<std::mutex> l(mutex_motor);
  estado_motor = EstadoMotor{};
}

void usar_sqlite(const std::string& ruta) {
  std::lock_guard<std::mutex> l(mutex_motor);
  estado_motor = EstadoMotor{};
  estado_motor.ruta_fija = ruta;
}

void usar_postgres(const ConfigPostgres& config) {
  std::lock_guard<std::mutex> l(mutex_motor);
  estado_motor = EstadoMotor{};
  estado_motor.tipo = TipoMotor::postgres;
  estado_motor.postgres = std::make_shared<ConfigPostgres>(config);
}

TipoMotor motor_actual() { return leer_estado().tipo; }

std::string raiz_de_la_base(const std::string& carpeta_del_programa) {
  const std::filesystem::path carpeta(carpeta_del_programa);
  for (auto p : {carpeta / "rds-ca.pem", carpeta / "nube" / "rds-ca.pem"}) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(p, ec)) return p.string();
  }
  return {};
}

ConfigPostgres config_postgres_del_entorno() {
  auto leer = [](const char* n, const char* d) {
    const char* v = std::getenv(n);
    return std::string(v && *v ? v : d);
  };
  std::string host = leer("BASE_HOST", "");
  if (host.empty()) throw std::runtime_error("Falta BASE_HOST: el modo nube necesita la dirección de la base.");
  const std::string texto_puerto = leer("BASE_PUERTO", "5432");
  int puerto = 0;
  auto [fin, ec] = std::from_chars(texto_puerto.data(), texto_puerto.data() + texto_puerto.size(), puerto);
  if (ec != std::errc() || fin != texto_puerto.data() + texto_puerto.size() || puerto < 1 || puerto > 65535)
    throw std::runtime_error("BASE_PUERTO tiene que ser un número de puerto (1 a 65535). Corregí la configuración.");
  const std::string usuario = leer("BASE_USUARIO", "app_molvera");
  // Values are quoted for libpq's key=value syntax.
  auto citar = [](const std::string& x) {
    std::string r = "'";
    for (char c : x) {
      if (c == '\\' || c == '\'') r += '\\';
      r += c;
    }
    return r + "'";
  };
  ConfigPostgres c;
  // The server's certificate is always checked against the provider's root bundle, host name
  // included: "require" would accept any server that speaks TLS.
  c.conexion = "host=" + citar(host) + " port=" + std::to_string(puerto) + " user=" + citar(usuario) +
               " dbname=" + citar(leer("BASE_NOMBRE", "molvera_db")) + " sslmode=verify-full";
  // libpq's own PGSSLROOTCERT wins; it reads it itself when the string names no bundle.
  if (leer("PGSSLROOTCERT", "").empty()) {
    std::error_code e;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", e);
    auto raiz = e ? std::string() : raiz_de_la_base(exe.parent_path().string());
    if (raiz.empty())
      throw std::runtime_error("No se encontró el certificado raíz de la base (rds-ca.pem) junto al programa ni en "
                               "su carpeta nube. Copialo ahí o indicá su ruta en PGSSLROOTCERT.");
    c.conexion += " sslrootcert=" + citar(raiz);
  }
  // With AWS credentials each new connection gets a fresh authentication token as its password;
  // without them libpq uses PGPASSWORD or PGPASSFILE.
  if (auto cred = aws::credenciales_del_entorno()) {
    const std::string region = aws::region_del_entorno();
    c.clave = [host, puerto, usuario, region, cred = *cred] {
      return aws::token_rds(host, puerto, usuario, region, cred, std::time(nullptr));
    };
  }
  return c;
}

std::string ruta_sqlite() {
  auto e = leer_estado();
  if (!e.ruta_fija.empty()) return e.ruta_fija;
  std::function<std::filesystem::path()> carpeta;
  {
    std::lock_guard<std::mutex> l(mutex_carpeta);
    carpeta = carpeta_de_datos;
  }
  if (!carpeta) throw std::logic_error("la base no sabe cuál es la carpeta de datos");
  return (carpeta() / "inventario.db").string();
}

void usar_esquema(const std::string& nombre) {
  std::lock_guard<std::mutex> l(mutex_esquema);
  esquema = nombre;
}

std::string esquema_actual() {
  std::lock_guard<std::mutex> l(mutex_esquema);
  return esquema;
}

std::string identificador(std::string_view nombre) {
  std::string r = "\"";
  for (char c : nombre) {
    if (c == '"') r += '"';
    r += c;
  }
  return r + "\"";
}

std::unique_ptr<Sesion> sesion() {
  auto e = leer_estado();
  if (e.tipo == TipoMotor::postgres) return std::make_unique<Sesion>(abrir_postgres(e.postgres, esquema_actual()));
  return std::make_unique<Sesion>(abrir_sqlite(ruta_sqlite()));
}

}  // namespace tarvana::db
