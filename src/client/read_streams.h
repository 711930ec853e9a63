// readStreams: reads several pipes at once, in the calling thread, until each has ended.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>
#include <vector>

namespace halyard::client {

struct StreamSink {
  int fd;                                         // a readable descriptor, borrowed
  std::function<void(std::string_view)> on_data;  // gets every chunk read, in order
};

// Waits on all `streams` with poll(2) and passes each chunk read to its sink, until every
// stream has reached its end; a read error ends that stream like the end of data. A writer
// that fills one stream can't block while another is read. The sinks run on the calling thread.
void readStreams(const std::vector<StreamSink>& streams);

// Like readStreams, and also calls `tick` about every `period` (between reads as well) until it
// returns false; from then on it only reads.
void readStreams(const std::vector<StreamSink>& streams, std::chrono::milliseconds period,
                 const std::function<bool()>& tick);

}  // namespace halyard::client
