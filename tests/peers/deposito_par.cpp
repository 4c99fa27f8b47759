/*
 * A loopback S3-style object store for tests, served over HTTP by cpp-httplib. Each GET, PUT or
 * DELETE runs through Impl::atender, which counts the request, checks the SigV4 signature with
 * sigv4::verificar, parses a path-style "/<bucket>/<key>", and then reads, writes or deletes files
 * under carpeta/<bucket>/ (the object plus a ".meta" JSON sidecar with content type, encryption
 * and ETag). The mutex m guards the counters, the last rejection code, the test clock and file
 * access, so the test-side accessors can run while the server thread answers. The constructor
 * binds and starts listening, and the destructor stops and joins.
 */
#include "peers/deposito_par.h"

#include <httplib.h>
#include <openssl/evp.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/json.h"
#include "peers/firma_v4_par.h"

namespace tarvana::pares {

namespace {

// Lowercase hex of the digest; SHA-256 checks the declared payload hash and MD5 builds the ETag.
std::string resumen_hex(const std::string& datos, const EVP_MD* md) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(datos.data(), datos.size(), d, &n, md, nullptr);
  std::string r;
  char b[3];
  for (unsigned i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", d[i]);
    r += b;
  }
  return r;
}

// Hex-encoding makes any key, slashes and dots included, a single flat file name: "a/b" becomes
// "612f62".
std::string hex_de(const std::string& s) {
  std::string r;
  char b[3];
  for (unsigned char c : s) {
    std::snprintf(b, sizeof b, "%02x", c);
    r += b;
  }
  return r;
}

// A file that cannot be opened yields an empty string rather than an error.
std::string leer(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Writing to a ".tmp" sibling and then renaming means the object file is never seen half-written;
// a failed write throws before the rename.
void escribir(const std::filesystem::path& p, const std::string& datos) {
  auto tmp = p;
  tmp += ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << datos;
    if (!f) throw std::runtime_error("no se pudo escribir " + tmp.string());
  }
  std::filesystem::rename(tmp, p);
}

void error_xml(httplib::Response& res, int estado, const std::string& codigo, const std::string& mensaje) {
  res.status = estado;
  res.set_content("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + codigo + "</Code><Message>" + mensaje +
                      "</Message></Error>",
                  "application/xml");
}

}  // namespace

struct DepositoPar::Impl {
  Opciones o;
  httplib::Server servidor;
  std::thread hilo;
  int puerto = 0;
  // Mutable so the const accessors can lock it.
  mutable std::mutex m;
  // The S3 error code of the most recent rejection, for tests to assert on.
  std::string ultimo_rechazo;
  int pedidos = 0;
  // When set, it replaces the system time for signature checks, e.g. to test expired presigned
  // links.
  std::function<std::time_t()> reloj;

  // Bucket "b" with key "x.pdf" maps to carpeta/b/782e706466.obj.
  std::filesystem::path archivo(const std::string& deposito, const std::string& clave) const {
    return o.carpeta / deposito / (hex_de(clave) + ".obj");
  }

  void rechazar(httplib::Response& res, int estado, const std::string& codigo, const std::string& mensaje) {
    {
      std::lock_guard<std::mutex> l(m);
      ultimo_rechazo = codigo;
    }
    error_xml(res, estado, codigo, mensaje);
  }

  void atender(const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard<std::mutex> l(m);
      ++pedidos;
    }
    // Path and query stay percent-encoded here because the signature is computed over them as
    // sent.
    auto interrogacion = req.target.find('?');
    sigv4::Recibido r;
    r.metodo = req.method;
    r.ruta = req.target.substr(0, interrogacion);
    r.consulta = interrogacion == std::string::npos ? "" : req.target.substr(interrogacion + 1);
    for (auto& [k, v] : req.headers) {
      std::string n;
      // Header names are lowercased before verification, since the map is keyed by those
      // lowercased names.
      for (char c : k) n += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.cabeceras.emplace(n, v);
    }
    sigv4::Reglas reglas;
    reglas.region = o.region;
    reglas.servicio = "s3";
    reglas.secretos = o.claves;
    std::time_t ahora;
    {
      std::lock_guard<std::mutex> l(m);
      // Read under the lock because fijar_reloj may replace the clock from another thread.
      ahora = reloj ? reloj() : std::time(nullptr);
    }
    auto v = sigv4::verificar(r, reglas, ahora);
    if (!v.valido) return rechazar(res, v.estado, v.codigo, v.mensaje);

