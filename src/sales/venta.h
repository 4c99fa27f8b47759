#pragma once
// Sale registration: a basket becomes an invoice that ARCA authorised, stored with its lines and
// discounts, the stock lowered and, on current account, the customer's account reconciled. A sale
// exists only with its CAE; a failure after the authorisation never undoes it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "sales/autorizacion.h"

namespace tarvana::db {
class Sesion;
}

namespace tarvana::venta {

extern const char* const MENSAJE_REGISTRADA;

// A basket line as checked: name, price and unit taken once, from the catalogue at that moment.
struct Renglon {
  std::string sku, nombre, unidad;
  double cantidad = 0;
  double precio = 0;
};

struct Bonificacion {
  std::string motivo;  // white space collapsed
  std::string tipo;    // "porcentaje" or "monto"
  double valor = 0;    // rounded to 2 decimals
  int64_t importe = 0;  // cents
};

// A basket that passed every check, ready to be authorised.
struct Venta {
  std::string condicion_pago;
  std::vector<Renglon> renglones;
  std::vector<Bonificacion> bonificaciones;
  int64_t subtotal = 0;  // cents
  int64_t total = 0;     // cents
  std::optional<int64_t> cliente_id;
  std::string cliente;  // printed name
  int tipo_documento = 99;
  long long numero_documento = 0;  // 0 for an unidentified final consumer
  std::string domicilio;
  int condicion_iva_id = 5;
  std::string condicion_iva_desc;
};

// Checks a request body (`VentaCreate`) against the catalogue, the customer book and the published
// threshold, in the order of the refusals; throws ErrorHttp/ErrorDeValor/ErrorDeBusqueda.
Venta validar(db::Sesion& db, const Json& cuerpo, const Json& config);

// The same request, the same text: the fingerprint a retry is recognised by.
Json pedido_normalizado(const Json& cuerpo);

// What an intent keeps to store the sale later, and the storing itself (inside the caller's
// writing transaction; lowers stock relatively and skips products deleted in between).
Json datos_de(const Venta& v);
int64_t guardar(db::Sesion& db, const autorizacion::Intencion& intencion, const autorizacion::Autorizacion& a);

// POST "/api/ventas".
void registrar_rutas();

}  // namespace tarvana::venta
