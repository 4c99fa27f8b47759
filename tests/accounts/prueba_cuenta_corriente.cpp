/*
 * Tests for the current-account engine. The first group checks its pure rules: peso-to-cent
 * rounding, invoice, receipt and account states, and voucher numbering. The remaining tests run on
 * both engines through BaseCuentas. They check that receipts pay the oldest invoice first and that
 * voiding gives back what a receipt paid. They check the date-then-id order of the queues, that
 * credit notes free money from the newest receipt, and that failed validation writes nothing. They
 * also cover unique receipt numbering under concurrency, statements for a period, and the sorted
 * list of all accounts. Engine results are in integer cents; JSON figures are in pesos.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "base_cuentas.h"
#include "common/errores.h"

using namespace tarvana;
using namespace tarvana::pruebas;
namespace cc = tarvana::cuenta_corriente;

// ---- Pure rules ----

TEST(CentavosYTextos, ConversionRedondeaElProductoAlParMasCercano) {
  struct Caso {
    double pesos;
    int64_t centavos;
  };
  // x × 100 in floating point, then ties to even: 2.675 × 100 is exactly 267.5 and gives 268,
  // although the stored 2.675 is slightly below it; 1.005 × 100 lands below 100.5 and gives 100.
  const Caso casos[] = {{0, 0},           {0.1 + 0.2, 30},   {100.10, 10010},  {0.005, 0},
                        {0.015, 2},       {0.025, 2},        {0.125, 12},      {-0.125, -12},
                        {-0.015, -2},     {2.675, 268},      {1.005, 100},     {-30.0, -3000},
                        {123456789.125, 12345678912},        {1e300, 0},       {-1e300, 0},
                        {std::numeric_limits<double>::quiet_NaN(), 0},
                        {std::numeric_limits<double>::infinity(), 0}};
  // The failure message prints the peso value. Values far outside int64 cents, NaN and infinity
  // all give 0.
  for (auto& c : casos) EXPECT_EQ(cc::centavos_de(c.pesos), c.centavos) << c.pesos;
  // An absent amount counts as zero cents.
  EXPECT_EQ(cc::centavos_de(std::optional<double>{}), 0);
  // The conversion back is compared by exact double equality with the literal.
  EXPECT_EQ(cc::a_pesos(10010), 100.10);
  EXPECT_EQ(cc::a_pesos(-3), -0.03);
  EXPECT_EQ(cc::a_pesos(30), 0.3);
}

TEST(CentavosYTextos, EstadosDeFacturaReciboYCuenta) {
  struct Caso {
    double total;
    int64_t notas, imputado;
    const char* estado;
  };
  // The total is in pesos and the other two fields are in cents. With total 100 (10000 cents):
  // notes 3000 plus imputed 7000 reach 10000, so the invoice is cancelada. Notes 3000 plus 6000
  // stay below it, so it is parcial. Notes alone reaching or passing the total make it anulada.
  // Paying more than the total (12000) still reads cancelada.
  const Caso casos[] = {
      {100, 0, 0, "pendiente"},     {100, 0, 4000, "parcial"},   {100, 0, 10000, "cancelada"},
      {100, 3000, 7000, "cancelada"}, {100, 3000, 6000, "parcial"}, {100, 10000, 0, "anulada"},
      {100, 12000, 0, "anulada"},   {100, 0, 12000, "cancelada"},
  };
  for (auto& c : casos) {
    cc::Factura f;
    f.total = c.total;
    f.suma_notas = c.notas;
    f.suma_imputada = c.imputado;
    EXPECT_EQ(cc::estado_factura(f), c.estado) << c.notas << " " << c.imputado;
  }
  // The receipt's 50 pesos are 5000 cents; with 3000 applied, 2000 remain. Once voided, nothing is
  // available.
  cc::Recibo r;
  r.importe = 50;
  r.suma_imputada = 3000;
  EXPECT_EQ(cc::estado_recibo(r), "vigente");
  EXPECT_EQ(cc::disponible_recibo(r), 2000);
  r.anulado = true;
  EXPECT_EQ(cc::estado_recibo(r), "anulado");
  EXPECT_EQ(cc::disponible_recibo(r), 0);

  // A positive first argument gives deudora even when the second is positive too. A zero or
  // negative first argument with zero second gives al_dia.
  EXPECT_EQ(cc::estado_cuenta(1, 1), "deudora");
  EXPECT_EQ(cc::estado_cuenta(0, 1), "a_favor");
  EXPECT_EQ(cc::estado_cuenta(0, 0), "al_dia");
  EXPECT_EQ(cc::estado_cuenta(-5, 0), "al_dia");
}

TEST(CentavosYTextos, NumerosDeComprobante) {
  // Point of sale is padded to four digits and the number to eight. An invoice missing either part
  // shows an em dash, while a receipt with no point of sale uses 0000.
  EXPECT_EQ(cc::numero_factura(1, 42), "0001-00000042");
  EXPECT_EQ(cc::numero_factura(std::nullopt, 42), "—");
  EXPECT_EQ(cc::numero_factura(3, std::nullopt), "—");
  EXPECT_EQ(cc::numero_recibo(3, 17), "0003-00000017");
  EXPECT_EQ(cc::numero_recibo(std::nullopt, 17), "0000-00000017");
  cc::NotaCredito n;
  n.punto_de_venta = 2;
  n.numero_comprobante = 9;
  EXPECT_EQ(cc::numero_nota_credito(n), "0002-00000009");
  // A key missing from the table is returned as it is.
  EXPECT_EQ(cc::etiqueta(cc::MEDIOS_PAGO, "mercado_pago"), "Mercado Pago");
  EXPECT_EQ(cc::etiqueta(cc::MEDIOS_PAGO, "trueque"), "trueque");
}

// ---- Against the database, on both engines ----

class CuentaCorriente : public BaseCuentas {};

// Every TEST_P below runs twice, once per engine, named with the suffix from nombre_motor.
INSTANTIATE_TEST_SUITE_P(Motores, CuentaCorriente, ::testing::Values(Motor::sqlite, Motor::postgres), nombre_motor);

TEST_P(CuentaCorriente, CentavosEnSqlCoincidenConLosDeCpp) {
  int64_t c = cliente("Prueba");
  const double valores[] = {0.005, 0.015, 0.025, 0.125, -0.125, -0.015, 2.675, 1.005, 100.10, 0.1 + 0.2,
                            123456789.125, 1e300};
  // Each value gets its own invoice and one note, so suma_notas shows the SQL-side rounding of
  // that single value next to the C++ one.
  for (double x : valores) {
    int64_t v = factura(c, 1, "2025-03-01 10:00:00.000000");
    nota(v, x, "2025-03-02 10:00:00.000000");
    EXPECT_EQ(leer(v).suma_notas, cc::centavos_de(x)) << x;
  }
  int64_t v = factura(c, 1, "2025-03-01 10:00:00.000000");
  // A note with a null amount adds nothing. Two notes of 0.015 each round to 2 cents, giving 4,
  // while their summed 0.03 would give 3.
  s().insertar("notas_credito", {{"venta_id", v}, {"importe", db::nulo()}});
  nota(v, 0.015, "2025-03-02 10:00:00.000000");
  nota(v, 0.015, "2025-03-02 10:00:00.000000");
  EXPECT_EQ(leer(v).suma_notas, 4);  // each row rounded on its own: 2 + 2, not 3
}

TEST_P(CuentaCorriente, RecibosPaganLoMasViejoPrimeroYLaAnulacionLoDevuelve) {
  int64_t c = cliente("Lucía");
  int64_t a = factura(c, 100, "2025-03-01 10:00:00.000000", 1);
  int64_t b = factura(c, 50, "2025-03-05 10:00:00.000000", 2);
  // 12000 cents pay a (oldest) in full, 10000, and the remaining 2000 go to b, which still owes
  // 3000, so the account owes 30 pesos.
  auto r1 = recibo(c, 120);
  EXPECT_EQ(imputaciones(), (std::vector<std::string>{
                                std::to_string(r1.id) + ">" + std::to_string(a) + " 10000 emision",
                                std::to_string(r1.id) + ">" + std::to_string(b) + " 2000 emision"}));
  EXPECT_EQ(cc::estado_factura(leer(a)), "cancelada");
  EXPECT_EQ(cc::estado_factura(leer(b)), "parcial");
  EXPECT_EQ(cc::saldo_factura(leer(b)), 3000);
  auto cuenta = cc::resumen_cuenta(s(), c);
  EXPECT_EQ(cuenta, Json::parse(R"({"estado":"deudora","estado_texto":"Deudora","deuda":30.0,
                                   "saldo_a_favor":0.0,"saldo":30.0})"));

  std::vector<cc::Imputacion> aplicadas;
  // The 3000 cents still owed on b take part of the second receipt's 5000, leaving 2000 in favour.
  auto r2 = cc::registrar_recibo(s(), c, 50, "transferencia", "", int64_t{1}, &aplicadas);
  ASSERT_EQ(aplicadas.size(), 1u);
  EXPECT_EQ(aplicadas[0].venta_id, b);
  EXPECT_EQ(aplicadas[0].importe, 3000);
  EXPECT_EQ(aplicadas[0].origen, "emision");
  EXPECT_EQ(aplicadas[0].saldo_factura_despues, 0);
  EXPECT_EQ(cc::disponible_recibo(r2), 2000);
  EXPECT_EQ(cc::resumen_cuenta(s(), c)["estado"], "a_favor");
  EXPECT_EQ(cc::resumen_cuenta(s(), c)["saldo_a_favor"], 20.0);

  // A new credit sale is paid at once by the money held.
  int64_t nueva = factura(c, 15, "2025-03-07 10:00:00.000000", 3);
  // Money already held is applied only when conciliar runs. It is marked "posterior", and 1500 of
  // r2's 2000 leave 500; a second call finds nothing.
  auto creadas = cc::conciliar(s(), c);
  ASSERT_EQ(creadas.size(), 1u);
  EXPECT_EQ(creadas[0].recibo_id, r2.id);
  EXPECT_EQ(creadas[0].venta_id, nueva);
  EXPECT_EQ(creadas[0].importe, 1500);
  EXPECT_EQ(creadas[0].origen, "posterior");
  EXPECT_EQ(cc::resumen_cuenta(s(), c)["saldo_a_favor"], 5.0);
  EXPECT_TRUE(cc::conciliar(s(), c).empty());

  // Voiding the first receipt: what it paid is owed again; the $ 5 left pay the oldest invoice.
  auto anulado = cc::anular_recibo(s(), r1.id, "  Cheque rechazado ");
  EXPECT_TRUE(anulado.anulado);
  EXPECT_EQ(anulado.motivo_anulacion, "Cheque rechazado");
  EXPECT_TRUE(anulado.fecha_anulacion.has_value());
  auto todas = imputaciones();
  ASSERT_EQ(todas.size(), 5u);
  EXPECT_EQ(todas.back(), std::to_string(r2.id) + ">" + std::to_string(a) + " 500 posterior");
  EXPECT_EQ(cc::saldo_factura(leer(a)), 9500);
  EXPECT_EQ(cc::estado_factura(leer(a)), "parcial");
  EXPECT_EQ(cc::saldo_factura(leer(b)), 2000);
  EXPECT_EQ(cc::estado_factura(leer(nueva)), "cancelada");
  EXPECT_EQ(cc::resumen_cuenta(s(), c)["deuda"], 115.0);

  // The date is taken from the summary itself because the receipt carries the time of
  // registration.
  auto resumen = cc::resumen_recibo(*cc::cargar_recibo(s(), r2.id));
  EXPECT_EQ(resumen.dump(), Json::parse(R"({"recibo_id":)" + std::to_string(r2.id) +
                                        R"(,"numero":"0001-00000002","fecha":)" + Json(resumen["fecha"]).dump() +
                                        R"(,"importe":50.0,"medio_pago":"Transferencia","disponible":0.0,
                                          "estado":"vigente","estado_texto":"Vigente","motivo_anulacion":null})")
                                .dump());
  auto resumen1 = cc::resumen_recibo(anulado);
  EXPECT_EQ(resumen1["estado_texto"], "ANULADO");
  EXPECT_EQ(resumen1["disponible"], 0.0);
  EXPECT_EQ(resumen1["motivo_anulacion"], "Cheque rechazado");
  // Voided receipts are left out unless the third argument is true.
  EXPECT_EQ(cc::recibos_del_cliente(s(), c).size(), 1u);
  EXPECT_EQ(cc::recibos_del_cliente(s(), c, true).size(), 2u);
}

TEST_P(CuentaCorriente, ColasOrdenadasPorFechaYLuegoPorId) {
  int64_t c = cliente("Colas");
  // Stored in the opposite order of their dates: the queues go by date, ties by id.
  auto r_nuevo = recibo(c, 10, "2025-03-05 10:00:00.000000");
  auto r_viejo = recibo(c, 10, "2025-03-04 10:00:00.000000");
  int64_t tarde = factura(c, 6, "2025-03-10 10:00:00.000000", 1);
  int64_t temprano = factura(c, 6, "2025-03-08 10:00:00.000000", 2);
  int64_t empate = factura(c, 6, "2025-03-08 10:00:00.000000", 3);
  auto creadas = cc::conciliar(s(), c);
  struct Esperada {
    int64_t recibo, venta, importe, saldo_despues;
  };
  const Esperada esperadas[] = {{r_viejo.id, temprano, 600, 0},
                                {r_viejo.id, empate, 400, 200},
                                {r_nuevo.id, empate, 200, 0},
                                {r_nuevo.id, tarde, 600, 0}};
  ASSERT_EQ(creadas.size(), std::size(esperadas));
  for (std::size_t i = 0; i < creadas.size(); ++i) {
    EXPECT_EQ(creadas[i].recibo_id, esperadas[i].recibo) << i;
    EXPECT_EQ(creadas[i].venta_id, esperadas[i].venta) << i;
    EXPECT_EQ(creadas[i].importe, esperadas[i].importe) << i;
    EXPECT_EQ(creadas[i].saldo_factura_despues, esperadas[i].saldo_despues) << i;
    EXPECT_EQ(creadas[i].origen, "posterior");
  }
  EXPECT_EQ(cc::disponible_recibo(*cc::cargar_recibo(s(), r_nuevo.id)), 200);
  std::vector<int64_t> orden;
  // The account's invoice list follows the same date-then-id order.
  for (auto& f : cc::facturas_en_cuenta(s(), c)) orden.push_back(f.id);
  EXPECT_EQ(orden, (std::vector<int64_t>{temprano, empate, tarde}));
}

TEST_P(CuentaCorriente, NotaDeCreditoLiberaDesdeElReciboMasNuevo) {
  struct Caso {
    double nota;
    bool otra_deuda;
    const char* estado;
    std::vector<std::pair<int, int64_t>> liberado;  // receipt (0 = of 4 March, 1 = of 3 March), cents
    double a_favor;
  };
  // The invoice is paid 40 by the receipt of the 4th and 60 by the one of the 3rd. A note of 30
  // frees 3000 from the later-dated receipt, which then pays the other invoice's 2500 and keeps
  // 500, 5 pesos. A note of 100 frees 4000 and then 6000, making the invoice anulada with 100 in
  // favour. Freed money appears as negative rows.
  const Caso casos[] = {
      // Partial: $ 30 back from the 4 March receipt, then they pay the other invoice ($ 25).
      {30, true, "cancelada", {{0, -3000}}, 5},
      // Total: everything back, newest receipt first.
      {100, false, "anulada", {{0, -4000}, {1, -6000}}, 100},
  };
  for (auto& caso : casos) {
    SCOPED_TRACE(caso.nota);
    int64_t c = cliente("Cliente " + std::to_string(caso.nota));
    int64_t v = factura(c, 100, "2025-03-01 10:00:00.000000", 7);
    // The 4 March receipt was stored first: "newest" goes by date, not by id.
    auto del_4 = recibo(c, 40, "2025-03-04 10:00:00.000000");
    auto del_3 = recibo(c, 60, "2025-03-03 10:00:00.000000");
    ASSERT_EQ(cc::estado_factura(leer(v)), "cancelada");
    int64_t otra = caso.otra_deuda ? factura(c, 25, "2025-03-05 10:00:00.000000", 8) : 0;

    nota(v, caso.nota, "2025-03-06 10:00:00.000000");
    // The returned rows list the freeing rows first, then any new application of the freed money.
    auto creadas = cc::aplicar_nota_de_credito(s(), v);
    std::size_t k = 0;
    for (auto& [cual, monto] : caso.liberado) {
      ASSERT_LT(k, creadas.size());
      EXPECT_EQ(creadas[k].recibo_id, cual == 0 ? del_4.id : del_3.id);
      EXPECT_EQ(creadas[k].venta_id, v);
      EXPECT_EQ(creadas[k].importe, monto);
      EXPECT_EQ(creadas[k].origen, "nota_credito");
      ++k;
    }
    if (caso.otra_deuda) {
      ASSERT_EQ(creadas.size(), k + 1);
      EXPECT_EQ(creadas[k].recibo_id, del_4.id);
      EXPECT_EQ(creadas[k].venta_id, otra);
      EXPECT_EQ(creadas[k].importe, 2500);
      EXPECT_EQ(creadas[k].origen, "posterior");
      EXPECT_EQ(cc::estado_factura(leer(otra)), "cancelada");
    } else {
      EXPECT_EQ(creadas.size(), k);
    }
    EXPECT_EQ(cc::estado_factura(leer(v)), caso.estado);
    EXPECT_EQ(cc::saldo_factura(leer(v)), 0);
    EXPECT_EQ(cc::resumen_cuenta(s(), c)["saldo_a_favor"], caso.a_favor);
    // Running it again finds nothing more to free.
    EXPECT_TRUE(cc::aplicar_nota_de_credito(s(), v).empty());
  }
}

TEST_P(CuentaCorriente, NotaDeCreditoSobreVentaDeContadoNoHaceNada) {
  int64_t c = cliente("Contado");
  // A cash sale and a sale without a customer are both left out of the account. Neither credit
  // note frees anything, and the receipt finds no credit invoice to pay.
  int64_t v = factura(c, 100, "2025-03-01 10:00:00.000000", 1, "contado");
  recibo(c, 100);
  nota(v, 100, "2025-03-02 10:00:00.000000");
  EXPECT_TRUE(cc::aplicar_nota_de_credito(s(), v).empty());
  int64_t anonima = factura(std::nullopt, 100, "2025-03-01 10:00:00.000000", 2);
  nota(anonima, 100, "2025-03-02 10:00:00.000000");
  EXPECT_TRUE(cc::aplicar_nota_de_credito(s(), anonima).empty());
  EXPECT_TRUE(imputaciones().empty());
}

TEST_P(CuentaCorriente, ValidacionesNoEscribenNada) {
  int64_t c = cliente("Valida");
  struct Caso {
    double importe;
    const char* medio;
    const char* mensaje;
  };
  // 0.004 pesos rounds to 0 cents and NaN to 0, so both are refused like zero and negative
  // amounts. The medium must be a known key, and the empty one is not.
  const Caso casos[] = {
      {0, "efectivo", "El importe del recibo tiene que ser mayor que cero."},
      {-10, "efectivo", "El importe del recibo tiene que ser mayor que cero."},
      {0.004, "efectivo", "El importe del recibo tiene que ser mayor que cero."},
      {std::nan(""), "efectivo", "El importe del recibo tiene que ser mayor que cero."},
      {10, "bitcoin", "Medio de pago desconocido: bitcoin."},
      {10, "", "Medio de pago desconocido: ."},
  };
  for (auto& caso : casos) {
    try {
      cc::registrar_recibo(s(), c, caso.importe, caso.medio);
      ADD_FAILURE() << "aceptó " << caso.importe << " " << caso.medio;
    } catch (const ErrorDeValor& e) {
      EXPECT_STREQ(e.what(), caso.mensaje);
    }
  }
  // No refused call left a receipt behind. An unknown customer id throws a lookup error instead of
  // a value error.
  EXPECT_EQ(s().escalar("SELECT COUNT(*) FROM recibos"), 0);
  EXPECT_THROW(cc::registrar_recibo(s(), 999999, 10), ErrorDeBusqueda);

  auto r = recibo(c, 10);
  try {
    // A reason made only of whitespace counts as none, and the receipt stays unvoided. A second
    // voiding is refused and keeps the first reason.
    cc::anular_recibo(s(), r.id, " \t\n ");
    ADD_FAILURE() << "anuló sin motivo";
  } catch (const ErrorDeValor& e) {
    EXPECT_STREQ(e.what(), "Indicá el motivo de la anulación: queda registrado en el recibo.");
  }
  EXPECT_FALSE(cc::cargar_recibo(s(), r.id)->anulado);
  cc::anular_recibo(s(), r.id, "error de carga");
  try {
    cc::anular_recibo(s(), r.id, "otra vez");
    ADD_FAILURE() << "anuló dos veces";
  } catch (const ErrorDeValor& e) {
    EXPECT_STREQ(e.what(), ("El recibo N° " + std::to_string(*r.numero) + " ya estaba anulado.").c_str());
  }
  EXPECT_EQ(cc::cargar_recibo(s(), r.id)->motivo_anulacion, "error de carga");
  EXPECT_THROW(cc::anular_recibo(s(), 999999, "x"), ErrorDeBusqueda);
}

TEST_P(CuentaCorriente, NumeracionUnicaYCopiaDelCliente) {
  // Empty document and address strings are copied into the receipt as absent values. Observations
  // are trimmed, and all-blank ones become absent.
  int64_t c = cliente("Ana", "", "");
  int64_t d = cliente("Beto");
  EXPECT_EQ(cc::siguiente_numero_recibo(s()), 1);
  auto r1 = cc::registrar_recibo(s(), c, 10, "efectivo", "  pago a cuenta  ", int64_t{1});
  EXPECT_EQ(r1.numero, 1);
  EXPECT_EQ(cc::numero_recibo(r1), "0001-00000001");
  EXPECT_EQ(r1.cliente_nombre, "Ana");
  EXPECT_EQ(r1.cliente_tipo_documento, 96);
  EXPECT_FALSE(r1.cliente_numero_documento.has_value());  // empty becomes absent
  EXPECT_FALSE(r1.cliente_domicilio.has_value());
  EXPECT_EQ(r1.cliente_condicion_iva_desc, "Consumidor Final");
  EXPECT_EQ(r1.observaciones, "pago a cuenta");
  EXPECT_EQ(r1.medio_pago, "efectivo");
  EXPECT_FALSE(r1.anulado);

  // 10.004 pesos is kept as 10.0. The sequence is shared across customers and points of sale, and
  // a voided receipt does not free its number. A receipt registered without a point of sale prints
  // 0000.
  auto r2 = cc::registrar_recibo(s(), d, 10.004, "cheque", "   ", int64_t{2});
  EXPECT_EQ(r2.numero, 2);  // one sequence for every customer and point of sale
  EXPECT_EQ(cc::numero_recibo(r2), "0002-00000002");
  EXPECT_FALSE(r2.observaciones.has_value());
  EXPECT_EQ(r2.importe, 10.0);
  EXPECT_EQ(r2.cliente_numero_documento, "20111222");
  cc::anular_recibo(s(), r1.id, "duplicado");
  EXPECT_EQ(cc::siguiente_numero_recibo(s()), 3);  // voided receipts keep their number
  auto r3 = cc::registrar_recibo(s(), c, 1, "otro");
  EXPECT_EQ(r3.numero, 3);
  EXPECT_EQ(cc::numero_recibo(r3), "0000-00000003");
}

// Two receipts issued at the same moment never share a number: on SQLite the second writer waits
// for the first; on PostgreSQL the unique column refuses it and nothing of it stays.
TEST_P(CuentaCorriente, DosRecibosALaVezNoCompartenNumero) {
  int64_t c = cliente("Simultáneo");
  factura(c, 100, "2025-03-01 10:00:00.000000", 1);
  // Committing makes the customer and invoice visible to the other thread's session. A fresh
  // writing session then holds the first receipt's number 1 uncommitted.
  s().confirmar();
  s_ = db::sesion();
  s().escribir();
  auto primero = cc::registrar_recibo(s(), c, 30);
  ASSERT_EQ(primero.numero, 1);

  // 0 means the other session has not started yet; -1 marks SQLite, where there is no backend pid.
  std::atomic<int64_t> pid{0};
  std::optional<int64_t> numero_segundo;
  std::string error;
  std::thread otro([&] {
    try {
      auto s2 = db::sesion();
      if (s2->motor() == db::TipoMotor::postgres) pid = s2->escalar("SELECT pg_backend_pid()");
      else pid = -1;
      auto r = cc::registrar_recibo(*s2, c, 40);
      s2->confirmar();
      numero_segundo = r.numero;
    } catch (const ErrorDeDuplicado& e) {
      error = "duplicado";
    } catch (const std::exception& e) {
      error = e.what();
    }
  });
  if (GetParam() == Motor::postgres) {
    // Wait until the second session is blocked on the unique index.
    auto vigia = db::sesion();
    while (pid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    bool bloqueado = false;
    // Polls for up to 2000 rounds of 5 ms until the other backend waits on a lock. Rolling back
    // after each read starts a new transaction, so pg_stat_activity is read fresh rather than from
    // the snapshot kept within a transaction.
    for (int i = 0; i < 2000 && !bloqueado; ++i) {
      auto f = vigia->una("SELECT wait_event_type FROM pg_stat_activity WHERE pid = ?", {pid.load()});
      bloqueado = f && f->texto("wait_event_type") == "Lock";
      vigia->deshacer();
      if (!bloqueado) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(bloqueado);
  } else {
    // SQLite gets a fixed pause so the second writer is already waiting when the first commits.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  s().confirmar();
  otro.join();

  auto lectura = db::sesion();
  if (GetParam() == Motor::postgres) {
    // On PostgreSQL the second receipt fails as a duplicate. Only the first receipt and its single
    // application remain; on SQLite the second gets number 2.
    EXPECT_EQ(error, "duplicado");
    EXPECT_EQ(lectura->escalar("SELECT COUNT(*) FROM recibos"), 1);
    EXPECT_EQ(lectura->escalar("SELECT COUNT(*) FROM imputaciones"), 1);
  } else {
    EXPECT_EQ(error, "");
    EXPECT_EQ(numero_segundo, 2);
    EXPECT_EQ(lectura->escalar("SELECT COUNT(DISTINCT numero) FROM recibos"), 2);
  }
  s_ = db::sesion();
}

TEST_P(CuentaCorriente, EstadoDeCuentaPorPeriodo) {
  int64_t c = cliente("Período");
  int64_t f1 = factura(c, 100, "2025-03-05 10:00:00.000000", 10);
  auto r1 = recibo(c, 30, "2025-03-08 09:00:00.000000");
  int64_t f2 = factura(c, 50, "2025-03-12 11:00:00.000000", 11);
  auto r2 = recibo(c, 20, "2025-03-15 10:00:00.000000");
  cc::anular_recibo(s(), r2.id, "cheque sin fondos");
  fechar_anulacion(r2.id, "2025-03-18 12:00:00.000000");
  int64_t n1 = nota(f2, 10, "2025-03-19 18:30:00.000000", 3);
  cc::aplicar_nota_de_credito(s(), f2);
  int64_t f3 = factura(c, 40, "2025-03-25 10:00:00.000000", 12);
  // Events on the limit days count inside the period.
  int64_t f4 = factura(c, 5, "2025-03-20 23:59:59.999999", 13);
  int64_t f0 = factura(c, 1, "2025-03-09 23:59:59.999999", 9);

  // saldo_anterior adds f1 and f0 and subtracts r1: 100 + 1 − 30 = 71. The running balance then
  // goes f2 +50 → 121, r2 −20 → 101, its voiding +20 → 121, n1 −10 → 111, and f4 +5 → 116. f3
  // falls after the period.
  auto e = cc::estado_de_cuenta(s(), c, FechaHora{2025, 3, 10}, FechaHora{2025, 3, 20});
  EXPECT_EQ(e["desde"], "2025-03-10");
  EXPECT_EQ(e["hasta"], "2025-03-20");
  EXPECT_EQ(e["saldo_anterior"], 71.0);  // 100 + 1 − 30
  struct Mov {
    const char* tipo;
    int64_t id;
    const char* fecha;
    const char* detalle;
    double debe, haber, saldo;
  };
  const Mov esperados[] = {
      {"factura", f2, "2025-03-12T11:00:00", "Factura C 0001-00000011", 50, 0, 121},
      {"recibo", r2.id, "2025-03-15T10:00:00", "Recibo X 0001-00000002", 0, 20, 101},
      {"anulacion", r2.id, "2025-03-18T12:00:00", "Anulación Recibo X 0001-00000002", 20, 0, 121},
      {"nota_credito", n1, "2025-03-19T18:30:00", "Nota de crédito C 0001-00000003 (Factura C 0001-00000011)", 0, 10,
       111},
      {"factura", f4, "2025-03-20T23:59:59.999999", "Factura C 0001-00000013", 5, 0, 116},
  };
  auto& movs = e["movimientos"];
  ASSERT_EQ(movs.size(), std::size(esperados));
  for (std::size_t i = 0; i < movs.size(); ++i) {
    auto& m = esperados[i];
    Json j = Json::object();
    j["fecha"] = m.fecha;
    j["tipo"] = m.tipo;
    j["id"] = m.id;
    j["detalle"] = m.detalle;
    j["debe"] = m.debe;
    j["haber"] = m.haber;
    j["saldo"] = m.saldo;
    EXPECT_EQ(movs[i].dump(), j.dump());
  }
  EXPECT_EQ(e["saldo_final_periodo"], 116.0);
  // Today's figures cover the whole history.
  EXPECT_EQ(e["estado"], "deudora");
  // Today's debt comes from the whole history: f1 70, f2 40 after the note, f3 40, f4 5 and f0 1.
  // total_facturado is net of the note, 196 − 10. total_cobrado leaves out the voided r2.
  EXPECT_EQ(e["deuda"], 156.0);  // 70 + 40 + 40 + 5 + 1
  EXPECT_EQ(e["saldo_a_favor"], 0.0);
  EXPECT_EQ(e["saldo"], 156.0);
  EXPECT_EQ(e["total_facturado"], 186.0);
  EXPECT_EQ(e["total_notas_credito"], 10.0);
  EXPECT_EQ(e["total_cobrado"], 30.0);
  ASSERT_EQ(e["facturas"].size(), 5u);
  // Invoices are listed by date, so f2 is third with its net 40 still unpaid. All of r1 went to
  // f1. r2's 20 also went to f1 first and was taken back when r2 was voided.
  EXPECT_EQ(e["facturas"][0]["venta_id"], f1);
  EXPECT_EQ(e["facturas"][1]["venta_id"], f0);
  EXPECT_EQ(e["facturas"][4]["venta_id"], f3);
  EXPECT_EQ(e["facturas"][2]["total"], 40.0);  // net of the credit note
  EXPECT_EQ(e["facturas"][2]["estado_texto"], "Pendiente");
  EXPECT_EQ(e["facturas"][0]["estado"], "parcial");
  EXPECT_EQ(e["facturas"][0]["pagado"], 30.0);
  ASSERT_EQ(e["pendientes"].size(), 5u);
  EXPECT_GT(e["pendientes"][0]["antiguedad_dias"].get<int64_t>(), 300);
  EXPECT_EQ(e["recibos"][0]["recibo_id"], r2.id);  // newest first
  EXPECT_EQ(e["recibos"][1]["recibo_id"], r1.id);
  std::vector<std::string> claves;
  for (auto& [k, v] : e.items()) claves.push_back(k);
  EXPECT_EQ(claves, (std::vector<std::string>{"fecha_emision", "desde", "hasta", "estado", "estado_texto", "deuda",
                                              "saldo_a_favor", "saldo", "total_facturado", "total_notas_credito",
                                              "total_cobrado", "saldo_anterior", "saldo_final_periodo",
                                              "movimientos", "facturas", "pendientes", "recibos"}));

  // Without a period everything is listed and the running balance closes at the account's.
  auto todo = cc::estado_de_cuenta(s(), c);
  // With no limits there is no opening balance. All nine movements are listed: four invoices, two
  // receipts, one voiding, one note and f3.
  EXPECT_EQ(todo["desde"], nullptr);
  EXPECT_EQ(todo["saldo_anterior"], 0.0);
  EXPECT_EQ(todo["movimientos"].size(), 9u);
  EXPECT_EQ(todo["saldo_final_periodo"], todo["saldo"]);
  EXPECT_EQ(cc::resumen_cuenta(todo), cc::resumen_cuenta(s(), c));

  // One day: from its first to its last instant.
  auto dia = cc::estado_de_cuenta(s(), c, FechaHora{2025, 3, 20}, FechaHora{2025, 3, 20});
  ASSERT_EQ(dia["movimientos"].size(), 1u);
  EXPECT_EQ(dia["movimientos"][0]["id"], f4);
  EXPECT_EQ(dia["saldo_anterior"], 111.0);
}

TEST_P(CuentaCorriente, MismoSegundoFacturaPrimeroLuegoPorId) {
  int64_t c = cliente("Segundo");
  const std::string t = "2025-03-10 10:00:00.000000";
  // The invoice has the highest id: at equal time it still goes first, and a voiding of that
  // same instant goes last.
  s().insertar("ventas", {{"id", int64_t{10}}, {"cliente_id", c}, {"total", 100.0}, {"fecha", t},
                          {"punto_de_venta", int64_t{1}}, {"numero_comprobante", int64_t{1}},
                          {"condicion_pago", "cuenta_corriente"}});
  auto insertar_recibo = [&](int64_t id, bool anulado) {
    s().insertar("recibos", {{"id", id}, {"numero", id}, {"fecha", t}, {"cliente_id", c}, {"importe", 10.0},
                             {"punto_de_venta", int64_t{1}}, {"anulado", anulado},
                             {"fecha_anulacion", anulado ? db::Valor(t) : db::nulo()}});
  };
  auto insertar_nota = [&](int64_t id) {
    s().insertar("notas_credito", {{"id", id}, {"venta_id", int64_t{10}}, {"fecha", t}, {"importe", 1.0},
                                   {"punto_de_venta", int64_t{1}}, {"numero_comprobante", id}});
  };
  insertar_nota(4);
  insertar_recibo(3, false);
  insertar_nota(2);
  insertar_recibo(1, true);
  auto e = cc::estado_de_cuenta(s(), c);
  std::vector<std::string> orden;
  for (auto& m : e["movimientos"]) orden.push_back(m["tipo"].get<std::string>() + std::to_string(m["id"].get<int64_t>()));
  EXPECT_EQ(orden, (std::vector<std::string>{"factura10", "recibo1", "nota_credito2", "recibo3", "nota_credito4",
                                             "anulacion1"}));
}

TEST_P(CuentaCorriente, ListaDeCuentasOrdenadaPorEstadoYAntiguedad) {
  int64_t ana = cliente("Ana");
  int64_t bruno = cliente("Bruno");
  int64_t carla = cliente("Carla");
  int64_t diego = cliente("Diego");
  int64_t elena = cliente("Elena");
  int64_t fabian = cliente("Fabián");
  int64_t beatriz = cliente("Beatriz");
  int64_t gaston = cliente("Gastón");

  // A customer with only a voided receipt is still listed, as al_dia. Elena, with only a cash
  // sale, is not.
  cc::anular_recibo(s(), recibo(ana, 10).id, "error");  // only a voided receipt: listed, al día
  factura(bruno, 100, hace_dias(10), 1);
  factura(carla, 20, hace_dias(5), 2);
  factura(carla, 50, hace_dias(30), 3);
  factura(carla, 1, hace_dias(12), 20);
  recibo(diego, 40);
  factura(elena, 80, hace_dias(3), 4, "contado");  // cash only: no account
  factura(fabian, 60, hace_dias(10), 5);
  recibo(fabian, 60);
  factura(beatriz, 5, hace_dias(10), 6);
  // Gastón's 9-peso receipt pays the undated 7 first and 2 of the 40-day-old invoice, leaving 7
  // owed on that invoice only.
  int64_t sin_fecha = factura(gaston, 7, hace_dias(1), 7);
  s().ejecutar("UPDATE ventas SET fecha = NULL WHERE id = ?", {sin_fecha});
  factura(gaston, 9, hace_dias(40), 8);
  recibo(gaston, 9);  // pays the undated one (oldest first), leaving the 40-day-old invoice

  EXPECT_TRUE(cc::tiene_movimientos(s(), ana));
  EXPECT_FALSE(cc::tiene_movimientos(s(), elena));

  auto lista = cc::cuentas_de_todos(s());
  struct Fila {
    int64_t id;
    const char* estado;
    double deuda, a_favor;
    int pendientes;
    std::optional<int> dias;
  };
  // Debtors come first, the oldest debt first. At the 10-day tie beatriz comes before bruno,
  // although bruno has the lower id. Then come the customer with money in favour and those al día.
  const Fila esperadas[] = {
      {gaston, "deudora", 7, 0, 1, 40},  {carla, "deudora", 71, 0, 3, 30}, {beatriz, "deudora", 5, 0, 1, 10},
      {bruno, "deudora", 100, 0, 1, 10}, {diego, "a_favor", 0, 40, 0, {}}, {ana, "al_dia", 0, 0, 0, {}},
      {fabian, "al_dia", 0, 0, 0, {}},
  };
  ASSERT_EQ(lista.size(), std::size(esperadas)) << lista.dump();
  for (std::size_t i = 0; i < lista.size(); ++i) {
    auto& f = lista[i];
    auto& x = esperadas[i];
    SCOPED_TRACE(f.dump());
    EXPECT_EQ(f["cliente_id"], x.id);
    EXPECT_EQ(f["estado"], x.estado);
    EXPECT_EQ(f["deuda"], x.deuda);
    EXPECT_EQ(f["saldo_a_favor"], x.a_favor);
    EXPECT_EQ(f["facturas_pendientes"], x.pendientes);
    EXPECT_EQ(f["deuda_mas_antigua_dias"], x.dias ? Json(*x.dias) : Json(nullptr));
  }
  EXPECT_EQ(lista[1].dump(),
            Json::parse(R"({"cliente_id":)" + std::to_string(carla) +
                        R"(,"nombre":"Carla","estado":"deudora","estado_texto":"Deudora","deuda":71.0,
                            "saldo_a_favor":0.0,"facturas_pendientes":3,"deuda_mas_antigua_dias":30})")
                .dump());

  // An undated invoice that is still pending is the oldest, and its age is unknown.
  int64_t hugo = cliente("Hugo");
  // Once an undated invoice stays unpaid, the oldest debt's age is reported as null, even with a
  // dated 20-day invoice pending.
  int64_t vieja = factura(hugo, 3, hace_dias(50), 9);
  s().ejecutar("UPDATE ventas SET fecha = NULL WHERE id = ?", {vieja});
  factura(hugo, 100, hace_dias(20), 10);
  bool visto = false;
  for (auto& f : cc::cuentas_de_todos(s())) {
    if (f["cliente_id"] != hugo) continue;
    visto = true;
    EXPECT_EQ(f["deuda_mas_antigua_dias"], nullptr);
  }
  EXPECT_TRUE(visto);
}