    // "/<bucket>/<key>", path-style only.
    auto ruta = sigv4::decodificar(r.ruta);
    auto barra = ruta.find('/', 1);
    if (ruta.size() < 2 || ruta[0] != '/' || barra == std::string::npos || barra + 1 >= ruta.size())
      return rechazar(res, 400, "InvalidRequest", "se espera /<depósito>/<clave>");
    auto deposito = ruta.substr(1, barra - 1);
    auto clave = ruta.substr(barra + 1);
    if (clave.size() > 1024 || clave.find('\0') != std::string::npos)
      return rechazar(res, 400, "KeyTooLongError", "clave inválida");
    std::error_code ec;
    // Rejecting ".." keeps the bucket inside carpeta, and buckets must already exist as
    // directories, for example via crear_deposito.
    if (deposito.empty() || deposito.find("..") != std::string::npos ||
        !std::filesystem::is_directory(o.carpeta / deposito, ec))
      return rechazar(res, 404, "NoSuchBucket", "no existe el depósito");

    auto cifrado = req.get_header_value("x-amz-server-side-encryption");
    if (!cifrado.empty() && cifrado != "AES256" && cifrado != "aws:kms")
      return rechazar(res, 400, "InvalidArgument", "cifrado no admitido");

    const auto obj = archivo(deposito, clave);
    // Takes a copy so replace_extension turns ".obj" into ".meta" without touching obj.
    auto meta_de = [](std::filesystem::path p) { return p.replace_extension(".meta"); };
    if (req.method == "PUT") {
      // A presigned upload must include content-type among its signed headers; binary_search
      // assumes v.firmadas is sorted.
      if (v.prefirmado && !std::binary_search(v.firmadas.begin(), v.firmadas.end(), std::string("content-type")))
        return rechazar(res, 403, "AccessDenied", "el enlace de subida no firma el tipo de contenido");
      // A signed PUT must either declare UNSIGNED-PAYLOAD or send a SHA-256 that matches the
      // received body.
      if (!v.prefirmado && v.hash_declarado != "UNSIGNED-PAYLOAD" && v.hash_declarado != resumen_hex(req.body, EVP_sha256()))
        return rechazar(res, 400, "XAmzContentSHA256Mismatch", "el cuerpo no coincide con su resumen");
      // Quoted MD5 of the body, the form S3 uses for single-part uploads.
      auto etag = "\"" + resumen_hex(req.body, EVP_md5()) + "\"";
      Json meta{{"tipo", req.get_header_value("Content-Type")}, {"cifrado", cifrado}, {"etag", etag}};
      // One lock covers both writes so a concurrent read sees the object and its metadata
      // together.
      std::lock_guard<std::mutex> l(m);
      escribir(obj, req.body);
      escribir(meta_de(obj), meta.dump());
      res.set_header("ETag", etag);
      if (!cifrado.empty()) res.set_header("x-amz-server-side-encryption", cifrado);
      res.status = 200;
      return;
    }
    if (req.method == "DELETE") {
      std::lock_guard<std::mutex> l(m);
      // Errors go to ec and are ignored, so deleting a missing object still answers 204.
      std::filesystem::remove(obj, ec);
      std::filesystem::remove(meta_de(obj), ec);
      res.status = 204;
      return;
    }
    if (req.method != "GET" && req.method != "HEAD") return rechazar(res, 405, "MethodNotAllowed", "método no admitido");
    // Requests without a body must declare the SHA-256 of the empty string unless they are
    // presigned or use UNSIGNED-PAYLOAD.
    if (!v.prefirmado && v.hash_declarado != "UNSIGNED-PAYLOAD" && v.hash_declarado != resumen_hex("", EVP_sha256()))
      return rechazar(res, 400, "XAmzContentSHA256Mismatch", "el cuerpo no coincide con su resumen");
    std::string bytes, meta_texto;
    bool existe = false;
    {
      std::lock_guard<std::mutex> l(m);
      existe = std::filesystem::exists(obj, ec);
      if (existe) {
        bytes = leer(obj);
        meta_texto = leer(meta_de(obj));
      }
    }
    if (!existe) return rechazar(res, 404, "NoSuchKey", "no existe el objeto");
    Json meta;
    analizar(meta_texto, meta);
    auto tipo = texto_de(meta, "tipo", "binary/octet-stream");
    // Presigned GETs may override the stored content type and set a disposition through query
    // parameters.
    if (v.parametros.count("response-content-type")) tipo = v.parametros["response-content-type"];
    if (v.parametros.count("response-content-disposition"))
      res.set_header("Content-Disposition", v.parametros["response-content-disposition"]);
    res.set_header("ETag", texto_de(meta, "etag"));
    if (!texto_de(meta, "cifrado").empty()) res.set_header("x-amz-server-side-encryption", texto_de(meta, "cifrado"));
    // Shared ownership keeps the bytes alive for the provider, which httplib calls after atender
    // returns.
    auto datos = std::make_shared<std::string>(std::move(bytes));
    res.set_content_provider(datos->size(), tipo, [datos](size_t desde, size_t largo, httplib::DataSink& s) {
      // The min clamps the final chunk to the bytes that remain.
      s.write(datos->data() + desde, std::min(largo, datos->size() - desde));
      return true;
    });
  }
};

