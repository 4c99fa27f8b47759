#include "provider/instalador.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>

#include "arca/diagnostico.h"
#include "common/errores.h"
#include "common/fechas.h"
#include "common/texto.h"
#include "shell/configuracion.h"
#include "shell/estado.h"
#include "shell/registros.h"
#include "shell/rutas.h"

// The salt and the PBKDF2 digest of the installer's password, from the build. A build setting
// on purpose: no data file can replace the password.
#ifndef TARVANA_INSTALADOR_SAL
#define TARVANA_INSTALADOR_SAL ""
#endif
#ifndef TARVANA_INSTALADOR_HASH
#define TARVANA_INSTALADOR_HASH ""
#endif

namespace tarvana::clave_instalador {

// Weak: resolved only where a test program links a definition.
extern std::optional<Constantes> constantes_de_prueba() __attribute__((weak));

namespace {
Constantes constantes() {
  if (constantes_de_prueba) return constantes_de_prueba().value_or(Constantes{});
  return Constantes{TARVANA_INSTALADOR_SAL, TARVANA_INSTALADOR_HASH};
}
}  // namespace

std::string SAL() { return constantes().sal; }
std::string HASH() { return constantes().hash; }

}  // namespace tarvana::clave_instalador

namespace tarvana::instalador {

const char* const NO_HABILITADO = "El acceso del instalador no está habilitado en esta copia del sistema.";
const char* const CLAVE_INCORRECTA = "Contraseña incorrecta.";
const char* const FALTA_SESION = "Hace falta entrar como instalador.";
const char* const TOKEN_CORTO = "Ese código es demasiado corto para ser un token de AfipSDK.";
const char* const TOKEN_INVALIDO =
    "Ese código tiene espacios o caracteres que no pueden ser parte de un token de AfipSDK. Copialo de nuevo.";
const char* const FALTA_CONFIRMACION = "Para pasar a producción escribí PRODUCCION en la confirmación.";

namespace {

constexpr std::size_t BYTES_SESION = 32;
constexpr std::size_t BYTES_SAL = 16;
constexpr std::size_t BYTES_HASH = 32;

bool de_hex(std::string_view t, std::string& bytes) {
  if (t.size() % 2) return false;
  auto valor = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  bytes.clear();
  for (std::size_t i = 0; i < t.size(); i += 2) {
    int a = valor(t[i]), b = valor(t[i + 1]);
    if (a < 0 || b < 0) return false;
    bytes += static_cast<char>(a * 16 + b);
  }
  return true;
}

std::string derivar_crudo(std::string_view clave, std::string_view sal_hex, int iteraciones) {
  std::string sal;
  if (!de_hex(sal_hex, sal)) throw ErrorDeValor("La sal tiene que estar en hexadecimal.");
  if (iteraciones < 1) throw ErrorDeValor("Hace falta al menos una iteración.");
  unsigned char salida[BYTES_HASH];
  if (PKCS5_PBKDF2_HMAC(clave.data(), static_cast<int>(clave.size()),
                        reinterpret_cast<const unsigned char*>(sal.data()), static_cast<int>(sal.size()),
                        iteraciones, EVP_sha256(), sizeof salida, salida) != 1)
    throw std::runtime_error("no se pudo derivar la clave del instalador");
  return std::string(reinterpret_cast<const char*>(salida), sizeof salida);
}

std::string token_al_azar() {
  unsigned char b[BYTES_SESION];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no hay bytes al azar para la sesión del instalador");
  return base64_url(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
}

std::string hora_local(Instante t) {
  std::time_t s = Reloj::to_time_t(t);
  std::tm tm{};
  localtime_r(&s, &tm);
  FechaHora f;
  f.anio = tm.tm_year + 1900;
  f.mes = tm.tm_mon + 1;
  f.dia = tm.tm_mday;
  f.hora = tm.tm_hour;
  f.minuto = tm.tm_min;
  f.segundo = tm.tm_sec;
  return f.iso();
}

long long a_ms(Instante t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

struct Estado {
  std::mutex candado;  // _candado: sessions and failures
  std::condition_variable cambio;
  std::map<std::string, Instante> sesiones;
  int fallidos = 0;
  std::optional<Instante> bloqueado_hasta;
  int en_curso = 0;  // admitted attempts whose outcome is not recorded yet
  std::optional<std::filesystem::path> cargado_de;
  std::mutex turno;  // one derivation at a time
};

// Never destroyed: a request may still be running while the process ends.
Estado& _estado() {
  static Estado* e = new Estado;
  return *e;
}

// Under the lock. The failure state lives in the data folder so that a restart does not
// clear it; an unreadable file counts as no failures.
void cargar(Estado& e) {
  auto ruta = archivo_bloqueo();
  if (e.cargado_de == ruta) return;
  e.cargado_de = ruta;
  e.fallidos = 0;
  e.bloqueado_hasta.reset();
  std::error_code ec;
  if (!std::filesystem::exists(ruta, ec)) return;
  try {
    Json j = leer_json(ruta);
    e.fallidos = static_cast<int>(std::clamp<long long>(entero_de(j, "fallidos"), 0, INTENTOS_ANTES_DE_BLOQUEAR - 1));
    auto it = j.find("bloqueado_hasta_ms");
    if (it != j.end() && it->is_number_integer())
      e.bloqueado_hasta = Instante(std::chrono::milliseconds(it->get<long long>()));
  } catch (...) {
    registros::log().excepcion("no se pudo leer el estado del acceso del instalador; se empieza sin intentos");
  }
}

void guardar(const Estado& e) {
  Json j = Json::object();
  j["fallidos"] = e.fallidos;
  j["bloqueado_hasta_ms"] = e.bloqueado_hasta ? Json(a_ms(*e.bloqueado_hasta)) : Json(nullptr);
  try {
    escribir_json_atomico(archivo_bloqueo(), j);
  } catch (...) {
    // The lock still holds in this process; only a restart would forget it.
    registros::log().excepcion("no se pudo guardar el estado del acceso del instalador");
  }
}

// Under the lock: the refusal while a lock is in force.
std::optional<std::string> bloqueo_vigente(Estado& e, Instante ahora) {
  if (!e.bloqueado_hasta || ahora >= *e.bloqueado_hasta) return std::nullopt;
  // A clock set back, or a stored end far ahead, must not lock the installer out for longer.
  if (*e.bloqueado_hasta - ahora > BLOQUEO) {
    e.bloqueado_hasta = ahora + BLOQUEO;
    guardar(e);
  }
  double minutos = std::chrono::duration<double>(*e.bloqueado_hasta - ahora).count() / 60.0;
  long long redondeados = std::max(1LL, static_cast<long long>(std::nearbyint(minutos)));  // halves to even
  return "Demasiados intentos. Probá de nuevo en " + std::to_string(redondeados) + " minuto(s).";
}

}  // namespace

std::filesystem::path archivo_bloqueo() { return rutas::DATOS() / "instalador.json"; }

std::string derivar(std::string_view clave, std::string_view sal_hex, int iteraciones) {
  return hex(derivar_crudo(clave, sal_hex, iteraciones));
}

bool configurado() {
  std::string sal, hash;
  return de_hex(clave_instalador::SAL(), sal) && sal.size() == BYTES_SAL && de_hex(clave_instalador::HASH(), hash) &&
         hash.size() == BYTES_HASH;
}

Sesion ingresar(const std::string& clave, Instante ahora) {
  if (!configurado()) throw ErrorDePermiso(NO_HABILITADO);
  const auto sal = clave_instalador::SAL();
  std::string esperado;
  de_hex(clave_instalador::HASH(), esperado);

  auto& e = _estado();
  {
    std::unique_lock<std::mutex> l(e.candado);
    cargar(e);
    // Attempts in flight are guesses already spent: when they use up what is left before the
    // lock, wait for their outcome instead of guessing in parallel.
    for (;;) {
      if (auto m = bloqueo_vigente(e, ahora)) throw ErrorDePermiso(*m);
      if (e.fallidos + e.en_curso < INTENTOS_ANTES_DE_BLOQUEAR) break;
      e.cambio.wait(l);
    }
    ++e.en_curso;
  }
  // Closes the admitted attempt under the lock; on any early exit the destructor does it.
  struct Intento {
    Estado& e;
    bool abierto = true;
    void cerrar() {
      abierto = false;
      --e.en_curso;
      e.cambio.notify_all();
    }
    ~Intento() {
      if (!abierto) return;
      std::lock_guard<std::mutex> l(e.candado);
      cerrar();
    }
  } intento{e};

  std::lock_guard<std::mutex> turno(e.turno);
  const std::string obtenido = derivar_crudo(clave, sal, clave_instalador::ITERACIONES);
  const bool correcta = CRYPTO_memcmp(obtenido.data(), esperado.data(), BYTES_HASH) == 0;

  std::unique_lock<std::mutex> l(e.candado);
  intento.cerrar();
  // A lock that came into force meanwhile wins over this attempt's outcome.
  if (auto m = bloqueo_vigente(e, ahora)) throw ErrorDePermiso(*m);
  if (!correcta) {
    if (++e.fallidos >= INTENTOS_ANTES_DE_BLOQUEAR) {
      e.fallidos = 0;
      e.bloqueado_hasta = ahora + BLOQUEO;
      registros::log().aviso("acceso del instalador bloqueado por intentos fallidos");
    }
    guardar(e);
    l.unlock();
    // Still holding the turn: wrong attempts are answered one after another.
    std::this_thread::sleep_for(PAUSA_TRAS_FALLO);
    throw ErrorDePermiso(CLAVE_INCORRECTA);
  }
  const bool habia_fallos = e.fallidos != 0 || e.bloqueado_hasta.has_value();
  e.fallidos = 0;
  e.bloqueado_hasta.reset();
  if (habia_fallos) guardar(e);
  for (auto it = e.sesiones.begin(); it != e.sesiones.end();) {
    if (it->second <= ahora) it = e.sesiones.erase(it);
    else ++it;
  }
  Sesion s;
  s.sesion = token_al_azar();
  auto vence = ahora + DURACION_SESION;
  e.sesiones[s.sesion] = vence;
  s.vence = hora_local(vence);
  return s;
}

bool sesion_valida(const std::string& sesion, Instante ahora) {
  if (sesion.empty()) return false;
  auto& e = _estado();
  std::lock_guard<std::mutex> l(e.candado);
  auto it = e.sesiones.find(sesion);
  if (it == e.sesiones.end()) return false;
  if (it->second > ahora) return true;
  e.sesiones.erase(it);
  return false;
}

void salir(const std::string& sesion) {
  auto& e = _estado();
  std::lock_guard<std::mutex> l(e.candado);
  e.sesiones.erase(sesion);
}

std::string enmascarar(std::string_view secreto) {
  const std::size_t n = largo_utf8(secreto);
  if (n == 0) return "";
  const std::string puntos = "••••••••";
  if (n <= 4) return puntos;
  // Byte offset of the fourth code point from the end.
  std::size_t desde = secreto.size(), vistos = 0;
  while (desde > 0 && vistos < 4) {
    --desde;
    if ((static_cast<unsigned char>(secreto[desde]) & 0xC0) != 0x80) ++vistos;
  }
  return puntos + std::string(secreto.substr(desde));
}

std::string token_aceptable(std::string_view token) {
  std::string t = recortar(token);
  if (t.empty()) return t;
  if (largo_utf8(t) < LARGO_MINIMO_TOKEN) throw ErrorDeValor(TOKEN_CORTO);
  // It goes into request headers: only visible ASCII.
  for (unsigned char c : t)
    if (c < 0x21 || c > 0x7E) throw ErrorDeValor(TOKEN_INVALIDO);
  return t;
}

Json cambiar_token(std::string_view token) {
  const std::string nuevo = token_aceptable(token);
  auto config = configuracion::cargar();
  config["access_token"] = nuevo;
  configuracion::guardar(config);
  estado::aplicar_configuracion();
  registros::log().info(nuevo.empty() ? "instalador: se quitó el token propio de AfipSDK"
                                      : "instalador: se cargó un token propio de AfipSDK");
  return Json{{"access_token", enmascarar(nuevo)}};
}

Json cambiar_entorno(bool produccion, std::string_view confirmacion) {
  if (produccion && mayusculas(recortar(confirmacion)) != "PRODUCCION") throw ErrorDeValor(FALTA_CONFIRMACION);
  auto config = configuracion::cargar();
  config["production"] = produccion;
  configuracion::guardar(config);
  estado::aplicar_configuracion();
  registros::log().info(produccion ? "instalador: ARCA en producción" : "instalador: ARCA en homologación");
  Json r = Json::object();
  r["produccion"] = produccion;
  r["diagnostico"] = diagnostico::diagnosticar(*estado::CONFIG());
  return r;
}

void _reiniciar() {
  auto& e = _estado();
  std::unique_lock<std::mutex> l(e.candado);
  e.cambio.wait(l, [&] { return e.en_curso == 0; });
  e.sesiones.clear();
  e.fallidos = 0;
  e.bloqueado_hasta.reset();
  e.cargado_de.reset();
}

}  // namespace tarvana::instalador
