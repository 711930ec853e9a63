/*
 * Bounds a parsed Range header: suffix ranges collapse into the longest one, the rest are sorted
 * and merged, and that suffix goes last.
 */
#include "server/web/ranges.h"

#include <algorithm>

namespace halyard::server::web {

void LimitRanges(std::vector<std::pair<ssize_t, ssize_t>>& ranges, size_t max_ranges) {
  std::vector<std::pair<ssize_t, ssize_t>> from_start;
  ssize_t suffix = -1;  // the longest "-n": every suffix range ends at the last byte
  for (const auto& range : ranges) {
    if (range.first < 0) {
      suffix = std::max(suffix, range.second);
    } else {
      from_start.push_back(range);
    }
  }
  // Sorted by first byte, each range can only join the last merged one.
  std::sort(from_start.begin(), from_start.end());
  std::vector<std::pair<ssize_t, ssize_t>> merged;
  for (const auto& range : from_start) {
    if (!merged.empty()) {
      auto& last = merged.back();
      if (last.second < 0) continue;  // "a-" covers all that follows
      // The +1 joins adjacent ranges too: {0, 9} and {10, 19} become {0, 19}.
      if (range.first <= last.second + 1) {
        last.second = range.second < 0 ? -1 : std::max(last.second, range.second);
        continue;
      }
    }
    merged.push_back(range);
  }
  if (suffix >= 0) merged.emplace_back(-1, suffix);
  // Too many leaves none at all, not just the first few.
  if (merged.size() > max_ranges) merged.clear();
  ranges = std::move(merged);
}

}  // namespace halyard::server::web
