// PostgreSQL connection from a small pool; the business's schema is chosen per transaction
// with set_config(..., true), so a pooled connection never keeps another business's path.
#include <libpq-fe.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>

#include "common/errores.h"
#include "common/fechas.h"
#include "records/conexion.h"

namespace tarvana::db {

namespace {

using Reloj = std::chrono::steady_clock;

// A pooled libpq handle together with the time it was opened, so tomar can retire connections
// older than segundos_de_vida.
struct Pg {
  PGconn* c = nullptr;
  Reloj::time_point creada;
};

class Pool {
 public:
  // Blocks for up to 30 seconds while nothing is idle and fijas+extra connections are already out,
  // then throws. With fijas=2 and extra=3, a sixth caller waits until one of the five is returned.
  Pg tomar(const ConfigPostgres& cfg) {
    std::unique_lock<std::mutex> l(m_);
    auto limite = Reloj::now() + std::chrono::seconds(30);
    while (libres_.empty() && en_uso_ >= cfg.conexiones_fijas + cfg.conexiones_extra) {
      if (cv_.wait_until(l, limite) == std::cv_status::timeout)
        throw std::runtime_error("base de datos: no hay conexiones libres");
    }
    // The slot is counted before the lock is released, so concurrent callers cannot overshoot the
    // limit while this one connects.
    ++en_uso_;
    // Idle connections that are too old, broken or left inside a transaction are closed and
    // skipped; the first one that passes all three checks is reused.
    while (!libres_.empty()) {
      Pg p = libres_.front();
      libres_.pop_front();
      bool vieja = Reloj::now() - p.creada > std::chrono::seconds(cfg.segundos_de_vida);
      if (!vieja && PQstatus(p.c) == CONNECTION_OK && PQtransactionStatus(p.c) == PQTRANS_IDLE) return p;
      PQfinish(p.c);
    }
    l.unlock();
    // Connecting happens without the lock so other threads are not held up by a slow server; on
    // failure the reserved slot is released and one waiter is woken.
    try {
      return conectar(cfg);
    } catch (...) {
      std::lock_guard<std::mutex> g(m_);
      --en_uso_;
      cv_.notify_one();
      throw;
    }
  }

  // Only a healthy, idle connection is kept, and only while fewer than conexiones_fijas are idle;
  // the extra connections are closed on return.
  void devolver(Pg p, const ConfigPostgres& cfg) {
    std::lock_guard<std::mutex> l(m_);
    --en_uso_;
    bool sana = PQstatus(p.c) == CONNECTION_OK && PQtransactionStatus(p.c) == PQTRANS_IDLE;
    if (sana && static_cast<int>(libres_.size()) < cfg.conexiones_fijas) libres_.push_back(p);
    else PQfinish(p.c);
    cv_.notify_one();
  }

  // Closes idle connections only; those still in use are closed later by devolver or when they are
  // found stale.
  void vaciar() {
    std::lock_guard<std::mutex> l(m_);
    for (auto& p : libres_) PQfinish(p.c);
    libres_.clear();
  }