DepositoPar::DepositoPar(Opciones o) : impl_(std::make_unique<Impl>()) {
  impl_->o = std::move(o);
  std::filesystem::create_directories(impl_->o.carpeta);
  auto& s = impl_->servidor;
  s.set_tcp_nodelay(true);
  auto h = [this](const httplib::Request& q, httplib::Response& r) { impl_->atender(q, r); };
  s.Get(R"(/.*)", h);
  s.Put(R"(/.*)", h);
  s.Delete(R"(/.*)", h);
  // A port of 0 binds any free port; a fixed port that cannot be bound becomes -1 and throws
  // below.
  impl_->puerto = impl_->o.puerto ? (s.bind_to_port("127.0.0.1", impl_->o.puerto) ? impl_->o.puerto : -1)
                                  : s.bind_to_any_port("127.0.0.1");
  if (impl_->puerto <= 0) throw std::runtime_error("el depósito de prueba no pudo escuchar");
  impl_->hilo = std::thread([this] { impl_->servidor.listen_after_bind(); });
  // Waits at most about two seconds for the server thread, so requests made right after
  // construction are not refused.
  for (int i = 0; i < 2000 && !impl_->servidor.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// stop() must come first; otherwise join would block forever on the listen loop.
DepositoPar::~DepositoPar() {
  impl_->servidor.stop();
  if (impl_->hilo.joinable()) impl_->hilo.join();
}

std::string DepositoPar::url() const { return "http://127.0.0.1:" + std::to_string(impl_->puerto); }
int DepositoPar::puerto() const { return impl_->puerto; }

void DepositoPar::crear_deposito(const std::string& nombre) {
  std::filesystem::create_directories(impl_->o.carpeta / nombre);
}

// Reads outside HTTP, under the same lock; a missing .meta leaves the type and encryption empty.
std::optional<DepositoPar::Objeto> DepositoPar::objeto(const std::string& deposito, const std::string& clave) const {
  std::lock_guard<std::mutex> l(impl_->m);
  auto obj = impl_->archivo(deposito, clave);
  std::error_code ec;
  if (!std::filesystem::exists(obj, ec)) return std::nullopt;
  Json meta;
  analizar(leer(std::filesystem::path(obj).replace_extension(".meta")), meta);
  return Objeto{leer(obj), texto_de(meta, "tipo"), texto_de(meta, "cifrado")};
}

std::string DepositoPar::ultimo_rechazo() const {
  std::lock_guard<std::mutex> l(impl_->m);
  return impl_->ultimo_rechazo;
}

int DepositoPar::pedidos() const {
  std::lock_guard<std::mutex> l(impl_->m);
  return impl_->pedidos;
}

void DepositoPar::fijar_reloj(std::function<std::time_t()> reloj) {
  std::lock_guard<std::mutex> l(impl_->m);
  impl_->reloj = std::move(reloj);
}

// Blocks until the listening thread ends.
void DepositoPar::esperar() {
  if (impl_->hilo.joinable()) impl_->hilo.join();
}

}  // namespace tarvana::pares
