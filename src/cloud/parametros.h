#pragma once
// The cloud's sealed parameter store: table plataforma.parametros (nombre unique, valor,
// version, cambiado). `valor` is a 12-byte nonce, the AES-256-GCM ciphertext and its 16-byte tag,
// sealed with the parameter's name as associated data so that a value cannot be moved under
// another name (another business's). The provider may write rows straight into the table in the
// same form. The 32-byte key lives in the file named by NUBE_CLAVE_PARAMETROS.
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarvana::db {
class Sesion;
}

namespace tarvana::nube::parametros {

// Wiped when destroyed.
class Clave {
 public:
  explicit Clave(const std::array<unsigned char, 32>& bytes);
  ~Clave();
  Clave(const Clave&) = default;
  Clave& operator=(const Clave&) = default;
  const unsigned char* datos() const { return bytes_.data(); }

 private:
  std::array<unsigned char, 32> bytes_;
};

// The file holds the 32 bytes as they are, or as 64 hexadecimal digits, or in Base64 (a
// trailing line break is allowed). Throws std::invalid_argument with a message for whoever
// starts the service.
Clave leer_clave(const std::filesystem::path& archivo);
Clave clave_del_entorno();  // NUBE_CLAVE_PARAMETROS

// Sealing alone, for whoever writes rows outside the program.
std::string sellar(const Clave& k, const std::string& nombre, const std::string& valor);
// nullopt when the value was not sealed with this key under this name.
std::optional<std::string> abrir(const Clave& k, const std::string& nombre, const std::string& sellado);

struct Parametro {
  std::string valor;
  int64_t version = 0;
};

// Creates the schema and the table when missing (at every start, idempotent).
void preparar(db::Sesion& s);
// Writes the value (insert or replace) and returns its new version. Does not commit.
int64_t escribir(db::Sesion& s, const Clave& k, const std::string& nombre, const std::string& valor);
// nullopt when missing; throws std::runtime_error when the stored value does not open.
std::optional<Parametro> leer(db::Sesion& s, const Clave& k, const std::string& nombre);
// Several in one query; absent names are left out of the answer.
std::map<std::string, Parametro> leer_varios(db::Sesion& s, const Clave& k, const std::vector<std::string>& nombres);
// True when a row was deleted. Does not commit.
bool borrar(db::Sesion& s, const std::string& nombre);

}  // namespace tarvana::nube::parametros
