#include "libs/finder/line_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

namespace halyard::finder {
namespace {

// The lines and pieces of one read block for one matcher and sink.
class BlockScanner {
 public:
  BlockScanner(const LineMatcher& matcher, LineSink& sink)
      : matcher_(matcher), sink_(sink), scratch_(matcher.NewScratch()) {}

  bool Deliver(std::string_view line) { return !matcher_.MatchLine(line) || sink_.Take(line); }

  // Cuts `rest` (no "\n" in it) into the pieces of kLineBufferSize it holds, and returns what
  // is left over for the next read.
  bool CutPieces(std::string_view& rest) {
    while (rest.size() >= kLineBufferSize) {
      const size_t size = rest[kLineBufferSize - 1] == '\r' ? kLineBufferSize - 1 : kLineBufferSize;
      if (!Deliver(rest.substr(0, size))) return false;
      rest.remove_prefix(size);
    }
    return true;
  }

  // `lines` starts where the line buffer would start a line and ends with "\n". Short lines go
  // to the matcher in runs; a line that the buffer would cut is cut here, piece by piece.
  bool WholeLines(std::string_view lines) {
    // A line of kLineBufferSize bytes or more holds a whole aligned window of half that size
    // without "\n", so only such windows need a closer look.
    constexpr size_t kWindow = kLineBufferSize / 2;
    const char* const base = lines.data();
    const size_t size = lines.size();
    size_t from = 0;  // the first line not yet handed on
    for (size_t w = 0; w < size; w += kWindow) {
      const size_t window_end = std::min(w + kWindow, size);
      if (std::memchr(base + w, '\n', window_end - w) != nullptr) continue;
      size_t begin = from;
      if (const void* nl = ::memrchr(base + from, '\n', w - from)) {
        begin = static_cast<size_t>(static_cast<const char*>(nl) - base) + 1;
      }
      // `lines` ends with "\n", so there is one at or after the window's end.
      const size_t stop = static_cast<size_t>(
          static_cast<const char*>(std::memchr(base + window_end, '\n', size - window_end)) - base);
      if (stop - begin >= kLineBufferSize) {
        if (!matcher_.ScanLines(lines.substr(from, begin - from), scratch_.get(), sink_)) {
          return false;
        }
        std::string_view line(base + begin, stop - begin);
        if (!CutPieces(line)) return false;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!Deliver(line)) return false;
        from = stop + 1;
      }
      w = stop / kWindow * kWindow;
    }
    return matcher_.ScanLines(lines.substr(from), scratch_.get(), sink_);
  }

 private:
  const LineMatcher& matcher_;
  LineSink& sink_;
  LineMatcher::Scratch scratch_;
};

}  // namespace

void ReadMatchingLines(int fd, const LineMatcher& matcher, LineSink& sink, size_t block_size) {
  ReadMatchingLinesUpTo(fd, UINT64_MAX, matcher, sink, block_size);
}

void ReadMatchingLinesUpTo(int fd, uint64_t length, const LineMatcher& matcher, LineSink& sink,
                           size_t block_size) {
  block_size = std::max(block_size, kLineBufferSize + 1);
  std::unique_ptr<char[]> buf(new char[block_size]);
  BlockScanner scanner(matcher, sink);
  size_t end = 0;  // buf[0, end) is unread, and starts where the line buffer starts a line
  for (;;) {
    if (sink.Stopped()) return;
    const size_t room = static_cast<size_t>(std::min<uint64_t>(block_size - end, length));
    ssize_t n = 0;
    if (room > 0) {
      do {
        n = ::read(fd, buf.get() + end, room);
      } while (n < 0 && errno == EINTR);
    }
    const bool at_end = n <= 0;
    if (!at_end) {
      end += static_cast<size_t>(n);
      length -= static_cast<uint64_t>(n);
    }
    std::string_view rest(buf.get(), end);
    if (const void* nl = ::memrchr(rest.data(), '\n', rest.size())) {
      const size_t stop = static_cast<size_t>(static_cast<const char*>(nl) - rest.data()) + 1;
      if (!scanner.WholeLines(rest.substr(0, stop))) return;
      rest.remove_prefix(stop);
    }
    if (!scanner.CutPieces(rest)) return;
    if (at_end) {
      if (!rest.empty()) scanner.Deliver(rest);  // a last line without a line end keeps its "\r"
      return;
    }
    std::memmove(buf.get(), rest.data(), rest.size());
    end = rest.size();
  }
}

}  // namespace halyard::finder
