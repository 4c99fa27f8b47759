#pragma once
// The tables: columns, indexes, on-insert defaults and the start-up preparation.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/database.h"

namespace tarvana::db {

enum class TipoColumna { entero, texto, real, fecha_hora, booleano, binario };

struct Columna {
  std::string nombre;
  TipoColumna tipo;
  bool clave_primaria = false;
  bool indice = false;      // plain index "ix_<tabla>_<columna>"
  bool unico = false;       // unique index "ix_<tabla>_<columna>"
  std::string referencia;   // "ventas.id"
  // On-insert default, filled by the data layer: "" none, "ahora" the current date-time,
  // else a literal (integers and booleans as their text).
  std::string por_defecto;
};

struct Tabla {
  std::string nombre;
  std::string clase;  // VentaDB, ...
  std::vector<Columna> columnas;
};

const std::vector<Tabla>& tablas();
const Tabla* tabla(std::string_view nombre);
bool tiene_id_entero(std::string_view tabla);
void completar_por_defecto(std::string_view tabla, std::vector<std::pair<std::string, Valor>>& columnas);

// SQL that creates one table (and its indexes) in the current engine.
std::vector<std::string> sql_de_creacion(const Tabla& t, TipoMotor motor);

// Creates missing tables, adds the columns older databases lack, creates the query indexes.
// Idempotent; always against the current schema.
void preparar_base();

}  // namespace tarvana::db
