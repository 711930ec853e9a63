/*
 * Builds and parses a marker line reporting how many earlier output bytes were cut.
 * RunOutputCutLine writes head, comma-grouped count and tail, and RunOutputEarlierBytes reads that
 * count back.
 */
#include "proto/run_output.h"

#include <fmt/format.h>

#include <cctype>

namespace halyard::proto {
namespace {

constexpr std::string_view kCutHead = "... ";
constexpr std::string_view kCutTail =
    " earlier bytes of output are only in the task's log file ...\n";

}  // namespace

std::string GroupDigits(uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before each digit whose remaining count is a multiple of three: 1234567 has
    // size 7, so i=1 and i=4 give "1,234,567".
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string RunOutputCutLine(uint64_t earlier_bytes) {
  return fmt::format("{}{}{}", kCutHead, GroupDigits(earlier_bytes), kCutTail);
}

std::optional<uint64_t> RunOutputEarlierBytes(std::string_view output) {
  if (!output.starts_with(kCutHead)) return std::nullopt;
  output.remove_prefix(kCutHead.size());
  uint64_t n = 0;
  size_t digits = 0;
  size_t at = 0;
  // Commas are skipped anywhere and scanning stops after 32 characters, so overlong runs fail the
  // tail check.
  for (; at < output.size() && at < 32; ++at) {
    const char c = output[at];
    if (c == ',') continue;
    if (std::isdigit(static_cast<unsigned char>(c)) == 0) break;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Rejects any count that would exceed UINT64_MAX.
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
    ++digits;
  }
  // At least one digit is needed, and the tail must follow immediately.
  if (digits == 0 || !output.substr(at).starts_with(kCutTail)) return std::nullopt;
  return n;
}

}  // namespace halyard::proto
