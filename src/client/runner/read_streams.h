// readStreams: reads several pipes at once, in the calling thread, until each has ended or, once
// the run's commands have ended, until a grace period has passed.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>
#include <vector>

#include "libs/status.h"
#include "libs/sync/clock.h"
#include "libs/unique_fd.h"

namespace halyard::client {

struct StreamSink {
  int fd;                                         // a readable descriptor, borrowed
  std::function<void(std::string_view)> on_data;  // gets every chunk read, in order
};

// The end of a run as the reader sees it: `fd` (borrowed) polls readable once the run's
// commands have ended, a pidfd or an EndFlag; -1: never. From then on the streams are read for
// at most `grace`: what the commands left running may hold them open for ever.
struct RunEnd {
  int fd = -1;
  sync::Duration grace = sync::Duration::zero();
};

// Waits on all `streams` with poll(2) and passes each chunk read to its sink, until every
// stream has reached its end or `end` came and its grace has passed. A read error ends that
// stream like the end of data. A writer that fills one stream can't block while another is
// read. The sinks run on the calling thread. True when every stream reached its end.
bool readStreams(const std::vector<StreamSink>& streams, const RunEnd& end = {});

// Like readStreams, and also calls `tick` about every `period` (between reads as well) until it
// returns false; from then on it only reads.
bool readStreams(const std::vector<StreamSink>& streams, std::chrono::milliseconds period,
                 const std::function<bool()>& tick, const RunEnd& end = {});

// A flag that poll(2) can wait on, for a RunEnd: an eventfd that turns readable once Set. Set is
// thread-safe.
class EndFlag {
 public:
  // Error "eventfd: ...".
  static Result<EndFlag> Make();
  void Set() const;
  int fd() const { return fd_.get(); }

 private:
  explicit EndFlag(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace halyard::client
