/*
 * Generates an RSA key with a signed certificate request, reads PEM requests, certificates and
 * private keys, and inspects a certificate for its CUIT, alias, environment, dates and match with
 * a key. Every reader rejects empty or oversized input and any password-protected PEM before
 * OpenSSL parses it. Bad user input becomes ErrorDeValor with a fixed message through rechazar,
 * while OpenSSL failures during generation become runtime_error carrying OpenSSL's error text
 * through fallo_interno. Both clear the OpenSSL error queue so that stale errors do not reach
 * later calls. OpenSSL objects are held in unique_ptr aliases with their free functions.
 */
#include "arca/certificados.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>
#include <ctime>

#include "common/documentos.h"
#include "common/errores.h"
#include "common/texto.h"

namespace tarvana::certificados {

// Compared exactly with the issuer's common name in inspeccionar; any other issuer gives entorno
// "desconocido".
const char* const EMISOR_PRODUCCION = "Computadores";
const char* const EMISOR_HOMOLOGACION = "Computadores Test";
const char* const MENSAJE_CERTIFICADO_INVALIDO =
    "El archivo no es un certificado válido (se espera un .crt en formato PEM).";
const char* const MENSAJE_CLAVE_INVALIDA =
    "El archivo no es una clave privada válida (se espera un .key en formato PEM).";
const char* const MENSAJE_PEDIDO_INVALIDO = "El archivo no es un pedido de certificado válido.";

namespace {

// PEM files of this kind are a few kilobytes.
constexpr std::size_t MAXIMO_PEM = 1024 * 1024;
// Limit passed to cortar_utf8 for the organization and common name of a new request.
constexpr std::size_t MAXIMO_NOMBRE = 64;

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
using Pedido = std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)>;
using Nombre = std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)>;
using ContextoClave = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
using Numero = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

// Never prompts for a password: an encrypted key simply fails to load.
int sin_contrasena(char*, int, int, void*) { return -1; }

// The size cast to int stays in range because every caller checks MAXIMO_PEM before calling
// bio_de.
Bio bio_de(std::string_view pem) {
  return Bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
}

std::string texto_de_bio(BIO* bio) {
  char* datos = nullptr;
  // The pointer refers to the BIO's own buffer, so it is copied into a string before the BIO is
  // freed.
  long largo = BIO_get_mem_data(bio, &datos);
  return largo > 0 ? std::string(datos, static_cast<std::size_t>(largo)) : std::string();
}

[[noreturn]] void rechazar(const char* mensaje) {
  ERR_clear_error();
  throw ErrorDeValor(mensaje);
}

[[noreturn]] void fallo_interno(const char* que) {
  // Reports the earliest queued error, then empties the queue before throwing.
  unsigned long codigo = ERR_get_error();
  ERR_clear_error();
  char detalle[256];
  ERR_error_string_n(codigo, detalle, sizeof detalle);
  throw std::runtime_error(std::string(que) + ": " + detalle);
}

// First value of an attribute, as UTF-8; "" when absent.
std::string primer_valor(const X509_NAME* nombre, int nid) {
  if (!nombre) return "";
  // Starting from -1 finds the first entry with this NID; later entries are ignored.
  int i = X509_NAME_get_index_by_NID(nombre, nid, -1);
  if (i < 0) return "";
  ASN1_STRING* dato = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(nombre, i));
  unsigned char* utf8 = nullptr;
  // ASN1_STRING_to_UTF8 allocates the buffer, which is released with OPENSSL_free after it is
  // copied.
  int largo = ASN1_STRING_to_UTF8(&utf8, dato);
  if (largo < 0) {
    ERR_clear_error();
    return "";
  }
  std::string r(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(largo));
  OPENSSL_free(utf8);
  return r;
}

bool instante_de(const ASN1_TIME* t, std::tm& tm, Instante& instante) {
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return false;
  // timegm reads the fields as UTC, which matches ASN.1 certificate times.
  instante = std::chrono::system_clock::from_time_t(timegm(&tm));
  return true;
}

