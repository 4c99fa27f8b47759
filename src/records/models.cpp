#include "records/models.h"

#include <algorithm>
#include <set>

#include "common/documentos.h"
#include "common/fechas.h"

namespace tarvana::db {

namespace {

using T = TipoColumna;

Columna id() {
  Columna c{"id", T::entero};
  c.clave_primaria = true;
  c.indice = true;
  return c;
}
Columna col(std::string n, T t, std::string defecto = "") {
  Columna c{std::move(n), t};
  c.por_defecto = std::move(defecto);
  return c;
}
Columna indexada(std::string n, T t) {
  Columna c{std::move(n), t};
  c.indice = true;
  return c;
}
Columna ref(std::string n, std::string a, bool indice) {
  Columna c{std::move(n), T::entero};
  c.referencia = std::move(a);
  c.indice = indice;
  return c;
}

std::vector<Tabla> definir() {
  std::vector<Tabla> ts;
  {
    Columna sku{"sku", T::texto};
    sku.unico = true;
    ts.push_back({"productos", "ProductoDB",
                  {id(), sku, col("nombre", T::texto), col("categoria", T::texto), col("cantidad_stock", T::real),
                   col("precio", T::real), col("unidad", T::texto, "un")}});
  }
  ts.push_back({"clientes", "ClienteDB",
                {id(), col("tipo_documento", T::entero, "96"), indexada("numero_documento", T::texto),
                 col("nombre", T::texto), col("domicilio", T::texto), col("condicion_iva_id", T::entero, "5"),
                 col("condicion_iva_desc", T::texto, "Consumidor Final"), col("email", T::texto),
                 col("telefono", T::texto)}});
  ts.push_back({"ventas", "VentaDB",
                {id(), col("fecha", T::fecha_hora, "ahora"), col("cliente", T::texto), col("total", T::real),
                 col("cae", T::texto), col("vencimiento_cae", T::texto), ref("cliente_id", "clientes.id", false),
                 col("cliente_tipo_documento", T::entero), col("cliente_numero_documento", T::texto),
                 col("cliente_domicilio", T::texto), col("cliente_condicion_iva_id", T::entero),
                 col("cliente_condicion_iva_desc", T::texto), col("punto_de_venta", T::entero),
                 col("numero_comprobante", T::entero), col("tipo_comprobante", T::entero),
                 col("condicion_pago", T::texto, "contado")}});
  ts.push_back({"detalle_ventas", "DetalleVentaDB",
                {id(), ref("venta_id", "ventas.id", false), col("sku_producto", T::texto),
                 col("nombre_producto", T::texto), col("cantidad_vendida", T::real), col("precio_unitario", T::real),
                 col("unidad", T::texto, "un")}});
  ts.push_back({"bonificaciones", "BonificacionDB",
                {id(), ref("venta_id", "ventas.id", true), col("motivo", T::texto), col("tipo", T::texto),
                 col("valor", T::real), col("importe", T::real)}});
  {
    Columna numero{"numero", T::entero};
    numero.unico = true;
    ts.push_back({"recibos", "ReciboDB",
                  {id(), numero, col("fecha", T::fecha_hora, "ahora"), ref("cliente_id", "clientes.id", true),
                   col("cliente_nombre", T::texto), col("cliente_tipo_documento", T::entero),
                   col("cliente_numero_documento", T::texto), col("cliente_domicilio", T::texto),
                   col("cliente_condicion_iva_desc", T::texto), col("importe", T::real),
                   col("medio_pago", T::texto, "efectivo"), col("observaciones", T::texto),
                   col("punto_de_venta", T::entero), col("anulado", T::booleano, "0"),
                   col("fecha_anulacion", T::fecha_hora), col("motivo_anulacion", T::texto)}});
  }
  ts.push_back({"imputaciones", "ImputacionDB",
                {id(), ref("recibo_id", "recibos.id", true), ref("venta_id", "ventas.id", true),
                 col("importe", T::real), col("fecha", T::fecha_hora, "ahora"), col("origen", T::texto, "recibo")}});
  ts.push_back({"notas_credito", "NotaCreditoDB",
                {id(), ref("venta_id", "ventas.id", true), col("fecha", T::fecha_hora, "ahora"),
                 col("punto_de_venta", T::entero), col("numero_comprobante", T::entero),
                 col("tipo_comprobante", T::entero), col("cae", T::texto), col("vencimiento_cae", T::texto),
                 col("importe", T::real), col("alcance", T::texto), col("motivo", T::texto),
                 col("devolvio_stock", T::booleano, "0")}});
  {
    Columna clave{"clave", T::texto};
    clave.clave_primaria = true;
    ts.push_back({"ajustes", "AjustesDB", {clave, col("valor", T::texto), col("actualizado", T::fecha_hora, "ahora")}});
  }
  ts.push_back({"consumo_arca", "ConsumoArcaDB",
                {id(), [] {
                   auto c = indexada("fecha", T::fecha_hora);
                   c.por_defecto = "ahora";
                   return c;
                 }(),
                 indexada("tipo", T::texto), col("detalle", T::texto), col("entorno", T::texto)}});
  {
    Columna ruta{"ruta", T::texto};
    ruta.clave_primaria = true;
    ts.push_back(
        {"archivos", "ArchivoDB", {ruta, col("contenido", T::binario), col("actualizado", T::fecha_hora, "ahora")}});
  }
  ts.push_back({"solicitudes_datos", "SolicitudDatosDB",
                {id(), col("fecha", T::fecha_hora, "ahora"), col("tipo", T::texto), col("cliente_nombre", T::texto),
                 col("cliente_documento", T::texto), col("resultado", T::texto)}});
  // A voucher about to be sent to ARCA for authorisation, recorded before it leaves so that an
  // answer lost in transit can be found again and stored.
  ts.push_back({"intenciones", "IntencionDB",
                {id(), col("fecha", T::fecha_hora, "ahora"), col("clase", T::texto), col("punto_de_venta", T::entero),
                 col("tipo_comprobante", T::entero), col("numero_comprobante", T::entero),
                 col("fecha_comprobante", T::entero), col("total", T::real), col("documento_tipo", T::entero),
                 col("documento_numero", T::texto), col("asociados", T::texto), col("datos", T::texto),
                 col("huella", T::texto), indexada("estado", T::texto), col("cae", T::texto),
                 col("vencimiento_cae", T::texto), col("registro_id", T::entero), col("resuelta", T::fecha_hora),
                 col("detalle", T::texto)}});
  ts.push_back({"importaciones", "ImportacionDB",
                {id(), col("fecha", T::fecha_hora, "ahora"), col("tipo", T::texto), col("archivo", T::texto),
                 col("detalle", T::texto), col("deshecha", T::booleano, "0")}});
  return ts;
}

std::string tipo_sql(T t, TipoMotor m) {
  switch (t) {
    case T::entero:
      return "INTEGER";
    case T::texto:
      return "VARCHAR";
    case T::real:
      return m == TipoMotor::sqlite ? "FLOAT" : "DOUBLE PRECISION";
    case T::fecha_hora:
      return m == TipoMotor::sqlite ? "DATETIME" : "TIMESTAMP WITHOUT TIME ZONE";
    case T::booleano:
      return "BOOLEAN";
    case T::binario:
      return m == TipoMotor::sqlite ? "BLOB" : "BYTEA";
  }
  return "VARCHAR";
}

// Columns that databases of earlier versions lack, in the order they were added.
struct Agregada {
  const char* tabla;
  const char* columna;
  const char* definicion;
};
const Agregada AGREGADAS[] = {
    {"productos", "unidad", "VARCHAR DEFAULT 'un'"},
    {"ventas", "punto_de_venta", "INTEGER"},
    {"ventas", "numero_comprobante", "INTEGER"},
    {"ventas", "tipo_comprobante", "INTEGER"},
    {"detalle_ventas", "nombre_producto", "VARCHAR"},
    {"detalle_ventas", "unidad", "VARCHAR DEFAULT 'un'"},
    {"ventas", "condicion_pago", "VARCHAR DEFAULT 'contado'"},
    {"ventas", "cliente_id", "INTEGER"},
    {"ventas", "cliente_tipo_documento", "INTEGER"},
    {"ventas", "cliente_numero_documento", "VARCHAR"},
    {"ventas", "cliente_domicilio", "VARCHAR"},
    {"ventas", "cliente_condicion_iva_id", "INTEGER"},
    {"ventas", "cliente_condicion_iva_desc", "VARCHAR"},
};

const std::pair<const char*, const char*> INDICES_DE_CONSULTA[] = {
    {"ventas", "fecha"},       {"ventas", "cliente_id"},         {"recibos", "fecha"},
    {"notas_credito", "fecha"}, {"detalle_ventas", "venta_id"},
};

// Document numbers are looked up in their normalised form (customers by the book's duplicate
// check, sales by a customer's history): indexes on that very expression, so the lookup is not a
// scan of every sale.
const std::pair<const char*, const char*> INDICES_DE_DOCUMENTO[] = {
    {"ventas", "cliente_numero_documento"},
    {"clientes", "numero_documento"},
};

std::set<std::string> tablas_existentes(Sesion& s) {
  std::set<std::string> r;
  Resultado filas = s.motor() == TipoMotor::sqlite
                        ? s.consultar("SELECT name FROM sqlite_master WHERE type = 'table'")
                        : s.consultar("SELECT table_name AS name FROM information_schema.tables "
                                      "WHERE table_schema = current_schema()");
  for (auto& f : filas) r.insert(f.texto("name"));
  return r;
}

std::set<std::string> columnas_existentes(Sesion& s, const std::string& tabla) {
  std::set<std::string> r;
  if (s.motor() == TipoMotor::sqlite) {
    // PRAGMA cannot take a parameter; the name comes from our own table list.
    for (auto& f : s.consultar("PRAGMA table_info(" + identificador(tabla) + ")")) r.insert(f.texto("name"));
  } else {
    for (auto& f : s.consultar("SELECT column_name AS name FROM information_schema.columns "
                               "WHERE table_schema = current_schema() AND table_name = ?",
                               {tabla}))
      r.insert(f.texto("name"));
  }
  return r;
}

std::string tabla_calificada(const std::string& tabla) {
  std::string esquema = esquema_actual();
  if (esquema.empty() || motor_actual() == TipoMotor::sqlite) return tabla;
  return identificador(esquema) + "." + tabla;
}

}  // namespace

const std::vector<Tabla>& tablas() {
  static const std::vector<Tabla> ts = definir();
  return ts;
}

const Tabla* tabla(std::string_view nombre) {
  for (auto& t : tablas())
    if (t.nombre == nombre) return &t;
  return nullptr;
}

bool tiene_id_entero(std::string_view nombre) {
  auto t = tabla(nombre);
  return t && !t->columnas.empty() && t->columnas.front().nombre == "id";
}

void completar_por_defecto(std::string_view nombre, std::vector<std::pair<std::string, Valor>>& columnas) {
  auto t = tabla(nombre);
  if (!t) return;
  for (auto& c : t->columnas) {
    if (c.por_defecto.empty()) continue;
    auto it = std::find_if(columnas.begin(), columnas.end(), [&](auto& p) { return p.first == c.nombre; });
    if (it != columnas.end() && !std::holds_alternative<std::monostate>(it->second)) continue;
    Valor valor;
    if (c.por_defecto == "ahora") valor = ahora_db();
    else if (c.tipo == TipoColumna::entero) valor = static_cast<int64_t>(std::stoll(c.por_defecto));
    else if (c.tipo == TipoColumna::booleano) valor = c.por_defecto == "1";
    else valor = c.por_defecto;
    if (it != columnas.end()) it->second = std::move(valor);
    else columnas.emplace_back(c.nombre, std::move(valor));
  }
}

std::vector<std::string> sql_de_creacion(const Tabla& t, TipoMotor m) {
  std::vector<std::string> sql;
  std::string s = "CREATE TABLE " + t.nombre + " (\n";
  std::string clave;
  std::vector<std::string> foraneas;
  for (auto& c : t.columnas) {
    if (c.clave_primaria && c.tipo == TipoColumna::entero && m == TipoMotor::postgres) {
      s += "\t" + c.nombre + " SERIAL NOT NULL,\n";
    } else {
      s += "\t" + c.nombre + " " + tipo_sql(c.tipo, m) + (c.clave_primaria ? " NOT NULL" : "") + ",\n";
    }
    if (c.clave_primaria) clave = c.nombre;
    if (!c.referencia.empty()) {
      auto punto = c.referencia.find('.');
      foraneas.push_back("FOREIGN KEY(" + c.nombre + ") REFERENCES " + c.referencia.substr(0, punto) + " (" +
                         c.referencia.substr(punto + 1) + ")");
    }
  }
  s += "\tPRIMARY KEY (" + clave + ")";
  for (auto& f : foraneas) s += ",\n\t" + f;
  s += "\n)";
  sql.push_back(s);
  for (auto& c : t.columnas) {
    if (!c.indice && !c.unico) continue;
    sql.push_back(std::string("CREATE ") + (c.unico ? "UNIQUE " : "") + "INDEX ix_" + t.nombre + "_" + c.nombre +
                  " ON " + t.nombre + " (" + c.nombre + ")");
  }
  return sql;
}

void preparar_base() {
  {
    auto s = sesion();
    s->escribir();
    auto existentes = tablas_existentes(*s);
    for (auto& t : tablas()) {
      if (existentes.count(t.nombre)) continue;
      for (auto& sql : sql_de_creacion(t, s->motor())) s->ejecutar(sql);
    }
    s->confirmar();
  }
  for (auto& a : AGREGADAS) {
    auto s = sesion();
    s->escribir();
    if (!columnas_existentes(*s, a.tabla).count(a.columna)) {
      s->ejecutar("ALTER TABLE " + tabla_calificada(a.tabla) + " ADD COLUMN " + a.columna + " " + a.definicion);
    }
    s->confirmar();
  }
  auto s = sesion();
  s->escribir();
  for (auto& [t, c] : INDICES_DE_CONSULTA) {
    std::string nombre = std::string("ix_") + t + "_" + c + "_consulta";
    s->ejecutar("CREATE INDEX IF NOT EXISTS " + nombre + " ON " + t + " (" + c + ")");
  }
  for (auto& [t, c] : INDICES_DE_DOCUMENTO) {
    std::string nombre = std::string("ix_") + t + "_" + c + "_normalizado";
    s->ejecutar("CREATE INDEX IF NOT EXISTS " + nombre + " ON " + t + " ((" + documento_normalizado_sql(c) + "))");
  }
  s->confirmar();
}

}  // namespace tarvana::db
