/*
 * Checks the download site for a signed release note, fetches the named installer in a background
 * thread and keeps it for installation on close. consultar reads version.json and accepts it only
 * if verificar_firma finds a build-time Ed25519 key that signs it, the fields pass nota_aceptable,
 * and the version is newer than marca::VERSION. descargar hands that note to a detached thread
 * running bajar, which saves the file under carpeta_descargas and checks its SHA-256. All of this
 * shares one Estado behind one mutex, where descargas_en_curso and the condition variable let
 * esperar_descarga and _reiniciar wait for threads. instalador_listo rechecks the saved file's
 * hash before its path is given out.
 */
#include "provider/actualizacion.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "common/dinero.h"
#include "common/http_cliente.h"
#include "common/texto.h"
#include "platform/proceso.h"
#include "shell/estado.h"
#include "shell/marca.h"
#include "shell/rutas.h"

// The provider's public keys: Base64 bodies of Ed25519 SubjectPublicKeyInfo, separated by
// commas. A build setting on purpose: no file or variable read at run time can add a key.
#ifndef TARVANA_CLAVES_PROVEEDOR
#define TARVANA_CLAVES_PROVEEDOR ""
#endif
#ifndef TARVANA_DOMINIO_DESCARGAS
// url_base compares hosts against this suffix with termina_con, so with the leading dot
// "descargas.tarvana.com.ar" passes while "tarvana.com.ar" and "xtarvana.com.ar" do not.
#define TARVANA_DOMINIO_DESCARGAS ".tarvana.com.ar"
#endif

