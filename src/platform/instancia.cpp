#include "platform/instancia.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tarvana::instancia {

namespace fs = std::filesystem;

namespace {

// A folder counts only when it is a real folder of ours that nobody else can write into;
// otherwise someone else could hold or swap the lock file for us.
bool carpeta_propia(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

fs::path carpeta_de_ejecucion(const std::string& nombre) {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg && *xdg && fs::path(xdg).is_absolute() && carpeta_propia(xdg)) return xdg;
  fs::path propia = fs::temp_directory_path() / (nombre + "-" + std::to_string(::getuid()));
  if (::mkdir(propia.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::runtime_error("no se pudo crear " + propia.string() + ": " + std::strerror(errno));
  if (!carpeta_propia(propia)) throw std::runtime_error(propia.string() + " no es una carpeta propia");
  return propia;
}

Bloqueo::Bloqueo(const std::string& nombre) {
  fs::path archivo;
  try {
    archivo = carpeta_de_ejecucion(nombre) / (nombre + ".lock");
  } catch (const std::exception& e) {
    error_ = e.what();
    return;
  }
  fd_ = ::open(archivo.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) {
    error_ = "no se pudo abrir " + archivo.string() + ": " + std::strerror(errno);
    return;
  }
  if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
    // Who holds it, for whoever looks at the file; the lock itself is what counts.
    std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd_, 0) == 0) (void)!::pwrite(fd_, pid.data(), pid.size(), 0);
    return;
  }
  int e = errno;
  ::close(fd_);
  fd_ = -1;
  if (e == EWOULDBLOCK) ocupado_ = true;
  else error_ = "no se pudo bloquear " + archivo.string() + ": " + std::strerror(e);
}

Bloqueo::~Bloqueo() { soltar(); }

void Bloqueo::soltar() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

}  // namespace tarvana::instancia
