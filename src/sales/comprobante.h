#pragma once
// The printed-voucher records: everything an invoice, credit note, receipt or account
// statement shows, assembled once as plain texts and numbers so that the screen, the PDFs and
// the export agree. Also the fiscal QR code every electronic voucher carries.
//
// Building a record never calls a remote service and never fails for missing optional data:
// placeholders, "—" or empty texts stand in for what is missing.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "common/json.h"
#include "records/database.h"

namespace tarvana::comprobante {

struct TipoComprobante {
  const char* nombre;  // "FACTURA C"
  const char* letra;   // "C"
  const char* codigo;  // "011"
};

// By ARCA voucher-type code: invoices 1, 6, 11 and their credit notes 3, 8, 13.
const std::map<int, TipoComprobante>& TIPOS_COMPROBANTE();
// Credit-note type of each invoice type; other types admit no credit note.
const std::map<int, int>& NOTA_DE_CREDITO_DE();
// "CUIT", "CUIL", "DNI" by ARCA document-type code; "Doc." for any other.
std::string NOMBRE_DOCUMENTO(std::optional<int64_t> tipo);

extern const char* const LEYENDA_NO_FISCAL;  // "Documento no válido como factura"
// Default host of the tax agency's QR verification page; the path "/fe/qr/" is fixed.
extern const char* const SERVIDOR_QR_POR_DEFECTO;
// Configuration key that overrides that host.
extern const char* const CLAVE_SERVIDOR_QR;

// "PPPP-NNNNNNNN", or "—" when either part is missing (or 0).
std::string numero_comprobante(std::optional<int64_t> punto_de_venta, std::optional<int64_t> numero);

// Issuer block from the business configuration, with placeholders for missing data.
Json datos_emisor(const Json& config);
// The buyer's document as printed: "DNI 30111222", or "—" for none or a final consumer.
std::string _documento(std::optional<int64_t> tipo, const std::string& numero);
// A sale's discounts in creation order: motivo, detalle ("12,5 %" or empty), importe.
Json bonificaciones_de(db::Sesion& db, int64_t venta_id);
// price × quantity (÷ 100 for grams), rounded to 2 decimals.
double subtotal_renglon(const db::Fila& detalle);
// "Emitido con Tarvana  ·  @handle"
std::string firma();

// The business's legend and logo for screens, supplied by the provider subsystem.
struct Personalizacion {
  std::string leyenda;
  std::string logo;  // image bytes, empty when there is none
};
void fijar_fuente_personalizacion(std::function<Personalizacion()> fuente);
// {leyenda, logo as a data address when present}; an empty object when there is no source or
// it fails (the failure is logged).
Json personalizacion_para_pantalla();

// What the fiscal QR states about a voucher.
struct VoucherQr {
  std::string fecha;  // stored date-time; empty or unreadable means today
  int64_t punto_de_venta = 0;
  int64_t tipo = 0;
  int64_t numero = 0;
  double importe = 0;
  std::optional<int64_t> tipo_documento;  // the buyer's, 99 when absent
  std::string numero_documento;           // the buyer's, 0 when empty
  std::string cae;
};
VoucherQr voucher_de_venta(const db::Fila& venta);
// The note's own identity and amount with its invoice's buyer document.
VoucherQr voucher_de_nota(const db::Fila& nota, const db::Fila& venta);

// The compact JSON the QR carries, members in the fixed order.
std::string json_qr(const VoucherQr& voucher, const Json& config);
// The QR address: the verification page, "?p=" and the JSON in standard Base64.
std::string datos_qr(const VoucherQr& voucher, const Json& config);
std::string datos_qr(const db::Fila& venta, const Json& config);
// Host of the verification page: the configured one, or the agency's.
std::string servidor_qr(const Json& config);
// PNG of the QR (level M, smallest version, 6 px per module, 1-module border) as a data address.
std::string qr_como_imagen(const std::string& direccion);

using Nombres = std::map<std::string, std::string>;  // product code → current catalogue name

// A sale's lines in the order they were stored.
db::Resultado detalles_de(db::Sesion& db, int64_t venta_id);
// Current catalogue names of the products of lines stored without a name.
Nombres nombres_del_catalogo(db::Sesion& db, const db::Resultado& detalles);

// The invoice record of a stored sale.
Json armar(db::Sesion& db, const db::Fila& venta, const db::Resultado& detalles, const Nombres& nombres,
           const Json& config);
// The credit-note record of a note and its invoice (the invoice's lines for a total note).
Json armar_nota_credito(db::Sesion& db, const db::Fila& nota, const db::Fila& venta,
                        const db::Resultado& detalles, const Json& config);
// The receipt record. `resumen_recibo` is the short receipt record of the account engine (its
// `medio_pago` label is used) and `estado_de_cuenta` the customer's whole statement (the running
// balance after this receipt is taken from it).
Json armar_recibo(db::Sesion& db, const db::Fila& recibo, const Json& resumen_recibo,
                  const Json& estado_de_cuenta, const Json& config);
// The statement record of a customer (its current card) and its computed statement.
Json armar_resumen(const db::Fila& cliente, const Json& cuenta, const Json& config);

}  // namespace tarvana::comprobante
