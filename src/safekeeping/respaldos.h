#pragma once
// Daily local backup: a ZIP in "Respaldos" with a consistent copy of the database, the
// configuration and the ARCA certificates and keys. Only whole-name automatic archives rotate.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/errores.h"
#include "common/fechas.h"

namespace tarvana::respaldos {

extern const char* const PREFIJO;  // "respaldo-automatico-"
constexpr int DIAS_A_CONSERVAR = 30;
extern const char* const CARPETA;  // "Respaldos"
// Files of the data folder copied as they are, after the database, when they exist.
extern const std::array<const char*, 5> ARCHIVOS;

// The copy of the database failed the integrity check.
struct BaseDaniada : ErrorTarvana {
  using ErrorTarvana::ErrorTarvana;
};

// "respaldo-automatico-2026-03-05.zip"
std::string nombre_automatico(const FechaHora& hoy);
// True when the whole name is an automatic archive's (four, two and two digits).
bool es_automatico(const std::string& nombre);

// Writes the archive and answers its path, or nothing when an archive of that name already
// exists. Without `nombre`, the automatic name of `hoy`; a one-off name never rotates.
std::optional<std::filesystem::path> hacer_respaldo(const std::filesystem::path& carpeta_datos,
                                                    const FechaHora& hoy = FechaHora::ahora(),
                                                    const std::optional<std::string>& nombre = std::nullopt);

// Deletes the oldest automatic archives beyond the newest `conservar`; nothing else.
void rotar(const std::filesystem::path& destino_dir, int conservar = DIAS_A_CONSERVAR);

struct Archivo {
  std::string nombre;
  FechaHora fecha;  // last written, local time
  std::uintmax_t tamanio = 0;
  bool automatico = false;
};
// The archives in the folder, newest first: every regular ".zip" file, whether automatic,
// one-off or put there by hand. Half-written ".tmp" files, folders and links are left out; a
// missing folder has none.
std::vector<Archivo> listar(const std::filesystem::path& destino_dir);

}  // namespace tarvana::respaldos
