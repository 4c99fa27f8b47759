#pragma once
// Saving a copy of a file where the person chooses: the window's save dialog, or the Downloads
// folder when the service runs without a window.
#include <filesystem>
#include <optional>
#include <string>

#include "common/json.h"

namespace tarvana::escritorio {

struct Tipo {
  const char* extension;  // ".pdf"
  const char* etiqueta;   // "Documento PDF (*.pdf)"
};
extern const Tipo TIPOS[3];

// "Downloads" in the user's home folder.
std::filesystem::path DESCARGAS();

// The file's extension in lower case when it is one of TIPOS, else ".pdf".
std::string extension_de(const std::filesystem::path& archivo);
// The label of that extension's filter.
std::string etiqueta_de(const std::string& extension);
// The destination with `extension` appended when its own (in lower case) differs.
std::filesystem::path con_extension(const std::filesystem::path& destino, const std::string& extension);

// Copies `origen` where the person chooses and answers the destination, or nothing when the
// person cancelled. Keeps the file's timestamps; a destination that is the file itself is left
// alone.
std::optional<std::filesystem::path> guardar_copia(const std::filesystem::path& origen);

// The one save-a-copy flow of the routes: offers `archivo` through the desktop and answers
// {"cancelado", "archivo"}. A failure is logged and refused with 500 "No se pudo guardar la
// copia: ...".
Json ofrecer_copia(const std::filesystem::path& archivo);

// Installs this module as the frame's desktop; `con_ventana` when the launcher opens a window
// (the update may then close it).
void instalar(bool con_ventana);

}  // namespace tarvana::escritorio
