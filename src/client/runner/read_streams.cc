/*
 * Implements readStreams as one poll(2) loop over the streams and the run's end descriptor, and
 * EndFlag as a nonblocking eventfd. A slot leaves the poll set by getting fd -1, which poll skips.
 * The tick time and the grace deadline both shorten the poll timeout, and the loop ends once every
 * stream has closed or the deadline passes with some still open.
 */
#include "client/runner/read_streams.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>

#include "libs/errno_status.h"

namespace halyard::client {
namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds from now until `when`, rounded up, at least 0, at most a day.
int millisUntil(Clock::time_point when) {
  // Rounding up keeps a wait from ending just short of `when`; a time already past gives 0, and
  // the one-day cap keeps the count within int.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 24 * 3600 * 1000));
}

}  // namespace

bool readStreams(const std::vector<StreamSink>& streams, const RunEnd& end) {
  return readStreams(streams, std::chrono::milliseconds(0), nullptr, end);
}

bool readStreams(const std::vector<StreamSink>& streams, std::chrono::milliseconds period,
                 const std::function<bool()>& tick, const RunEnd& end) {
  std::vector<pollfd> fds;
  fds.reserve(streams.size() + 1);
  for (const StreamSink& stream : streams) fds.push_back({stream.fd, POLLIN, 0});
  // The end's descriptor sits last, behind the streams; -1 is skipped by poll(2).
  fds.push_back({end.fd, POLLIN, 0});
  size_t open = streams.size();
  bool ticking = tick != nullptr;
  Clock::time_point next_tick = Clock::now() + period;
  std::optional<Clock::time_point> give_up;
  char buf[64 * 1024];
  while (open > 0) {
    int timeout_ms = -1;
    if (ticking) timeout_ms = millisUntil(next_tick);
    if (give_up) {
      const int left = millisUntil(*give_up);
      timeout_ms = timeout_ms < 0 ? left : std::min(timeout_ms, left);
    }
    const int ready = ::poll(fds.data(), fds.size(), timeout_ms);
    // On EINTR, ready is -1, so nothing is read and the loop polls again.
    if (ready < 0 && errno != EINTR) return false;
    if (ticking && Clock::now() >= next_tick) {
      ticking = tick();
      next_tick = Clock::now() + period;
    }
    if (ready > 0) {
      for (size_t i = 0; i < streams.size(); ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        ssize_t n;
        do {
          n = ::read(fds[i].fd, buf, sizeof buf);
        } while (n < 0 && errno == EINTR);
        if (n > 0) {
          streams[i].on_data(std::string_view(buf, static_cast<size_t>(n)));
          continue;
        }
        // Both end of data (n == 0) and a read error close the stream this way.
        fds[i].fd = -1;
        --open;
      }
      if (fds.back().fd >= 0 && fds.back().revents != 0) {
        fds.back().fd = -1;
        // The end slot is cleared once it fires, so the deadline is set only from its first
        // readiness; grace is capped at a day before the rounding.
        give_up = Clock::now() + std::chrono::ceil<std::chrono::milliseconds>(
                                     std::min<sync::Duration>(end.grace, std::chrono::hours(24)));
      }
    }
    // Checked after reading, so data that arrived before the deadline is still handed to its sink
    // first.
    if (open > 0 && give_up && Clock::now() >= *give_up) return false;
  }
  return true;
}

Result<EndFlag> EndFlag::Make() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return ErrnoStatus("eventfd", errno);
  return EndFlag(UniqueFd(fd));
}

void EndFlag::Set() const {
  const uint64_t one = 1;
  ssize_t n;
  do {
    n = ::write(fd_.get(), &one, sizeof one);
  } while (n < 0 && errno == EINTR);
}

}  // namespace halyard::client
