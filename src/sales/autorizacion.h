#pragma once
// Issuing a voucher that ARCA authorises (an invoice, a credit note) so that no voucher ARCA
// authorised is ever left without its row. The intent is recorded durably before the request
// leaves; when the answer is lost (a time-out, a dropped connection, a 5xx from a relay, a store
// that fails after the CAE) ARCA is asked what it did: the last number and, when that reached the
// intent's number, the voucher itself. A voucher that matches the intent is stored as if the answer
// had arrived. The same check runs before the next voucher of the point of sale and type, on a
// retry of the same request, and at start-up.
//
// Numbering is exclusive per point of sale and type in every process (a mutex in this process, and
// a lock on the database that holds across processes), from the number query until the voucher is
// stored. No database transaction stays open while ARCA is asked.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/json.h"
#include "records/candados.h"

namespace tarvana::db {
class Sesion;
}

namespace tarvana::autorizacion {

// States of an intent.
inline constexpr const char* PENDIENTE = "pendiente";    // sent or about to be; outcome not known
inline constexpr const char* REGISTRADA = "registrada";  // stored and answered to its request
inline constexpr const char* RECUPERADA = "recuperada";  // stored after the fact; a retry may claim it
inline constexpr const char* RECHAZADA = "rechazada";    // ARCA did not authorise it

struct Intencion {
  int64_t id = 0;
  std::string clase;  // "venta", "nota_credito"
  int punto_de_venta = 0;
  int tipo = 0;
  long long numero = 0;
  std::string fecha;                // the one instant of the issue, as the database keeps it
  long long fecha_comprobante = 0;  // yyyymmdd of that instant
  int64_t total = 0;                // cents
  int documento_tipo = 99;
  long long documento_numero = 0;
  int condicion_iva = 5;
  Json asociados = Json::array();  // associated vouchers: Tipo, PtoVta, Nro, Cuit, CbteFch
  Json datos = Json::object();     // what the voucher's kind needs to store it
  std::string huella;
  std::string estado;
  std::string cae, vencimiento_cae;
};

struct Autorizacion {
  std::string cae, vencimiento;
};

// How one kind of voucher is stored: inside the writing transaction of `db` (the caller commits),
// returning the new row's id. It must not fail for something that changed since the request was
// checked (a product or customer deleted): ARCA has already authorised the voucher.
using Guardar = std::function<int64_t(db::Sesion& db, const Intencion& intencion, const Autorizacion& a)>;
// Files the PDF of a voucher stored by a recovery; never throws.
using Archivar = std::function<void(int64_t registro_id)>;
void registrar_clase(const std::string& clase, Guardar guardar, Archivar archivar = nullptr);

// Texts of the answers, per kind.
struct Textos {
  std::string nombre;      // "la factura"
  std::string titulo;      // "ARCA no autorizó la factura"
  std::string no_se_hizo;  // what to do when ARCA certainly did not authorise
  std::string titulo_incierto;
  std::string incierto;    // what to do when the outcome is not known
};

struct Solicitud {
  std::string clase;
  int punto_de_venta = 0;
  int tipo = 0;
  int64_t total = 0;  // cents
  int documento_tipo = 99;
  long long documento_numero = 0;
  int condicion_iva = 5;
  Json asociados = Json::array();
  Json datos = Json::object();
  std::string huella;
};

struct Emitido {
  int64_t registro_id = 0;
  long long numero = 0;
  std::string cae, vencimiento;
  bool repetido = false;  // a retry answered with the voucher an earlier attempt got
};

// The whole issue. Under the numbering lock: asks the last number, stores what earlier intents got
// authorised, answers a retry of the same request with the voucher an earlier attempt got, runs
// `revisar` (checks that must see every earlier voucher stored: stock, amount still available),
// records the intent with the next number and the instant of the issue, asks ARCA and stores the
// voucher. Throws ErrorHttp 502 with the structured detail: ARCA refused or could not be reached
// (nothing stored), or the outcome is not known yet (the intent stays and is resolved later).
Emitido emitir(const Solicitud& s, const Textos& t, const std::function<void(db::Sesion&)>& revisar);

// Whether a request left intents to resolve or claim (one read, no ARCA): only then is repetido
// worth its lock.
bool por_reclamar(db::Sesion& db, const std::string& clase, const std::string& huella);

// A retry of a request that an earlier attempt may have got authorised: resolves that request's
// intents (asking ARCA when needed) and returns the voucher stored for it, if any. Nothing, without
// asking ARCA, when that request left no intent to resolve or claim. Throws like emitir when ARCA
// cannot tell yet.
std::optional<Emitido> repetido(const std::string& clase, const std::string& huella, const Textos& t);

// The two durable steps, on their own: record the intent (its own committed transaction, before
// anything leaves), and store an authorised voucher closing its intent in one writing transaction
// (nothing when another intent already holds that number).
void anotar(Intencion& intencion);
std::optional<Emitido> almacenar(const Intencion& intencion, const Autorizacion& a, const char* estado);

// Resolves every pending intent (start-up); failures are logged and the intents wait.
void recuperar_pendientes();

// A stable fingerprint of a request (SHA-256 of its JSON text): the same request, the same text.
std::string huella(const Json& pedido);

// "numeracion-{punto}-{tipo}": the lock of one numbering.
std::string clave_de_numeracion(int punto_de_venta, int tipo);

// Exclusive across threads of this process and across processes: a mutex per key first, so that
// waiting threads hold no database connection, then the database lock.
class Exclusivo {
 public:
  explicit Exclusivo(const std::string& clave);
  ~Exclusivo();
  Exclusivo(const Exclusivo&) = delete;
  Exclusivo& operator=(const Exclusivo&) = delete;

 private:
  std::unique_lock<std::mutex> local_;
  std::unique_ptr<db::Candado> candado_;
};

}  // namespace tarvana::autorizacion