std::string fecha(const std::tm& tm) {
  char b[32];
  // tm_year counts from 1900 and tm_mon from 0, hence the offsets.
  std::snprintf(b, sizeof b, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return b;
}

void agregar(X509_NAME* nombre, const char* campo, const std::string& valor) {
  // loc -1 appends and set 0 starts a new RDN, so each field becomes its own entry, in the order
  // of the calls.
  if (X509_NAME_add_entry_by_txt(nombre, campo, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(valor.c_str()),
                                 static_cast<int>(valor.size()), -1, 0) != 1)
    fallo_interno("no se pudo armar el pedido");
}

EVP_PKEY* generar_rsa() {
  // A 2048-bit key with public exponent 65537; if any step fails it throws, and on success the
  // caller owns the returned key.
  ContextoClave ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), EVP_PKEY_CTX_free);
  Numero e(BN_new(), BN_free);
  EVP_PKEY* clave = nullptr;
  if (!ctx || !e || BN_set_word(e.get(), 65537) != 1 || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 2048) != 1 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e.get()) != 1 || EVP_PKEY_generate(ctx.get(), &clave) != 1)
    fallo_interno("no se pudo generar la clave");
  return clave;
}

}  // namespace

ParGenerado generar_pedido(std::string_view cuit, std::string_view alias, std::string_view razon_social) {
  std::string digitos = limpiar_documento(cuit);
  // After limpiar_documento, exactly 11 characters are required.
  if (digitos.size() != 11) throw ErrorDeValor("El CUIT " + std::string(cuit) + " tiene que tener 11 dígitos.");
  if (recortar(alias).empty()) throw ErrorDeValor("Falta el alias del certificado.");

  std::string serie = "CUIT " + digitos;
  // With an empty business name the organization becomes the same "CUIT <digits>" text used as
  // serialNumber.
  std::string organizacion = recortar(razon_social).empty() ? serie : std::string(razon_social);
  organizacion = cortar_utf8(utf8_reparado(organizacion), MAXIMO_NOMBRE);
  std::string nombre_comun = cortar_utf8(utf8_reparado(alias), MAXIMO_NOMBRE);

  // Ownership passes to ClavePrivada at once, so the key is freed if any later step throws.
  ClavePrivada clave(generar_rsa(), EVP_PKEY_free);
  Pedido req(X509_REQ_new(), X509_REQ_free);
  Nombre sujeto(X509_NAME_new(), X509_NAME_free);
  if (!req || !sujeto) fallo_interno("sin memoria");
  agregar(sujeto.get(), "C", "AR");
  agregar(sujeto.get(), "O", organizacion);
  agregar(sujeto.get(), "CN", nombre_comun);
  agregar(sujeto.get(), "serialNumber", serie);
  // Version 0 is the only defined request version; the request is signed with SHA-256 by its own
  // key.
  if (X509_REQ_set_version(req.get(), 0) != 1 || X509_REQ_set_subject_name(req.get(), sujeto.get()) != 1 ||
      X509_REQ_set_pubkey(req.get(), clave.get()) != 1 || X509_REQ_sign(req.get(), clave.get(), EVP_sha256()) <= 0)
    fallo_interno("no se pudo firmar el pedido");

  Bio salida_clave(BIO_new(BIO_s_mem()), BIO_free);
  Bio salida_pedido(BIO_new(BIO_s_mem()), BIO_free);
  if (!salida_clave || !salida_pedido ||
      PEM_write_bio_PrivateKey_traditional(salida_clave.get(), clave.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
          1 ||
      PEM_write_bio_X509_REQ(salida_pedido.get(), req.get()) != 1)
    fallo_interno("no se pudo escribir el pedido");
  // Key text comes first and the request second, following ParGenerado's member order.
  return {texto_de_bio(salida_clave.get()), texto_de_bio(salida_pedido.get())};
}

DatosPedido leer_pedido(std::string_view pem) {
  if (pem.empty() || pem.size() > MAXIMO_PEM) rechazar(MENSAJE_PEDIDO_INVALIDO);
  Bio bio = bio_de(pem);
  Pedido req(bio ? PEM_read_bio_X509_REQ(bio.get(), nullptr, sin_contrasena, nullptr) : nullptr, X509_REQ_free);
  if (!req) rechazar(MENSAJE_PEDIDO_INVALIDO);
  const X509_NAME* sujeto = X509_REQ_get_subject_name(req.get());
  // Alias from the common name and CUIT from the serialNumber digits, each "" when absent.
  return {primer_valor(sujeto, NID_commonName), limpiar_documento(primer_valor(sujeto, NID_serialNumber))};
}

Certificado leer_certificado(std::string_view pem) {
  if (pem.empty() || pem.size() > MAXIMO_PEM) rechazar(MENSAJE_CERTIFICADO_INVALIDO);
  Bio bio = bio_de(pem);
  X509* cert = bio ? PEM_read_bio_X509(bio.get(), nullptr, sin_contrasena, nullptr) : nullptr;
  if (!cert) rechazar(MENSAJE_CERTIFICADO_INVALIDO);
  return Certificado(cert, X509_free);
}

ClavePrivada leer_clave(std::string_view pem) {
  if (pem.empty() || pem.size() > MAXIMO_PEM) rechazar(MENSAJE_CLAVE_INVALIDA);
  Bio bio = bio_de(pem);
  // An encrypted key fails here because sin_contrasena supplies no password.
  EVP_PKEY* clave = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, sin_contrasena, nullptr) : nullptr;
  if (!clave) rechazar(MENSAJE_CLAVE_INVALIDA);
  return ClavePrivada(clave, EVP_PKEY_free);
}

