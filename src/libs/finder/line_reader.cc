#include "libs/finder/line_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace halyard::finder {

void ReadMatchingLines(int fd, const LineMatcher& matcher, LineSink& sink) {
  char buf[kLineBufferSize];
  size_t begin = 0;  // the unread bytes are buf[begin, end)
  size_t end = 0;
  bool at_end = false;
  const auto deliver = [&](std::string_view line) {
    return !matcher.MatchLine(line) || sink.Take(line);
  };
  for (;;) {
    if (end > begin) {
      if (const void* nl = ::memrchr(buf + begin, '\n', end - begin)) {
        const size_t stop = static_cast<size_t>(static_cast<const char*>(nl) - buf) + 1;
        if (!matcher.ScanLines(std::string_view(buf + begin, stop - begin), sink)) return;
        begin = stop;
      }
    }
    // No line end is left in buf[begin, end).
    if (end - begin == kLineBufferSize) {
      size_t size = kLineBufferSize;
      if (buf[size - 1] == '\r') --size;
      if (!deliver(std::string_view(buf, size))) return;
      begin = size;
      continue;
    }
    if (at_end) {
      if (end > begin) deliver(std::string_view(buf + begin, end - begin));
      return;
    }
    if (sink.Stopped()) return;
    std::memmove(buf, buf + begin, end - begin);
    end -= begin;
    begin = 0;
    ssize_t n;
    do {
      n = ::read(fd, buf + end, kLineBufferSize - end);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      at_end = true;
    } else {
      end += static_cast<size_t>(n);
    }
  }
}

}  // namespace halyard::finder
