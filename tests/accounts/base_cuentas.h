/*
 * Parameterised gtest fixture that runs each current-account test on SQLite or PostgreSQL. SetUp
 * builds the temporary folder and, on PostgreSQL, a test schema, then prepares the base and opens
 * one session in writing mode. The helpers write customers, sales and credit notes straight into
 * their tables, but register receipts through the engine so its own application runs. They also
 * read back invoices and the application table as compact strings. TearDown releases everything in
 * the reverse order of SetUp.
 */
#pragma once
// Fixture for the current-account tests: a fresh database on SQLite or PostgreSQL, one open
// writing session, and small writers for the rows the engine reads.
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "accounts/cuenta_corriente.h"
#include "common/json.h"
#include "records/database.h"
#include "records/models.h"
#include "soporte/soporte.h"

namespace tarvana::pruebas {

enum class Motor { sqlite, postgres };

// Gives the test-name suffix for each engine when the suite is instantiated.
inline std::string nombre_motor(const ::testing::TestParamInfo<Motor>& i) {
  return i.param == Motor::sqlite ? "SQLite" : "PostgreSQL";
}

// A date-time `dias` days before now, at noon, as the database keeps it.
inline std::string hace_dias(int dias) {
  // Moves back whole 86400-second days from now, takes the local calendar date and fixes the time
  // at noon. For example, dias = 10 gives the date ten days before today at 12:00:00.000000.
  std::time_t t = std::time(nullptr) - static_cast<std::time_t>(dias) * 86400;
  std::tm tm{};
  localtime_r(&t, &tm);
  char b[64];
  std::snprintf(b, sizeof b, "%04d-%02d-%02d 12:00:00.000000", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return b;
}

class BaseCuentas : public ::testing::TestWithParam<Motor> {
 protected:
  void SetUp() override {
    carpeta_ = std::make_unique<CarpetaTemporal>();
    if (GetParam() == Motor::postgres) {
      REQUIERE_POSTGRES();
      esquema_ = std::make_unique<EsquemaDePrueba>();
    }
    db::preparar_base();
    s_ = db::sesion();
    s_->escribir();
  }
  // The session is reset first, so it is closed before the schema and the folder it was opened on
  // are released.
  void TearDown() override {
    s_.reset();
    esquema_.reset();
    carpeta_.reset();
  }

  db::Sesion& s() { return *s_; }

  int64_t cliente(const std::string& nombre, const std::string& documento = "20111222",
                  const std::string& domicilio = "Calle 1") {
    return s().insertar("clientes", {{"nombre", nombre},
                                     {"tipo_documento", int64_t{96}},
                                     {"numero_documento", documento},
                                     {"domicilio", domicilio},
                                     {"condicion_iva_desc", "Consumidor Final"}});
  }

  // A null cliente_id stores an invoice with no customer. numero 0 stores a null voucher number.
  // The condition defaults to a credit sale.
  int64_t factura(std::optional<int64_t> cliente_id, double total, const std::string& fecha, int64_t numero = 0,
                  const std::string& condicion = "cuenta_corriente") {
    return s().insertar("ventas", {{"cliente_id", db::v(cliente_id)},
                                   {"total", total},
                                   {"fecha", fecha},
                                   {"punto_de_venta", int64_t{1}},
                                   {"numero_comprobante", numero ? db::v(numero) : db::nulo()},
                                   {"tipo_comprobante", int64_t{11}},
                                   {"condicion_pago", condicion}});
  }

  int64_t nota(int64_t venta_id, double importe, const std::string& fecha, int64_t numero = 1) {
    return s().insertar("notas_credito", {{"venta_id", venta_id},
                                          {"importe", importe},
                                          {"fecha", fecha},
                                          {"punto_de_venta", int64_t{1}},
                                          {"numero_comprobante", numero},
                                          {"tipo_comprobante", int64_t{13}},
                                          {"alcance", "parcial"}});
  }

  // The engine applies the receipt's money when it registers it. Rewriting the date afterwards
  // changes only the stored and returned date, not the applications already made.
  cuenta_corriente::Recibo recibo(int64_t cliente_id, double importe, std::optional<std::string> fecha = {},
                                  const std::string& medio = "efectivo") {
    auto r = cuenta_corriente::registrar_recibo(s(), cliente_id, importe, medio, "", int64_t{1});
    if (fecha) {
      s().ejecutar("UPDATE recibos SET fecha = ? WHERE id = ?", {*fecha, r.id});
      r.fecha = *fecha;
    }
    return r;
  }

  void fechar_anulacion(int64_t recibo_id, const std::string& fecha) {
    s().ejecutar("UPDATE recibos SET fecha_anulacion = ? WHERE id = ?", {fecha, recibo_id});
  }

  // Dereferences the result without a check, so the sale must exist.
  cuenta_corriente::Factura leer(int64_t venta_id) { return *cuenta_corriente::cargar_factura(s(), venta_id); }

  // Every application as "recibo>venta importe origen", in creation order.
  std::vector<std::string> imputaciones() {
    std::vector<std::string> r;
    // Amounts are shown in cents through centavos_de, so a row of 100.0 reads as "10000".
    for (auto& f : s().consultar("SELECT recibo_id, venta_id, importe, origen FROM imputaciones ORDER BY id"))
      r.push_back(std::to_string(f.entero("recibo_id")) + ">" + std::to_string(f.entero("venta_id")) + " " +
                  std::to_string(cuenta_corriente::centavos_de(f.real("importe"))) + " " + f.texto("origen"));
    return r;
  }

  std::unique_ptr<CarpetaTemporal> carpeta_;
  std::unique_ptr<EsquemaDePrueba> esquema_;
  std::unique_ptr<db::Sesion> s_;
};

}  // namespace tarvana::pruebas
