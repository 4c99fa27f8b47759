// Two reconciliations of one customer at the same moment on PostgreSQL: the second waits for the
// first and never applies the same money again.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "accounts/cuenta_corriente.h"
#include "common/fechas.h"
#include "records/database.h"
#include "records/models.h"
#include "soporte/soporte.h"

namespace tarvana::pruebas {

TEST(BloqueoDelCliente, DosConciliacionesALaVezNoAplicanDosVecesLaMismaPlata) {
  REQUIERE_POSTGRES();
  CarpetaTemporal carpeta;
  EsquemaDePrueba esquema;
  db::preparar_base();
  int64_t cliente = 0;
  {
    auto s = db::sesion();
    s->escribir();
    cliente = s->insertar("clientes", {{"nombre", "Ana"}, {"numero_documento", "20111222"}});
    // Money first, the debt after it, so that nothing is applied until someone reconciles.
    cuenta_corriente::registrar_recibo(*s, cliente, 1000.0);
    s->insertar("ventas", {{"cliente_id", cliente},
                           {"total", 1000.0},
                           {"fecha", ahora_db()},
                           {"punto_de_venta", int64_t{1}},
                           {"numero_comprobante", int64_t{1}},
                           {"tipo_comprobante", int64_t{11}},
                           {"condicion_pago", "cuenta_corriente"}});
    s->confirmar();
  }
  auto conciliar = [&](std::chrono::milliseconds antes_de_confirmar) {
    auto s = db::sesion();
    cuenta_corriente::conciliar(*s, cliente);
    std::this_thread::sleep_for(antes_de_confirmar);
    s->confirmar();
  };
  std::thread primero(conciliar, std::chrono::milliseconds(400));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::thread segundo(conciliar, std::chrono::milliseconds(0));
  primero.join();
  segundo.join();

  auto s = db::sesion();
  EXPECT_EQ(s->escalar("SELECT COUNT(*) FROM imputaciones"), 1);
  EXPECT_EQ(s->escalar("SELECT SUM(" + cuenta_corriente::centavos_sql("importe") + ") FROM imputaciones"), 100000);
}

}  // namespace tarvana::pruebas
