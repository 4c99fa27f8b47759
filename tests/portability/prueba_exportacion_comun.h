#pragma once
// Shared by the export tests: the package read back by Python (zipfile, csv, openpyxl) and small
// lookups into what it reported.
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json.h"
#include "soporte/soporte.h"

extern char** environ;

namespace tarvana::pruebas {

// Runs a program (no shell) and answers its standard output; throws when it fails.
inline std::string salida_de(const std::vector<std::string>& argv) {
  int tubo[2];
  if (::pipe(tubo) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t acciones;
  posix_spawn_file_actions_init(&acciones);
  posix_spawn_file_actions_adddup2(&acciones, tubo[1], 1);
  posix_spawn_file_actions_addclose(&acciones, tubo[0]);
  std::vector<char*> a;
  for (auto& x : argv) a.push_back(const_cast<char*>(x.c_str()));
  a.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, a[0], &acciones, nullptr, a.data(), environ);
  posix_spawn_file_actions_destroy(&acciones);
  ::close(tubo[1]);
  if (rc != 0) {
    ::close(tubo[0]);
    throw std::runtime_error("no se pudo lanzar " + argv[0]);
  }
  std::string salida;
  char b[65536];
  ssize_t n;
  while ((n = ::read(tubo[0], b, sizeof b)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) salida.append(b, static_cast<std::size_t>(n));
  ::close(tubo[0]);
  int estado = 0;
  ::waitpid(pid, &estado, 0);
  if (!WIFEXITED(estado) || WEXITSTATUS(estado) != 0) throw std::runtime_error(argv[0] + " falló");
  return salida;
}

// What Python's readers found in the package (see prueba_exportacion_lector.py).
inline Json leer_paquete(const std::filesystem::path& paquete, bool completo,
                         const std::vector<std::string>& prohibidos = {}) {
  std::vector<std::string> argv{"/usr/bin/python3", std::string(TARVANA_RAIZ) + "/tests/portability/prueba_exportacion_lector.py",
                                paquete.string()};
  if (completo) argv.push_back("--completo");
  for (auto& p : prohibidos) argv.push_back(p);
  Json r;
  if (!analizar(salida_de(argv), r)) throw std::runtime_error("el lector no devolvió JSON");
  return r;
}

inline const Json& hoja(const Json& paquete, const std::string& nombre) {
  for (auto& h : paquete.at("hojas"))
    if (h.at("nombre") == nombre) return h;
  throw std::runtime_error("no hay hoja " + nombre);
}

// Cells of a sheet by header title: the column's cells below the header.
inline std::vector<Json> columna_de_hoja(const Json& h, const std::string& titulo) {
  const auto& celdas = h.at("celdas");
  std::size_t c = 0;
  while (c < celdas.at(0).size() && celdas.at(0).at(c).at("v") != titulo) ++c;
  if (c == celdas.at(0).size()) throw std::runtime_error("no hay columna " + titulo);
  std::vector<Json> r;
  for (std::size_t f = 1; f < celdas.size(); ++f) r.push_back(celdas.at(f).at(c));
  return r;
}

// Values of a CSV file by header title.
inline std::vector<std::string> columna_de_csv(const Json& paquete, const std::string& archivo,
                                               const std::string& titulo) {
  const auto& filas = paquete.at("csv").at(archivo);
  std::size_t c = 0;
  while (c < filas.at(0).size() && filas.at(0).at(c) != titulo) ++c;
  if (c == filas.at(0).size()) throw std::runtime_error("no hay columna " + titulo + " en " + archivo);
  std::vector<std::string> r;
  for (std::size_t f = 1; f < filas.size(); ++f) r.push_back(filas.at(f).at(c).get<std::string>());
  return r;
}

// A small file that stands for a document's PDF.
inline std::filesystem::path pdf_de_prueba(const std::filesystem::path& carpeta, const std::string& nombre,
                                           const std::string& contenido = "%PDF-1.4\n%prueba\n%%EOF\n") {
  std::filesystem::create_directories(carpeta);
  auto p = carpeta / nombre;
  escribir_archivo(p, contenido);
  return p;
}

}  // namespace tarvana::pruebas
