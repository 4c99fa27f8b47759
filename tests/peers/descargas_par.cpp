/*
 * Serves published documents and files over HTTP on loopback for tests, and holds an Ed25519 test
 * key whose signed envelopes are handed to the program through claves_de_prueba. Publishing
 * methods fill a path-to-document map under one mutex. Each GET reaches atender, which counts the
 * request, records its lower-cased headers and serves either plain content or a file through a
 * content provider. A held path makes that provider stop half-way until soltar(), and
 * esperar_retenida lets a test wait for that point. The accepted-key list is a process-wide global
 * guarded by its own mutex.
 */
#include "peers/descargas_par.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/texto.h"

namespace tarvana::pares {

namespace {

// Guards claves_aceptadas, which is shared by the whole process rather than by one server.
std::mutex mutex_claves;
// Null until the first fijar_claves_aceptadas, which lets claves_de_prueba tell "never set" from
// "set to an empty list".
std::vector<std::string>* claves_aceptadas = nullptr;

}  // namespace

// ---- keys ----

ClaveFirma::ClaveFirma() : clave_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {
  // EVP_PKEY_Q_keygen returns null on failure; throwing here keeps clave_ non-null for every later
  // call.
  if (!clave_) throw std::runtime_error("no se pudo crear la clave Ed25519 de prueba");
}

ClaveFirma::~ClaveFirma() { EVP_PKEY_free(static_cast<EVP_PKEY*>(clave_)); }

std::string ClaveFirma::publica_pem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, static_cast<EVP_PKEY*>(clave_));
  char* datos = nullptr;
  // BIO_get_mem_data points into the BIO's own buffer, so the bytes are copied into pem before
  // BIO_free releases it.
  long n = BIO_get_mem_data(bio, &datos);
  std::string pem(datos, static_cast<std::size_t>(n));
  BIO_free(bio);
  return pem;
}

std::string ClaveFirma::firmar(std::string_view datos) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 signatures are 64 bytes; largo goes in as the buffer size and comes back as the
  // written length.
  std::string firma(64, '\0');
  std::size_t largo = firma.size();
  // Ed25519 is signed one-shot with no digest, so EVP_DigestSign takes the whole message in a
  // single call.
  bool ok = EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(clave_)) == 1 &&
            EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(firma.data()), &largo,
                           reinterpret_cast<const unsigned char*>(datos.data()), datos.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) throw std::runtime_error("no se pudo firmar");
  firma.resize(largo);
  return firma;
}

const ClaveFirma& clave_de_prueba() {
  // Created on first call and never deleted, so the returned reference stays valid for the rest of
  // the process, static destruction included.
  static ClaveFirma* c = new ClaveFirma;
  return *c;
}

void fijar_claves_aceptadas(std::vector<std::string> pems) {
  std::lock_guard<std::mutex> l(mutex_claves);
  // Allocated lazily under the lock, then reused by later calls.
  if (!claves_aceptadas) claves_aceptadas = new std::vector<std::string>;
  *claves_aceptadas = std::move(pems);
}

void restablecer_claves_aceptadas() { fijar_claves_aceptadas({clave_de_prueba().publica_pem()}); }

Json sobre_firmado(const std::string& carga, const ClaveFirma& clave) {
  // The signature covers carga's exact bytes; payload and signature are each base64url text,
  // joined by a dot.
  return Json{{"firmado", base64_url(carga) + "." + base64_url(clave.firmar(carga))}};
}

// Signs the text produced by dump(), so a verifier must check those exact bytes rather than a
// re-serialization.
Json sobre_firmado(const Json& carga, const ClaveFirma& clave) { return sobre_firmado(carga.dump(), clave); }

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  static const char* d = "0123456789abcdef";
  std::string r;
  // Each digest byte becomes two lower-case hex digits, high nibble first; 32 bytes give 64
  // characters.
  for (unsigned i = 0; i < n; ++i) {
    r += d[md[i] >> 4];
    r += d[md[i] & 15];
  }
  return r;
}