 private:
  static Pg conectar(const ConfigPostgres& cfg) {
    std::string conninfo = cfg.conexion;
    if (conninfo.find("connect_timeout") == std::string::npos) conninfo += " connect_timeout=30";
    // The whole connection string goes in the dbname slot with expand_dbname set to 1, so libpq
    // parses it as a full connection string; the password from cfg.clave is added as its own
    // keyword.
    std::vector<const char*> claves{"dbname"}, valores{conninfo.c_str()};
    std::string clave;
    if (cfg.clave) {
      clave = cfg.clave();
      claves.push_back("password");
      valores.push_back(clave.c_str());
    }
    claves.push_back(nullptr);
    valores.push_back(nullptr);
    PGconn* c = PQconnectdbParams(claves.data(), valores.data(), 1);
    if (PQstatus(c) != CONNECTION_OK) {
      std::string m = PQerrorMessage(c);
      PQfinish(c);
      throw std::runtime_error("no se pudo conectar con la base de datos: " + m);
    }
    // Selects UTF8 as the client encoding on every new connection.
    PQsetClientEncoding(c, "UTF8");
    return Pg{c, Reloj::now()};
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Pg> libres_;
  int en_uso_ = 0;
};

// Comparing by pointer means that even an equal configuration in a different object starts a fresh
// pool.
Pool& pool_de(const ConfigPostgres* cfg) {
  // One pool per configuration object; a new usar_postgres starts a new pool.
  static std::mutex m;
  static const ConfigPostgres* actual = nullptr;
  static Pool* pool = nullptr;
  std::lock_guard<std::mutex> l(m);
  if (actual != cfg) {
    if (pool) pool->vaciar();  // the old pool object is kept: sessions may still return to it
    pool = new Pool();
    actual = cfg;
  }
  return *pool;
}

// "?" → "$n" outside quoted strings and identifiers.
std::string numerar(std::string_view sql) {
  std::string r;
  r.reserve(sql.size() + 8);
  int n = 0;
  char comilla = 0;
  for (char c : sql) {
    if (comilla) {
      if (c == comilla) comilla = 0;
      r += c;
    } else if (c == '\'' || c == '"') {
      comilla = c;
      r += c;
    } else if (c == '?') {
      r += '$';
      r += std::to_string(++n);
    } else {
      r += c;
    }
  }
  return r;
}

// Decodes PostgreSQL's hex bytea text after the leading backslash and x, so the text \x4142 yields
// "AB"; text without that prefix is returned unchanged.
std::string hex_a_bytes(const char* s, int n) {
  std::string r;
  if (n < 2 || s[0] != '\\' || s[1] != 'x') return std::string(s, static_cast<std::size_t>(n));
  auto val = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (int i = 2; i + 1 < n; i += 2) r += static_cast<char>(val(s[i]) * 16 + val(s[i + 1]));
  return r;
}

class ConexionPg final : public Conexion {
 public:
  // The pooled connection is taken in the constructor and held until destruction, so each
  // ConexionPg occupies one pool slot for its whole life.
  ConexionPg(std::shared_ptr<const ConfigPostgres> cfg, std::string esquema)
      : cfg_(std::move(cfg)), pool_(pool_de(cfg_.get())), esquema_(std::move(esquema)) {
    pg_ = pool_.tomar(*cfg_);
  }
  ~ConexionPg() override {
    // An open or failed transaction is rolled back first, so devolver sees an idle connection and
    // can keep it.
    if (PQtransactionStatus(pg_.c) != PQTRANS_IDLE) {
      PGresult* r = PQexec(pg_.c, "ROLLBACK");
      PQclear(r);
    }
    pool_.devolver(pg_, *cfg_);
  }

  Resultado ejecutar(std::string_view sql, const Parametros& params, int64_t* filas) override {
    std::string texto = numerar(sql);
    std::vector<std::string> textos(params.size());
    std::vector<const char*> valores(params.size());
    std::vector<int> largos(params.size()), formatos(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
      const Valor& x = params[i];
      // Every value is sent as text except Blob, which uses binary format 1; a null is passed as a
      // null pointer.
      formatos[i] = 0;
      if (std::holds_alternative<std::monostate>(x)) {
        valores[i] = nullptr;
        continue;
      }
      if (auto p = std::get_if<int64_t>(&x)) textos[i] = std::to_string(*p);
      else if (auto p = std::get_if<double>(&x)) {
        char b[64];
        auto rr = std::to_chars(b, b + sizeof b, *p);
        textos[i] = std::string(b, rr.ptr);
      } else if (auto p = std::get_if<bool>(&x)) textos[i] = *p ? "true" : "false";
      else if (auto p = std::get_if<std::string>(&x)) textos[i] = *p;
      else if (auto p = std::get_if<Blob>(&x)) {
        textos[i] = p->bytes;
        formatos[i] = 1;
      }
      valores[i] = textos[i].data();
      largos[i] = static_cast<int>(textos[i].size());
    }
    PGresult* res = PQexecParams(pg_.c, texto.c_str(), static_cast<int>(params.size()), nullptr, valores.data(),
                                 largos.data(), formatos.data(), 0);
    struct Limpiar {
      PGresult* r;
      ~Limpiar() { PQclear(r); }
    } limpiar{res};
    auto estado = PQresultStatus(res);
    if (estado != PGRES_TUPLES_OK && estado != PGRES_COMMAND_OK) fallar(res);
    if (filas) {
      // PQcmdTuples gives an empty string for commands that report no count, and that case yields
      // 0.
      const char* t = PQcmdTuples(res);
      *filas = (t && *t) ? std::atoll(t) : 0;
    }
    Resultado r;
    int nc = PQnfields(res), nf = PQntuples(res);
    // Commands without columns return an empty result.
    if (nc == 0) return r;
    // All rows share one Columnas object holding the names.
    auto columnas = std::make_shared<Columnas>();
    std::vector<Oid> tipos;
    for (int i = 0; i < nc; ++i) {
      columnas->nombres.emplace_back(PQfname(res, i));
      tipos.push_back(PQftype(res, i));
    }
    r.reserve(static_cast<std::size_t>(nf));
    for (int f = 0; f < nf; ++f) {
      std::vector<Valor> vs;
      vs.reserve(static_cast<std::size_t>(nc));
      for (int i = 0; i < nc; ++i) vs.push_back(leer(res, f, i, tipos[static_cast<std::size_t>(i)]));
      r.emplace_back(columnas, std::move(vs));
    }
    return r;
  }

