#pragma once
// Starting another program as a detached process. Arguments go straight to the program as
// argv; no shell ever reads them.
#include <filesystem>
#include <string>
#include <vector>

namespace tarvana::proceso {

// Starts `programa` with `argumentos` in its own session, with standard input and output on
// /dev/null and none of our other descriptors, and returns its process id at once. Throws
// std::system_error when the program cannot be started (missing, not executable...).
int lanzar_desacoplado(const std::filesystem::path& programa, const std::vector<std::string>& argumentos);

}  // namespace tarvana::proceso
