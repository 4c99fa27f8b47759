#pragma once
// Whether the business must accept the legal texts, and the evidence of each acceptance, kept
// in the configuration under "legal_aceptaciones" so that it travels with the business's data.
#include <optional>
#include <string>

#include "shell/configuracion.h"

namespace tarvana::aceptacion {

using configuracion::Config;

extern const char* const CLAVE;  // "legal_aceptaciones"

// The records, oldest first, read tolerantly: a value that is not a list is empty, and only
// objects with a non-empty version are taken (the version always as text).
Json constancias(const Config& config);

// The last record of the version in force, if any.
std::optional<Json> vigente(const Config& config);

// True when the version in force has not been accepted and the texts are not a draft.
bool hace_falta(const Config& config);

// Appends a record of the version in force to `config` and saves it; returns the record.
Json registrar(Config& config, const std::string& usuario, const std::string& modo);

// Everything the acceptance screen needs.
Json estado(const Config& config);

// For each document in order: clave, titulo and the filled-in Markdown.
Json documentos();

// "2026-03-05T14:02:11-03:00", local time with its offset.
std::string fecha_con_zona();

}  // namespace tarvana::aceptacion
