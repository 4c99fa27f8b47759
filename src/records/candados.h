#pragma once
// Locks that hold across every process of the program, named per business. Numbering per point
// of sale and voucher type, a customer's money and an import must be exclusive even when the cloud
// runs many instances on one PostgreSQL database, and on the desktop even when a second copy of
// the service shares the SQLite file.
#include <memory>
#include <string>

namespace tarvana::db {

class Sesion;

// Held from construction until destruction; never inside a database transaction, so it may be
// held across a network call. SQLite: an open-file-description lock on a byte of
// "inventario.db-candados" beside the database. PostgreSQL: a session advisory lock on a
// connection of its own.
class Candado {
 public:
  explicit Candado(const std::string& clave);
  ~Candado();
  // Takes the lock only when it is free now; nullptr when someone else holds it.
  static std::unique_ptr<Candado> intentar(const std::string& clave);
  Candado(const Candado&) = delete;
  Candado& operator=(const Candado&) = delete;

 private:
  struct Impl;
  Candado(const std::string& clave, bool esperar);
  std::unique_ptr<Impl> impl_;
};

// Starts the session's writing transaction (if not started) and, on PostgreSQL, takes a
// transaction advisory lock on `clave`, released at commit or rollback. On SQLite the write lock
// of the transaction already excludes every other writer.
void bloquear(Sesion& s, const std::string& clave);

// The 64-bit key of a lock name for the current business (the schema is part of the key, since
// advisory locks are database-wide).
long long clave_de_candado(const std::string& clave);

}  // namespace tarvana::db
