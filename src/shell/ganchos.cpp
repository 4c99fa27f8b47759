/*
 * Keeps one replaceable slot per hook interface and gives each interface its default behaviour for
 * when no owner has installed one. Each getter reads its slot atomically. An empty slot answers a
 * single default-built instance shared by every caller, so the base class's methods run. instalar
 * stores atomically, and storing null brings the default back. The defaults answer as if the owner
 * were absent: no secret protection, no destination chooser, no cloud storage and no bridge
 * methods.
 */
#include "shell/ganchos.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/errores.h"
#include "common/texto.h"
#include "shell/configuracion.h"

namespace tarvana::ganchos {

namespace {

// One slot per interface: an immutable pointer replaced whole; readers take a copy.
template <class Interfaz>
class Ranura {
 public:
  std::shared_ptr<Interfaz> leer() {
    auto p = std::atomic_load(&actual_);
    if (p) return p;
    // Built on first use and kept for the life of the program; there is one per interface type,
    // shared by every empty slot of that type.
    static const auto por_defecto = std::make_shared<Interfaz>();
    return por_defecto;
  }
  void poner(std::shared_ptr<Interfaz> p) { std::atomic_store(&actual_, std::move(p)); }

 private:
  std::shared_ptr<Interfaz> actual_;
};

Ranura<Pasarelas> r_pasarelas;
Ranura<Preparacion> r_preparacion;
Ranura<Resguardo> r_resguardo;
Ranura<Avisos> r_avisos;
Ranura<Escritorio> r_escritorio;
Ranura<Nube> r_nube;

}  // namespace

ResumenLocal Preparacion::resumen_local(const Config& config) {
  ResumenLocal r;
  // Only configurado is filled; alerta and motivo stay empty without the readiness check.
  r.configurado = configuracion::falta_configurar(config).empty();
  return r;
}

std::string Resguardo::descifrar_texto(const std::string& texto) {
  // A text that carries the protection prefix cannot be read without the protection, so it is
  // refused; any other text is returned as it is.
  if (empieza_con(texto, configuracion::PREFIJO_TEXTO_PROTEGIDO))
    throw SecretoIlegible("secreto protegido en otro equipo");
  return texto;
}

std::optional<std::string> Resguardo::leer_archivo(const std::filesystem::path& ruta) {
  std::ifstream f(ruta, std::ios::binary);
  // A missing or unreadable file gives nothing rather than an exception.
  if (!f) return std::nullopt;
  std::ostringstream s;
  s << f.rdbuf();
  std::string t = s.str();
  // A protected file without the protection available cannot be opened here.
  if (empieza_con(t, "MV-DPAPI-1\n")) return std::nullopt;
  return t;
}

std::optional<std::string> Escritorio::guardar_copia(const std::string&) {
  // Throwing here lets ofrecer_copia report a 500 when no desktop is installed.
  throw std::runtime_error("no hay dónde elegir el destino en esta computadora");
}

void Escritorio::cerrar_ventanas() { throw std::runtime_error("sin ventana"); }

std::string Nube::publicar_zip(const std::string&, long long, const std::string&) {
  throw ErrorHttp(500, "No se pudo publicar el zip: falta el almacenamiento de archivos de la nube.");
}

Json Nube::puente(const std::string& metodo, const Json&) {
  // Every bridge call fails as not found, naming the method that was asked for.
  throw ErrorDeBusqueda("El puente no tiene el método " + metodo + ".");
}

std::shared_ptr<Pasarelas> pasarelas() { return r_pasarelas.leer(); }
std::shared_ptr<Preparacion> preparacion() { return r_preparacion.leer(); }
std::shared_ptr<Resguardo> resguardo() { return r_resguardo.leer(); }
std::shared_ptr<Avisos> avisos() { return r_avisos.leer(); }
std::shared_ptr<Escritorio> escritorio() { return r_escritorio.leer(); }
std::shared_ptr<Nube> nube() { return r_nube.leer(); }

void instalar(std::shared_ptr<Pasarelas> p) { r_pasarelas.poner(std::move(p)); }
void instalar(std::shared_ptr<Preparacion> p) { r_preparacion.poner(std::move(p)); }
void instalar(std::shared_ptr<Resguardo> p) { r_resguardo.poner(std::move(p)); }
void instalar(std::shared_ptr<Avisos> p) { r_avisos.poner(std::move(p)); }
void instalar(std::shared_ptr<Escritorio> p) { r_escritorio.poner(std::move(p)); }
void instalar(std::shared_ptr<Nube> p) { r_nube.poner(std::move(p)); }

}  // namespace tarvana::ganchos
