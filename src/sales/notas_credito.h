#pragma once
// Credit notes: the only lawful way to void (total) or correct (partial) an authorised invoice.
// Everything is checked before ARCA is asked; the note is issued through the same intent and
// recovery as the sale, so a note ARCA authorised is never left without its row. Also the note's
// PDF and record, and the re-print record of an invoice.
#include <cstdint>
#include <string>

#include "sales/autorizacion.h"

namespace tarvana::db {
class Sesion;
}

namespace tarvana::notas_credito {

extern const char* const MENSAJE_AUTORIZADA;  // "Nota de crédito autorizada por ARCA"

// Stores an authorised note of an intent inside the caller's writing transaction: the row, the
// stock back for a total note that asked for it (products deleted meanwhile skipped), and the
// current account absorbing it.
// The lock held from the check of what an invoice still admits until its note is stored, in
// every process.
std::string clave_de_la_factura(int64_t venta_id);

int64_t guardar(db::Sesion& db, const autorizacion::Intencion& intencion, const autorizacion::Autorizacion& a);

// POST "/api/ventas/{venta_id}/notas-credito", the note's PDF, copy, open and record, and the
// invoice's re-print record.
void registrar_rutas();

}  // namespace tarvana::notas_credito
