/*
 * Builds ZIP backups of the data folder and keeps the backup folder trimmed. The database is
 * copied page by page through SQLite's online backup into a private scratch folder and checked
 * with an integrity check. That copy and the listed plain files go into an archive written under a
 * ".tmp" name, synced, then renamed to its final name. After each backup, rotar deletes the oldest
 * archives whose whole name fits the automatic pattern, and listar reports every regular ".zip"
 * newest first. Conexion and Zip close or discard their handles on every exit, so a failure before
 * the rename never creates the final name.
 */
#include "safekeeping/respaldos.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "common/carpeta_privada.h"

namespace tarvana::respaldos {

namespace fs = std::filesystem;

// es_automatico and nombre_automatico both depend on this text, so changing it makes earlier
// automatic archives invisible to rotation.
const char* const PREFIJO = "respaldo-automatico-";
const char* const CARPETA = "Respaldos";
// Each file is stored at the archive root under its own name, and only when it is a regular file;
// missing ones are skipped without error.
const std::array<const char*, 5> ARCHIVOS{"configuracion.json", "certificado.crt", "clave_privada.key",
                                          "certificado_homologacion.crt", "clave_privada_homologacion.key"};

namespace {

// Used three ways: the database's name in the data folder, the scratch copy's name, and the entry
// name inside the archive.
const char* const BASE = "inventario.db";

bool existe(const fs::path& p) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link at the destination counts as present
  // and blocks the backup.
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}


class Conexion {
 public:
  // Owns one SQLite handle; copying is deleted so the handle is closed exactly once, by the
  // destructor.
  Conexion(const fs::path& ruta, int banderas) {
    int rc = sqlite3_open_v2(ruta.c_str(), &db_, banderas, nullptr);
    if (rc != SQLITE_OK) {
      // SQLite may allocate a handle even when opening fails; it then carries the message and
      // still has to be closed, otherwise the result code's generic text is used.
      std::string m = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
      sqlite3_close(db_);
      throw std::runtime_error("No se pudo abrir " + ruta.string() + ": " + m);
    }
    // Statements wait up to 30 000 ms for another process's lock instead of failing at once with
    // SQLITE_BUSY.
    sqlite3_busy_timeout(db_, 30000);
  }
  ~Conexion() { sqlite3_close(db_); }
  Conexion(const Conexion&) = delete;
  Conexion& operator=(const Conexion&) = delete;
  sqlite3* get() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// All pages in one pass under one read snapshot, so writers of the service never show up
// half-done in the copy.
void copiar_con_backup(sqlite3* origen, sqlite3* destino) {
  sqlite3_backup* b = sqlite3_backup_init(destino, "main", origen, "main");
  if (!b) throw std::runtime_error(std::string("No se pudo copiar la base de datos: ") + sqlite3_errmsg(destino));
  int rc = SQLITE_OK;
  // Step -1 copies every page in one call; only busy or locked results are retried, up to 100
  // times with 100 ms pauses, about 10 seconds in all.
  for (int intento = 0; intento < 100; ++intento) {
    rc = sqlite3_backup_step(b, -1);
    if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
    sqlite3_sleep(100);
  }
  // Finish always runs to release the backup object; the result of the last step, not of finish,
  // decides success.
  sqlite3_backup_finish(b);
  if (rc != SQLITE_DONE) throw std::runtime_error(std::string("No se pudo copiar la base de datos: ") + sqlite3_errstr(rc));
}

// First row of the integrity check; a copy too broken to be checked is reported the same way.
std::string revision(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr);
  if (rc != SQLITE_OK) {
    std::string m = sqlite3_errmsg(db);
    sqlite3_finalize(st);
    // A file that cannot even be prepared as corrupt or as not a database is returned as the
    // check's text, so the caller raises BaseDaniada rather than a generic error.
    if (rc == SQLITE_CORRUPT || rc == SQLITE_NOTADB) return m;
    throw std::runtime_error("No se pudo revisar la copia de la base de datos: " + m);
  }
  rc = sqlite3_step(st);
  std::string r;
  // A healthy database answers exactly one row, "ok"; otherwise the first row is the first problem
  // found, and a null text becomes "", which also fails the caller's check.
  if (rc == SQLITE_ROW) {
    auto t = sqlite3_column_text(st, 0);
    r = t ? reinterpret_cast<const char*>(t) : "";
  } else {
    r = sqlite3_errmsg(db);
  }
  sqlite3_finalize(st);
  return r;
}

fs::path copia_revisada(const fs::path& base, const fs::path& carpeta) {
  fs::path copia = carpeta / BASE;
  {
    Conexion origen(base, SQLITE_OPEN_READWRITE);
    Conexion destino(copia, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    // A scratch file: a crash throws it away, so it needs no journal and no syncing.
    sqlite3_exec(destino.get(), "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
    copiar_con_backup(origen.get(), destino.get());
    std::string r = revision(destino.get());
    // Throwing here happens before the archive is closed or renamed and before rotation, so no
    // existing backup is replaced or deleted.
    if (r != "ok")
      throw BaseDaniada("La base de datos tiene errores (" + r +
                        "): no se respaldó para no reemplazar un respaldo sano.");
  }
  return copia;
}

class Zip {
 public:
  // ZIP_TRUNCATE makes a ".tmp" left by an earlier failed run start over empty instead of being
  // appended to.
  explicit Zip(const fs::path& ruta) {
    int error = 0;
    zip_ = zip_open(ruta.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!zip_) {
      // zip_open only returns a numeric code, so a temporary zip_error_t turns it into text.
      zip_error_t e;
      zip_error_init_with_code(&e, error);
      std::string m = zip_error_strerror(&e);
      zip_error_fini(&e);
      throw std::runtime_error("No se pudo crear " + ruta.string() + ": " + m);
    }
  }
  // Until cerrar succeeds the archive is discarded, so an exception anywhere leaves nothing
  // written by libzip.
  ~Zip() {
    if (zip_) zip_discard(zip_);
  }
  Zip(const Zip&) = delete;
  Zip& operator=(const Zip&) = delete;

  void agregar(const std::string& nombre, const fs::path& archivo) {
    // Offset 0 and length -1 take the whole file; libzip reads it only at zip_close, which is why
    // the source file must still exist then.
    zip_source_t* fuente = zip_source_file(zip_, archivo.c_str(), 0, -1);
    if (!fuente) fallar("No se pudo leer " + archivo.string());
    zip_int64_t i = zip_file_add(zip_, nombre.c_str(), fuente, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (i < 0) {
      // The source is freed here only because the add failed; after a successful add it belongs to
      // the archive.
      zip_source_free(fuente);
      fallar("No se pudo agregar " + nombre + " al respaldo");
    }
    // Deflate with flags 0, libzip's default level; entradas_ counts only entries added
    // completely.
    if (zip_set_file_compression(zip_, static_cast<zip_uint64_t>(i), ZIP_CM_DEFLATE, 0) != 0)
      fallar("No se pudo comprimir " + nombre);
    ++entradas_;
  }

  // libzip removes an archive without entries instead of writing it, so the empty one is
  // written by hand: the end-of-central-directory record alone.
  void cerrar(const fs::path& ruta) {
    if (entradas_ == 0) {
      zip_discard(zip_);
      zip_ = nullptr;
      // Four signature bytes and 18 zero bytes make the 22-byte record with zero entries, zero
      // directory size and no comment.
      std::string vacio("PK\x05\x06", 4);
      vacio.append(18, '\0');
      escribir(ruta, vacio);
      return;
    }
    // On failure zip_ stays set, so the destructor still discards the archive.
    if (zip_close(zip_) != 0) fallar("No se pudo escribir el respaldo");
    zip_ = nullptr;
  }

 private:
  [[noreturn]] void fallar(const std::string& que) { throw std::runtime_error(que + ": " + zip_strerror(zip_)); }

  static void escribir(const fs::path& ruta, const std::string& bytes) {
    FILE* f = std::fopen(ruta.c_str(), "wb");
    if (!f) throw std::runtime_error("No se pudo crear " + ruta.string());
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose runs even after a short write, and both must succeed for the file to count as
    // written.
    ok = std::fclose(f) == 0 && ok;
    if (!ok) throw std::runtime_error("No se pudo escribir " + ruta.string());
  }

  zip_t* zip_ = nullptr;
  int entradas_ = 0;
};

// The archive reaches the disk before it takes its final name.
void a_disco(const fs::path& ruta) {
  int fd = ::open(ruta.c_str(), O_RDONLY | O_CLOEXEC);
  // Failures to open or sync are not reported; the caller renames either way.
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

void validar_nombre(const std::string& nombre) {
  // Accepts 5 to 199 characters ending in ".zip", with no leading dot and no slash, backslash or
  // NUL, so the name stays one entry in the backup folder: "cierre.zip" passes, ".zip" fails on
  // length, "../x.zip" on the leading dot.
  bool ok = nombre.size() > 4 && nombre.size() < 200 && nombre.compare(nombre.size() - 4, 4, ".zip") == 0 &&
            nombre[0] != '.' && nombre.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
  if (!ok) throw ErrorDeValor("El nombre del respaldo no es válido: " + nombre);
}

}  // namespace

std::string nombre_automatico(const FechaHora& hoy) { return PREFIJO + hoy.fecha_iso() + ".zip"; }

bool es_automatico(const std::string& nombre) {
  static const std::string prefijo = PREFIJO;
  // prefix + YYYY-MM-DD + ".zip"
  if (nombre.size() != prefijo.size() + 14 || nombre.compare(0, prefijo.size(), prefijo) != 0) return false;
  std::string resto = nombre.substr(prefijo.size());
  for (std::size_t i = 0; i < 10; ++i) {
    bool guion = (i == 4 || i == 7);
    // Only the shape is checked, positions 4 and 7 dashes and the rest digits, so "9999-99-99"
    // also matches.
    if (guion ? resto[i] != '-' : (resto[i] < '0' || resto[i] > '9')) return false;
  }
  return resto.compare(10, 4, ".zip") == 0;
}

std::optional<fs::path> hacer_respaldo(const fs::path& carpeta_datos, const FechaHora& hoy,
                                       const std::optional<std::string>& nombre) {
  // The name is validated before any folder is created.
  if (nombre) validar_nombre(*nombre);
  fs::path destino_dir = carpeta_datos / CARPETA;
  fs::create_directories(destino_dir);
  std::string final_nombre = nombre ? *nombre : nombre_automatico(hoy);
  fs::path destino = destino_dir / final_nombre;
  // An existing destination returns nothing and touches nothing, so the automatic name allows one
  // backup per day.
  if (existe(destino)) return std::nullopt;
  fs::path temporal = destino_dir / (final_nombre + ".tmp");

  // Lives until the archive is closed: libzip reads at close.
  auto trabajo = [] {
    try {
      // CarpetaPrivada's system_error is turned into a runtime_error with a user-facing message.
      return CarpetaPrivada("tarvana-respaldo-");
    } catch (const std::system_error&) {
      throw std::runtime_error("No se pudo crear una carpeta temporal para el respaldo.");
    }
  }();
  Zip zip(temporal);
  fs::path base = carpeta_datos / BASE;
  if (existe(base)) zip.agregar(BASE, copia_revisada(base, trabajo.ruta()));
  for (const char* archivo : ARCHIVOS) {
    fs::path p = carpeta_datos / archivo;
    std::error_code ec;
    if (fs::is_regular_file(p, ec)) zip.agregar(archivo, p);
  }
  // Order matters: close writes the archive, then sync, then the rename gives it its final name,
  // then rotation counts it among the kept ones.
  zip.cerrar(temporal);
  a_disco(temporal);
  fs::rename(temporal, destino);
  // Rotation also runs after a one-off name, but it never removes that archive.
  rotar(destino_dir);
  return destino;
}

void rotar(const fs::path& destino_dir, int conservar) {
  std::vector<std::string> automaticos;
  // Throws if the folder cannot be read; hacer_respaldo has just created it.
  for (const auto& e : fs::directory_iterator(destino_dir)) {
    std::string n = e.path().filename().string();
    std::error_code ec;
    if (es_automatico(n) && !e.is_directory(ec)) automaticos.push_back(n);
  }
  // A negative conservar counts as zero, which removes every automatic archive.
  if (static_cast<int>(automaticos.size()) <= std::max(conservar, 0)) return;
  // Fixed-width ISO dates make name order equal date order: with 32 automatic archives and
  // conservar 30, sobran is 2 and the two earliest dates are removed.
  std::sort(automaticos.begin(), automaticos.end());
  std::size_t sobran = automaticos.size() - static_cast<std::size_t>(std::max(conservar, 0));
  for (std::size_t i = 0; i < sobran; ++i) fs::remove(destino_dir / automaticos[i]);
}

std::vector<Archivo> listar(const fs::path& destino_dir) {
  std::vector<Archivo> r;
  std::vector<long long> instantes;  // nanoseconds, for ordering within one second
  std::error_code ec;
  fs::directory_iterator it(destino_dir, ec), fin;
  // A missing or unreadable folder yields an empty list, and a read error midway stops the listing
  // with what was already found.
  if (ec) return r;
  for (; it != fin; it.increment(ec)) {
    if (ec) break;
    std::string n = it->path().filename().string();
    if (n.size() <= 4 || n.compare(n.size() - 4, 4, ".zip") != 0) continue;
    struct stat st {};
    // lstat does not follow links, so symbolic links and anything not a regular file are skipped.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    struct tm local {};
    time_t segundos = st.st_mtim.tv_sec;
    localtime_r(&segundos, &local);
    Archivo a;
    a.nombre = n;
    a.fecha = FechaHora{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, 0};
    a.tamanio = static_cast<std::uintmax_t>(st.st_size);
    a.automatico = es_automatico(n);
    r.push_back(std::move(a));
    instantes.push_back(static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec);
  }
  std::vector<std::size_t> orden(r.size());
  for (std::size_t i = 0; i < orden.size(); ++i) orden[i] = i;
  // Indexes are sorted because the nanosecond times sit in a parallel vector; equal times fall
  // back to descending name.
  std::sort(orden.begin(), orden.end(), [&](std::size_t a, std::size_t b) {
    if (instantes[a] != instantes[b]) return instantes[a] > instantes[b];
    return r[a].nombre > r[b].nombre;
  });
  std::vector<Archivo> ordenados;
  ordenados.reserve(r.size());
  for (auto i : orden) ordenados.push_back(std::move(r[i]));
  return ordenados;
}

}  // namespace tarvana::respaldos
