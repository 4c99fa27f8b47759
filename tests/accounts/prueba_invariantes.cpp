// Random sequences of invoices, receipts, voidings and credit notes. After every step the
// movements are re-read raw and checked against rules that must always hold.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <set>

#include "base_cuentas.h"
#include "common/errores.h"

using namespace tarvana;
using namespace tarvana::pruebas;
namespace cc = tarvana::cuenta_corriente;

namespace {

// Crudo holds every amount as integer cents, keyed by row id and read straight from the tables, so
// the checks do not rely on the account code under test. `pagado` counts only allocations of
// receipts that are not voided. `aplicado` counts all of a receipt's allocations, voided or not.
struct Crudo {
  std::map<int64_t, int64_t> total, notas, pagado, cliente_venta;             // per invoice
  std::map<int64_t, int64_t> importe, aplicado, cliente_recibo;               // per receipt
  std::set<int64_t> anulados;
};

Crudo leer_crudo(db::Sesion& s) {
  Crudo c;
  for (auto& f : s.consultar("SELECT id, cliente_id, total FROM ventas WHERE condicion_pago = 'cuenta_corriente'")) {
    c.total[f.entero("id")] = cc::centavos_de(f.real("total"));
    c.cliente_venta[f.entero("id")] = f.entero("cliente_id");
  }
  for (auto& f : s.consultar("SELECT venta_id, importe FROM notas_credito"))
    c.notas[f.entero("venta_id")] += cc::centavos_de(f.real("importe"));
  for (auto& f : s.consultar("SELECT id, cliente_id, importe, anulado FROM recibos")) {
    c.importe[f.entero("id")] = cc::centavos_de(f.real("importe"));
    c.cliente_recibo[f.entero("id")] = f.entero("cliente_id");
    if (f.booleano("anulado")) c.anulados.insert(f.entero("id"));
  }
  for (auto& f : s.consultar("SELECT recibo_id, venta_id, importe FROM imputaciones")) {
    int64_t r = f.entero("recibo_id"), x = cc::centavos_de(f.real("importe"));
    c.aplicado[r] += x;
    // A voided receipt keeps its allocations in `aplicado` but stops counting toward `pagado`, so
    // its money no longer pays any invoice.
    if (!c.anulados.count(r)) c.pagado[f.entero("venta_id")] += x;
  }
  return c;
}

class Invariantes : public BaseCuentas {
 protected:
  // The rules are: each live receipt applies between 0 and its amount; each invoice is paid
  // between 0 and its total minus its credit notes; each customer's statement matches the raw net
  // balance. Example: invoice 100.00, note 30.00, live receipt 50.00 give debitos 7000 and
  // creditos 5000. The statement must then show deuda − a_favor = 2000 and saldo_final_periodo
  // 20.00.
  void comprobar(const std::vector<int64_t>& clientes, const std::string& paso) {
    SCOPED_TRACE(paso);
    Crudo c = leer_crudo(s());
    for (auto& [r, importe] : c.importe) {
      if (c.anulados.count(r)) continue;
      // `operator[]` inserts a zero for a receipt with no allocations, so an unapplied receipt
      // passes as 0.
      EXPECT_GE(c.aplicado[r], 0) << "recibo " << r;
      EXPECT_LE(c.aplicado[r], importe) << "recibo " << r;
    }
    for (auto& [v, total] : c.total) {
      EXPECT_GE(c.pagado[v], 0) << "factura " << v;
      // Missing notes read as 0 through `operator[]`, so an invoice without notes is capped at its
      // full total.
      EXPECT_LE(c.pagado[v], total - c.notas[v]) << "factura " << v;
    }
    // The list of all accounts is computed apart from the statement: both must agree.
    std::map<int64_t, Json> lista;
    for (auto& fila : cc::cuentas_de_todos(s())) lista[fila["cliente_id"].get<int64_t>()] = fila;
    for (int64_t cliente : clientes) {
      int64_t debitos = 0, creditos = 0;
      for (auto& [v, total] : c.total)
        if (c.cliente_venta[v] == cliente) debitos += total - c.notas[v];
      for (auto& [r, importe] : c.importe)
        if (c.cliente_recibo[r] == cliente && !c.anulados.count(r)) creditos += importe;

      auto e = cc::estado_de_cuenta(s(), cliente);
      int64_t deuda = cc::centavos_de(e["deuda"].get<double>());
      int64_t a_favor = cc::centavos_de(e["saldo_a_favor"].get<double>());
      EXPECT_EQ(deuda - a_favor, debitos - creditos) << "cliente " << cliente;
      EXPECT_EQ(cc::centavos_de(e["saldo_final_periodo"].get<double>()), debitos - creditos) << "cliente " << cliente;
      // Money held and debt owed never coexist after any operation.
      EXPECT_TRUE(deuda == 0 || a_favor == 0) << "cliente " << cliente << " " << deuda << " " << a_favor;
      if (lista.count(cliente)) {
        auto& fila = lista[cliente];
        EXPECT_EQ(fila["deuda"], e["deuda"]) << "cliente " << cliente;
        EXPECT_EQ(fila["saldo_a_favor"], e["saldo_a_favor"]) << "cliente " << cliente;
        EXPECT_EQ(fila["estado"], e["estado"]) << "cliente " << cliente;
        EXPECT_EQ(fila["facturas_pendientes"], e["pendientes"].size()) << "cliente " << cliente;
      } else {
        EXPECT_TRUE(e["movimientos"].empty()) << "cliente " << cliente;
      }
      int64_t debe = 0, haber = 0;
      for (auto& m : e["movimientos"]) {
        debe += cc::centavos_de(m["debe"].get<double>());
        haber += cc::centavos_de(m["haber"].get<double>());
      }
      // Summing the listed movements must give the same net figure, so the statement lines alone
      // account for the whole balance.
      EXPECT_EQ(debe - haber, debitos - creditos);
    }
  }
};

// Every test in this suite runs once on SQLite and once on PostgreSQL. `nombre_motor` names each
// instance.
INSTANTIATE_TEST_SUITE_P(Motores, Invariantes, ::testing::Values(Motor::sqlite, Motor::postgres), nombre_motor);

TEST_P(Invariantes, SecuenciasAlAzar) {
  const unsigned semilla = std::getenv("SEMILLA") ? std::strtoul(std::getenv("SEMILLA"), nullptr, 10) : 20260315u;
  const int pasos = GetParam() == Motor::sqlite ? 400 : 150;
  SCOPED_TRACE("semilla " + std::to_string(semilla));
  std::mt19937 g(semilla);
  // Both bounds are inclusive: `al_azar(0, 9)` yields ten values.
  auto al_azar = [&](int desde, int hasta) { return std::uniform_int_distribution<int>(desde, hasta)(g); };

  std::vector<int64_t> clientes{cliente("Uno"), cliente("Dos"), cliente("Tres")};
  std::vector<int64_t> ventas, recibos;
  int numero = 0;
  // The walk stops at the first failure, so the trace names the first step that broke a rule.
  for (int paso = 0; paso < pasos && !HasFailure(); ++paso) {
    int64_t c = clientes[al_azar(0, 2)];
    // Values 0–3 add an invoice, 4–6 a receipt, 7 a voiding and 8–9 a credit note. A voiding with
    // no receipts, or a note with no invoices, falls to `continue`: the step is used up without a
    // check.
    int op = al_azar(0, 9);
    std::string descripcion;
    if (op <= 3) {
      // Any date in the year: a backdated invoice must still go first in the queue.
      char fecha[40];
      std::snprintf(fecha, sizeof fecha, "2025-%02d-%02d %02d:00:00.000000", al_azar(1, 12), al_azar(1, 28),
                    al_azar(0, 23));
      // The total ranges from 0.01 to 500.00 in whole cents.
      double total = al_azar(1, 50000) / 100.0;
      ventas.push_back(factura(c, total, fecha, ++numero));
      // The invoice row is inserted directly by the fixture, so the account is reconciled
      // explicitly before the check.
      cc::conciliar(s(), c);
      descripcion = "factura " + std::to_string(total);
    } else if (op <= 6) {
      double importe = al_azar(1, 40000) / 100.0;
      recibos.push_back(cc::registrar_recibo(s(), c, importe, "efectivo", "", int64_t{1}).id);
      descripcion = "recibo " + std::to_string(importe);
    } else if (op == 7 && !recibos.empty()) {
      int64_t r = recibos[al_azar(0, static_cast<int>(recibos.size()) - 1)];
      // Voiding twice is never attempted; picking a receipt that is already voided just skips the
      // step.
      if (cc::cargar_recibo(s(), r)->anulado) continue;
      cc::anular_recibo(s(), r, "prueba");
      descripcion = "anula " + std::to_string(r);
    } else if (op >= 8 && !ventas.empty()) {
      int64_t v = ventas[al_azar(0, static_cast<int>(ventas.size()) - 1)];
      auto f = cc::cargar_factura(s(), v);
      // `resto` is the part of the invoice not yet credited, in cents. Example: total 100.00 with
      // 30.00 credited gives 7000. One time in three the note takes all 7000; otherwise it takes a
      // random amount from 1 to 7000. A note therefore never exceeds what is left.
      int64_t resto = cc::centavos_de(f->total) - cc::acreditado(*f);
      if (resto <= 0) continue;
      int64_t monto = al_azar(0, 2) == 0 ? resto : al_azar(1, static_cast<int>(resto));
      nota(v, cc::a_pesos(monto), "2025-12-31 10:00:00.000000");
      cc::aplicar_nota_de_credito(s(), v);
      descripcion = "nota " + std::to_string(monto) + " sobre " + std::to_string(v);
    } else {
      continue;
    }
    comprobar(clientes, "paso " + std::to_string(paso) + ": " + descripcion);
  }
  // The walk reached every kind of row.
  EXPECT_GT(s().escalar("SELECT COUNT(*) FROM imputaciones WHERE origen = 'nota_credito'"), 0);
  EXPECT_GT(s().escalar("SELECT COUNT(*) FROM imputaciones WHERE origen = 'posterior'"), 0);
  // The flag is bound as a parameter, so the same query works on both engines.
  EXPECT_GT(s().escalar("SELECT COUNT(*) FROM recibos WHERE anulado = ?", {true}), 0);
}

}  // namespace
