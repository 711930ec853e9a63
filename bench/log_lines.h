// Output shaped like a task's log, for the benchmarks that run or read it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

namespace halyard::bench {

// Writes `bytes` bytes of lines of 60 to 200 bytes, the same every time, to `path`.
inline void WriteLogLines(const std::string& path, size_t bytes) {
  std::ofstream out(path);
  uint64_t x = 88172645463325252ull;
  size_t written = 0;
  while (written < bytes) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::string line = "2018-09-06 06:47:05 INFO job-" + std::to_string(x % 100000) + " step ";
    line.resize(std::min<size_t>(60 + x % 141, bytes - written), 'x');
    line.back() = '\n';
    out << line;
    written += line.size();
  }
}

}  // namespace halyard::bench
