/*
 * Stores, fetches, inspects and deletes objects in an S3-compatible bucket through signed HTTP
 * requests, and makes presigned upload and download links. config_del_entorno reads the region, an
 * optional endpoint and the credentials from the environment. Each Cliente method first calls
 * destino to validate the bucket and key and choose the address form, then signs through firmar or
 * the aws presigning helper. Network errors become SinConexion and unexpected statuses become
 * ErrorServidor carrying the S3 error code when present; reads report 404 as absence.
 */
#include "common/deposito_s3.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "common/errores.h"
#include "common/http_cliente.h"
#include "common/texto.h"

namespace tarvana::s3 {

namespace {

// Stands in for the body hash in presigned links, so the link does not fix the bytes that get
// uploaded.
constexpr const char* SIN_FIRMA = "UNSIGNED-PAYLOAD";

std::string entorno(const char* nombre) {
  const char* v = std::getenv(nombre);
  return v ? std::string(v) : std::string();
}

bool nombre_de_deposito_valido(const std::string& d) {
  // Names must be 3 to 63 characters of lowercase letters, digits, '-' and '.', and must not start
  // or end with '-' or '.': "my.bucket" passes, while "-bucket" and "Bucket" do not.
  if (d.size() < 3 || d.size() > 63) return false;
  for (char c : d)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
  return d.front() != '-' && d.front() != '.' && d.back() != '-' && d.back() != '.';
}

void validar(const std::string& deposito, const std::string& clave) {
  if (!nombre_de_deposito_valido(deposito))
    throw ErrorDeValor("El nombre del depósito de archivos no es válido: revisá la configuración de la nube.");
  if (clave.empty() || clave.size() > 1024 || !es_utf8_valido(clave))
    throw ErrorDeValor("El nombre del archivo en el depósito no es válido.");
  // Control bytes (below 0x20, and 0x7f) are refused even in a key that is otherwise valid UTF-8
  // of up to 1024 bytes.
  for (unsigned char c : clave)
    if (c < 0x20 || c == 0x7f) throw ErrorDeValor("El nombre del archivo en el depósito no es válido.");
}

std::string sha256_de_archivo(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) throw std::runtime_error("no se pudo leer " + p.string());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  char b[1 << 16];
  while (f.read(b, sizeof b) || f.gcount() > 0) EVP_DigestUpdate(ctx, b, static_cast<std::size_t>(f.gcount()));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, md, &n);
  EVP_MD_CTX_free(ctx);
  return hex(std::string(reinterpret_cast<char*>(md), n));
}

// The <Code> of an S3 error document, for the message.
std::string codigo_de_error(const std::string& cuerpo) {
  auto i = cuerpo.find("<Code>");
  auto f = cuerpo.find("</Code>");
  if (i == std::string::npos || f == std::string::npos || f < i) return "";
  // Takes the text between the first <Code> and the first </Code>, cut by cortar_utf8 to 60; an
  // empty result leaves the code out of the message.
  return cortar_utf8(cuerpo.substr(i + 6, f - i - 6), 60);
}

[[noreturn]] void fallar(const std::string& accion, long estado, const std::string& cuerpo) {
  auto codigo = codigo_de_error(cuerpo);
  throw ErrorServidor("El depósito de archivos rechazó " + accion + " (HTTP " + std::to_string(estado) +
                      (codigo.empty() ? "" : ", " + codigo) + ").");
}

// Only http::ErrorDeRed is translated into SinConexion; other exceptions pass through unchanged.
http::Respuesta enviar(http::Pedido& p) {
  try {
    return http::enviar(p);
  } catch (const http::ErrorDeRed& e) {
    throw SinConexion(std::string("No se pudo conectar con el depósito de archivos: ") + e.what());
  }
}

}  // namespace

Config config_del_entorno() {
  Config c;
  c.region = aws::region_del_entorno();
  c.extremo = entorno("AWS_ENDPOINT_URL_S3");
  while (!c.extremo.empty() && c.extremo.back() == '/') c.extremo.pop_back();
  if (!c.extremo.empty()) {
    // resto is the endpoint after its scheme; any '/', '?', '#' or '@' in it means a path, query,
    // fragment or userinfo, and the endpoint is refused.
    auto resto = c.extremo.substr(c.extremo.find("://") == std::string::npos ? 0 : c.extremo.find("://") + 3);
    if (!http::direccion_permitida(c.extremo) || resto.find_first_of("/?#@") != std::string::npos)
      throw ErrorDeValor("AWS_ENDPOINT_URL_S3 tiene que ser una dirección https sin ruta (http solo en esta "
                         "máquina). Corregí la configuración de la nube.");
  }
  auto cred = aws::credenciales_del_entorno();
  if (!cred)
    throw ErrorDeValor("Faltan AWS_ACCESS_KEY_ID y AWS_SECRET_ACCESS_KEY para usar el depósito de archivos. "
                       "Configurá las credenciales de la nube.");
  c.credenciales = *cred;
  return c;
}

