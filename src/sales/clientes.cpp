#include "sales/clientes.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "accounts/cuenta_corriente.h"
#include "common/dinero.h"
#include "common/documentos.h"
#include "common/errores.h"
#include "common/fechas.h"
#include "common/texto.h"
#include "documents/carpeta.h"
#include "records/candados.h"
#include "sales/resumen_notas.h"
#include "sales/salida_json.h"
#include "shell/servicio.h"

namespace tarvana::clientes {

namespace cc = cuenta_corriente;

namespace {

constexpr std::size_t DIGITOS_MAXIMOS = 11;
// Bound parameters per statement, well below what either engine accepts.
constexpr std::size_t TANDA = 500;

const char* const NO_EXISTE = "Ese cliente no existe.";
const char* const COLUMNAS =
    "SELECT id, tipo_documento, numero_documento, nombre, domicilio, condicion_iva_id, condicion_iva_desc, email, "
    "telefono FROM clientes";

Json texto_o_nulo(const std::optional<std::string>& t) { return t ? Json(*t) : Json(nullptr); }
Json entero_o_nulo(const std::optional<int64_t>& x) { return x ? Json(*x) : Json(nullptr); }

std::optional<std::string> fecha_iso(const std::optional<std::string>& texto) {
  if (!texto) return std::nullopt;
  auto f = FechaHora::leer(*texto);
  return f ? f->iso() : *texto;
}

std::string condicion_de(const db::Fila& venta) {
  auto c = venta.texto_opt("condicion_pago");
  return c && !c->empty() ? *c : std::string(cc::CONTADO);
}

// Rows whose sale is one of `ids`, in a few statements: `consulta` is the SELECT and FROM part
// ("SELECT ... FROM detalle_ventas d LEFT JOIN ..."), `campo` the column holding the sale id.
db::Resultado por_ventas(db::Sesion& db, const std::string& consulta, const std::string& campo,
                         const std::vector<int64_t>& ids, const std::string& orden) {
  db::Resultado r;
  for (std::size_t i = 0; i < ids.size(); i += TANDA) {
    std::size_t n = std::min(TANDA, ids.size() - i);
    std::string sql = consulta + " WHERE " + campo + " IN (";
    db::Parametros p;
    p.reserve(n);
    for (std::size_t j = 0; j < n; ++j) {
      sql += j ? ",?" : "?";
      p.emplace_back(std::in_place_type<int64_t>, ids[i + j]);
    }
    sql += ") ORDER BY " + orden;
    auto parte = db.consultar(sql, p);
    r.insert(r.end(), std::make_move_iterator(parte.begin()), std::make_move_iterator(parte.end()));
  }
  return r;
}

// Finds the rows of one sale among rows read in several statements. Rows of one sale keep the
// order they were read in.
struct PorVenta {
  std::vector<std::pair<int64_t, std::size_t>> indice;  // (venta_id, row), sorted
  explicit PorVenta(const db::Resultado& filas) {
    indice.reserve(filas.size());
    for (std::size_t i = 0; i < filas.size(); ++i) indice.emplace_back(filas[i].entero("venta_id"), i);
    std::stable_sort(indice.begin(), indice.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  std::span<const std::pair<int64_t, std::size_t>> de(int64_t venta_id) const {
    auto desde = std::lower_bound(indice.begin(), indice.end(), std::make_pair(venta_id, std::size_t{0}));
    auto hasta = desde;
    while (hasta != indice.end() && hasta->first == venta_id) ++hasta;
    return {desde, hasta};
  }
};

// Sales most recent first; undated ones last on both engines (PostgreSQL would put them first).
const char* const ORDEN_RECIENTES = " ORDER BY CASE WHEN fecha IS NULL THEN 1 ELSE 0 END, fecha DESC, id DESC";

const char* const COLUMNAS_VENTA =
    "SELECT id, fecha, cliente, total, condicion_pago, cae, vencimiento_cae, cliente_id, cliente_numero_documento, "
    "punto_de_venta, numero_comprobante, tipo_comprobante FROM ventas";

// ---- Body of a customer ----

int64_t entero_del_cuerpo(const Json& c, const char* clave, int64_t por_defecto) {
  auto it = c.find(clave);
  if (it == c.end() || it->is_null()) return por_defecto;
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    throw ErrorDeValor(std::string("El campo ") + clave + " tiene un número fuera de rango.");
  if (it->is_number_integer()) return it->get<int64_t>();
  double x = it->get<double>();
  // The frame lets through integral floats such as 5.0; one beyond 64 bits is no valid code.
  if (!std::isfinite(x) || std::fabs(x) >= 9.2e18)
    throw ErrorDeValor(std::string("El campo ") + clave + " tiene un número fuera de rango.");
  return static_cast<int64_t>(x);
}

// A text that may be null: absent takes the default, null stays null.
db::Valor texto_o_nulo_del_cuerpo(const Json& c, const char* clave, const char* por_defecto) {
  auto it = c.find(clave);
  if (it == c.end()) return std::string(por_defecto);
  if (it->is_null()) return db::nulo();
  return it->get<std::string>();
}

std::string texto_del_cuerpo(const Json& c, const char* clave, const char* por_defecto) {
  auto it = c.find(clave);
  if (it == c.end() || it->is_null()) return por_defecto;
  return it->get<std::string>();
}

struct Datos {
  std::vector<std::pair<std::string, db::Valor>> columnas;
  std::string documento;
};

// Every column of the card from the body; a field left out takes its default.
Datos datos_del_cuerpo(const Json& c) {
  Datos d;
  d.documento = documento_del_cliente(texto_del_cuerpo(c, "numero_documento", ""));
  d.columnas = {{"tipo_documento", entero_del_cuerpo(c, "tipo_documento", 96)},
                {"numero_documento", d.documento},
                {"nombre", c.at("nombre").get<std::string>()},
                {"domicilio", texto_o_nulo_del_cuerpo(c, "domicilio", "")},
                {"condicion_iva_id", entero_del_cuerpo(c, "condicion_iva_id", 5)},
                {"condicion_iva_desc", texto_del_cuerpo(c, "condicion_iva_desc", "Consumidor Final")},
                {"email", texto_o_nulo_del_cuerpo(c, "email", "")},
                {"telefono", texto_o_nulo_del_cuerpo(c, "telefono", "")}};
  return d;
}

// Name of another customer holding the same number; none for an empty number.
std::optional<std::string> titular_del_documento(db::Sesion& db, const std::string& documento,
                                                 std::optional<int64_t> salvo) {
  std::string buscado = documento_normalizado(documento);
  if (buscado.empty()) return std::nullopt;
  std::string sql = "SELECT id, nombre FROM clientes WHERE " + documento_normalizado_sql("numero_documento") + " = ?";
  db::Parametros p{buscado};
  if (salvo) {
    sql += " AND id <> ?";
    p.push_back(*salvo);
  }
  auto f = db.una(sql + " ORDER BY id LIMIT 1", p);
  if (!f) return std::nullopt;
  return f->texto("nombre");
}

}  // namespace

std::string documento_del_cliente(std::string_view texto) {
  for (char c : texto)
    if (!((c >= '0' && c <= '9') || c == ' ' || c == '-' || c == '.' || c == '/'))
      throw ErrorDeValor(
          "El número de documento solo puede tener números (y guiones, puntos o espacios). Revisalo y probá de "
          "nuevo.");
  std::string d = limpiar_documento(texto);
  if (d.size() > DIGITOS_MAXIMOS)
    throw ErrorDeValor("El número de documento tiene más de 11 dígitos. Revisalo: un CUIT o CUIL tiene 11 y un DNI, "
                       "hasta 8.");
  return d;
}

Json cliente(const db::Fila& f) {
  Json j = Json::object();
  j["id"] = f.entero("id");
  j["tipo_documento"] = entero_o_nulo(f.entero_opt("tipo_documento"));
  j["numero_documento"] = f.texto("numero_documento");
  j["nombre"] = texto_o_nulo(f.texto_opt("nombre"));
  j["domicilio"] = texto_o_nulo(f.texto_opt("domicilio"));
  j["condicion_iva_id"] = entero_o_nulo(f.entero_opt("condicion_iva_id"));
  j["condicion_iva_desc"] = texto_o_nulo(f.texto_opt("condicion_iva_desc"));
  j["email"] = texto_o_nulo(f.texto_opt("email"));
  j["telefono"] = texto_o_nulo(f.texto_opt("telefono"));
  return j;
}

namespace {
std::optional<db::Fila> fila_del_cliente(db::Sesion& db, int64_t cliente_id) {
  return db.una(std::string(COLUMNAS) + " WHERE id = ?", {cliente_id});
}
}  // namespace

Json leer(db::Sesion& db, int64_t cliente_id) {
  auto f = fila_del_cliente(db, cliente_id);
  if (!f) throw ErrorDeBusqueda(NO_EXISTE);
  return cliente(*f);
}

Json listar(db::Sesion& db) {
  struct Entrada {
    std::string clave;
    std::string nombre;
    int64_t id;
    Json j;
  };
  std::vector<Entrada> filas;
  for (auto& f : db.consultar(COLUMNAS)) {
    std::string nombre = f.texto("nombre");
    std::string clave = minusculas(sin_acentos(nombre));
    int64_t id = f.entero("id");
    filas.push_back({std::move(clave), std::move(nombre), id, cliente(f)});
  }
  // "Ábalos" beside "Abad" and "núñez" beside "Nuñez": accents and case fold away; the bytes and
  // then the id keep the order total and the same on every engine.
  std::sort(filas.begin(), filas.end(), [](const Entrada& a, const Entrada& b) {
    return std::tie(a.clave, a.nombre, a.id) < std::tie(b.clave, b.nombre, b.id);
  });
  Json r = Json::array();
  for (auto& e : filas) r.push_back(std::move(e.j));
  return r;
}

Json crear(db::Sesion& db, const Json& cuerpo) {
  Datos d = datos_del_cuerpo(cuerpo);
  db::bloquear(db, CANDADO);
  if (auto otro = titular_del_documento(db, d.documento, std::nullopt))
    throw ErrorDeValor("Ya existe un cliente con ese documento: " + *otro + ".");
  int64_t id = db.insertar("clientes", std::move(d.columnas));
  Json r = leer(db, id);
  db.confirmar();
  return r;
}

Json actualizar(db::Sesion& db, int64_t cliente_id, const Json& cuerpo) {
  Datos d = datos_del_cuerpo(cuerpo);
  db::bloquear(db, CANDADO);
  if (!fila_del_cliente(db, cliente_id)) throw ErrorDeBusqueda(NO_EXISTE);
  if (auto otro = titular_del_documento(db, d.documento, cliente_id))
    throw ErrorDeValor("Ya existe otro cliente con ese documento: " + *otro + ".");
  std::string sql = "UPDATE clientes SET ";
  db::Parametros p;
  for (std::size_t i = 0; i < d.columnas.size(); ++i) {
    sql += (i ? ", " : "") + d.columnas[i].first + " = ?";
    p.push_back(std::move(d.columnas[i].second));
  }
  p.push_back(cliente_id);
  db.ejecutar(sql + " WHERE id = ?", p);
  Json r = leer(db, cliente_id);
  db.confirmar();
  return r;
}

Json eliminar(db::Sesion& db, int64_t cliente_id) {
  db::bloquear(db, CANDADO);
  // On PostgreSQL the row lock waits for a sale or receipt being stored for this customer, so
  // the checks below see it.
  std::string sql = "SELECT id, nombre FROM clientes WHERE id = ?";
  if (db.motor() == db::TipoMotor::postgres) sql += " FOR UPDATE";
  auto f = db.una(sql, {cliente_id});
  if (!f) throw ErrorDeBusqueda(NO_EXISTE);
  std::string nombre = f->texto("nombre");
  if (cc::tiene_movimientos(db, cliente_id)) {
    Json cuenta = cc::resumen_cuenta(db, cliente_id);
    std::string estado = cuenta.at("estado").get<std::string>();
    std::string situacion = "está al día, pero tiene historial";
    if (estado == "deudora") situacion = "debe " + texto_plata(cuenta.at("deuda").get<double>());
    else if (estado == "a_favor") situacion = "tiene " + texto_plata(cuenta.at("saldo_a_favor").get<double>()) + " a favor";
    throw ErrorDeValor("No se puede eliminar a " + nombre + ": tiene cuenta corriente (" + situacion +
                       "). Sus facturas y recibos tienen que seguir asociados a su ficha.");
  }
  // The sales keep the buyer data printed on them; only the link to the card goes.
  db.ejecutar("UPDATE ventas SET cliente_id = NULL WHERE cliente_id = ?", {cliente_id});
  db.ejecutar("DELETE FROM clientes WHERE id = ?", {cliente_id});
  db.confirmar();
  return Json{{"mensaje", "El cliente " + nombre + " fue eliminado."}};
}

// ---- Lists of sales ----

namespace {

struct Ventas {
  db::Resultado filas;
  std::vector<int64_t> ids;
};

Ventas con_ids(db::Resultado filas) {
  Ventas v;
  v.ids.reserve(filas.size());
  for (auto& f : filas) v.ids.push_back(f.entero("id"));
  v.filas = std::move(filas);
  return v;
}

}  // namespace

std::string ultimas_ventas(db::Sesion& db, int limite) {
  // Dated sales through the date index, then undated ones (oldest data) when room is left.
  auto filas = db.consultar(std::string(COLUMNAS_VENTA) + " WHERE fecha IS NOT NULL ORDER BY fecha DESC, id DESC LIMIT ?",
                            {int64_t{limite}});
  if (static_cast<int>(filas.size()) < limite) {
    auto sin_fecha = db.consultar(std::string(COLUMNAS_VENTA) + " WHERE fecha IS NULL ORDER BY id DESC LIMIT ?",
                                  {int64_t{limite - static_cast<int>(filas.size())}});
    filas.insert(filas.end(), std::make_move_iterator(sin_fecha.begin()), std::make_move_iterator(sin_fecha.end()));
  }
  Ventas ventas = con_ids(std::move(filas));

  auto renglones = por_ventas(db,
                              "SELECT d.venta_id, d.sku_producto, d.cantidad_vendida, d.precio_unitario, "
                              "p.id AS producto_id, p.nombre AS nombre_actual FROM detalle_ventas d "
                              "LEFT JOIN productos p ON p.sku = d.sku_producto",
                              "d.venta_id", ventas.ids, "d.venta_id, d.id");
  auto descuentos =
      por_ventas(db, "SELECT venta_id, motivo, importe FROM bonificaciones", "venta_id", ventas.ids, "venta_id, id");
  auto notas = resumen_notas::notas_de_las_ventas(db, ventas.ids);
  PorVenta renglones_de(renglones), descuentos_de(descuentos);

  EscritorJson w;
  w.lista();
  for (auto& v : ventas.filas) {
    int64_t id = v.entero("id");
    w.objeto()
        .campo("id", id)
        .campo("fecha", fecha_iso(v.texto_opt("fecha")))
        .campo("cliente", v.texto_opt("cliente"))
        .campo("total", v.real_opt("total"))
        .campo("condicion_pago", condicion_de(v))
        .campo("cae", v.texto_opt("cae"))
        .campo("vencimiento_cae", v.texto_opt("vencimiento_cae"));
    resumen_notas::escribir(w, resumen_notas::factura_de(v), resumen_notas::de_la_venta(notas, id));
    w.clave("items").lista();
    for (auto& [_, i] : renglones_de.de(id)) {
      auto& d = renglones[i];
      auto sku = d.texto_opt("sku_producto");
      // A product deleted since the sale is named by its code.
      auto actual = d.nulo("producto_id") ? std::nullopt : d.texto_opt("nombre_actual");
      w.objeto()
          .campo("sku", sku)
          .campo("nombre", actual ? actual : sku)
          .campo("cantidad_vendida", d.real_opt("cantidad_vendida"))
          .campo("precio_unitario", d.real_opt("precio_unitario"))
          .fin_objeto();
    }
    w.fin_lista().clave("bonificaciones").lista();
    for (auto& [_, i] : descuentos_de.de(id)) {
      auto& b = descuentos[i];
      w.objeto().campo("motivo", b.texto_opt("motivo")).campo("importe", b.real_opt("importe")).fin_objeto();
    }
    w.fin_lista().fin_objeto();
  }
  w.fin_lista();
  return w.tomar();
}

namespace {

// The account summary from sums already made, with the engine's states and labels (the history
// has read every invoice and receipt it needs; asking the engine would read them again).
Json resumen_de_cuenta(int64_t deuda, int64_t a_favor) {
  std::string estado = cc::estado_cuenta(deuda, a_favor);
  Json j = Json::object();
  j["estado"] = estado;
  j["estado_texto"] = cc::etiqueta(cc::ESTADOS_CUENTA, estado);
  j["deuda"] = cc::a_pesos(deuda);
  j["saldo_a_favor"] = cc::a_pesos(a_favor);
  j["saldo"] = cc::a_pesos(deuda - a_favor);
  return j;
}

// The PDFs under each customer folder, read once per request: one walk of the folder instead of
// a handful of file lookups for each of thousands of invoices. Names and places come from the
// folder's own operations.
class Archivados {
 public:
  // Whether the invoice's PDF exists, and its file name. A file found elsewhere in the folder
  // under the invoice's name goes through the folder's own lookup, which moves it to where the
  // invoice's state puts it. A failed lookup counts as not archived.
  std::pair<bool, std::string> factura(const db::Fila& venta, bool cancelada) {
    try {
      auto& lugares = de(venta.texto("cliente"), venta.texto("cliente_numero_documento"));
      std::string archivo = carpeta::archivo_de_la_venta(venta);
      auto it = lugares.find(archivo);
      if (it == lugares.end()) return {false, archivo};
      std::string subcarpeta = carpeta::subcarpeta_factura(condicion_de(venta), cancelada).generic_string();
      if (std::find(it->second.begin(), it->second.end(), subcarpeta) != it->second.end()) return {true, archivo};
      auto ruta = carpeta::ruta_pdf_venta(venta, cancelada);
      std::error_code ec;
      return {std::filesystem::is_regular_file(ruta, ec), ruta.filename().string()};
    } catch (const std::exception&) {
      return {false, ""};
    }
  }

