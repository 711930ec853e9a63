#include "libs/formatters.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <optional>

namespace halyard {
namespace {

// Where the single floating conversion of a format sits: [begin, end).
struct Conversion {
  size_t begin;
  size_t end;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Counts up to two digits at `*pos`; false when there are more.
bool skipShortNumber(std::string_view f, size_t* pos) {
  size_t start = *pos;
  while (*pos < f.size() && isDigit(f[*pos])) ++*pos;
  return *pos - start <= 2;
}

// The conversion of `f` when `f` is a safe format for one double, nothing otherwise.
std::optional<Conversion> findSingleFloatConversion(std::string_view f) {
  std::optional<Conversion> found;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] == '\0') return std::nullopt;  // printf would stop there
    if (f[i] != '%') continue;
    if (i + 1 < f.size() && f[i + 1] == '%') {
      ++i;
      continue;
    }
    if (found) return std::nullopt;
    size_t pos = i + 1;
    while (pos < f.size() && std::string_view("-+ #0").find(f[pos]) != std::string_view::npos) {
      ++pos;
    }
    if (!skipShortNumber(f, &pos)) return std::nullopt;
    if (pos < f.size() && f[pos] == '.') {
      ++pos;
      if (!skipShortNumber(f, &pos)) return std::nullopt;
    }
    if (pos >= f.size() || std::string_view("fFeEgG").find(f[pos]) == std::string_view::npos) {
      return std::nullopt;
    }
    found = Conversion{i, pos + 1};
    i = pos;
  }
  return found;
}

// snprintf of one argument into a string. REQUIRES: `format` was checked for `Arg`.
template <class Arg>
std::string printOne(const std::string& format, Arg arg) {
  int size = std::snprintf(nullptr, 0, format.c_str(), arg);
  if (size < 0) return format + "%!(BADFORMAT)";
  std::string out(static_cast<size_t>(size) + 1, '\0');
  std::snprintf(out.data(), out.size(), format.c_str(), arg);
  out.resize(static_cast<size_t>(size));
  return out;
}

// n / l in IEEE double arithmetic: +Inf, -Inf or NaN when l is 0, without a trap.
double divide(int64_t n, int64_t l) {
  if (l != 0) return static_cast<double>(n) / static_cast<double>(l);
  if (n == 0) return std::nan("");
  return n > 0 ? HUGE_VAL : -HUGE_VAL;
}

}  // namespace

std::string Date(int64_t t) {
  if (t == 0) return "0";
  const time_t seconds = static_cast<time_t>(t);
  struct tm local {};
  if (::localtime_r(&seconds, &local) == nullptr) return std::to_string(t);
  // The year is padded to four digits after the sign.
  const int64_t year = int64_t{local.tm_year} + 1900;
  return fmt::format("{}{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", year < 0 ? "-" : "",
                     year < 0 ? -year : year, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                     local.tm_min, local.tm_sec);
}

std::string Int2floatstr(std::string_view f, int64_t n, int64_t l) {
  std::optional<Conversion> conversion = findSingleFloatConversion(f);
  if (!conversion) return std::string(f) + "%!(BADFORMAT)";
  const double quotient = divide(n, l);
  if (std::isfinite(quotient)) return printOne(std::string(f), quotient);
  // The checked format around a "%s" of our own text.
  std::string format(f.substr(0, conversion->begin));
  format += "%s";
  format += f.substr(conversion->end);
  return printOne(format, std::isnan(quotient) ? "NaN" : quotient > 0 ? "+Inf" : "-Inf");
}

}  // namespace halyard