std::string disposicion_adjunto(const std::string& nombre) {
  return "attachment; filename*=UTF-8''" + aws::codificar(nombre, false);
}

Cliente::Cliente(Config config, std::function<std::time_t()> reloj)
    : config_(std::move(config)), reloj_(std::move(reloj)) {}

std::time_t Cliente::ahora() const { return reloj_ ? reloj_() : std::time(nullptr); }

Cliente::Destino Cliente::destino(const std::string& deposito, const std::string& clave) const {
  validar(deposito, clave);
  // With a custom endpoint the path form is used: the host is whatever follows "://" and the path
  // is "/bucket/key".
  const std::string ruta_clave = "/" + aws::codificar(clave, true);
  if (!config_.extremo.empty()) {
    auto p = config_.extremo.find("://");
    return {config_.extremo, config_.extremo.substr(p + 3), "/" + deposito + ruta_clave};
  }
  // A bucket name with dots does not match the certificate of its virtual host.
  if (deposito.find('.') != std::string::npos) {
    std::string host = "s3." + config_.region + ".amazonaws.com";
    return {"https://" + host, host, "/" + deposito + ruta_clave};
  }
  std::string host = deposito + ".s3." + config_.region + ".amazonaws.com";
  return {"https://" + host, host, ruta_clave};
}

aws::Pares Cliente::firmar(const std::string& metodo, const Destino& d, aws::Pares cabeceras,
                           const std::string& hash) const {
  // The body hash is added as a header before signing so it is among the signed headers, and the
  // signing output is appended after the caller's headers.
  cabeceras.emplace_back("x-amz-content-sha256", hash);
  aws::Solicitud s{metodo, d.anfitrion, d.ruta, {}, cabeceras, hash};
  auto firmadas = aws::firmar_cabeceras(s, config_.credenciales, {config_.region, "s3"}, ahora());
  for (auto& c : firmadas) cabeceras.push_back(std::move(c));
  return cabeceras;
}

void Cliente::poner(const std::string& deposito, const std::string& clave, const std::string& bytes,
                    const std::string& tipo, bool cifrar) const {
  auto d = destino(deposito, clave);
  aws::Pares extra{{"content-type", tipo}};
  if (cifrar) extra.emplace_back("x-amz-server-side-encryption", "AES256");
  http::Pedido p;
  p.metodo = "PUT";
  p.url = d.url_base + d.ruta;
  p.cuerpo = bytes;
  p.tiempo_maximo_ms = 120000;
  for (auto& [k, v] : firmar("PUT", d, extra, aws::sha256_hex(bytes)))
    if (k != "content-type") p.cabeceras.emplace_back(k, v);
  p.tipo_contenido = tipo;
  auto r = enviar(p);
  if (r.estado != 200) fallar("el archivo", r.estado, r.cuerpo);
}

void Cliente::poner_archivo(const std::string& deposito, const std::string& clave,
                            const std::filesystem::path& archivo, const std::string& tipo, bool cifrar) const {
  auto d = destino(deposito, clave);
  aws::Pares extra{{"content-type", tipo}};
  if (cifrar) extra.emplace_back("x-amz-server-side-encryption", "AES256");
  http::Pedido p;
  p.metodo = "PUT";
  p.url = d.url_base + d.ruta;
  p.subir_archivo = archivo;
  p.tiempo_maximo_ms = 30 * 60 * 1000;
  // The whole file is hashed before the upload so that the signature covers its exact bytes; here
  // content-type stays in the header list.
  for (auto& [k, v] : firmar("PUT", d, extra, sha256_de_archivo(archivo)))
    p.cabeceras.emplace_back(k, v);
  // Caps the body kept from the reply to the upload at 1 MiB.
  p.limite_cuerpo = 1 << 20;
  auto r = enviar(p);
  if (r.estado != 200) fallar("el archivo", r.estado, r.cuerpo);
}

