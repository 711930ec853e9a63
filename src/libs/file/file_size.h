// FileSize: a byte count as human-readable text ("1.5 KB", "10 KB", "1.0 MB").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace halyard::file {

// humanateBytes with base 1024 and the units B KB MB GB TB PB EB. A negative `s` is read as the
// unsigned 64-bit number of the same bits (a count that wrapped shows as a huge size, not as a
// negative one). Thread-safe.
std::string FileSize(int64_t s);

// "%d B" for `s` < 10; otherwise v = s / base^e with e = floor(logn(s, base)) (exact at powers of
// `base`), formatted "%.1f" when v < 10 and "%.0f" otherwise, a blank and `sizes`[e]. An e past
// the end of `sizes` is clamped to its last unit; an empty `sizes` gives "%d B".
std::string humanateBytes(uint64_t s, double base, const std::vector<std::string>& sizes);

// The logarithm of `n` to the base `b`, exact when both are powers of two.
double logn(double n, double b);

}  // namespace halyard::file
