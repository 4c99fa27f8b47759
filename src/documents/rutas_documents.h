#pragma once
// Routes of the documents subsystem (invoice PDF, the customer's folder, its listing, stored
// files, the cloud zip), and the delivery, copy and open steps that every document route shares
// (invoices, credit notes, receipts, statements).
#include <filesystem>
#include <functional>

#include "shell/servicio.h"

namespace tarvana::documents {

// The query parameter `ver` (true: show inside the window). Absent means false; a value that is
// not a yes or no answers 422.
bool ver_de(const servicio::Pedido& p);

// Produces a document's file; a failure that is not a typed refusal (404...) becomes 500
// "No se pudo generar el PDF: " + its text.
std::filesystem::path pdf_o_error(const std::function<std::filesystem::path()>& producir);

// The PDF as the answer, under its own file name: inline when `ver`, else as a download.
servicio::Respuesta entregar_pdf(const std::filesystem::path& archivo, bool ver);
// A copy where the person chooses: `cancelado`, `archivo` (null when cancelled); a failure is
// 500 "No se pudo guardar la copia: " + its text.
servicio::Respuesta guardar_copia(const std::filesystem::path& archivo);
// Opened with the computer's PDF viewer: `archivo`; 500 "No se pudo abrir el PDF: " + reason.
servicio::Respuesta abrir_pdf(const std::filesystem::path& archivo);
// A folder (created when missing) opened in the file explorer: `carpeta`; 500
// "No se pudo abrir la carpeta: " + reason.
servicio::Respuesta abrir_carpeta(const std::filesystem::path& carpeta);

void registrar_rutas();

}  // namespace tarvana::documents
