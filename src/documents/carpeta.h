#pragma once
// The per-customer document folder under "Comprobantes": folder and file names, where each
// document's PDF belongs, how a file is found again when it is not there, and the PDFs drawn on
// demand from the stored data. Looking at a customer's folder tells what the customer owes:
// account invoices sit in "Pendientes" while owed and move to "Canceladas" once paid.
//
// Locking: moves inside one customer folder take that folder's lock; writing a file takes that
// file's lock, always after the folder's, never before.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "records/database.h"

namespace tarvana::carpeta {

extern const char* const CONSUMIDOR_FINAL;  // "Consumidor Final"
extern const char* const CONTADO;           // "Contado"
extern const char* const CUENTA_CORRIENTE;  // "Cuenta Corriente"
extern const char* const PENDIENTES;        // "Pendientes"
extern const char* const CANCELADAS;        // "Canceladas"
extern const char* const NOTAS_DE_CREDITO;  // "Notas de Credito"
extern const char* const RECIBOS;           // "Recibos"
extern const char* const RESUMENES;         // "Resumenes de Cuenta"
constexpr std::size_t LARGO_MAXIMO = 120;   // characters of a folder name

// ---- Names ----

// The customer's folder name: ASCII letters of the name (accents dropped), no characters that
// file systems refuse, no control characters, no leading or trailing blanks and dots, blanks
// collapsed; "Consumidor Final" when nothing is left. A document adds " (digits)", which always
// survives the cut at LARGO_MAXIMO. Windows device names (CON, NUL, COM1...) get "_" after them.
std::string nombre_de_carpeta(std::string_view cliente_nombre, std::string_view documento = "");

// File names from a voucher's stored identity alone: no record and no QR code is built, so
// lists of thousands stay cheap. The letter comes from the voucher type ("C" when unknown);
// without point of sale or number the invoice is "sin-numero" plus its sale id, so two old
// invoices without a number never share one file.
std::string archivo_factura(std::optional<int64_t> tipo, std::optional<int64_t> punto_de_venta,
                            std::optional<int64_t> numero, int64_t venta_id);
std::string archivo_nota_credito(std::optional<int64_t> tipo, std::optional<int64_t> punto_de_venta,
                                 std::optional<int64_t> numero, int64_t nota_id);
std::string archivo_recibo(std::optional<int64_t> punto_de_venta, std::optional<int64_t> numero);
// The same from rows of ventas, notas_credito and recibos (columns read when present).
std::string archivo_de_la_venta(const db::Fila& venta);
std::string archivo_de_la_nota(const db::Fila& nota);
std::string archivo_del_recibo(const db::Fila& recibo);

// ---- Paths ----
// `comp` is a printed-voucher record: `numero` and `letra` are read (and `venta_id` for an
// invoice without a number). The document defaults to empty.

std::filesystem::path carpeta_del_cliente(std::string_view cliente_nombre, std::string_view documento = "");
// Relative: "Contado", or "Cuenta Corriente/Pendientes" or "Cuenta Corriente/Canceladas".
std::filesystem::path subcarpeta_factura(std::string_view condicion_pago, bool cancelada);
std::filesystem::path ruta_del_pdf(const Json& comp, std::string_view cliente_nombre, std::string_view documento = "",
                                   std::string_view condicion_pago = "contado", bool cancelada = false);
std::filesystem::path ruta_nota_credito(const Json& comp, std::string_view cliente_nombre,
                                        std::string_view documento = "");
std::filesystem::path ruta_recibo(const Json& comp, std::string_view cliente_nombre, std::string_view documento = "");
// Today's statement; " (periodo)" before ".pdf" when `comp` has `filtrado` true.
std::filesystem::path ruta_resumen(std::string_view cliente_nombre, std::string_view documento, const Json& comp);
// Where an invoice's file may be: "Contado", "Pendientes", "Canceladas", the folder itself.
std::vector<std::filesystem::path> ubicaciones_posibles(const Json& comp, std::string_view cliente_nombre,
                                                        std::string_view documento = "");

// Where the file is now: `destino` when it exists; else the first candidate that exists, moved
// to `destino` (folders created; an existing file is never replaced); when that move fails the
// candidate's place (it moves on a later call); `destino` when nothing exists. Never throws for a
// failed move. Takes the lock of the customer folder that holds `destino`.
std::filesystem::path ubicar(const std::filesystem::path& destino,
                             const std::vector<std::filesystem::path>& candidatos);

// ---- Writing PDFs ----

// Writes `contenido` to `destino` through a unique temporary file in the same folder and one
// rename (folders created, an older file replaced). Writers of the same path take turns.
// Synced to disk on the desktop; the cloud's scratch folder does not outlive the request.
void escribir_pdf(const std::filesystem::path& destino, std::string_view contenido);
// Draws with `dibujar` and writes to `destino`, holding the file's lock throughout, so that two
// requests never draw one file at once. With `solo_si_falta`, an existing file is kept and
// nothing is drawn. `dibujar` must not file other documents. Returns `destino`.
std::filesystem::path dibujar_en(const std::filesystem::path& destino, const std::function<std::string()>& dibujar,
                                 bool solo_si_falta = false);

// ---- Stored documents ----

// Whether an account invoice counts as paid for filing: condition "cuenta_corriente" and a
// balance ≤ 0 (credit notes and receipts that are not voided counted).
bool factura_cancelada(db::Sesion& db, const db::Fila& venta);
// Where an invoice's file belongs (customer name and document stored in the sale), not moved.
std::filesystem::path destino_de_la_venta(const db::Fila& venta, bool cancelada);
// The invoice's file, moved to its right place when found elsewhere. `venta` is a row of ventas.
std::filesystem::path ruta_pdf_venta(db::Sesion& db, const db::Fila& venta);
std::filesystem::path ruta_pdf_venta(const db::Fila& venta, bool cancelada);

// The invoice's file, drawn when missing (from `registro` when the caller already built the
// printed record, else rebuilt from the database). Drawing and writing errors propagate.
std::filesystem::path _pdf_de_la_venta(const db::Fila& venta, db::Sesion& db, const Json* registro = nullptr);
// Throws ErrorDeBusqueda "Esa venta no existe." for an unknown id.
std::filesystem::path _pdf_de_la_venta(int64_t venta_id, db::Sesion& db);

// The credit note's file in its invoice's customer folder, drawn when missing (a credit note's
// PDF never changes once written). `nota` is a row of notas_credito.
std::filesystem::path pdf_nota_credito(const db::Fila& nota, db::Sesion& db, const Json* registro = nullptr);
// Throws ErrorDeBusqueda "Esa nota de crédito no existe." for an unknown id.
std::filesystem::path pdf_nota_credito(int64_t nota_id, db::Sesion& db);

// The receipt's file in the folder of the customer data stored in the receipt: drawn when it is
// missing or when `regenerar` (issue and voiding redraw it with its current state). `recibo` is
// a row of recibos.
std::filesystem::path _pdf_del_recibo(const db::Fila& recibo, db::Sesion& db, bool regenerar = false);
// Throws ErrorDeBusqueda "Ese recibo no existe." for an unknown id.
std::filesystem::path _pdf_del_recibo(int64_t recibo_id, db::Sesion& db, bool regenerar = false);
// The receipt's printed record as its PDF shows it (with the account's balance after it).
Json registro_del_recibo(db::Sesion& db, const db::Fila& recibo);

// Moves every account invoice PDF of the customer into the subfolder of its balance. Files are
// moved, never drawn; a file that cannot be moved now stays and moves on a later call.
void acomodar_facturas(db::Sesion& db, int64_t cliente_id);

// ---- Listing, stored PDFs, loose files ----

// Whether a path from outside (a stored row, a listing entry, a loose file) may be used as a
// place under Comprobantes and as a zip entry name: relative, "/" separators, no empty, "." or
// ".." part, no ":", "\\", control characters or invalid UTF-8, ending ".pdf".
bool ruta_guardada_valida(std::string_view ruta);

// The folder listing, one entry per document (clave, tipo, ruta, anteriores, version, url,
// fecha), for one customer or for all: sales (each followed by its credit notes) in id order,
// receipts in id order, then stored files by path. Nothing is drawn or moved and no PDF bytes
// are read. For a customer, sales stored under its document number count too, and stored files
// are those under its current folder name or under the folder names kept on its sales and
// receipts. Throws ErrorDeBusqueda "Ese cliente no existe." for an unknown customer.
Json archivos_de_la_carpeta(db::Sesion& db, std::optional<int64_t> cliente_id = std::nullopt);

// The local file of one listing entry, drawn or written from `archivos` when needed (a voided
// receipt's file written before the voiding is drawn again with its stamp). Refuses
// (ErrorDeBusqueda) an entry whose document or stored row does not exist, and (ErrorDeValor) an
// entry it cannot read or whose stored path is not acceptable.
std::filesystem::path pdf_segun_la_lista(const Json& archivo, db::Sesion& db);

// Cloud: stores the PDF at `ruta` (a file under Comprobantes) in `archivos`, with a database
// session of its own, committed. ErrorDeValor for a path outside Comprobantes.
void guardar_en_la_base(const std::filesystem::path& ruta);

// Every regular "*.pdf" file under Comprobantes as (relative path with "/", file), by path.
// Symbolic links are not followed and unacceptable names are skipped (and logged). Nothing when
// the folder does not exist.
std::vector<std::pair<std::string, std::filesystem::path>> pdf_sueltos();

// A customer folder packed as a zip at `destino`: the PDF of every listing entry under its
// `ruta`, drawn in memory from the data (stored files from `archivos`). An entry whose PDF
// cannot be produced is logged and left out.
struct ZipDeCarpeta {
  int agregados = 0;
  std::vector<std::string> faltantes;  // `ruta` of the entries left out
  std::string primer_error;
};
ZipDeCarpeta armar_zip(db::Sesion& db, const Json& listado, const std::filesystem::path& destino);

}  // namespace tarvana::carpeta
