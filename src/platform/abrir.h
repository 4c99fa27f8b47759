#pragma once
// Opening a file or folder with the person's default program (PDF viewer, file manager), or an
// address in their browser: the desktop's "open with" through xdg-open, given as an argument,
// never through a shell.
#include <string>

namespace tarvana::abrir {

// Opens `que` (a path or an http(s) address). Throws std::runtime_error with the reason in
// Spanish when there is no screen to show it on, no opener is installed, or the opener failed.
// Waits a short while for the opener's verdict; an opener still running then is taken as having
// started the program.
void con_programa_predeterminado(const std::string& que);

}  // namespace tarvana::abrir
