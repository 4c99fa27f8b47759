/*
 * Serves a customer's rights over their personal data. It reports which data the card holds and
 * what erasure would remove or keep, draws a PDF report of that data, performs the erasure, and
 * logs each access or erasure request in solicitudes_datos. informe builds the JSON that
 * dibujar_informe, through Informe, turns into a PDF. The routes produce the report and then call
 * anotar_acceso. borrar takes locks, re-reads the card, recomputes the plan through calcular_plan
 * and acts by its mode. The log identifies people by name and document text, not by card id, so
 * its entries outlive the card.
 */
#include "portability/datos_personales.h"

#include <algorithm>
#include <filesystem>
#include <random>
#include <utility>

#include "accounts/cuenta_corriente.h"
#include "common/carpeta_privada.h"
#include "common/documentos.h"
#include "common/errores.h"
#include "common/fechas.h"
#include "common/texto.h"
#include "documents/carpeta.h"
#include "documents/dibujo_pdf.h"
#include "documents/pdf_cuenta.h"
#include "documents/rutas_documents.h"
#include "portability/importador.h"
#include "records/candados.h"
#include "records/database.h"
#include "sales/clientes.h"
#include "sales/comprobante.h"
#include "shell/servicio.h"

namespace tarvana::datos_personales {

namespace cc = cuenta_corriente;
namespace fs = std::filesystem;

// borrar compares this after trimming and upper-casing, so " borrar " is accepted.
const char* const PALABRA_DE_CONFIRMACION = "BORRAR";

namespace {

const char* const NO_EXISTE = "Ese cliente no existe.";
const char* const RAYA = "—";
// Where the report sends people for more about their rights; a configuration key may change it.
const char* const CLAVE_AGENCIA = "direccion_agencia_datos";
const char* const AGENCIA_POR_DEFECTO = "https://www.argentina.gob.ar/aaip";
// Serialises the once-a-day check of the access log with its insert.
const char* const CANDADO_SOLICITUDES = "solicitudes_datos";

const char* const FICHA_POR_CUENTA =
    "La ficha (nombre, documento, domicilio y condición frente al IVA), porque tiene cuenta corriente: identifica "
    "su deuda o su saldo a favor y el historial de pagos.";
const char* const NADA_QUE_BORRAR =
    "La ficha, porque tiene cuenta corriente: identifica su deuda o su saldo a favor y el historial de pagos. No "
    "tiene email ni teléfono cargados, así que no hay nada más para borrar.";

// Returns no row when the id does not exist. Only borrar asks for the locking read.
std::optional<db::Fila> fila_del_cliente(db::Sesion& db, int64_t id, bool para_borrar = false) {
  std::string sql =
      "SELECT id, tipo_documento, numero_documento, nombre, domicilio, condicion_iva_desc, email, telefono "
      "FROM clientes WHERE id = ?";
  // On PostgreSQL a sale or receipt being stored for this card finishes first (and is then seen),
  // and one that comes later waits for the erasure.
  if (para_borrar && db.motor() == db::TipoMotor::postgres) sql += " FOR UPDATE";
  return db.una(sql, {id});
}

db::Fila cliente_o_404(db::Sesion& db, int64_t id) {
  auto f = fila_del_cliente(db, id);
  if (!f) throw ErrorDeBusqueda(NO_EXISTE);
  return *f;
}

// A value made only of spaces counts as empty.
bool lleno(const db::Fila& f, const char* columna) { return !recortar(f.texto(columna)).empty(); }

// The card's document as the log keeps it; none when it has only zeros or blanks.
std::optional<std::string> documento_del_registro(const db::Fila& cliente) {
  std::string numero = recortar(cliente.texto("numero_documento"));
  if (documento_normalizado(numero).empty()) return std::nullopt;
  // The trimmed text as typed is stored, not the normalised form. anotar_acceso and pedidos match
  // the log on exactly this text.
  return numero;
}

// A missing or unknown voucher type falls back to the letter "C".
std::string letra_de(std::optional<int64_t> tipo) {
  if (tipo) {
    const auto& tipos = comprobante::TIPOS_COMPROBANTE();
    auto it = tipos.find(static_cast<int>(*tipo));
    if (it != tipos.end()) return it->second.letra;
  }
  return "C";
}

// The parsed date is kept apart from c.fecha, which holds display text, so that documents can be
// sorted by their real date.
struct Documento {
  std::optional<FechaHora> fecha;
  Comprobante c;
};

Documento documento(std::string tipo, std::string numero, const std::optional<std::string>& fecha, double importe) {
  Documento d;
  // A date that is missing, or that FechaHora::leer cannot read, is shown as RAYA and sorts with
  // the undated documents.
  if (fecha) d.fecha = FechaHora::leer(*fecha);
  d.c.tipo = std::move(tipo);
  d.c.numero = std::move(numero);
  d.c.fecha = d.fecha ? d.fecha->dia_mes_anio() : RAYA;
  d.c.importe = importe;
  return d;
}

bool antes(const Documento& a, const Documento& b) { return a.fecha < b.fecha; }  // undated first

// Sales of the card: linked to it, or issued to its document when no living card holds them.
// The type must match too: DNI 20123456 and a CUIT that happens to share digits are different
// people.
std::pair<std::string, db::Parametros> filtro_de_ventas(const db::Fila& cliente) {
  std::string filtro = "cliente_id = ?";
  db::Parametros p{cliente.entero("id")};
  auto tipo = cliente.entero_opt("tipo_documento");
  std::string numero = cliente.texto("numero_documento");
  if (documento_plausible(tipo, numero)) {
    // The documento_plausible check keeps a card with an empty or malformed number from matching
    // unrelated sales. The NOT EXISTS clause catches sales whose linked card has since been
    // deleted. Parameters are pushed in placeholder order: the id, the type, then the normalised
    // number.
    filtro += " OR (cliente_tipo_documento = ? AND " + documento_normalizado_sql("cliente_numero_documento") +
              " = ? AND (cliente_id IS NULL OR NOT EXISTS (SELECT 1 FROM clientes c WHERE c.id = ventas.cliente_id)))";
    p.push_back(*tipo);
    p.push_back(documento_normalizado(numero));
  }
  // Parenthesised so that the OR stays grouped when the filter is placed after WHERE or inside a
  // subquery.
  return {"(" + filtro + ")", std::move(p)};
}

std::vector<Documento> ventas_del_cliente(db::Sesion& db, const db::Fila& cliente) {
  auto [filtro, p] = filtro_de_ventas(cliente);
  std::vector<Documento> ventas;
  std::vector<int64_t> ids;
  for (auto& v : db.consultar("SELECT id, fecha, total, punto_de_venta, numero_comprobante, tipo_comprobante "
                              "FROM ventas WHERE " + filtro + " ORDER BY id",
                              p)) {
    ventas.push_back(documento("Factura " + letra_de(v.entero_opt("tipo_comprobante")),
                               cc::numero_factura(v.entero_opt("punto_de_venta"), v.entero_opt("numero_comprobante")),
                               v.texto_opt("fecha"), v.real_opt("total").value_or(0)));
    ids.push_back(v.entero("id"));
  }
  // Indices are sorted instead of the sales themselves, so ids[i] stays paired with ventas[i]
  // during the merge below.
  std::vector<std::size_t> orden(ventas.size());
  for (std::size_t i = 0; i < orden.size(); ++i) orden[i] = i;
  std::stable_sort(orden.begin(), orden.end(), [&](std::size_t a, std::size_t b) { return antes(ventas[a], ventas[b]); });

  std::vector<std::pair<int64_t, Documento>> notas;
  // The same filter and parameters are used as a subquery, so credit notes are fetched for exactly
  // the sales listed above.
  for (auto& n : db.consultar("SELECT venta_id, fecha, importe, punto_de_venta, numero_comprobante, tipo_comprobante "
                              "FROM notas_credito WHERE venta_id IN (SELECT id FROM ventas WHERE " + filtro +
                                  ") ORDER BY id",
                              p))
    notas.emplace_back(n.entero("venta_id"),
                       documento("Nota de crédito " + letra_de(n.entero_opt("tipo_comprobante")),
                                 cc::numero_factura(n.entero_opt("punto_de_venta"), n.entero_opt("numero_comprobante")),
                                 n.texto_opt("fecha"), n.real_opt("importe").value_or(0)));
  // A stable sort by sale id keeps the notes of each sale in id order, and makes them searchable
  // with lower_bound.
  std::stable_sort(notas.begin(), notas.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  std::vector<Documento> r;
  r.reserve(ventas.size() + notas.size());
  // Each sale, in date order, is followed right away by its own credit notes. The notes are moved
  // out, and each is emitted once because sale ids are unique.
  for (std::size_t i : orden) {
    r.push_back(std::move(ventas[i]));
    auto desde = std::lower_bound(notas.begin(), notas.end(), ids[i],
                                  [](const auto& n, int64_t id) { return n.first < id; });
    for (auto it = desde; it != notas.end() && it->first == ids[i]; ++it) r.push_back(std::move(it->second));
  }
  return r;
}

struct Plan {
  std::string modo;
  std::vector<std::string> se_borra, se_conserva;
  std::size_t comprobantes = 0;
  bool cuenta_corriente = false;
};

std::string plural(std::size_t n, const char* palabra) { return std::string(palabra) + (n == 1 ? "" : "s"); }

// The mode depends only on the current account and the contact data. With no account, the whole
// card goes. With an account and an email or phone, only the contact goes. With an account and no
// contact, nothing goes. Issued vouchers never change the mode; they only add a note about what is
// kept.
Plan calcular_plan(db::Sesion& db, const db::Fila& cliente, std::size_t comprobantes) {
  Plan p;
  p.comprobantes = comprobantes;
  p.cuenta_corriente = cc::tiene_movimientos(db, cliente.entero("id"));
  std::vector<std::string> contacto;
  if (lleno(cliente, "email")) contacto.push_back("el email");
  if (lleno(cliente, "telefono")) contacto.push_back("el teléfono");
  if (!p.cuenta_corriente) {
    p.modo = BORRAR_FICHA;
    p.se_borra.push_back(std::string("La ficha completa: nombre, documento, domicilio, condición frente al IVA") +
                         (contacto.empty() ? "." : ", email y teléfono."));
  } else if (!contacto.empty()) {
    p.modo = BORRAR_CONTACTO;
    std::string datos = unir(contacto, " y ");
    // contacto is never empty in this branch. "el email y el teléfono" becomes "El email y el
    // teléfono".
    datos[0] = 'E';  // "el ..." → "El ..."
    p.se_borra.push_back(datos + ": no hacen falta para la cuenta corriente.");
    p.se_conserva.push_back(FICHA_POR_CUENTA);
  } else {
    p.modo = NADA;
    p.se_conserva.push_back(NADA_QUE_BORRAR);
  }
  if (comprobantes > 0)
    p.se_conserva.push_back("Los datos impresos en " + std::to_string(comprobantes) + " " +
                            plural(comprobantes, "comprobante") + " " + plural(comprobantes, "emitido") +
                            " a su nombre. La ley obliga a conservar la documentación comercial durante 10 años "
                            "(Código Civil y Comercial, art. 328), y en ese caso no corresponde borrarla (ley 25.326, "
                            "art. 16 inc. 5).");
  return p;
}

Json a_json(const Plan& p) {
  return Json{{"modo", p.modo},
              {"se_borra", p.se_borra},
              {"se_conserva", p.se_conserva},
              {"comprobantes", p.comprobantes},
              {"cuenta_corriente", p.cuenta_corriente}};
}

// The date is the current time, and the document is written as null when it is absent.
void anotar(db::Sesion& db, const char* tipo, const std::string& nombre, const std::optional<std::string>& documento,
            const std::string& resultado) {
  db.insertar("solicitudes_datos", {{"fecha", FechaHora::ahora().texto_db()},
                                    {"tipo", db::v(tipo)},
                                    {"cliente_nombre", nombre},
                                    {"cliente_documento", db::v(documento)},
                                    {"resultado", resultado}});
}

}  // namespace

// CUIT and CUIL need 11 digits and a valid check digit. DNI needs 7 or 8 digits. Any other type is
// never plausible, so for example a DNI of "1234567" passes while a 10-digit CUIT does not.
bool documento_plausible(std::optional<int64_t> tipo, const std::string& numero) {
  if (!tipo) return false;
  std::string d = documento_normalizado(numero);
  if (*tipo == DOC_CUIT || *tipo == DOC_CUIL) return d.size() == 11 && digito_verificador_valido(d);
  if (*tipo == DOC_DNI) return d.size() == 7 || d.size() == 8;
  return false;
}

std::vector<Comprobante> comprobantes(db::Sesion& db, const db::Fila& cliente) {
  std::vector<Documento> todos = ventas_del_cliente(db, cliente);
  for (auto& r : db.consultar("SELECT numero, fecha, importe, punto_de_venta, anulado FROM recibos WHERE cliente_id = ? "
                              "ORDER BY id",
                              {cliente.entero("id")}))
    todos.push_back(documento(r.booleano("anulado") ? "Recibo X (anulado)" : "Recibo X",
                              cc::numero_recibo(r.entero_opt("punto_de_venta"), r.entero_opt("numero")),
                              r.texto_opt("fecha"), r.real_opt("importe").value_or(0)));
  // Receipts are appended after the sales, then a stable sort by date merges them. Undated
  // documents come first, and on equal dates the earlier list order is kept.
  std::stable_sort(todos.begin(), todos.end(), antes);
  std::vector<Comprobante> r;
  r.reserve(todos.size());
  for (auto& d : todos) r.push_back(std::move(d.c));
  return r;
}

Json plan_de_borrado(db::Sesion& db, int64_t cliente_id) {
  auto cliente = cliente_o_404(db, cliente_id);
  return a_json(calcular_plan(db, cliente, comprobantes(db, cliente).size()));
}

// The keys of the returned object are the ones Informe reads. Blank card values are shown as RAYA.
// "documento" is null unless the card has a document in the form the log keeps.
Json informe(db::Sesion& db, int64_t cliente_id, const Json& config) {
  auto cliente = cliente_o_404(db, cliente_id);
  auto docs = comprobantes(db, cliente);
  bool cuenta = cc::tiene_movimientos(db, cliente_id);
  auto valor = [](const std::string& s) { return recortar(s).empty() ? std::string(RAYA) : s; };
  std::string nombre = cliente.texto("nombre");
  std::string numero = cliente.texto("numero_documento");

  Json ficha = Json::array();
  auto fila = [&](const char* dato, const std::string& v) { ficha.push_back(Json{{"dato", dato}, {"valor", valor(v)}}); };
  fila("Nombre o razón social", nombre);
  fila("Documento", comprobante::_documento(cliente.entero_opt("tipo_documento"), numero));
  fila("Condición frente al IVA", cliente.texto("condicion_iva_desc"));
  fila("Domicilio", cliente.texto("domicilio"));
  fila("Email", cliente.texto("email"));
  fila("Teléfono", cliente.texto("telefono"));

  Json usos = Json::array({"Emitir las facturas de sus compras, como exige ARCA."});
  if (cuenta) usos.push_back("Llevar su cuenta corriente: lo que compró a cuenta, sus pagos y su saldo.");
  if (lleno(cliente, "email") || lleno(cliente, "telefono"))
    usos.push_back(
        "Comunicarse con usted por sus compras (email y teléfono). No se imprimen en las facturas ni se usan con "
        "fines publicitarios.");

  Json lista = Json::array();
  for (auto& d : docs)
    lista.push_back(Json{{"tipo", d.tipo}, {"numero", d.numero}, {"fecha", d.fecha}, {"importe", d.importe}});

  // A missing or blank configuration value falls back to AGENCIA_POR_DEFECTO.
  std::string agencia = recortar(texto_de(config, CLAVE_AGENCIA));
  auto registro = documento_del_registro(cliente);
  return Json{{"nombre", nombre},
              {"documento", registro ? Json(*registro) : Json()},
              {"archivo", nombre_del_informe(nombre, numero)},
              {"ficha", std::move(ficha)},
              {"usos", std::move(usos)},
              {"comprobantes", std::move(lista)},
              {"cuenta_corriente", cuenta},
              {"emisor", comprobante::datos_emisor(config)},
              {"fecha", FechaHora::ahora().dia_mes_anio_hora()},
              {"agencia", agencia.empty() ? std::string(AGENCIA_POR_DEFECTO) : agencia}};
}

std::string nombre_del_informe(const std::string& nombre, const std::string& documento) {
  return "Datos personales - " + carpeta::nombre_de_carpeta(nombre, documento) + ".pdf";
}

// ---- The report PDF ----

namespace {

using namespace dibujo_pdf;

// Page coordinates decrease downward. LUGAR_SECCION and LUGAR_DERECHOS are the room a heading
// needs above the footer to stay on its page. The rights section asks for more, since its
// paragraphs follow it. LARGO_VALOR is where card values are cut.
constexpr double Y_CONTINUACION = ALTO_PAGINA - 18;
constexpr double INTERLINEADO = 4.3;
constexpr double LUGAR_SECCION = 30;
constexpr double LUGAR_DERECHOS = 45;
constexpr std::size_t LARGO_VALOR = 95;

// Returns a static empty object when obj is not an object or lacks the key, so chained lookups
// never throw. The reference points either into obj or at the static.
const Json& miembro(const Json& obj, const char* clave) {
  static const Json vacio = Json::object();
  if (!obj.is_object()) return vacio;
  auto it = obj.find(clave);
  return it == obj.end() ? vacio : *it;
}

// Holds only a reference to the report data, which must outlive dibujar. dibujar_informe meets
// this by drawing at once.
class Informe {
 public:
  explicit Informe(const Json& datos) : d_(datos) {
    nombre_ = texto_de(d_, "nombre");
    fecha_ = texto_de(d_, "fecha");
    const Json& emisor = miembro(d_, "emisor");
    comercio_ = recortar(campo(emisor, "nombre_fantasia"));
    // The trade name is preferred, and the legal name is used when that is blank.
    if (comercio_.empty()) comercio_ = campo(emisor, "razon_social");
  }

