#pragma once
// Local date-times as the database keeps them: "2026-03-05 14:02:11.207000".
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvana {

struct FechaHora {
  int anio = 1970, mes = 1, dia = 1, hora = 0, minuto = 0, segundo = 0, micro = 0;

  static FechaHora ahora();  // local time of the process (Argentina time in the cloud)
  // Accepts "YYYY-MM-DD", "YYYY-MM-DD HH:MM[:SS[.ffffff]]" and the same with "T".
  static std::optional<FechaHora> leer(std::string_view texto);

  std::string texto_db() const;  // "YYYY-MM-DD HH:MM:SS.ffffff"
  std::string iso() const;       // "YYYY-MM-DDTHH:MM:SS[.ffffff]" (fraction only when not zero)
  std::string fecha_iso() const; // "YYYY-MM-DD"
  std::string dia_mes_anio() const;  // "05/03/2026"
  std::string dia_mes_anio_hora() const;  // "05/03/2026 14:02"
  int64_t epoca_local_micro() const;  // for ordering and differences, ignoring zones

  auto operator<=>(const FechaHora&) const = default;
};

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian, no zones).
long long dias_desde_civil(long long anio, unsigned mes, unsigned dia);
void civil_desde_dias(long long dias, int& anio, int& mes, int& dia);

std::string ahora_db();
// Sets the process zone to Argentina time (UTC−3, no daylight saving).
void usar_hora_argentina();
// "20260315" from ARCA → "15/03/2026"; anything else unchanged.
std::string fecha_arca_a_texto(std::string_view aaaammdd);

}  // namespace tarvana
