#pragma once
// A stand-in of the provider's billing relay on loopback: it accepts AfipSDK requests under its
// prefix ("/v1/afipsdk" + the AfipSDK path), checks the relay headers ("X-Cuit", "X-Instalacion",
// "X-Clave", and no "Authorization" in any letter case), adds the provider's AfipSDK token and
// forwards them to an AfipSDK address (normally an AfipSdkPar). Its own refusals carry
// {"origen": "servicio", "error": ...}.
//
// Point the program at it with APP_URL_SERVICIO = url().
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tarvana::pares {

class RelevoPar {
 public:
  // `url_afipsdk`: where requests are forwarded ("http://127.0.0.1:<port>", path not included:
  // the client's AfipSDK path is kept). `token`: the provider's AfipSDK token it adds.
  RelevoPar(std::string url_afipsdk, std::string token = "token-del-proveedor");
  ~RelevoPar();
  RelevoPar(const RelevoPar&) = delete;
  RelevoPar& operator=(const RelevoPar&) = delete;

  int puerto() const;
  // "http://127.0.0.1:<port>/v1/afipsdk"
  std::string url() const;

  // Only this installation is accepted (by default any non-empty id and secret).
  void aceptar_instalacion(std::string id, std::string clave);
  // The next n requests are refused with the relay's own error body.
  void rechazar(int estado, std::string error, int veces = 1);

  struct Recibido {
    std::string metodo_http, ruta, cuerpo;
    std::vector<std::pair<std::string, std::string>> cabeceras;  // as received
    bool aceptado = false;
    std::string motivo;  // why it was refused, when it was
    std::string cabecera(const std::string& nombre) const;  // case-insensitive, "" when absent
    // How many headers had this name, in any letter case.
    int cuantas(const std::string& nombre) const;
  };
  std::vector<Recibido> recibidos() const;
  int cantidad() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvana::pares