  std::string dibujar() {
    const Json& emisor = miembro(d_, "emisor");
    c_.titulo("Datos personales - " + nombre_);
    double y = encabezado(c_, emisor, "X", "", "DATOS PERSONALES", "", fecha_, "Informe de acceso · Ley 25.326");
    y = franja_fiscal(c_, y, emisor);
    y = franja(c_, y, 9, {"Titular de los datos: " + nombre_});
    // Passed to the tables so they break pages with the same footer and continuation header as the
    // paragraphs.
    auto al_saltar = [this] { return saltar(); };
    const bool cuenta = booleano_de(d_, "cuenta_corriente");

    y = seccion(y, "1. Datos que guardamos en su ficha");
    std::vector<pdf_cuenta::FilaTabla> ficha;
    for (auto& f : miembro(d_, "ficha")) ficha.push_back({{campo(f, "dato"), cortar_utf8(campo(f, "valor"), LARGO_VALOR)}});
    y = pdf_cuenta::_tabla(c_, y, {{"Dato", IZQ}, {"Valor", IZQ + 50}}, ficha, 6, al_saltar);

    y = seccion(y, "2. Para qué los usamos");
    for (auto& u : miembro(d_, "usos")) y = parrafo(y, "• " + u.get<std::string>());
    y -= 2;

    y = seccion(y, "3. A quién se comunican");
    y = parrafo(y,
                "• ARCA recibe el tipo y número de documento y la condición frente al IVA al autorizar cada factura "
                "electrónica. Es una obligación legal.");
    y = parrafo(y,
                "• El sistema de gestión donde se registran las ventas los guarda por cuenta del comercio y no los usa "
                "para ningún otro fin.");
    y = parrafo(y, "• No se venden ni se ceden a nadie más.");
    y -= 2;

    y = seccion(y, "4. Comprobantes emitidos a su nombre");
    const Json& docs = miembro(d_, "comprobantes");
    if (docs.is_array() && !docs.empty()) {
      std::vector<pdf_cuenta::FilaTabla> filas;
      filas.reserve(docs.size());
      for (auto& x : docs)
        filas.push_back({{campo(x, "tipo") + " " + campo(x, "numero"), campo(x, "fecha"), _plata(miembro(x, "importe"))}});
      y = pdf_cuenta::_tabla(c_, y,
                             {{"Comprobante", IZQ},
                              {"Fecha", IZQ + 75},
                              {"Importe", DER, pdf_cuenta::Alineacion::der}},
                             filas, 6, al_saltar);
      y = parrafo(y,
                  "Cada comprobante lleva impresos su nombre, documento, domicilio y condición frente al IVA tal "
                  "como estaban al emitirlo.",
                  8.5);
    } else {
      y = parrafo(y, "No hay comprobantes emitidos a su nombre.");
    }
    y -= 2;

    y = seccion(y, "5. Cuánto tiempo los guardamos");
    y = parrafo(y,
                "• Los comprobantes: 10 años, porque la ley obliga a conservar la documentación comercial (Código "
                "Civil y Comercial, art. 328). Durante ese plazo no pueden borrarse.");
    y = parrafo(y, std::string("• La ficha: mientras sea cliente o tenga cuenta corriente. Puede pedir que la borremos "
                               "en cualquier momento") +
                       (cuenta ? " una vez cancelada la cuenta corriente." : "."));
    y -= 2;

    y = seccion(y, "6. Sus derechos", LUGAR_DERECHOS);
    y = parrafo(y,
                "Puede pedirnos ver sus datos (respondemos dentro de los 10 días corridos), corregirlos o borrarlos "
                "(dentro de los 5 días hábiles), escribiéndonos o acercándose a " +
                    comercio_ + ", " + campo(miembro(d_, "emisor"), "domicilio") + ".",
                8.5);
    y = parrafo(y,
                "El titular de los datos personales tiene la facultad de ejercer el derecho de acceso a los mismos en "
                "forma gratuita a intervalos no inferiores a seis meses, salvo que se acredite un interés legítimo al "
                "efecto conforme lo establecido en el artículo 14, inciso 3 de la Ley N° 25.326.",
                8.5);
    y = parrafo(y,
                "La AGENCIA DE ACCESO A LA INFORMACIÓN PÚBLICA, en su carácter de Órgano de Control de la Ley N° "
                "25.326, tiene la atribución de atender las denuncias y reclamos que interpongan quienes resulten "
                "afectados en sus derechos por incumplimiento de las normas vigentes en materia de protección de "
                "datos personales.",
                8.5);
    // The returned height is not needed, since nothing is drawn below this paragraph.
    parrafo(y, "Más información: " + texto_de(d_, "agencia"), 8.5);

    // The last page gets its footer and mark here. Earlier pages get theirs in saltar.
    pie_de_pagina();
    firma_marca(c_);
    return c_.bytes();
  }

