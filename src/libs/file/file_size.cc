#include "libs/file/file_size.h"

#include <fmt/format.h>

#include <cmath>

namespace halyard::file {

double logn(double n, double b) {
  // log2 is exact at powers of two, so logn(1048576, 1024) is exactly 2 (log(n) / log(b) need
  // not be).
  return std::log2(n) / std::log2(b);
}

std::string humanateBytes(uint64_t s, double base, const std::vector<std::string>& sizes) {
  if (s < 10 || sizes.empty()) return fmt::format("{} B", s);
  const double value = static_cast<double>(s);
  double e = std::floor(logn(value, base));
  // Rounding of the logarithm can still land one off for bases that are not powers of two;
  // base^e is exact for the small e in use, so settle e on it.
  if (std::pow(base, e + 1) <= value) e += 1;
  if (e > 0 && std::pow(base, e) > value) e -= 1;
  e = std::fmin(e, static_cast<double>(sizes.size() - 1));
  if (!(e >= 0)) e = 0;  // also a NaN from a nonsensical base
  const double v = value / std::pow(base, e);
  const std::string& unit = sizes[static_cast<size_t>(e)];
  if (v < 10) return fmt::format("{:.1f} {}", v, unit);
  return fmt::format("{:.0f} {}", v, unit);
}

std::string FileSize(int64_t s) {
  static const std::vector<std::string> kSizes = {"B", "KB", "MB", "GB", "TB", "PB", "EB"};
  return humanateBytes(static_cast<uint64_t>(s), 1024, kSizes);
}

}  // namespace halyard::file