namespace tarvana::actualizacion {

// Weak: resolved only where a test program links a definition.
extern std::vector<std::string> claves_de_prueba() __attribute__((weak));

// Passed unchanged to proceso::lanzar_desacoplado by lanzar_instalador.
const std::vector<std::string> ARGUMENTOS_INSTALADOR = {"/SILENT", "/SUPPRESSMSGBOXES", "/NORESTART",
                                                        "/REABRIR=1"};

namespace {

// Body cap given to http::enviar in _leer_json: 1 << 20 is 1,048,576 bytes.
constexpr std::size_t LIMITE_DOCUMENTO = 1 << 20;  // a release note or rules document
// Size of the read buffer that sha256_de_archivo allocates on each call.
constexpr std::size_t BLOQUE_HUELLA = 1 << 20;

// Texts that reach the user through the "mensaje" field of the returned Json.
const char* const SIN_NOVEDADES = "Ya tenés la última versión.";
const char* const DIRECCION_INSEGURA = "La dirección de descargas no es segura. No se bajó nada.";
const char* const NO_COINCIDE = "El archivo bajado no coincide con el publicado. No se instaló nada.";
const char* const SIN_DESCARGA = "Todavía no se bajó la actualización.";
const char* const CERRA_EL_PROGRAMA = "Cerrá el programa: la actualización se instala sola al cerrarlo.";

struct Instalador {
  std::string ruta, huella;
};

// The process-wide state; every field is read or written only while holding candado.
struct Estado {
  std::mutex candado;  // _candado
  std::condition_variable termino;
  // Seconds since the epoch of the last attempt, set before the fetch so that failed attempts also
  // count toward the waiting period.
  double consultado = 0;
  std::optional<Json> disponible;
  // "estado" is one of "nada", "bajando", "lista" or "error"; estado() returns it to callers as
  // is.
  Json descarga = Json{{"estado", "nada"}};
  std::optional<Instalador> instalar_al_cerrar;
  // Incremented by descargar before a thread starts and decremented by hilo_de_descarga after
  // bajar returns.
  int descargas_en_curso = 0;
};

// Never destroyed: a download thread may still run while the process ends.
Estado& _estado() {
  static Estado* e = new Estado;
  return *e;
}

double ahora() {
  using namespace std::chrono;
  // Wall-clock seconds as a double, compared with HORAS_ENTRE_CONSULTAS * 3600.
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// ---- host check ----

struct Direccion {
  std::string esquema, anfitrion;
};

bool caracter_de_anfitrion(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

std::optional<Direccion> partir_direccion(const std::string& url) {
  auto p = url.find("://");
  if (p == std::string::npos || p == 0) return std::nullopt;
  Direccion d;
  d.esquema = minusculas(url.substr(0, p));
  auto resto = url.substr(p + 3);
  auto autoridad = resto.substr(0, resto.find_first_of("/?#"));
  // Characters that parsers read differently make the address unacceptable outright.
  for (unsigned char c : autoridad)
    if (c <= ' ' || c == '\\' || c >= 0x7f) return std::nullopt;
  // rfind takes the host as whatever follows the last '@', so "a@b@c" yields "c".
  auto arroba = autoridad.rfind('@');
  auto anfitrion = arroba == std::string::npos ? autoridad : autoridad.substr(arroba + 1);
  auto dos_puntos = anfitrion.find(':');
  if (dos_puntos != std::string::npos) {
    auto puerto = anfitrion.substr(dos_puntos + 1);
    for (char c : puerto)
      if (c < '0' || c > '9') return std::nullopt;
    anfitrion = anfitrion.substr(0, dos_puntos);
  }
  d.anfitrion = minusculas(anfitrion);
  // IPv6 literals fail here because '[' and ']' are not accepted, and an empty host passes for
  // url_base to reject.
  for (char c : d.anfitrion)
    if (!caracter_de_anfitrion(c)) return std::nullopt;
  return d;
}

// ---- envelope ----

bool decodificar(std::string_view texto, std::string& bytes) {
  // Padding is optional: strip what there is and decode the unpadded form.
  std::size_t relleno = 0;
  // At most two '=' are removed, the most a Base64 group can carry.
  while (!texto.empty() && texto.back() == '=' && relleno < 2) {
    texto.remove_suffix(1);
    ++relleno;
  }
  // Only the canonical form: unused trailing bits would let a changed text keep its meaning.
  return de_base64_url(texto, bytes) && base64_url(bytes) == texto;
}

struct BorrarClave {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Clave = std::unique_ptr<EVP_PKEY, BorrarClave>;

// Returns null when the PEM cannot be parsed or holds a key of any type other than Ed25519.
Clave cargar_clave(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                &BIO_free);
  if (!bio) return nullptr;
  Clave k(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  if (!k || EVP_PKEY_get_id(k.get()) != EVP_PKEY_ED25519) return nullptr;
  return k;
}

// Ed25519 is verified in one shot, so no digest is given to the init call and the whole message
// goes to EVP_DigestVerify.
bool firma_valida(EVP_PKEY* clave, const std::string& datos, const std::string& firma) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, clave) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(firma.data()), firma.size(),
                          reinterpret_cast<const unsigned char*>(datos.data()), datos.size()) == 1;
}

std::string pem_de(const std::string& cuerpo) {
  return "-----BEGIN PUBLIC KEY-----\n" + cuerpo + "\n-----END PUBLIC KEY-----\n";
}

// ---- release note ----

bool solo_digitos(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Exactly three non-empty digit runs: "1.12.0" passes, "1.2" and "1.2.x" fail.
bool version_valida(const std::string& v) {
  auto partes = partir(v, '.');
  if (partes.size() != 3) return false;
  for (auto& p : partes)
    if (!solo_digitos(p)) return false;
  return true;
}

// Only ASCII letters, digits, '_', '.' and '-', ending in lowercase ".exe", so the name cannot
// leave the folder when joined to it in bajar; ".exe" alone is rejected by the size test.
bool nombre_de_instalador_valido(const std::string& a) {
  if (a.size() <= 4 || !termina_con(a, ".exe")) return false;
  for (char c : a) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// 64 lowercase hex digits, the form tiene_huella compares by exact string equality with the
// computed digest.
bool huella_valida(const std::string& h) {
  if (h.size() != 64) return false;
  for (char c : h)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// ---- download ----

bool tiene_huella(const std::filesystem::path& ruta, const std::string& huella) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(ruta, ec)) return false;
  try {
    return sha256_de_archivo(ruta) == huella;
  } catch (...) {
    return false;
  }
}

void fijar_descarga(Json d) {
  auto& e = _estado();
  std::lock_guard<std::mutex> l(e.candado);
  e.descarga = std::move(d);
}

Json error_de_descarga(const std::string& mensaje) { return Json{{"estado", "error"}, {"mensaje", mensaje}}; }

// Only our own installers live there; a file that cannot be removed is left for next time.
void borrar_otros_instaladores(const std::filesystem::path& carpeta, const std::filesystem::path& destino) {
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(carpeta, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    std::error_code e2;
    if (!it->is_regular_file(e2)) continue;
    // The installer just verified is kept; every other regular .exe in the folder is removed.
    if (it->path().filename() == destino.filename()) continue;
    if (termina_con(minusculas(it->path().filename().string()), ".exe")) std::filesystem::remove(it->path(), e2);
  }
}

// Runs on the download thread; every outcome ends with one write to descarga: "lista", or "error"
// with a message.
void bajar(const Json& nota) {
  std::filesystem::path parcial;
  try {
    auto base = url_base();
    if (base.empty()) {
      fijar_descarga(error_de_descarga(DIRECCION_INSEGURA));
      return;
    }
    const auto archivo = nota.at("archivo").get<std::string>();
    const auto huella = nota.at("sha256").get<std::string>();
    auto carpeta = carpeta_descargas();
    std::filesystem::create_directories(carpeta);
    auto destino = carpeta / archivo;
    // E.g. "app_1.2.3.exe" is fetched as "app_1.2.3.parcial" and renamed only after its hash
    // matches.
    parcial = destino;
    parcial.replace_extension(".parcial");
    // A file already in place with the right hash is reused without downloading.
    if (!tiene_huella(destino, huella)) {
      int64_t anterior = 0;
      auto progreso = [&anterior](int64_t recibidos, int64_t total) {
        // Only when bytes arrived: before the headers the length is not known yet.
        if (recibidos == anterior) return true;
        anterior = recibidos;
        // Fraction rounded to three places, e.g. 512 of 2048 bytes gives 0.25; an unknown total
        // gives null.
        Json p = total > 0 ? Json(redondear(static_cast<double>(recibidos) / static_cast<double>(total), 3))
                           : Json(nullptr);
        fijar_descarga(Json{{"estado", "bajando"}, {"progreso", p}});
        return true;
      };
      long estado = http::descargar(base + "/" + archivo, parcial, progreso, {{"User-Agent", AGENTE()}}, 0);
      if (estado < 200 || estado >= 300) throw std::runtime_error("HTTP " + std::to_string(estado));
      if (sha256_de_archivo(parcial) != huella) {
        std::error_code ec;
        std::filesystem::remove(parcial, ec);
        fijar_descarga(error_de_descarga(NO_COINCIDE));
        return;
      }
      // Reached only after the hash matched, so destino is written only with a verified file.
      std::filesystem::rename(parcial, destino);
    }
    borrar_otros_instaladores(carpeta, destino);
    auto& e = _estado();
    std::lock_guard<std::mutex> l(e.candado);
    // Both fields change under one lock, so a reader never sees "lista" without the installer to
    // go with it.
    e.descarga = Json{{"estado", "lista"}, {"version", nota.at("version")}};
    e.instalar_al_cerrar = Instalador{destino.string(), huella};
  } catch (const std::exception& x) {
    std::error_code ec;
    if (!parcial.empty()) std::filesystem::remove(parcial, ec);
    fijar_descarga(error_de_descarga(std::string("No se pudo bajar la actualización (") + x.what() + ")."));
  }
}

// The counter is decremented after bajar returns, which wakes esperar_descarga and _reiniciar.
void hilo_de_descarga(Json nota) {
  bajar(nota);
  auto& e = _estado();
  std::lock_guard<std::mutex> l(e.candado);
  --e.descargas_en_curso;
  e.termino.notify_all();
}

}  // namespace

// ---- settings ----

std::vector<std::string> claves_de_ajuste(std::string_view cuerpos) {
  std::vector<std::string> r;
  for (auto& cuerpo : partir(cuerpos, ',')) {
    auto c = recortar(cuerpo);
    if (!c.empty()) r.push_back(pem_de(c));
  }
  return r;
}

// The weak symbol's address is non-null only when a definition is linked in, and test keys then
// replace the build setting.
std::vector<std::string> CLAVES() {
  if (claves_de_prueba) return claves_de_prueba();
  return claves_de_ajuste(TARVANA_CLAVES_PROVEEDOR);
}

std::string DOMINIOS() { return TARVANA_DOMINIO_DESCARGAS; }

// Spaces and tabs are removed from the name, e.g. "Mi Programa" with version 1.2.3 gives
// "MiPrograma/1.2.3".
std::string AGENTE() {
  std::string nombre;
  for (char c : std::string(marca::NOMBRE_ARCHIVO))
    if (c != ' ' && c != '\t') nombre += c;
  return nombre + "/" + marca::VERSION;
}

std::filesystem::path carpeta_descargas() { return rutas::DATOS() / "Actualizaciones"; }

// An empty result means no network access at all: always in cloud mode, and otherwise unless the
// host is loopback or an https host ending in the configured suffix.
std::string url_base() {
  if (marca::en_la_nube()) return "";
  auto url = marca::URL_DESCARGAS();
  while (!url.empty() && url.back() == '/') url.pop_back();
  auto d = partir_direccion(url);
  if (!d || d->anfitrion.empty()) return "";
  if (d->anfitrion == "127.0.0.1" || d->anfitrion == "localhost") return url;
  auto dominio = minusculas(DOMINIOS());
  // Without a configured suffix every outside host would pass: accept none.
  if (dominio.empty()) return "";
  if (d->esquema != "https" || !termina_con(d->anfitrion, dominio)) return "";
  return url;
}

// ---- envelope ----

std::optional<Json> verificar_firma(const Json& publicado, const std::string& tipo) {
  if (!publicado.is_object()) return std::nullopt;
  auto it = publicado.find("firmado");
  if (it == publicado.end() || !it->is_string()) return std::nullopt;
  const auto& firmado = it->get_ref<const std::string&>();
  auto punto = firmado.find('.');
  if (punto == std::string::npos || firmado.find('.', punto + 1) != std::string::npos) return std::nullopt;
  auto claves = CLAVES();
  if (claves.empty()) return std::nullopt;
  std::string carga, firma;
  if (!decodificar(std::string_view(firmado).substr(0, punto), carga) ||
      !decodificar(std::string_view(firmado).substr(punto + 1), firma))
    return std::nullopt;
  for (const auto& pem : claves) {
    auto clave = cargar_clave(pem);
    if (!clave || !firma_valida(clave.get(), carga, firma)) continue;
    // The first key that verifies decides.
    Json datos;
    if (!analizar(carga, datos) || !datos.is_object()) return std::nullopt;
    auto t = datos.find("tipo");
    if (t == datos.end() || !t->is_string() || t->get_ref<const std::string&>() != tipo) return std::nullopt;
    return datos;
  }
  return std::nullopt;
}

// ---- versions ----

std::vector<long long> numero(std::string_view version) {
  constexpr long long TOPE = 1000000000000000000LL;
  std::vector<long long> r;
  std::size_t i = 0;
  while (i < version.size() && r.size() < 3) {
    if (version[i] < '0' || version[i] > '9') {
      ++i;
      continue;
    }
    long long n = 0;
    for (; i < version.size() && version[i] >= '0' && version[i] <= '9'; ++i) {
      int d = version[i] - '0';
      // n > (TOPE - d) / 10 means n * 10 + d would exceed TOPE, so the value stays at 10^18 and
      // cannot overflow.
      n = n > (TOPE - d) / 10 ? TOPE : n * 10 + d;  // absurdly long runs stop at the cap
    }
    r.push_back(n);
  }
  if (r.empty()) r.push_back(0);
  return r;
}

// Vectors compare element by element: [1, 10, 0] beats [1, 9, 9], and [1, 2] loses to [1, 2, 0] as
// a shorter prefix.
bool mas_nueva(std::string_view a, std::string_view b) { return numero(a) > numero(b); }

bool nota_aceptable(const Json& d) {
  if (!d.is_object()) return false;
  auto texto = [&](const char* k) -> const std::string* {
    auto it = d.find(k);
    return it != d.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  auto version = texto("version");
  auto archivo = texto("archivo");
  auto huella = texto("sha256");
  return version && archivo && huella && version_valida(*version) && nombre_de_instalador_valido(*archivo) &&
         huella_valida(*huella);
}

// ---- site ----

Json _leer_json(const std::string& direccion) {
  http::Pedido p;
  p.url = direccion;
  p.cabeceras = {{"User-Agent", AGENTE()}, {"Cache-Control", "no-cache"}};
  p.tiempo_maximo_ms = TIEMPO_ESPERA_MS;
  p.tiempo_conexion_ms = TIEMPO_ESPERA_MS;
  p.limite_cuerpo = LIMITE_DOCUMENTO;
  auto r = http::enviar(p);
  if (r.estado < 200 || r.estado >= 300) throw std::runtime_error("HTTP " + std::to_string(r.estado));
  Json j;
  if (!es_utf8_valido(r.cuerpo) || !analizar(r.cuerpo, j)) throw std::runtime_error("el documento no es JSON");
  return j;
}

// Inside the waiting period and without forzar, returns the cached note. A failed fetch keeps the
// previous note, while a fetched note that fails any check clears it; e.g. with 6 hours, any call
// within 21,600 s of the last attempt uses the cache.
std::optional<Json> consultar(bool forzar) {
  auto base = url_base();
  if (base.empty()) return std::nullopt;
  auto& e = _estado();
  {
    std::lock_guard<std::mutex> l(e.candado);
    if (!forzar && ahora() - e.consultado < HORAS_ENTRE_CONSULTAS * 3600.0) return e.disponible;
    e.consultado = ahora();
  }
  Json publicado;
  try {
    publicado = _leer_json(base + "/version.json");
  } catch (...) {
    std::lock_guard<std::mutex> l(e.candado);
    return e.disponible;
  }
  auto datos = verificar_firma(publicado, "actualizacion");
  std::optional<Json> nueva;
  if (datos && nota_aceptable(*datos) && mas_nueva((*datos)["version"].get<std::string>(), marca::VERSION))
    nueva = std::move(datos);
  std::lock_guard<std::mutex> l(e.candado);
  e.disponible = nueva;
  return nueva;
}

// Only version, fecha and novedades of the note are exposed, each null when absent.
Json estado() {
  auto& e = _estado();
  std::lock_guard<std::mutex> l(e.candado);
  Json disponible = nullptr;
  if (e.disponible) {
    const auto& d = *e.disponible;
    disponible = Json{{"version", d.value("version", Json())},
                      {"fecha", d.value("fecha", Json())},
                      {"novedades", d.value("novedades", Json())}};
  }
  return Json{{"actual", marca::VERSION}, {"disponible", disponible}, {"descarga", e.descarga}};
}

// While "bajando", returns the current progress without starting a second thread. After "lista", a
// new call starts again, and bajar then skips the network because the hash already matches.
Json descargar() {
  auto& e = _estado();
  std::optional<Json> nota;
  {
    std::lock_guard<std::mutex> l(e.candado);
    nota = e.disponible;
  }
  if (!nota) nota = consultar(true);
  if (!nota) return Json{{"estado", "nada"}, {"mensaje", SIN_NOVEDADES}};
  std::lock_guard<std::mutex> l(e.candado);
  if (e.descarga.value("estado", "") == "bajando") return e.descarga;
  e.descarga = Json{{"estado", "bajando"}, {"progreso", 0}};
  ++e.descargas_en_curso;
  // If the thread cannot be created, the counter is restored so that waiters do not block forever.
  try {
    std::thread(hilo_de_descarga, *nota).detach();
  } catch (const std::exception& x) {
    --e.descargas_en_curso;
    e.descarga = error_de_descarga(std::string("No se pudo bajar la actualización (") + x.what() + ").");
  }
  return e.descarga;
}

// Reads in BLOQUE_HUELLA blocks and throws when the file cannot be opened or read.
std::string sha256_de_archivo(const std::filesystem::path& ruta) {
  std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(ruta.c_str(), "rb"), &std::fclose);
  if (!f) throw std::runtime_error("no se pudo leer " + ruta.filename().string());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256");
  std::vector<unsigned char> bloque(BLOQUE_HUELLA);
  std::size_t n;
  while ((n = std::fread(bloque.data(), 1, bloque.size(), f.get())) > 0) EVP_DigestUpdate(ctx.get(), bloque.data(), n);
  if (std::ferror(f.get())) throw std::runtime_error("no se pudo leer " + ruta.filename().string());
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int largo = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &largo);
  return hex(std::string_view(reinterpret_cast<const char*>(md), largo));
}

// The hash is checked again at the moment of use, so a file changed since the download is not
// returned.
std::optional<std::string> instalador_listo() {
  std::optional<Instalador> i;
  {
    auto& e = _estado();
    std::lock_guard<std::mutex> l(e.candado);
    i = e.instalar_al_cerrar;
  }
  if (!i || !tiene_huella(i->ruta, i->huella)) return std::nullopt;
  return i->ruta;
}

void lanzar_instalador(const std::string& ruta) { proceso::lanzar_desacoplado(ruta, ARGUMENTOS_INSTALADOR); }

// Nothing is launched here: the windows are closed, and if that throws, the user is asked to close
// the program instead.
Json aplicar() {
  if (!instalador_listo()) return Json{{"ok", false}, {"mensaje", SIN_DESCARGA}};
  try {
    ganchos::escritorio()->cerrar_ventanas();
  } catch (...) {
    return Json{{"ok", false}, {"mensaje", CERRA_EL_PROGRAMA}};
  }
  return Json{{"ok", true}};
}

// True if every download thread has finished within the given seconds, false on timeout.
bool esperar_descarga(double segundos) {
  auto& e = _estado();
  std::unique_lock<std::mutex> l(e.candado);
  return e.termino.wait_for(l, std::chrono::duration<double>(segundos), [&] { return e.descargas_en_curso == 0; });
}

// Waits for all download threads before clearing, so no thread writes stale state afterwards;
// consultado = 0 makes the next consultar fetch again.
void _reiniciar() {
  auto& e = _estado();
  std::unique_lock<std::mutex> l(e.candado);
  e.termino.wait(l, [&] { return e.descargas_en_curso == 0; });
  e.consultado = 0;
  e.disponible.reset();
  e.descarga = Json{{"estado", "nada"}};
  e.instalar_al_cerrar.reset();
}

}  // namespace tarvana::actualizacion
