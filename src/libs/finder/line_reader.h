// ReadMatchingLines: streams a file in large blocks and passes on its matching lines, cut as a
// 4096-byte line buffer cuts them.
#pragma once

#include <cstddef>

#include "libs/finder/line_matcher.h"

namespace halyard::finder {

// The size of the line buffer whose cuts the lines follow, and so the longest line delivered
// whole.
inline constexpr size_t kLineBufferSize = 4096;

// How much of a file is read and searched at a time.
inline constexpr size_t kReadBlockSize = 256 * 1024;

// Reads `fd` from its current offset to the end (a read error counts as the end and is not
// reported) and hands every line that `matcher` accepts to `sink`, in file order. A line ends at
// "\n" or "\r\n", which is removed; the last line may lack it. A line longer than the line
// buffer is cut into pieces of at most 4096 bytes, each handled as a line of its own (a piece
// ending in "\r" leaves that byte to the next piece, where it may turn out to start a "\r\n").
// Stops early when the sink says so. Memory use is `block_size` (more than kLineBufferSize),
// whatever the file's size.
void ReadMatchingLines(int fd, const LineMatcher& matcher, LineSink& sink,
                       size_t block_size = kReadBlockSize);

// As ReadMatchingLines, reading at most `length` bytes from the current offset: the end of those
// bytes is the end of the file, whatever follows it.
void ReadMatchingLinesUpTo(int fd, uint64_t length, const LineMatcher& matcher, LineSink& sink,
                           size_t block_size = kReadBlockSize);

}  // namespace halyard::finder
