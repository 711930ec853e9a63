#include "libs/replace_empty.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace halyard {
namespace {

// The Unicode White_Space property.
bool isUnicodeSpace(uint32_t c) {
  constexpr uint32_t kSingles[] = {0x85, 0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  if ((c >= '\t' && c <= '\r') || c == ' ') return true;
  if (c >= 0x2000 && c <= 0x200A) return true;
  return std::ranges::find(kSingles, c) != std::end(kSingles);
}

// Decodes the code point at the front of `s` and removes it; returns false for invalid or
// truncated UTF-8 (which is never white space).
bool popCodePoint(std::string_view* s, uint32_t* out) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>((*s)[k]); };
  unsigned char b0 = byte(0);
  size_t len = b0 < 0x80           ? 1
               : (b0 >> 5) == 0x06 ? 2
               : (b0 >> 4) == 0x0E ? 3
               : (b0 >> 3) == 0x1E ? 4
                                   : 0;
  if (len == 0 || len > s->size()) return false;
  uint32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (size_t k = 1; k < len; ++k) {
    if ((byte(k) & 0xC0) != 0x80) return false;
    c = (c << 6) | (byte(k) & 0x3F);
  }
  constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kSmallest[len]) return false;  // overlong forms are invalid UTF-8
  s->remove_prefix(len);
  *out = c;
  return true;
}

bool isBlank(std::string_view s) {
  while (!s.empty()) {
    uint32_t c = 0;
    if (!popCodePoint(&s, &c) || !isUnicodeSpace(c)) return false;
  }
  return true;
}

}  // namespace

std::string ReplaceEmpty(std::string_view str, std::string_view replace_str) {
  return std::string(isBlank(str) ? replace_str : str);
}

}  // namespace halyard
