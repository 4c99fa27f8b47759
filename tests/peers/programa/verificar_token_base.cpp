// The local stack's check of database passwords, run by PostgreSQL's PAM through pam_exec with
// expose_authtok: the password (on standard input, ended by a NUL) must be a database
// authentication token as the managed database expects it, signed with one of the stack's test
// credentials, for this server's host:port and for the user that logs in (PAM_USER), not expired.
//
//   verificar_token_base CONFIG.json      CONFIG: {"host", "puerto", "region", "claves": {id: secreto}}
//
// Exit status 0 accepts; otherwise the reason goes to standard error (never the token).
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <iterator>
#include <string>

#include "common/json.h"
#include "peers/firma_v4_par.h"

using namespace tarvana;

namespace {

int rechazar(const std::string& motivo) {
  std::cerr << "token de base rechazado: " << motivo << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return rechazar("uso: verificar_token_base CONFIG.json");
  const char* tipo = std::getenv("PAM_TYPE");
  if (tipo && std::string(tipo) != "auth") return 0;
  const char* usuario = std::getenv("PAM_USER");
  if (!usuario || !*usuario) return rechazar("sin usuario");
  std::string token;
  std::getline(std::cin, token, '\0');
  if (token.empty() || token.size() > 8192) return rechazar("sin token o demasiado largo");
  Json cfg;
  try {
    cfg = leer_json(argv[1]);
  } catch (const std::exception& e) {
    return rechazar(std::string("configuración ilegible: ") + e.what());
  }
  const std::string anfitrion = texto_de(cfg, "host") + ":" + std::to_string(entero_de(cfg, "puerto"));
  const std::string prefijo = anfitrion + "/?";
  if (token.compare(0, prefijo.size(), prefijo) != 0) return rechazar("el token no es para " + anfitrion);

  pares::sigv4::Recibido r;
  r.metodo = "GET";
  r.ruta = "/";
  r.consulta = token.substr(prefijo.size());
  r.cabeceras.emplace("host", anfitrion);
  pares::sigv4::Reglas reglas;
  reglas.region = texto_de(cfg, "region", "sa-east-1");
  reglas.servicio = "rds-db";
  reglas.vigencia_maxima = 900;
  reglas.hash_de_links = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  const Json claves = cfg.value("claves", Json::object());
  for (const auto& [id, secreto] : claves.items()) reglas.secretos[id] = secreto.get<std::string>();
  auto v = pares::sigv4::verificar(r, reglas, std::time(nullptr));
  if (!v.valido) return rechazar(v.codigo + ": " + v.mensaje);
  if (!v.prefirmado || v.firmadas != std::vector<std::string>{"host"}) return rechazar("se firma solo host");
  if (v.parametros["Action"] != "connect") return rechazar("acción distinta de connect");
  if (v.parametros["DBUser"] != usuario) return rechazar("el token es de otro usuario");
  return 0;
}