  // A receipt's PDF lives in the folder of the customer data stored with the receipt.
  std::pair<bool, std::string> recibo(const cc::Recibo& r) {
    try {
      auto& lugares = de(r.cliente_nombre.value_or(""), r.cliente_numero_documento.value_or(""));
      std::string archivo = carpeta::archivo_recibo(r.punto_de_venta, r.numero);
      auto it = lugares.find(archivo);
      bool existe = it != lugares.end() &&
                    std::find(it->second.begin(), it->second.end(), carpeta::RECIBOS) != it->second.end();
      return {existe, archivo};
    } catch (const std::exception&) {
      return {false, ""};
    }
  }

 private:
  // File name → the places under the customer folder that hold one ("" is the folder itself).
  using Lugares = std::unordered_map<std::string, std::vector<std::string>>;
  static constexpr int PROFUNDIDAD = 3;

  const Lugares& de(const std::string& nombre, const std::string& documento) {
    auto clave = std::make_pair(nombre, documento);
    auto it = carpetas_.find(clave);
    if (it != carpetas_.end()) return it->second;
    Lugares& lugares = carpetas_[clave];
    leer(carpeta::carpeta_del_cliente(nombre, documento).string(), "", lugares, PROFUNDIDAD);
    return lugares;
  }

  // Plain directory reads: a path object per entry would cost more than the lookups it saves.
  static void leer(const std::string& ruta, const std::string& relativa, Lugares& lugares, int profundidad) {
    DIR* d = ::opendir(ruta.c_str());
    if (!d) return;
    while (dirent* e = ::readdir(d)) {
      std::string nombre = e->d_name;
      if (nombre == "." || nombre == "..") continue;
      unsigned char tipo = e->d_type;
      if (tipo == DT_UNKNOWN || tipo == DT_LNK) {
        // What the entry is (a link counts as what it points to, as a lookup by path would).
        struct stat st{};
        if (::fstatat(::dirfd(d), e->d_name, &st, 0) != 0) continue;
        tipo = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }
      if (tipo == DT_REG) lugares[nombre].push_back(relativa);
      else if (tipo == DT_DIR && profundidad > 1)
        leer(ruta + "/" + nombre, relativa.empty() ? nombre : relativa + "/" + nombre, lugares, profundidad - 1);
    }
    ::closedir(d);
  }

