#include "libs/parse_int.h"

#include <limits>

namespace halyard {

int64_t ParseInt(std::string_view i) {
  bool negative = false;
  if (!i.empty() && (i.front() == '+' || i.front() == '-')) {
    negative = i.front() == '-';
    i.remove_prefix(1);
  }
  if (i.empty()) return 0;
  // Validate the whole text first, so that "99999999999999999999x" is invalid (0) rather than
  // out of range.
  for (char c : i) {
    if (c < '0' || c > '9') return 0;
  }
  // Accumulate the magnitude as unsigned, saturating one past INT64_MAX (the magnitude of
  // INT64_MIN).
  constexpr uint64_t kLimit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1;
  uint64_t magnitude = 0;
  for (char c : i) {
    magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
    if (magnitude > kLimit) {
      magnitude = kLimit;
      break;
    }
  }
  if (negative) {
    return magnitude == kLimit ? std::numeric_limits<int64_t>::min()
                               : -static_cast<int64_t>(magnitude);
  }
  return magnitude >= kLimit ? std::numeric_limits<int64_t>::max()
                             : static_cast<int64_t>(magnitude);
}

}  // namespace halyard
