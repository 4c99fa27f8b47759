#pragma once
// Sets an environment variable for the life of the object and puts the old value back.
#include <cstdlib>
#include <optional>
#include <string>

namespace tarvana::pruebas {

class VariableTemporal {
 public:
  VariableTemporal(std::string nombre, const std::optional<std::string>& valor) : nombre_(std::move(nombre)) {
    if (const char* v = std::getenv(nombre_.c_str())) anterior_ = v;
    if (valor) {
      ::setenv(nombre_.c_str(), valor->c_str(), 1);
    } else {
      ::unsetenv(nombre_.c_str());
    }
  }
  ~VariableTemporal() {
    if (anterior_) {
      ::setenv(nombre_.c_str(), anterior_->c_str(), 1);
    } else {
      ::unsetenv(nombre_.c_str());
    }
  }
  VariableTemporal(const VariableTemporal&) = delete;
  VariableTemporal& operator=(const VariableTemporal&) = delete;

 private:
  std::string nombre_;
  std::optional<std::string> anterior_;
};

}  // namespace tarvana::pruebas