std::optional<std::string> Cliente::traer(const std::string& deposito, const std::string& clave,
                                          std::size_t limite) const {
  auto d = destino(deposito, clave);
  http::Pedido p;
  p.url = d.url_base + d.ruta;
  p.cabeceras = firmar("GET", d, {}, aws::HASH_VACIO);
  p.limite_cuerpo = limite;
  p.tiempo_maximo_ms = 120000;
  auto r = enviar(p);
  // A missing object is nullopt rather than an error, and limite caps how much of the body is
  // read.
  if (r.estado == 404) return std::nullopt;
  if (r.estado != 200) fallar("la lectura del archivo", r.estado, r.cuerpo);
  return std::move(r.cuerpo);
}

bool Cliente::traer_archivo(const std::string& deposito, const std::string& clave,
                            const std::filesystem::path& destino_final) const {
  auto d = destino(deposito, clave);
  auto parcial = destino_final;
  // The download goes to "<destino>.parcial" and is renamed only after a 200, so destino_final
  // never holds a partial file or an error document.
  parcial += ".parcial";
  long estado = 0;
  try {
    estado = http::descargar(d.url_base + d.ruta, parcial, nullptr, firmar("GET", d, {}, aws::HASH_VACIO), 30 * 60 * 1000);
  } catch (const http::ErrorDeRed& e) {
    std::error_code ec;
    std::filesystem::remove(parcial, ec);
    throw SinConexion(std::string("No se pudo conectar con el depósito de archivos: ") + e.what());
  }
  if (estado != 200) {
    std::string cuerpo;
    {
      std::ifstream f(parcial, std::ios::binary);
      // On any other status the saved file is the error document, and its first 4096 bytes are
      // read for the S3 code.
      cuerpo.resize(4096);
      f.read(cuerpo.data(), static_cast<std::streamsize>(cuerpo.size()));
      cuerpo.resize(static_cast<std::size_t>(f.gcount()));
    }
    std::error_code ec;
    std::filesystem::remove(parcial, ec);
    // A 404 returns false once the partial file is gone; any other status throws.
    if (estado == 404) return false;
    fallar("la lectura del archivo", estado, cuerpo);
  }
  std::filesystem::rename(parcial, destino_final);
  return true;
}

std::optional<Objeto> Cliente::consultar(const std::string& deposito, const std::string& clave) const {
  auto d = destino(deposito, clave);
  http::Pedido p;
  p.metodo = "HEAD";
  p.url = d.url_base + d.ruta;
  p.cabeceras = firmar("HEAD", d, {}, aws::HASH_VACIO);
  auto r = enviar(p);
  if (r.estado == 404) return std::nullopt;
  if (r.estado != 200) fallar("la consulta del archivo", r.estado, r.cuerpo);
  Objeto o;
  // atoll gives 0 when content-length is empty or not numeric.
  o.tamano = std::atoll(r.cabeceras["content-length"].c_str());
  o.tipo = r.cabeceras["content-type"];
  o.etag = r.cabeceras["etag"];
  return o;
}

void Cliente::borrar(const std::string& deposito, const std::string& clave) const {
  auto d = destino(deposito, clave);
  http::Pedido p;
  p.metodo = "DELETE";
  p.url = d.url_base + d.ruta;
  p.cabeceras = firmar("DELETE", d, {}, aws::HASH_VACIO);
  auto r = enviar(p);
  // 200, 204 and 404 all count as done, so deleting an object that is missing does not throw.
  if (r.estado != 204 && r.estado != 200 && r.estado != 404) fallar("el borrado del archivo", r.estado, r.cuerpo);
}

std::string Cliente::enlace_subida(const std::string& deposito, const std::string& clave, const std::string& tipo,
                                   long segundos) const {
  auto d = destino(deposito, clave);
  // The link signs the method, host, path and content-type, so the upload must send that same
  // content-type; the body is not signed.
  aws::Solicitud s{"PUT", d.anfitrion, d.ruta, {}, {{"content-type", tipo}}, SIN_FIRMA};
  return d.url_base + d.ruta + "?" + aws::prefirmar(s, config_.credenciales, {config_.region, "s3"}, segundos, ahora());
}

std::string Cliente::enlace_descarga(const std::string& deposito, const std::string& clave, const std::string& nombre,
                                     long segundos) const {
  auto d = destino(deposito, clave);
  // The disposition travels as a signed query parameter, so the link serves the object as an
  // attachment named nombre.
  aws::Solicitud s{"GET", d.anfitrion, d.ruta, {{"response-content-disposition", disposicion_adjunto(nombre)}}, {},
                   SIN_FIRMA};
  return d.url_base + d.ruta + "?" + aws::prefirmar(s, config_.credenciales, {config_.region, "s3"}, segundos, ahora());
}

}  // namespace tarvana::s3
