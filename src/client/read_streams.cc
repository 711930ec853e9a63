/*
 * The poll loop behind both readStreams overloads keeps one pollfd per stream, in sink order, so
 * slot i is streams[i]. A stream ends on end of data or a read error, and its slot becomes -1. The
 * loop stops when no stream is open, or when poll fails with anything but EINTR.
 */
#include "client/read_streams.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace halyard::client {

void readStreams(const std::vector<StreamSink>& streams) {
  // A null tick turns ticking off, so poll waits with no timeout.
  readStreams(streams, std::chrono::milliseconds(0), nullptr);
}

void readStreams(const std::vector<StreamSink>& streams, std::chrono::milliseconds period,
                 const std::function<bool()>& tick) {
  using Clock = std::chrono::steady_clock;
  std::vector<pollfd> fds;
  fds.reserve(streams.size());
  for (const StreamSink& stream : streams) fds.push_back({stream.fd, POLLIN, 0});
  size_t open = fds.size();
  bool ticking = tick != nullptr;
  Clock::time_point next_tick = Clock::now() + period;
  char buf[64 * 1024];
  while (open > 0) {
    int timeout_ms = -1;
    if (ticking) {
      // Rounded up, so a 0.4 ms remainder waits 1 ms instead of polling with a 0 timeout.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(next_tick - Clock::now());
      timeout_ms = static_cast<int>(std::max<int64_t>(left.count(), 0));
    }
    const int ready = ::poll(fds.data(), fds.size(), timeout_ms);
    if (ready < 0 && errno != EINTR) return;
    // Checked after every wake-up, from data or from a timeout, so a busy stream can't starve the
    // tick.
    if (ticking && Clock::now() >= next_tick) {
      ticking = tick();
      next_tick = Clock::now() + period;
    }
    if (ready <= 0) continue;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n;
      do {
        n = ::read(fds[i].fd, buf, sizeof buf);
      } while (n < 0 && errno == EINTR);
      if (n > 0) {
        streams[i].on_data(std::string_view(buf, static_cast<size_t>(n)));
        continue;
      }
      fds[i].fd = -1;  // poll(2) skips negative descriptors
      --open;
    }
  }
}

}  // namespace halyard::client