  std::map<std::pair<std::string, std::string>, Lugares> carpetas_;
};

}  // namespace

std::string historial(db::Sesion& db, int64_t cliente_id) {
  auto fila = fila_del_cliente(db, cliente_id);
  if (!fila) throw ErrorDeBusqueda(NO_EXISTE);
  std::string documento = documento_normalizado(fila->texto("numero_documento"));

  // By card or by document: invoices made before the card existed, or under an earlier card of
  // the same person, count too. One statement, so a sale matching both appears once.
  std::string filtro = " WHERE cliente_id = ?";
  db::Parametros p{cliente_id};
  if (!documento.empty()) {
    filtro += " OR " + documento_normalizado_sql("cliente_numero_documento") + " = ?";
    p.push_back(documento);
  }
  Ventas ventas = con_ids(db.consultar(std::string(COLUMNAS_VENTA) + filtro + ORDEN_RECIENTES, p));

  auto renglones = por_ventas(db,
                              "SELECT venta_id, sku_producto, nombre_producto, cantidad_vendida, unidad, "
                              "precio_unitario FROM detalle_ventas",
                              "venta_id", ventas.ids, "venta_id, id");
  auto notas = resumen_notas::notas_de_las_ventas(db, ventas.ids);
  std::vector<int64_t> en_cuenta;
  for (auto& v : ventas.filas)
    if (condicion_de(v) == cc::CUENTA_CORRIENTE) en_cuenta.push_back(v.entero("id"));
  // Applications of receipts that are not voided; one whose receipt is gone still counts, as in
  // the account engine.
  auto pagos = por_ventas(db,
                          "SELECT i.venta_id, i.importe, r.anulado FROM imputaciones i "
                          "LEFT JOIN recibos r ON r.id = i.recibo_id",
                          "i.venta_id", en_cuenta, "i.venta_id, i.id");
  PorVenta renglones_de(renglones), pagos_de(pagos);

  // The invoices are written before the members that come first in the answer: the account
  // summary needs every invoice's balance.
  Archivados archivados;
  EscritorJson w;
  int64_t facturado = 0, deuda = 0, a_favor = 0;
  std::optional<std::string> ultima_compra;
  w.lista();
  for (auto& v : ventas.filas) {
    int64_t id = v.entero("id");
    auto factura = resumen_notas::factura_de(v);
    auto suyas = resumen_notas::de_la_venta(notas, id);
    std::string condicion = condicion_de(v);

    cc::Factura cuenta;
    cuenta.id = id;
    cuenta.total = factura.total;
    cuenta.suma_notas = resumen_notas::acreditado(suyas);
    for (auto& [_, i] : pagos_de.de(id))
      if (!pagos[i].booleano("anulado")) cuenta.suma_imputada += cc::centavos_de(pagos[i].real_opt("importe"));
    bool a_cuenta = condicion == cc::CUENTA_CORRIENTE;
    int64_t saldo = cc::saldo_factura(cuenta);
    facturado += cc::total_neto(cuenta);
    // The account holds only the invoices on account under this card.
    if (a_cuenta && v.entero_opt("cliente_id") == cliente_id) deuda += std::max<int64_t>(saldo, 0);

    auto fecha = fecha_iso(v.texto_opt("fecha"));
    if (&v == &ventas.filas.front()) ultima_compra = fecha;
    auto [archivado, archivo] = archivados.factura(v, a_cuenta && saldo <= 0);
    w.objeto()
        .campo("venta_id", id)
        .campo("fecha", fecha)
        .campo("numero", cc::numero_factura(factura.punto_de_venta, factura.numero_comprobante))
        .campo("archivado", archivado)
        .campo("nombre_archivo", archivo)
        .campo("total", v.real_opt("total"))
        .campo("condicion_pago", condicion);
    if (a_cuenta) w.campo("estado", cc::estado_factura(cuenta)).campo("saldo", cc::a_pesos(saldo));
    else w.campo("estado", nullptr).campo("saldo", 0.0);
    w.campo("cae", v.texto_opt("cae")).campo("vencimiento_cae", v.texto_opt("vencimiento_cae"));
    resumen_notas::escribir(w, factura, suyas);
    w.clave("items").lista();
    for (auto& [_, i] : renglones_de.de(id)) {
      auto& d = renglones[i];
      auto nombre = d.texto_opt("nombre_producto");
      auto unidad = d.texto_opt("unidad");
      w.objeto()
          .campo("nombre", nombre && !nombre->empty() ? *nombre : d.texto("sku_producto"))
          .campo("cantidad_vendida", d.real_opt("cantidad_vendida"))
          .campo("unidad", unidad && !unidad->empty() ? *unidad : std::string("un"))
          .campo("precio_unitario", d.real_opt("precio_unitario"))
          .fin_objeto();
    }
    w.fin_lista().fin_objeto();
  }
  w.fin_lista();
  std::string lista_facturas = w.tomar();

  auto recibos = cc::recibos_del_cliente(db, cliente_id, true);
  Json lista_recibos = Json::array();
  for (auto it = recibos.rbegin(); it != recibos.rend(); ++it) {
    a_favor += std::max<int64_t>(cc::disponible_recibo(*it), 0);
    Json r = cc::resumen_recibo(*it);
    auto [archivado, archivo] = archivados.recibo(*it);
    r["archivado"] = archivado;
    r["nombre_archivo"] = std::move(archivo);
    lista_recibos.push_back(std::move(r));
  }

  EscritorJson h;
  h.objeto()
      .campo("cliente", cliente(*fila))
      .campo("carpeta", carpeta::carpeta_del_cliente(fila->texto("nombre"), fila->texto("numero_documento")).string())
      .campo("cuenta", resumen_de_cuenta(deuda, a_favor))
      .campo("recibos", lista_recibos)
      .clave("facturas")
      .crudo(lista_facturas)
      .campo("cantidad", ventas.filas.size())
      .campo("total_facturado", cc::a_pesos(facturado))
      .campo("ultima_compra", ultima_compra)
      .fin_objeto();
  return h.tomar();
}

// ---- Routes ----

namespace {

using servicio::Campo;
using servicio::Pedido;
using servicio::Respuesta;
using servicio::Ruta;
using servicio::TipoCampo;

std::vector<Campo> campos_cliente() {
  return {{"id", TipoCampo::entero, false},
          {"tipo_documento", TipoCampo::entero, false},
          {"numero_documento", TipoCampo::texto, false},
          {"nombre", TipoCampo::texto, true},
          {"domicilio", TipoCampo::texto, false},
          {"condicion_iva_id", TipoCampo::entero, false},
          {"condicion_iva_desc", TipoCampo::texto, false},
          {"email", TipoCampo::texto, false},
          {"telefono", TipoCampo::texto, false}};
}

void registrar(std::string metodo, std::string patron, std::string operacion, servicio::Manejador m,
               std::string resumen, bool con_cuerpo) {
  Ruta r;
  r.metodo = std::move(metodo);
  r.patron = std::move(patron);
  r.operacion = std::move(operacion);
  r.manejador = std::move(m);
  r.resumen = std::move(resumen);
  if (con_cuerpo) {
    r.cuerpo_json = true;
    r.cuerpo = campos_cliente();
  }
  servicio::registrar(std::move(r));
}

int64_t id_de(Pedido& p) { return p.parametro_entero("cliente_id"); }

// An answer whose JSON text is already written.
Respuesta respuesta_de_texto(std::string json) { return Respuesta::archivo(std::move(json), "application/json"); }

}  // namespace

void registrar_rutas() {
  registrar("GET", "/api/clientes", "ver_clientes", [](Pedido& p) { return Respuesta::json(listar(p.db())); },
            "La cartera de clientes", false);
  registrar("POST", "/api/clientes", "crear_cliente",
            [](Pedido& p) { return Respuesta::json(crear(p.db(), p.cuerpo)); }, "Agrega un cliente", true);
  registrar("PUT", "/api/clientes/{cliente_id}", "actualizar_cliente",
            [](Pedido& p) { return Respuesta::json(actualizar(p.db(), id_de(p), p.cuerpo)); },
            "Reemplaza los datos de un cliente", true);
  registrar("DELETE", "/api/clientes/{cliente_id}", "eliminar_cliente",
            [](Pedido& p) { return Respuesta::json(eliminar(p.db(), id_de(p))); }, "Borra un cliente sin cuenta corriente",
            false);
  registrar("GET", "/api/clientes/{cliente_id}/ventas", "ver_ventas_del_cliente",
            [](Pedido& p) { return respuesta_de_texto(historial(p.db(), id_de(p))); },
            "Facturas, recibos y cuenta de un cliente", false);
  registrar("GET", "/api/ventas", "listar_ventas", [](Pedido& p) { return respuesta_de_texto(ultimas_ventas(p.db())); },
            "Las últimas ventas", false);
}

}  // namespace tarvana::clientes
