#pragma once
// Multi-row INSERT in batches, values bound as parameters: the benchmarks' fixtures load hundreds
// of thousands of rows, one statement per row would dominate their set-up.
#include <string>
#include <utility>
#include <vector>

#include "records/database.h"

namespace tarvana::bench {

class Lote {
 public:
  Lote(db::Sesion& s, std::string tabla, std::vector<std::string> columnas, int por_lote = 100)
      : s_(s), tabla_(std::move(tabla)), columnas_(std::move(columnas)), por_lote_(por_lote) {}
  ~Lote() { vaciar(); }
  void fila(std::vector<db::Valor> valores) {
    for (auto& v : valores) params_.push_back(std::move(v));
    if (++filas_ == por_lote_) vaciar();
  }
  void vaciar() {
    if (!filas_) return;
    std::string sql = "INSERT INTO " + tabla_ + " (";
    for (std::size_t i = 0; i < columnas_.size(); ++i) sql += (i ? ", " : "") + columnas_[i];
    std::string marcas = "(";
    for (std::size_t i = 0; i < columnas_.size(); ++i) marcas += i ? ", ?" : "?";
    marcas += ")";
    sql += ") VALUES ";
    for (int f = 0; f < filas_; ++f) sql += (f ? ", " : "") + marcas;
    s_.ejecutar(sql, params_);
    params_.clear();
    filas_ = 0;
  }

 private:
  db::Sesion& s_;
  std::string tabla_;
  std::vector<std::string> columnas_;
  int por_lote_;
  db::Parametros params_;
  int filas_ = 0;
};

}  // namespace tarvana::bench
