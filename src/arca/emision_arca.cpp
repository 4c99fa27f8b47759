/*
 * Turns a Comprobante into ARCA's single-record authorization request, sends it through the client
 * and reads back the CAE and its expiry. It also checks whether a voucher reported by ARCA is the
 * same invoice and whether it was approved. The small readers accept numbers whether ARCA sends
 * them as numbers or as text.
 */
#include "arca/emision_arca.h"

#include <set>
#include <tuple>

#include "arca/afipsdk.h"
#include "common/dinero.h"
#include "common/texto.h"

namespace tarvana::emision_arca {

namespace {

// ---- small readers of ARCA's members (numbers may come as text) ----

std::optional<long long> entero(const Json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  // Floats are truncated toward zero. Text must be 1 to 18 digits, so std::stoll cannot overflow
  // and signs are refused.
  if (v.is_number_float()) return static_cast<long long>(v.get<double>());
  if (v.is_string()) {
    auto t = recortar(v.get<std::string>());
    if (t.empty() || t.size() > 18) return std::nullopt;
    for (char c : t)
      if (c < '0' || c > '9') return std::nullopt;
    return std::stoll(t);
  }
  return std::nullopt;
}

std::optional<double> real(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    try {
      std::size_t fin = 0;
      // std::stod skips leading spaces but must consume the rest, so " 12.5" is accepted while
      // "12.5 " is refused. Empty text throws and is caught.
      double d = std::stod(v.get<std::string>(), &fin);
      if (fin == v.get<std::string>().size()) return d;
    } catch (...) {
    }
  }
  return std::nullopt;
}

std::string texto(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  if (v.is_null()) return "";
  // Null becomes "", and other non-integer values become their JSON text.
  return v.dump();
}

const Json& miembro(const Json& obj, const char* clave) {
  // Missing members and non-objects yield one shared null, so callers can chain lookups without
  // checks.
  static const Json nada;
  if (!obj.is_object()) return nada;
  auto it = obj.find(clave);
  return it == obj.end() ? nada : *it;
}

// (Tipo, PtoVta, Nro) of associated vouchers, whether they come as a list or wrapped in "CbteAsoc"
// as one record or a list.
std::set<std::tuple<long long, long long, long long>> asociados_de(const Json& v) {
  Json lista = v;
  if (v.is_object() && v.contains("CbteAsoc")) lista = v["CbteAsoc"];
  if (lista.is_object()) lista = Json::array({lista});
  std::set<std::tuple<long long, long long, long long>> r;
  if (!lista.is_array()) return r;
  // Members that cannot be read become -1, so two entries missing the same member compare equal.
  for (auto& a : lista)
    r.emplace(entero(miembro(a, "Tipo")).value_or(-1), entero(miembro(a, "PtoVta")).value_or(-1),
              entero(miembro(a, "Nro")).value_or(-1));
  return r;
}

}  // namespace

Json pedido(const Comprobante& c) {
  double pesos = a_pesos(c.total);
  // One voucher numbered CbteDesde = CbteHasta. The whole total is sent as both ImpTotal and
  // ImpNeto, with IVA and taxes at 0.
  Json r{{"CantReg", 1},
         {"PtoVta", c.punto_de_venta},
         {"CbteTipo", c.tipo},
         {"Concepto", 1},
         {"DocTipo", c.documento_tipo},
         {"DocNro", c.documento_numero},
         {"CbteDesde", c.numero},
         {"CbteHasta", c.numero},
         {"CbteFch", c.fecha},
         {"ImpTotal", pesos},
         {"ImpTotConc", 0},
         {"ImpNeto", pesos},
         {"ImpOpEx", 0},
         {"ImpIVA", 0},
         {"ImpTrib", 0},
         {"CondicionIVAReceptorId", c.condicion_iva},
         {"MonId", "PES"},
         {"MonCotiz", 1}};
  // CbtesAsoc is sent only when there are associated vouchers.
  if (!c.asociados.empty()) r["CbtesAsoc"] = c.asociados;
  return r;
}

Autorizacion autorizar(afipsdk::Cliente& cliente, const Comprobante& c) {
  Json respuesta = cliente.autorizar(pedido(c));
  return Autorizacion{texto_de(respuesta, "CAE"), texto_de(respuesta, "CAEFchVto")};
}

std::optional<Autorizacion> autorizacion_de(const Json& voucher) {
  const Json& resultado = miembro(voucher, "Resultado");
  // A missing Resultado is accepted. A present one must read "A".
  if (!resultado.is_null() && texto(resultado) != "A") return std::nullopt;
  Autorizacion a{recortar(texto(miembro(voucher, "CodAutorizacion"))), recortar(texto(miembro(voucher, "FchVto")))};
  // A voucher without a code is not an authorization.
  if (a.cae.empty()) return std::nullopt;
  return a;
}

bool coincide(const Json& voucher, const Comprobante& c) {
  auto total = real(miembro(voucher, "ImpTotal"));
  // The total is compared after a_centavos, in the same unit as c.total.
  if (!total || a_centavos(*total) != c.total) return false;
  // An unreadable member is nullopt and never equals a value, so it fails the match.
  if (entero(miembro(voucher, "DocTipo")) != std::optional<long long>(c.documento_tipo)) return false;
  if (entero(miembro(voucher, "DocNro")) != std::optional<long long>(c.documento_numero)) return false;
  if (entero(miembro(voucher, "CbteFch")) != std::optional<long long>(c.fecha)) return false;
  // The vouchers are compared as sets, so order and repeats do not matter.
  return asociados_de(miembro(voucher, "CbtesAsoc")) == asociados_de(c.asociados);
}

}  // namespace tarvana::emision_arca