Inspeccion inspeccionar(std::string_view cert_pem, std::optional<std::string_view> clave_pem,
                        std::optional<Instante> ahora) {
  Certificado cert = leer_certificado(cert_pem);
  Inspeccion r;
  const X509_NAME* sujeto = X509_get_subject_name(cert.get());
  r.cuit = limpiar_documento(primer_valor(sujeto, NID_serialNumber));
  r.alias = primer_valor(sujeto, NID_commonName);
  r.emisor = primer_valor(X509_get_issuer_name(cert.get()), NID_commonName);
  if (r.emisor == EMISOR_PRODUCCION) {
    r.entorno = "produccion";
  } else if (r.emisor == EMISOR_HOMOLOGACION) {
    r.entorno = "homologacion";
  } else {
    r.entorno = "desconocido";
  }

  std::tm desde{}, hasta{};
  Instante inicio, fin;
  // A certificate with missing or unparseable validity dates is refused as invalid.
  if (!instante_de(X509_get0_notBefore(cert.get()), desde, inicio) ||
      !instante_de(X509_get0_notAfter(cert.get()), hasta, fin))
    rechazar(MENSAJE_CERTIFICADO_INVALIDO);
  r.valido_desde = fecha(desde);
  r.vence = fecha(hasta);
  Instante momento = ahora.value_or(std::chrono::system_clock::now());
  // Rounds toward minus infinity: 36 hours left gives 1, and 12 hours past expiry gives -1.
  r.dias_restantes = std::chrono::floor<std::chrono::days>(fin - momento).count();
  // The certificate counts as expired from the exact instant of notAfter onward.
  r.vencido = fin <= momento;

  // Without a key, coincide_clave stays unset and a_json writes null; an unreadable key throws
  // ErrorDeValor from leer_clave.
  if (clave_pem) {
    ClavePrivada clave = leer_clave(*clave_pem);
    const EVP_PKEY* publica = X509_get0_pubkey(cert.get());
    r.coincide_clave = publica && EVP_PKEY_eq(publica, clave.get()) == 1;
    ERR_clear_error();
  }
  return r;
}

Json a_json(const Inspeccion& i) {
  Json j = Json::object();
  j["cuit"] = i.cuit;
  j["alias"] = i.alias;
  j["entorno"] = i.entorno;
  j["emisor"] = i.emisor;
  j["valido_desde"] = i.valido_desde;
  j["vence"] = i.vence;
  j["dias_restantes"] = i.dias_restantes;
  j["vencido"] = i.vencido;
  j["coincide_clave"] = i.coincide_clave ? Json(*i.coincide_clave) : Json(nullptr);
  return j;
}

}  // namespace tarvana::certificados
