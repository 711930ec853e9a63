// OutputTail: the part of a run's output that the node keeps in memory, its last bytes and the
// count of those that came before them. The log file gets everything; this is what the run
// hands back (the run-now reply, a dependency step's result).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "proto/run_output.h"

namespace halyard::client {

class OutputTail {
 public:
  // Keeps the last `limit` bytes (at least 1) in `buffer`, whose bytes count as the first
  // output; they stay as they are until the first Append or Finish. `buffer` must outlive the
  // tail and is not touched by others until Finish.
  OutputTail(std::string& buffer, size_t limit = proto::kRunOutputTailBytes);
  OutputTail(const OutputTail&) = delete;
  OutputTail& operator=(const OutputTail&) = delete;

  // Adds `data` at the end; once `limit` bytes are held, each byte added drops the oldest one.
  void Append(std::string_view data);
  // Leaves the tail in `buffer` in order. When bytes were dropped it starts at the first line
  // start of the bytes kept (when there is one), behind proto::RunOutputCutLine. Call once, last.
  void Finish();

  // Bytes dropped so far (Finish adds those of a cut first line).
  uint64_t DroppedBytes() const { return dropped_; }

 private:
  void trimHeld();

  std::string& buffer_;
  const size_t limit_;
  size_t head_ = 0;  // once buffer_ holds limit_ bytes: the index of the oldest one
  uint64_t dropped_ = 0;
  char last_dropped_ = '\n';  // the byte just before the oldest one kept
  bool held_trimmed_ = false;
};

}  // namespace halyard::client
