#pragma once
// Stand-in of the provider's download site on loopback: serves "version.json", "reglas.json"
// and installers as the real site does, signed with a test Ed25519 key, and counts requests.
// Linking it makes the test program accept the test key (never the program itself).
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace tarvana::pares {

// An Ed25519 key pair.
class ClaveFirma {
 public:
  ClaveFirma();  // a new random key
  ~ClaveFirma();
  ClaveFirma(const ClaveFirma&) = delete;
  ClaveFirma& operator=(const ClaveFirma&) = delete;
  std::string publica_pem() const;
  std::string firmar(std::string_view datos) const;  // the 64-byte signature

 private:
  void* clave_;
};

// The key whose public half the test program accepts (one per process).
const ClaveFirma& clave_de_prueba();
// Replaces the keys accepted in this test program; restablecer() brings back the test key.
void fijar_claves_aceptadas(std::vector<std::string> pems);
void restablecer_claves_aceptadas();

// {"firmado": P "." S} over exactly `carga` (the payload bytes).
Json sobre_firmado(const std::string& carga, const ClaveFirma& clave = clave_de_prueba());
Json sobre_firmado(const Json& carga, const ClaveFirma& clave = clave_de_prueba());

// SHA-256 in lower-case hex, computed here independently of the program's code.
std::string sha256_hex(std::string_view bytes);

class DescargasPar {
 public:
  DescargasPar();  // listens on 127.0.0.1 at a free port
  ~DescargasPar();
  std::string url() const;  // "http://127.0.0.1:<port>"

  void publicar(const std::string& ruta, std::string cuerpo, std::string tipo = "application/json");
  void publicar_json(const std::string& ruta, const Json& documento);
  // An installer; without `con_largo` it goes out chunked, with no Content-Length.
  void publicar_archivo(const std::string& ruta, std::string bytes, bool con_largo = true);
  void quitar(const std::string& ruta);

  // Transfers of `ruta` stop after half of the bytes until soltar().
  void retener(const std::string& ruta);
  void soltar();
  // Waits until a held transfer has sent its first half.
  bool esperar_retenida(double segundos);

  int pedidos(const std::string& ruta) const;
  std::map<std::string, std::string> ultimas_cabeceras(const std::string& ruta) const;  // lower-case names

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvana::pares
