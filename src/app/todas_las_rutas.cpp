#include "app/todas_las_rutas.h"

#include "accounts/recibos.h"
#include "arca/rutas_arca.h"
#include "documents/rutas_documents.h"
#include "portability/datos_personales.h"
#include "portability/rutas_portability.h"
#include "provider/rutas_provider.h"
#include "sales/catalogo.h"
#include "safekeeping/rutas_safekeeping.h"
#include "sales/notas_credito.h"
#include "records/database.h"
#include "sales/venta.h"
#include "shell/escritorio.h"
#include "shell/rutas.h"
#include "shell/rutas_shell.h"

namespace tarvana {

// One line per subsystem, in the order of building. Registration also installs each
// subsystem's side of the frame, so it runs before the start-up sequence.
void registrar_todas_las_rutas() {
  db::usar_carpeta_de_datos(rutas::DATOS);
  shell::registrar_rutas();
  safekeeping::registrar_rutas();
  escritorio::instalar(false);
  arca::registrar_rutas();
  recibos::registrar_rutas();
  provider::registrar_rutas();
  documents::registrar_rutas();
  portability::registrar_rutas();
  datos_personales::registrar_rutas();
  catalogo::registrar_rutas();
  venta::registrar_rutas();
  notas_credito::registrar_rutas();
}

}  // namespace tarvana