// ---- site ----

struct DescargasPar::Impl {
  httplib::Server servidor;
  std::thread hilo;
  int puerto = 0;

  // Plain documents are sent whole with their type; archivo ones go through a content provider so
  // they can be held, and con_largo picks fixed length versus chunked.
  struct Documento {
    std::string cuerpo, tipo;
    bool archivo = false, con_largo = true;
  };
  mutable std::mutex m;
  std::condition_variable cambio;
  std::map<std::string, Documento> documentos;
  // Request counts and the latest request's headers per path, kept even for paths that answer 404.
  std::map<std::string, int> cuentas;
  std::map<std::string, std::map<std::string, std::string>> cabeceras;
  // The held path and its handshake: mitad_enviada is set by the serving thread after the first
  // half, suelta by soltar() to let it finish.
  std::string retenida;
  bool mitad_enviada = false, suelta = false;

  // Sends `bytes`, pausing half-way when the path is held.
  bool enviar(const std::string& ruta, const std::string& bytes, size_t desde, httplib::DataSink& sink) {
    // For 11 bytes, mitad is 5: the first write sends 5 bytes and the second the remaining 6.
    const size_t mitad = bytes.size() / 2;
    std::unique_lock<std::mutex> l(m);
    // The hold is read under the lock but the lock is released before writing, so a slow client
    // does not block publishers or soltar().
    bool retener = ruta == retenida && !suelta;
    l.unlock();
    // Only a transfer starting at offset 0 is held; later provider calls continue from desde
    // without pausing.
    if (desde == 0 && retener) {
      sink.write(bytes.data(), mitad);
      l.lock();
      mitad_enviada = true;
      cambio.notify_all();
      // Waits at most 60 seconds; without soltar() the rest is sent anyway after that.
      cambio.wait_for(l, std::chrono::seconds(60), [&] { return suelta; });
      l.unlock();
      sink.write(bytes.data() + mitad, bytes.size() - mitad);
      return true;
    }
    sink.write(bytes.data() + desde, bytes.size() - desde);
    return true;
  }

  void atender(const httplib::Request& req, httplib::Response& res) {
    Documento d;
    {
      std::lock_guard<std::mutex> l(m);
      ++cuentas[req.path];
      auto& h = cabeceras[req.path];
      // Headers are replaced, not merged, so ultimas_cabeceras reflects only the latest request to
      // the path.
      h.clear();
      for (auto& [k, v] : req.headers) h[minusculas(k)] = v;
      auto it = documentos.find(req.path);
      if (it == documentos.end()) {
        res.status = 404;
        res.set_content("no existe", "text/plain");
        return;
      }
      // Copies the document so the response is built outside the lock.
      d = it->second;
    }
    if (!d.archivo) {
      res.set_content(d.cuerpo, d.tipo);
      return;
    }
    // Shared so the provider lambdas, which run after this handler returns, keep the bytes alive.
    auto bytes = std::make_shared<std::string>(d.cuerpo);
    auto ruta = req.path;
    if (d.con_largo) {
      res.set_content_provider(bytes->size(), d.tipo, [this, bytes, ruta](size_t desde, size_t, httplib::DataSink& s) {
        return enviar(ruta, *bytes, desde, s);
      });
      return;
    }
    // httplib calls again with the advanced offset after each write; once it reaches the size,
    // done() ends the chunked stream.
    res.set_chunked_content_provider(d.tipo, [this, bytes, ruta](size_t desde, httplib::DataSink& s) {
      if (desde >= bytes->size()) {
        s.done();
        return true;
      }
      return enviar(ruta, *bytes, desde, s);
    });
  }
};