 private:
  const Json& d_;
  Lienzo c_;
  std::string nombre_, fecha_, comercio_;
  int pagina_ = 1;

  // A heading goes on a new page when less than `lugar` units would remain above the footer, so a
  // heading is never left alone at the bottom.
  double seccion(double y, const std::string& titulo, double lugar = LUGAR_SECCION) {
    y -= 9;
    if (y < pdf_cuenta::PIE + lugar) y = saltar() - 3;
    c_.texto(IZQ, y, titulo, Fuente::negrita, 10.5);
    return y - 1.5;
  }

  // Lines are measured before drawing. A paragraph of 3 lines needs (3+1)·4.3 = 17.2 units above
  // the footer, or it starts a new page. Returning y + 2.8 makes the gap to the next paragraph
  // smaller than a full line.
  double parrafo(double y, const std::string& texto, double tamano = 9) {
    auto lineas = pdf_cuenta::_lineas(c_, texto, DER - IZQ, Fuente::normal, tamano);
    if (y - static_cast<double>(lineas.size() + 1) * INTERLINEADO < pdf_cuenta::PIE) y = saltar();
    y -= INTERLINEADO;
    for (auto& l : lineas) {
      c_.texto(IZQ, y, l, Fuente::normal, tamano);
      y -= INTERLINEADO;
    }
    return y + 2.8;
  }

