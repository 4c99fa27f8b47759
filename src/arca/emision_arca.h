#pragma once
// A voucher in ARCA's terms: the request that asks for its CAE (FECAESolicitar) and the reading
// of what ARCA keeps of it (FECompConsultar). The caller hands a voucher and gets a result; the
// wire fields stay here.
#include <cstdint>
#include <optional>
#include <string>

#include "common/json.h"

namespace tarvana::afipsdk {
class Cliente;
}

namespace tarvana::emision_arca {

struct Comprobante {
  int punto_de_venta = 0;
  int tipo = 0;
  long long numero = 0;
  long long fecha = 0;  // yyyymmdd
  int64_t total = 0;    // cents
  int documento_tipo = 99;
  long long documento_numero = 0;
  int condicion_iva = 5;
  Json asociados = Json::array();  // associated vouchers: Tipo, PtoVta, Nro, Cuit, CbteFch
};

struct Autorizacion {
  std::string cae, vencimiento;
};

// The flat record of one voucher for FECAESolicitar (goods, pesos, no VAT: Factura C).
Json pedido(const Comprobante& c);

// Asks ARCA to authorise the voucher: its CAE and expiry. Failures are the client's
// (afipsdk::ErrorAfip, SinConexion...), as they came.
Autorizacion autorizar(afipsdk::Cliente& cliente, const Comprobante& c);

// The authorisation of a voucher as ARCA keeps it, when ARCA approved it.
std::optional<Autorizacion> autorizacion_de(const Json& voucher);

// True when the voucher ARCA keeps is the one asked for: total, buyer, date and associated
// vouchers (numbers may come as text).
bool coincide(const Json& voucher, const Comprobante& c);

}  // namespace tarvana::emision_arca
