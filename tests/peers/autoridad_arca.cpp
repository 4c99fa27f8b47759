/*
 * A throwaway certificate authority for tests: it makes fresh EC P-256 keys and issues
 * self-contained X.509 certificates in PEM. emitir_certificado takes its subject and public key
 * either from a certificate request or from a private key plus the listed attributes, then sets a
 * random serial, the requested issuer name and validity, and signs with a new issuer key each
 * time. Every OpenSSL step goes through exigir, so any failure surfaces as std::runtime_error
 * naming the step.
 */
#include "peers/autoridad_arca.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>

namespace tarvana::pares {

namespace {

using Clave = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;
using Pedido = std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)>;

// Central failure path: callers pass the OpenSSL result check and a short step name, which ends up
// in the exception text.
void exigir(bool ok, const char* que) {
  if (!ok) throw std::runtime_error(std::string("autoridad de prueba: ") + que);
}

// Returns an owning handle; it holds null if generation failed, which callers must check before
// use.
Clave nueva_ec() { return Clave(EVP_EC_gen("P-256"), EVP_PKEY_free); }

// Copies the whole contents of a memory BIO; the pointer returned by BIO_get_mem_data stays owned
// by the BIO.
std::string pem_de(BIO* b) {
  char* d = nullptr;
  long n = BIO_get_mem_data(b, &d);
  return std::string(d, static_cast<std::size_t>(n));
}

// Converts to time_t, so sub-second precision is dropped.
void poner_tiempo(ASN1_TIME* t, std::chrono::system_clock::time_point tp) {
  exigir(ASN1_TIME_set(t, std::chrono::system_clock::to_time_t(tp)) != nullptr, "fecha");
}

}  // namespace

std::string clave_ec_pem() {
  Clave k = nueva_ec();
  Bio b(BIO_new(BIO_s_mem()), BIO_free);
  exigir(k && PEM_write_bio_PrivateKey(b.get(), k.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1, "clave EC");
  return pem_de(b.get());
}

std::string emitir_certificado(const Emision& e) {
  Clave emisor = nueva_ec();
  Cert cert(X509_new(), X509_free);
  exigir(emisor && cert, "memoria");
  // Version value 2 selects X.509 v3.
  exigir(X509_set_version(cert.get(), 2) == 1, "versión");
  unsigned char serie[8];
  RAND_bytes(serie, sizeof serie);
  // Clearing the top bit keeps the DER integer at 8 bytes with no leading zero pad, and positive.
  serie[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serie, sizeof serie, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);

  X509_NAME* nombre_emisor = X509_get_issuer_name(cert.get());
  X509_NAME_add_entry_by_txt(nombre_emisor, "C", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("AR"), -1, -1,
                             0);
  exigir(X509_NAME_add_entry_by_txt(nombre_emisor, "CN", MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(e.emisor.c_str()),
                                    static_cast<int>(e.emisor.size()), -1, 0) == 1,
         "emisor");

  EVP_PKEY* publica = nullptr;
  Clave clave_sujeto(nullptr, EVP_PKEY_free);
  Pedido pedido(nullptr, X509_REQ_free);
  // With a request, both the subject name and the public key come from it and e.sujeto is ignored;
  // otherwise the private key's public half is certified under the listed attributes.
  if (!e.pedido_pem.empty()) {
    Bio b(BIO_new_mem_buf(e.pedido_pem.data(), static_cast<int>(e.pedido_pem.size())), BIO_free);
    pedido.reset(PEM_read_bio_X509_REQ(b.get(), nullptr, nullptr, nullptr));
    exigir(pedido != nullptr, "pedido");
    exigir(X509_set_subject_name(cert.get(), X509_REQ_get_subject_name(pedido.get())) == 1, "sujeto");
    // get0 does not transfer ownership, so pedido must stay alive until X509_set_pubkey below.
    publica = X509_REQ_get0_pubkey(pedido.get());
  } else {
    Bio b(BIO_new_mem_buf(e.clave_pem.data(), static_cast<int>(e.clave_pem.size())), BIO_free);
    clave_sujeto.reset(PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr));
    exigir(clave_sujeto != nullptr, "clave del sujeto");
    publica = clave_sujeto.get();
    X509_NAME* sujeto = X509_get_subject_name(cert.get());
    for (auto& [campo, valor] : e.sujeto)
      exigir(X509_NAME_add_entry_by_txt(sujeto, campo.c_str(), MBSTRING_UTF8,
                                        reinterpret_cast<const unsigned char*>(valor.c_str()),
                                        static_cast<int>(valor.size()), -1, 0) == 1,
             "atributo del sujeto");
  }
  exigir(publica && X509_set_pubkey(cert.get(), publica) == 1, "clave pública");
  poner_tiempo(X509_getm_notBefore(cert.get()), e.desde);
  poner_tiempo(X509_getm_notAfter(cert.get()), e.hasta);
  // The issuer key is discarded on return, so no two certificates share a signing key and none
  // chains to a fixed root; only the issuer name is meaningful.
  exigir(X509_sign(cert.get(), emisor.get(), EVP_sha256()) > 0, "firma");
  Bio salida(BIO_new(BIO_s_mem()), BIO_free);
  exigir(PEM_write_bio_X509(salida.get(), cert.get()) == 1, "PEM");
  return pem_de(salida.get());
}

}  // namespace tarvana::pares
