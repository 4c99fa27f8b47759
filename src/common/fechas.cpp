/*
 * Holds a local date-time taken from the process clock or parsed from fixed-position text, and
 * prints it in several fixed layouts. The civil-day conversions give each date a day count, so
 * epoca_local_micro can order and subtract times without zones. ahora follows the process TZ,
 * which usar_hora_argentina sets, so that call must come before the clock readings that need
 * Argentina time.
 */
#include "common/fechas.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace tarvana {

FechaHora FechaHora::ahora() {
  using namespace std::chrono;
  auto t = system_clock::now();
  // A single clock read is split into whole seconds for localtime_r and the remainder for micro,
  // so the two always agree.
  auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
  std::time_t s = static_cast<std::time_t>(us / 1000000);
  std::tm tm{};
  localtime_r(&s, &tm);
  FechaHora f;
  f.anio = tm.tm_year + 1900;
  f.mes = tm.tm_mon + 1;
  f.dia = tm.tm_mday;
  f.hora = tm.tm_hour;
  f.minuto = tm.tm_min;
  f.segundo = tm.tm_sec;
  f.micro = static_cast<int>(us % 1000000);
  return f;
}

// Fails when the field runs past the end or holds a non-digit, and `v` may then be partly written.
static bool digitos(std::string_view t, std::size_t desde, std::size_t n, int& v) {
  if (desde + n > t.size()) return false;
  v = 0;
  for (std::size_t i = desde; i < desde + n; ++i) {
    if (t[i] < '0' || t[i] > '9') return false;
    v = v * 10 + (t[i] - '0');
  }
  return true;
}

std::optional<FechaHora> FechaHora::leer(std::string_view t) {
  FechaHora f;
  // The size check sits before the t[4] test, so short text yields nullopt instead of a read past
  // the end.
  if (!digitos(t, 0, 4, f.anio) || t.size() < 10 || t[4] != '-' || !digitos(t, 5, 2, f.mes) || t[7] != '-' ||
      !digitos(t, 8, 2, f.dia))
    return std::nullopt;
  // Only 1 to 31 is checked, not the length of the month, so "2026-02-31" is accepted.
  if (f.mes < 1 || f.mes > 12 || f.dia < 1 || f.dia > 31) return std::nullopt;
  if (t.size() == 10) return f;
  if (t[10] != ' ' && t[10] != 'T') return std::nullopt;
  if (!digitos(t, 11, 2, f.hora) || t.size() < 16 || t[13] != ':' || !digitos(t, 14, 2, f.minuto))
    return std::nullopt;
  std::size_t p = 16;
  if (p < t.size() && t[p] == ':') {
    if (!digitos(t, p + 1, 2, f.segundo)) return std::nullopt;
    p += 3;
    // Fractions are scaled to microseconds: ".5" becomes 500000. Digits after the sixth are
    // consumed but dropped, so ".1234567" gives 123456.
    if (p < t.size() && t[p] == '.') {
      ++p;
      int n = 0;
      f.micro = 0;
      while (p < t.size() && t[p] >= '0' && t[p] <= '9') {
        if (n < 6) {
          f.micro = f.micro * 10 + (t[p] - '0');
          ++n;
        }
        ++p;
      }
      // A dot with no digits after it, as in "12:00:00.", is rejected.
      if (n == 0) return std::nullopt;
      for (; n < 6; ++n) f.micro *= 10;
    }
  }
  // Any trailing text, such as a zone suffix "Z", makes the whole parse fail.
  if (p != t.size()) return std::nullopt;
  // A second of 60 is allowed, for a leap second.
  if (f.hora > 23 || f.minuto > 59 || f.segundo > 60) return std::nullopt;
  return f;
}

std::string FechaHora::texto_db() const {
  char b[40];
  std::snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d:%02d.%06d", anio, mes, dia, hora, minuto, segundo, micro);
  return b;
}

std::string FechaHora::iso() const {
  char b[40];
  if (micro)
    std::snprintf(b, sizeof b, "%04d-%02d-%02dT%02d:%02d:%02d.%06d", anio, mes, dia, hora, minuto, segundo, micro);
  else
    std::snprintf(b, sizeof b, "%04d-%02d-%02dT%02d:%02d:%02d", anio, mes, dia, hora, minuto, segundo);
  return b;
}

std::string FechaHora::fecha_iso() const {
  char b[16];
  std::snprintf(b, sizeof b, "%04d-%02d-%02d", anio, mes, dia);
  return b;
}

std::string FechaHora::dia_mes_anio() const {
  char b[16];
  std::snprintf(b, sizeof b, "%02d/%02d/%04d", dia, mes, anio);
  return b;
}

std::string FechaHora::dia_mes_anio_hora() const {
  char b[24];
  std::snprintf(b, sizeof b, "%02d/%02d/%04d %02d:%02d", dia, mes, anio, hora, minuto);
  return b;
}

long long dias_desde_civil(long long y, unsigned m, unsigned d) {
  // Years are counted from March, so February's leap day falls at the end of the year. An era is
  // 400 years, or 146097 days.
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the year counted from March 1: March gives (0+2)/5 = 0, and January gives (153*10+2)/5
  // = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Check with 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe 135080, and 4*146097 +
  // 135080 = 719468, so the result is 0.
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

void civil_desde_dias(long long z, int& y, int& m, int& d) {
  // The inverse of dias_desde_civil: 0 moves back to the same March-based count and returns
  // 1970-01-01.
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(static_cast<long long>(yoe) + era * 400 + (m <= 2));
}

int64_t FechaHora::epoca_local_micro() const {
  int64_t dias = dias_desde_civil(anio, static_cast<unsigned>(mes), static_cast<unsigned>(dia));
  // Wall-clock microseconds with no zone applied: 1970-01-01 00:00:01 gives 1000000.
  return ((dias * 24 + hora) * 60 + minuto) * 60 * 1000000LL + segundo * 1000000LL + micro;
}

std::string ahora_db() { return FechaHora::ahora().texto_db(); }

void usar_hora_argentina() {
  ::setenv("TZ", "ART3", 1);
  ::tzset();
}

std::string fecha_arca_a_texto(std::string_view t) {
  // Only the exact eight-digit form is rearranged, with no calendar check.
  if (t.size() != 8) return std::string(t);
  for (char c : t)
    if (c < '0' || c > '9') return std::string(t);
  return std::string(t.substr(6, 2)) + "/" + std::string(t.substr(4, 2)) + "/" + std::string(t.substr(0, 4));
}

}  // namespace tarvana
