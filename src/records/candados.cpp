#include "records/candados.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "records/database.h"

namespace tarvana::db {

long long clave_de_candado(const std::string& clave) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  auto mezclar = [&h](const std::string& s) {
    for (unsigned char c : s) {
      h ^= c;
      h *= 1099511628211ull;
    }
  };
  mezclar(esquema_actual());
  mezclar(std::string(1, '\x1f'));
  mezclar(clave);
  return static_cast<long long>(h);
}

struct Candado::Impl {
  int fd = -1;
  std::unique_ptr<Sesion> pg;
  long long clave = 0;
};

Candado::Candado(const std::string& clave) : Candado(clave, true) {}

Candado::Candado(const std::string& clave, bool esperar) : impl_(std::make_unique<Impl>()) {
  impl_->clave = clave_de_candado(clave);
  if (motor_actual() == TipoMotor::postgres) {
    auto pg = sesion();
    // A session-level lock survives the commit of the statement's own transaction and stays
    // with this connection until it is released below (or the connection dies).
    auto clave_pg = v(static_cast<int64_t>(impl_->clave));
    bool tomado = true;
    if (esperar) pg->consultar("SELECT pg_advisory_lock(?)", {clave_pg});
    else tomado = pg->escalar("SELECT CASE WHEN pg_try_advisory_lock(?) THEN 1 ELSE 0 END", {clave_pg}) == 1;
    pg->confirmar();
    if (tomado) impl_->pg = std::move(pg);
    return;
  }
  std::string ruta = ruta_sqlite() + "-candados";
  impl_->fd = ::open(ruta.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (impl_->fd < 0) throw std::system_error(errno, std::generic_category(), "candado " + ruta);
  struct flock f;
  std::memset(&f, 0, sizeof f);
  f.l_type = F_WRLCK;
  f.l_whence = SEEK_SET;
  f.l_start = static_cast<off_t>(static_cast<uint64_t>(impl_->clave) % (1ull << 30));
  f.l_len = 1;
  // Open-file-description locks exclude other descriptors of the same process too, so threads
  // and processes are served alike.
  while (::fcntl(impl_->fd, esperar ? F_OFD_SETLKW : F_OFD_SETLK, &f) < 0) {
    if (errno == EINTR) continue;
    int e = errno;
    ::close(impl_->fd);
    impl_->fd = -1;
    if (!esperar && (e == EAGAIN || e == EACCES)) return;
    throw std::system_error(e, std::generic_category(), "candado " + ruta);
  }
}

std::unique_ptr<Candado> Candado::intentar(const std::string& clave) {
  std::unique_ptr<Candado> c(new Candado(clave, false));
  if (c->impl_->fd < 0 && !c->impl_->pg) return nullptr;
  return c;
}

Candado::~Candado() {
  if (impl_->fd >= 0) ::close(impl_->fd);  // closing the description releases its lock
  if (impl_->pg) {
    try {
      impl_->pg->consultar("SELECT pg_advisory_unlock(?)", {v(static_cast<int64_t>(impl_->clave))});
      impl_->pg->confirmar();
    } catch (...) {
      // The connection is closed with the session; the server then drops its locks.
    }
  }
}

void bloquear(Sesion& s, const std::string& clave) {
  s.escribir();
  if (s.motor() == TipoMotor::postgres)
    s.consultar("SELECT pg_advisory_xact_lock(?)", {v(static_cast<int64_t>(clave_de_candado(clave)))});
}

}  // namespace tarvana::db
