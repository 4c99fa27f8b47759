// SQLite connection: one per session at a time (kept open between sessions), WAL, a generous
// busy time-out, writers take the lock at BEGIN IMMEDIATE.
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <vector>
#include <stdexcept>

#include "common/errores.h"
#include "records/conexion.h"

namespace tarvana::db {

namespace {

// An open database handle with the statements prepared on it.
struct Abierta {
  sqlite3* db = nullptr;
  std::map<std::string, sqlite3_stmt*, std::less<>> preparadas;
  ino_t inodo = 0;
  ~Abierta() {
    for (auto& [_, st] : preparadas) sqlite3_finalize(st);
    if (db) sqlite3_close_v2(db);
  }
};

ino_t inodo_de(const std::string& ruta) {
  struct stat st {};
  return ::stat(ruta.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Idle handles of the database file in use, kept between sessions. Closing the last handle of a
// WAL database checkpoints it and removes its WAL and shared memory, and every new handle parses
// the schema and prepares its statements again: reusing a few makes a short session cost a lookup.
class Reserva {
 public:
  std::unique_ptr<Abierta> tomar(const std::string& ruta) {
    std::vector<std::unique_ptr<Abierta>> viejas;  // closed outside the lock
    std::lock_guard<std::mutex> l(m_);
    if (ruta != ruta_) {
      viejas.swap(libres_);
      ruta_ = ruta;
      return nullptr;
    }
    ino_t actual = inodo_de(ruta);
    while (!libres_.empty()) {
      auto a = std::move(libres_.back());
      libres_.pop_back();
      if (a->inodo == actual) return a;  // a file replaced since is opened afresh
      viejas.push_back(std::move(a));
    }
    return nullptr;
  }

  void soltar() {
    std::vector<std::unique_ptr<Abierta>> viejas;  // closed outside the lock
    std::lock_guard<std::mutex> l(m_);
    viejas.swap(libres_);
  }

  // Keeps the handle, or gives it back to be closed.
  std::unique_ptr<Abierta> devolver(const std::string& ruta, std::unique_ptr<Abierta> a) {
    std::lock_guard<std::mutex> l(m_);
    if (ruta != ruta_ || libres_.size() >= MAXIMO) return a;
    libres_.push_back(std::move(a));
    return nullptr;
  }

 private:
  static constexpr std::size_t MAXIMO = 4;
  std::mutex m_;
  std::string ruta_;
  std::vector<std::unique_ptr<Abierta>> libres_;
};

Reserva& reserva() {
  static Reserva* r = new Reserva();  // never destroyed: sessions may end during exit
  return *r;
}

class ConexionSqlite final : public Conexion {
 public:
  explicit ConexionSqlite(const std::string& ruta) : ruta_(ruta) {
    a_ = reserva().tomar(ruta);
    if (a_) {
      db_ = a_->db;
      return;
    }
    a_ = std::make_unique<Abierta>();
    a_->inodo = 0;
    int rc = sqlite3_open_v2(ruta.c_str(), &a_->db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    db_ = a_->db;
    if (rc != SQLITE_OK) {
      std::string m = db_ ? sqlite3_errmsg(db_) : "sin memoria";
      a_.reset();
      db_ = nullptr;
      throw std::runtime_error("no se pudo abrir la base " + ruta + ": " + m);
    }
    a_->inodo = inodo_de(ruta);
    sqlite3_busy_timeout(db_, 10000);
    sqlite3_extended_result_codes(db_, 1);
    simple("PRAGMA journal_mode=WAL");
    // Every commit reaches the disk: a sale authorised by ARCA must never be lost.
    simple("PRAGMA synchronous=FULL");
    // Reads go through a mapping of the file: the list of all accounts scans the whole history,
    // and a read() per page cost more than the sums.
    simple("PRAGMA mmap_size=268435456");
  }

  ~ConexionSqlite() override {
    if (!a_) return;
    if (!sqlite3_get_autocommit(db_)) {
      if (sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr) != SQLITE_OK) return;  // closed with a_
    }
    // A relaxed connection goes back to the pool durable again: the next sale must reach the disk.
    if (relajada_ && sqlite3_exec(db_, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr) != SQLITE_OK) return;
    auto sobra = reserva().devolver(ruta_, std::move(a_));
  }

  Resultado ejecutar(std::string_view sql, const Parametros& params, int64_t* filas) override {
    Resultado r;
    pasos(sql, params, [&](sqlite3_stmt* st, int n, const std::shared_ptr<Columnas>& columnas) {
      std::vector<Valor> valores;
      valores.reserve(static_cast<std::size_t>(n));
      for (int i = 0; i < n; ++i) valores.push_back(leer(st, i));
      r.emplace_back(columnas, std::move(valores));
    });
    if (filas) *filas = sqlite3_changes64(db_);
    return r;
  }

  void recorrer(std::string_view sql, const Parametros& params, const std::function<void(const Fila&)>& fila) override {
    // One row refilled in place: a scan of many rows allocates nothing per row.
    std::optional<Fila> actual;
    pasos(sql, params, [&](sqlite3_stmt* st, int n, const std::shared_ptr<Columnas>& columnas) {
      if (!actual) actual.emplace(columnas, std::vector<Valor>(static_cast<std::size_t>(n)));
      for (int i = 0; i < n; ++i) leer_en(st, i, actual->celda(static_cast<std::size_t>(i)));
      fila(*actual);
    });
  }

 private:
  template <class F>
  void pasos(std::string_view sql, const Parametros& params, F&& cada_fila) {
    int rc = SQLITE_OK;
    bool guardada = false;
    sqlite3_stmt* st = preparada(sql, rc, guardada);
    if (rc != SQLITE_OK) fallar(rc, sql);
    // Statements of a session are kept prepared: a loop over thousands of rows parses its SQL once.
    struct Liberar {
      sqlite3_stmt* s;
      bool guardada;
      ~Liberar() {
        if (!guardada) {
          sqlite3_finalize(s);
          return;
        }
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
      }
    } liberar{st, guardada};
    if (!st) return;
    if (static_cast<int>(params.size()) != sqlite3_bind_parameter_count(st))
      throw std::logic_error("cantidad de parámetros distinta en: " + std::string(sql));
    for (std::size_t i = 0; i < params.size(); ++i) atar(st, static_cast<int>(i) + 1, params[i]);

    std::shared_ptr<Columnas> columnas;
    int n = sqlite3_column_count(st);
    if (n > 0) {
      auto c = std::make_shared<Columnas>();
      for (int i = 0; i < n; ++i) c->nombres.emplace_back(sqlite3_column_name(st, i));
      columnas = c;
    }
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) cada_fila(st, n, columnas);
    if (rc != SQLITE_DONE) fallar(rc, sql);
  }

 public:

  void comenzar(bool escritura) override { simple(escritura ? "BEGIN IMMEDIATE" : "BEGIN"); }
  void confirmar() override { simple("COMMIT"); }
  void deshacer() override {
    if (!sqlite3_get_autocommit(db_)) simple("ROLLBACK");
  }
  TipoMotor motor() const override { return TipoMotor::sqlite; }
  // WAL with NORMAL: the commit reaches the log but is not synced; a later synced commit of any
  // connection carries it to the disk.
  void relajar_durabilidad() override {
    simple("PRAGMA synchronous=NORMAL");
    relajada_ = true;
  }

 private:
  sqlite3_stmt* preparada(std::string_view sql, int& rc, bool& guardada) {
    auto it = a_->preparadas.find(sql);
    if (it != a_->preparadas.end()) {
      guardada = true;
      return it->second;
    }
    sqlite3_stmt* st = nullptr;
    const char* resto = nullptr;
    bool guardar = a_->preparadas.size() < 128;
    rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), guardar ? SQLITE_PREPARE_PERSISTENT : 0,
                            &st, &resto);
    if (rc != SQLITE_OK || !st) return st;
    // Only a single whole statement is kept; anything after it would be silently dropped anyway.
    if (guardar && (resto == nullptr || *resto == '\0')) {
      a_->preparadas.emplace(std::string(sql), st);
      guardada = true;
    }
    return st;
  }