  // The write flag is ignored on this engine.
  void comenzar(bool) override {
    simple("BEGIN");
    // SET LOCAL lasts only for this transaction, so the relaxed setting is reapplied at every
    // BEGIN once relajar_durabilidad has been called.
    if (relajada_) simple("SET LOCAL synchronous_commit TO OFF");
    if (!esquema_.empty()) {
      // The schema is quoted through identificador, and public stays on the path after it. The
      // true argument to set_config limits the path to this transaction, so the next user of the
      // pooled connection gets the default path.
      std::string ruta = identificador(esquema_) + ", public";
      ejecutar("SELECT set_config('search_path', ?, true)", {ruta}, nullptr);
    }
  }
  void confirmar() override { simple("COMMIT"); }
  void deshacer() override { simple("ROLLBACK"); }
  TipoMotor motor() const override { return TipoMotor::postgres; }
  void relajar_durabilidad() override { relajada_ = true; }

 private:
  void simple(const char* sql) {
    PGresult* r = PQexec(pg_.c, sql);
    auto e = PQresultStatus(r);
    if (e != PGRES_COMMAND_OK && e != PGRES_TUPLES_OK) {
      std::string m = PQerrorMessage(pg_.c);
      PQclear(r);
      throw std::runtime_error("base de datos: " + m);
    }
    PQclear(r);
  }

  [[noreturn]] static void fallar(PGresult* res) {
    const char* estado = PQresultErrorField(res, PG_DIAG_SQLSTATE);
    std::string m = PQresultErrorMessage(res);
    // This SQLSTATE is mapped to ErrorDeDuplicado, the same exception the SQLite side throws for
    // unique and primary-key failures.
    if (estado && std::strcmp(estado, "23505") == 0) throw ErrorDeDuplicado("registro duplicado: " + m);
    throw std::runtime_error("base de datos (" + std::string(estado ? estado : "?") + "): " + m);
  }

  static Valor leer(PGresult* res, int f, int i, Oid tipo) {
    if (PQgetisnull(res, f, i)) return std::monostate{};
    const char* s = PQgetvalue(res, f, i);
    int n = PQgetlength(res, f, i);
    switch (tipo) {
      case 16:  // bool
        // Booleans come back as integers 1 or 0 rather than bool.
        return static_cast<int64_t>(s[0] == 't' ? 1 : 0);
      case 20:
      case 21:
      case 23:
        return static_cast<int64_t>(std::atoll(s));
      case 700:
      case 701:
      case 1700: {
        double d = 0;
        // If the text cannot be parsed, d stays 0.
        std::from_chars(s, s + n, d);
        return d;
      }
      case 17:  // bytea, hex output
        return Blob{hex_a_bytes(s, n)};
      // A timestamp that FechaHora cannot read is returned as its raw text.
      case 1114: {  // timestamp: the same text as SQLite keeps
        auto fh = FechaHora::leer(std::string_view(s, static_cast<std::size_t>(n)));
        if (fh) return fh->texto_db();
        return std::string(s, static_cast<std::size_t>(n));
      }
      default:
        return std::string(s, static_cast<std::size_t>(n));
    }
  }

  std::shared_ptr<const ConfigPostgres> cfg_;
  // A reference to the pool that was current at construction, so the connection returns there even
  // after usar_postgres has started a new pool.
  Pool& pool_;
  std::string esquema_;
  Pg pg_;
  bool relajada_ = false;
};

}  // namespace

// Each call takes a pooled connection immediately and may block or throw as described in
// Pool::tomar.
std::unique_ptr<Conexion> abrir_postgres(std::shared_ptr<const ConfigPostgres> config, const std::string& esquema) {
  return std::make_unique<ConexionPg>(std::move(config), esquema);
}

}  // namespace tarvana::db
