// The byte ranges a request asks for, bounded: overlapping ones merged, and too many dropped.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <utility>
#include <vector>

namespace halyard::server::web {

// At most this many ranges are answered; a request for more gets the whole body.
inline constexpr size_t kMaxRanges = 5;

// Merges the overlapping and adjacent ranges of a parsed Range header ({first, last} with -1 for
// an end left out: "a-" is {a, -1}, "-n" is {-1, n}): the result is ordered by first byte, with
// the largest suffix range last. When more than `max_ranges` remain, clears them all, so that the
// whole body is sent. Thread-safe.
void LimitRanges(std::vector<std::pair<ssize_t, ssize_t>>& ranges, size_t max_ranges);

}  // namespace halyard::server::web
