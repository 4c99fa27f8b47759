#pragma once
// Checks Signature Version 4 on a received request, as AWS's services do, written apart from
// the program's signer so that the stand-ins do not trust the code they test: the signature in
// the Authorization header or in a signed link, the credential's scope, the clock and the
// link's expiry.
#include <ctime>
#include <map>
#include <string>
#include <vector>

namespace tarvana::pares::sigv4 {

struct Recibido {
  std::string metodo;
  std::string ruta;      // as received, still percent-encoded
  std::string consulta;  // raw query, without "?"
  std::multimap<std::string, std::string> cabeceras;  // lower-case names
};

struct Veredicto {
  bool valido = false;
  int estado = 403;
  std::string codigo;   // S3 error code when refused
  std::string mensaje;
  std::string clave_id;
  bool prefirmado = false;
  std::vector<std::string> firmadas;  // signed header names
  std::map<std::string, std::string> parametros;  // decoded query
  std::string hash_declarado;  // x-amz-content-sha256 for header signing
};

struct Reglas {
  std::string region;
  std::string servicio;
  std::map<std::string, std::string> secretos;  // key id → secret
  long desfase_maximo = 900;   // seconds between the request's date and now
  long vigencia_maxima = 604800;
  std::string hash_de_links = "UNSIGNED-PAYLOAD";  // payload hash signed in links
};

Veredicto verificar(const Recibido& r, const Reglas& reglas, std::time_t ahora);

std::string decodificar(const std::string& s);
std::map<std::string, std::string> parametros(const std::string& consulta);

}  // namespace tarvana::pares::sigv4