  void simple(const char* sql) {
    char* error = nullptr;
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &error);
    if (error) sqlite3_free(error);
    if (rc != SQLITE_OK) fallar(rc, sql);
  }

  [[noreturn]] void fallar(int rc, std::string_view sql) {
    std::string m = sqlite3_errmsg(db_);
    if (rc == SQLITE_CONSTRAINT_UNIQUE || rc == SQLITE_CONSTRAINT_PRIMARYKEY)
      throw ErrorDeDuplicado("registro duplicado: " + m);
    throw std::runtime_error("base de datos (" + std::to_string(rc) + "): " + m);
  }

  static void atar(sqlite3_stmt* st, int i, const Valor& x) {
    if (std::holds_alternative<std::monostate>(x)) sqlite3_bind_null(st, i);
    else if (auto p = std::get_if<int64_t>(&x)) sqlite3_bind_int64(st, i, *p);
    else if (auto p = std::get_if<double>(&x)) sqlite3_bind_double(st, i, *p);
    else if (auto p = std::get_if<bool>(&x)) sqlite3_bind_int64(st, i, *p ? 1 : 0);
    else if (auto p = std::get_if<std::string>(&x))
      sqlite3_bind_text64(st, i, p->data(), p->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    else if (auto p = std::get_if<Blob>(&x))
      sqlite3_bind_blob64(st, i, p->bytes.data(), p->bytes.size(), SQLITE_TRANSIENT);
  }

  static Valor leer(sqlite3_stmt* st, int i) {
    switch (sqlite3_column_type(st, i)) {
      case SQLITE_INTEGER:
        return static_cast<int64_t>(sqlite3_column_int64(st, i));
      case SQLITE_FLOAT:
        return sqlite3_column_double(st, i);
      case SQLITE_TEXT: {
        auto p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
        return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st, i)));
      }
      case SQLITE_BLOB: {
        auto p = static_cast<const char*>(sqlite3_column_blob(st, i));
        return Blob{std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st, i)))};
      }
      default:
        return std::monostate{};
    }
  }

  // As leer, keeping the text's buffer when the cell already holds text.
  static void leer_en(sqlite3_stmt* st, int i, Valor& destino) {
    switch (sqlite3_column_type(st, i)) {
      case SQLITE_INTEGER:
        destino.emplace<int64_t>(sqlite3_column_int64(st, i));
        return;
      case SQLITE_FLOAT:
        destino.emplace<double>(sqlite3_column_double(st, i));
        return;
      case SQLITE_TEXT: {
        auto p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
        auto n = static_cast<std::size_t>(sqlite3_column_bytes(st, i));
        if (auto* t = std::get_if<std::string>(&destino)) t->assign(p, n);
        else destino.emplace<std::string>(p, n);
        return;
      }
      default:
        destino = leer(st, i);
    }
  }

  std::string ruta_;
  std::unique_ptr<Abierta> a_;
  sqlite3* db_ = nullptr;
  bool relajada_ = false;
};

}  // namespace

void soltar_conexiones_sqlite() { reserva().soltar(); }

std::unique_ptr<Conexion> abrir_sqlite(const std::string& ruta) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(ruta).parent_path(), ec);
  return std::make_unique<ConexionSqlite>(ruta);
}

}  // namespace tarvana::db