DescargasPar::DescargasPar() : impl_(std::make_unique<Impl>()) {
  impl_->servidor.set_tcp_nodelay(true);
  // One catch-all GET route, so every path, published or not, reaches atender.
  impl_->servidor.Get(R"(/.*)", [this](const httplib::Request& q, httplib::Response& r) { impl_->atender(q, r); });
  impl_->puerto = impl_->servidor.bind_to_any_port("127.0.0.1");
  if (impl_->puerto <= 0) throw std::runtime_error("el sitio de descargas de prueba no pudo escuchar");
  impl_->hilo = std::thread([this] { impl_->servidor.listen_after_bind(); });
  // Waits up to about two seconds for the listener thread, so requests made right after
  // construction find it running.
  for (int i = 0; i < 2000 && !impl_->servidor.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

DescargasPar::~DescargasPar() {
  // Releases any held transfer first; otherwise its serving thread may keep waiting up to 60
  // seconds and delay stop and join.
  soltar();
  impl_->servidor.stop();
  if (impl_->hilo.joinable()) impl_->hilo.join();
}

std::string DescargasPar::url() const { return "http://127.0.0.1:" + std::to_string(impl_->puerto); }

void DescargasPar::publicar(const std::string& ruta, std::string cuerpo, std::string tipo) {
  std::lock_guard<std::mutex> l(impl_->m);
  impl_->documentos[ruta] = Impl::Documento{std::move(cuerpo), std::move(tipo), false, true};
}

void DescargasPar::publicar_json(const std::string& ruta, const Json& documento) {
  publicar(ruta, documento.dump());
}

void DescargasPar::publicar_archivo(const std::string& ruta, std::string bytes, bool con_largo) {
  std::lock_guard<std::mutex> l(impl_->m);
  impl_->documentos[ruta] = Impl::Documento{std::move(bytes), "application/octet-stream", true, con_largo};
}

void DescargasPar::quitar(const std::string& ruta) {
  std::lock_guard<std::mutex> l(impl_->m);
  impl_->documentos.erase(ruta);
}

void DescargasPar::retener(const std::string& ruta) {
  std::lock_guard<std::mutex> l(impl_->m);
  impl_->retenida = ruta;
  // Resets both flags so a new hold starts clean even after an earlier one was released.
  impl_->mitad_enviada = false;
  impl_->suelta = false;
}

void DescargasPar::soltar() {
  std::lock_guard<std::mutex> l(impl_->m);
  impl_->suelta = true;
  impl_->cambio.notify_all();
}

bool DescargasPar::esperar_retenida(double segundos) {
  std::unique_lock<std::mutex> l(impl_->m);
  // False when the time runs out before a held transfer has sent its first half.
  return impl_->cambio.wait_for(l, std::chrono::duration<double>(segundos), [&] { return impl_->mitad_enviada; });
}

int DescargasPar::pedidos(const std::string& ruta) const {
  std::lock_guard<std::mutex> l(impl_->m);
  auto it = impl_->cuentas.find(ruta);
  // 0 for a path never requested.
  return it == impl_->cuentas.end() ? 0 : it->second;
}

std::map<std::string, std::string> DescargasPar::ultimas_cabeceras(const std::string& ruta) const {
  std::lock_guard<std::mutex> l(impl_->m);
  auto it = impl_->cabeceras.find(ruta);
  return it == impl_->cabeceras.end() ? std::map<std::string, std::string>{} : it->second;
}

}  // namespace tarvana::pares

// The program's hook for extra keys, defined only in test programs that link this stand-in.
namespace tarvana::actualizacion {
std::vector<std::string> claves_de_prueba() {
  using namespace tarvana::pares;
  {
    // This lock scope closes before restablecer_claves_aceptadas, which takes the same
    // non-recursive mutex itself.
    std::lock_guard<std::mutex> l(mutex_claves);
    if (claves_aceptadas) return *claves_aceptadas;
  }
  // On first use with no list set, the test key's public PEM becomes the only accepted key.
  restablecer_claves_aceptadas();
  std::lock_guard<std::mutex> l(mutex_claves);
  return *claves_aceptadas;
}
}  // namespace tarvana::actualizacion