  void pie_de_pagina() {
    c_.texto(IZQ, pdf_cuenta::PIE - 8, comercio_ + " · Datos personales de " + nombre_ + " · " + fecha_,
             Fuente::normal, 7.5);
    c_.texto_derecha(DER, pdf_cuenta::PIE - 8, "Página " + std::to_string(pagina_), Fuente::normal, 7.5);
  }

  // The footer and mark must be drawn before nueva_pagina so they land on the page being closed.
  // pagina_ is then incremented for the next footer.
  double saltar() {
    pie_de_pagina();
    firma_marca(c_);
    c_.nueva_pagina();
    ++pagina_;
    c_.texto(IZQ, Y_CONTINUACION, "Datos personales de " + nombre_ + " (continuación)", Fuente::negrita, 10);
    return Y_CONTINUACION - 6;
  }
};

}  // namespace

std::string dibujar_informe(const Json& datos) { return Informe(datos).dibujar(); }

// ---- Requests ----

void anotar_acceso(db::Sesion& db, const std::string& nombre, const std::optional<std::string>& documento) {
  // The check and the insert are one writing unit: two reports at once log one request.
  db.deshacer();
  db::bloquear(db, CANDADO_SOLICITUDES);
  FechaHora hoy = FechaHora::ahora();
  // Truncated to midnight, so the check finds any access logged today. A second report on the same
  // day adds no row.
  hoy.hora = hoy.minuto = hoy.segundo = hoy.micro = 0;
  std::string sql = "SELECT id FROM solicitudes_datos WHERE tipo = ? AND cliente_nombre = ? AND fecha >= ? AND ";
  db::Parametros p{db::v(ACCESO), nombre, hoy.texto_db()};
  if (documento) {
    sql += "cliente_documento = ?";
    p.push_back(*documento);
  } else {
    // Without a document, the check matches entries stored as null or as empty text.
    sql += "(cliente_documento IS NULL OR cliente_documento = '')";
  }
  if (!db.una(sql + " LIMIT 1", p)) anotar(db, ACCESO, nombre, documento, "Se generó el informe de sus datos personales.");
  db.confirmar();
}

// The confirmation is checked before any lock or read. The plan is recomputed here under the locks
// rather than taken from the client, so the action reflects the card as it is now.
Json borrar(db::Sesion& db, int64_t cliente_id, const std::string& confirmacion) {
  if (mayusculas(recortar(confirmacion)) != PALABRA_DE_CONFIRMACION)
    throw ErrorDeValor("Para confirmar, escribí BORRAR.");
  // Before the first read: an undo of an import reads its kept values under the first lock, and
  // the customer book's writers take the second.
  db::bloquear(db, importador::CANDADO);
  db::bloquear(db, clientes::CANDADO);
  // The locking read comes after both locks are taken.
  auto cliente = fila_del_cliente(db, cliente_id, true);
  if (!cliente) throw ErrorDeBusqueda(NO_EXISTE);
  const std::size_t n = comprobantes(db, *cliente).size();
  Plan plan = calcular_plan(db, *cliente, n);
  const std::string nombre = cliente->texto("nombre");
  const auto documento = documento_del_registro(*cliente);

  std::string mensaje;
  if (plan.modo == BORRAR_FICHA) {
    std::string resultado = "Se borró la ficha completa.";
    if (n > 0)
      resultado += " Se " + std::string(n == 1 ? "conserva " : "conservan ") + std::to_string(n) + " " +
                   plural(n, "comprobante") + " por obligación legal.";
    // The sales keep the buyer data printed on them; only the link to the card goes.
    db.ejecutar("UPDATE ventas SET cliente_id = NULL WHERE cliente_id = ?", {cliente_id});
    importador::olvidar_cliente(db, cliente_id, false);
    // The log entry is written in the same unit as the changes, and the single confirmar below
    // commits them together.
    anotar(db, SUPRESION, nombre, documento, resultado);
    db.ejecutar("DELETE FROM clientes WHERE id = ?", {cliente_id});
    mensaje = "Se borraron los datos de " + nombre + ".";
  } else if (plan.modo == BORRAR_CONTACTO) {
    // The fields are set to empty text, which lleno then treats as empty.
    db.ejecutar("UPDATE clientes SET email = ?, telefono = ? WHERE id = ?", {db::v(""), db::v(""), cliente_id});
    importador::olvidar_cliente(db, cliente_id, true);
    anotar(db, SUPRESION, nombre, documento,
           "Se borraron el email y el teléfono. La ficha se conserva por la cuenta corriente y los comprobantes por "
           "obligación legal.");
    mensaje = "Se borraron el email y el teléfono de " + nombre +
              ". El resto se conserva por la cuenta corriente y por obligación legal.";
  } else {
    // Even when nothing can be erased, the request is still logged.
    anotar(db, SUPRESION, nombre, documento, "No había datos que se pudieran borrar (cuenta corriente y comprobantes).");
    mensaje = "No hay datos de " + nombre + " que se puedan borrar: se conservan por obligación legal.";
  }
  db.confirmar();
  Json r = a_json(plan);
  r["mensaje"] = mensaje;
  return r;
}

// Filters on the same name and document text that anotar_acceso and borrar write. Entries logged
// under an earlier name of the card are therefore not listed. Without cliente_id, every entry is
// listed up to `limite`.
Json pedidos(db::Sesion& db, std::optional<int64_t> cliente_id, int limite) {
  std::string sql = "SELECT fecha, tipo, cliente_nombre, cliente_documento, resultado FROM solicitudes_datos";
  db::Parametros p;
  if (cliente_id) {
    auto cliente = cliente_o_404(db, *cliente_id);
    sql += " WHERE cliente_nombre = ? AND ";
    p.push_back(cliente.texto("nombre"));
    if (auto documento = documento_del_registro(cliente)) {
      sql += "cliente_documento = ?";
      p.push_back(*documento);
    } else {
      sql += "(cliente_documento IS NULL OR cliente_documento = '')";
    }
  }
  sql += " ORDER BY fecha DESC, id DESC LIMIT ?";
  p.push_back(static_cast<int64_t>(limite));
  Json lista = Json::array();
  for (auto& r : db.consultar(sql, p)) {
    auto texto = r.texto_opt("fecha");
    // An unreadable date is returned as null, and so is an empty document.
    auto fecha = texto ? FechaHora::leer(*texto) : std::nullopt;
    auto documento = r.texto_opt("cliente_documento");
    lista.push_back(Json{{"fecha", fecha ? Json(fecha->iso()) : Json()},
                         {"tipo", r.texto("tipo")},
                         {"cliente_nombre", r.texto("cliente_nombre")},
                         {"cliente_documento", documento && !documento->empty() ? Json(*documento) : Json()},
                         {"resultado", r.texto("resultado")}});
  }
  return Json{{"pedidos", std::move(lista)}};
}

// ---- Routes ----

namespace {

using servicio::Pedido;
using servicio::Respuesta;

int64_t id_de(Pedido& p) { return p.parametro_entero("cliente_id"); }

struct InformeListo {
  std::string bytes, archivo, nombre;
  std::optional<std::string> documento;
};

// The report data is read first. Only a failure while drawing is turned into an HTTP 500.
InformeListo producir(Pedido& p) {
  Json datos = informe(p.db(), id_de(p), *p.config);
  InformeListo r;
  r.archivo = texto_de(datos, "archivo");
  r.nombre = texto_de(datos, "nombre");
  // Stays unset when the report has a null document, so the log stores no document.
  if (datos["documento"].is_string()) r.documento = datos["documento"].get<std::string>();
  try {
    r.bytes = dibujar_informe(datos);
  } catch (const std::exception& e) {
    throw ErrorHttp(500, "No se pudo generar el informe: " + std::string(e.what()));
  }
  return r;
}

Respuesta ver_datos(Pedido& p) {
  auto& db = p.db();
  auto cliente = cliente_o_404(db, id_de(p));
  Plan plan = calcular_plan(db, cliente, comprobantes(db, cliente).size());
  return Respuesta::json(Json{{"nombre", cliente.texto("nombre")}, {"plan", a_json(plan)}});
}

Respuesta informe_pdf(Pedido& p) {
  bool ver = documents::ver_de(p);
  auto listo = producir(p);
  // Logged only after the PDF has been produced.
  anotar_acceso(p.db(), listo.nombre, listo.documento);
  return Respuesta::archivo(std::move(listo.bytes), "application/pdf", listo.archivo, !ver);
}


Respuesta guardar_informe(Pedido& p) {
  auto listo = producir(p);
  // Ends any open transaction before the save dialog, which can wait on the person indefinitely.
  p.db().deshacer();  // nothing stays open while the person chooses where to save
  // The file is written into a private temporary folder under its final name, and
  // documents::guardar_copia then takes it from there.
  CarpetaPrivada trabajo("tarvana-informe-");
  fs::path archivo = trabajo.ruta() / listo.archivo;
  try {
    escribir_archivo_atomico(archivo, listo.bytes);
  } catch (const std::exception& e) {
    throw ErrorHttp(500, "No se pudo guardar la copia: " + std::string(e.what()));
  }
  Respuesta r = documents::guardar_copia(archivo);
  // booleano_de defaults to true, so a reply without "cancelado" counts as cancelled and is not
  // logged.
  if (!booleano_de(r.cuerpo, "cancelado", true)) anotar_acceso(p.db(), listo.nombre, listo.documento);
  return r;
}

Respuesta ver_pedidos(Pedido& p) {
  std::optional<int64_t> id;
  if (auto v = p.valor_consulta("cliente_id")) id = std::stoll(*v);  // checked as an integer by the frame
  return Respuesta::json(pedidos(p.db(), id));
}

Respuesta borrar_datos(Pedido& p) {
  return Respuesta::json(borrar(p.db(), id_de(p), texto_de(p.cuerpo, "confirmacion")));
}

void ruta(const char* metodo, const char* patron, const char* operacion, servicio::Manejador m, const char* resumen,
          servicio::Modo modo = servicio::Modo::ambos, std::vector<servicio::Campo> consulta = {},
          std::vector<servicio::Campo> cuerpo = {}) {
  servicio::Ruta r;
  r.metodo = metodo;
  r.patron = patron;
  r.operacion = operacion;
  r.manejador = std::move(m);
  r.resumen = resumen;
  r.modo = modo;
  r.consulta = std::move(consulta);
  // Read before `cuerpo` is moved; any body field makes the route expect a JSON body.
  r.cuerpo_json = !cuerpo.empty();
  r.cuerpo = std::move(cuerpo);
  servicio::registrar(std::move(r));
}

}  // namespace

// Only the save-where-you-choose route is limited to desktop mode.
void registrar_rutas() {
  ruta("GET", "/api/clientes/{cliente_id}/datos-personales", "datos_personales_del_cliente", ver_datos,
       "Qué datos personales se guardan del cliente y qué haría el borrado");
  ruta("GET", "/api/clientes/{cliente_id}/datos-personales/pdf", "informe_datos_personales", informe_pdf,
       "Informe en PDF de los datos personales del cliente", servicio::Modo::ambos,
       {{"ver", servicio::TipoCampo::booleano}});
  ruta("POST", "/api/clientes/{cliente_id}/datos-personales/guardar-pdf", "guardar_informe_datos_personales",
       guardar_informe, "Guarda el informe de datos personales donde elijas", servicio::Modo::solo_escritorio);
  ruta("POST", "/api/clientes/{cliente_id}/datos-personales/borrar", "borrar_datos_personales", borrar_datos,
       "Borra los datos personales del cliente que se pueden borrar", servicio::Modo::ambos, {},
       {{"confirmacion", servicio::TipoCampo::texto}});
  ruta("GET", "/api/datos-personales/pedidos", "pedidos_de_datos_personales", ver_pedidos,
       "Registro de los pedidos de acceso y de borrado de datos personales", servicio::Modo::ambos,
       {{"cliente_id", servicio::TipoCampo::entero}});
}

}  // namespace tarvana::datos_personales
