// Clock: the injectable source of wall and monotonic time. RealClock() reads the system clocks;
// FakeClock moves only when a test calls Advance(), which wakes every wait on its deadlines.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "libs/sync/waiter.h"

namespace halyard::sync {

class Timer;

class Clock {
 public:
  virtual ~Clock() = default;

  // Wall time (for timestamps and calendars). Thread-safe.
  virtual WallTime Now() const = 0;
  // Monotonic time: what deadlines and timers are measured on. Thread-safe.
  virtual SteadyTime SteadyNow() const = 0;
  // True for a clock whose time moves only by explicit steps that wake the waits on it (FakeClock).
  // A clock that returns false must have SteadyNow() follow std::chrono::steady_clock: waits on
  // its deadlines are timed waits on steady_clock.
  virtual bool IsManual() const { return false; }

  // A timer that fires `after` from now on this clock (defined in timer.h).
  Timer NewTimer(Duration after) const;
};

// clock.SteadyNow() + after, saturated at the ends of SteadyTime (Duration::max() means never).
inline SteadyTime DeadlineAfter(const Clock& clock, Duration after) {
  const SteadyTime now = clock.SteadyNow();
  if (after > Duration::zero() && now > SteadyTime::max() - after) return SteadyTime::max();
  if (after < Duration::zero() && now < SteadyTime::min() - after) return SteadyTime::min();
  return now + after;
}

// The process-wide clock of the system clocks. Never destroyed; thread-safe.
const Clock& RealClock();

// A clock for tests: time stands still until Advance(). Thread-safe.
class FakeClock final : public Clock {
 public:
  // 2020-01-01T00:00:00Z.
  static constexpr WallTime kDefaultStart = WallTime(std::chrono::seconds(1577836800));

  explicit FakeClock(WallTime start = kDefaultStart);

  WallTime Now() const override;
  SteadyTime SteadyNow() const override;
  bool IsManual() const override { return true; }

  // Moves both times forward by `step` (>= 0) and wakes every wait on a manual-clock deadline.
  void Advance(Duration step);

  // How many waits of this process currently wait on a deadline of some FakeClock.
  static size_t ParkedWaiters();
  // Blocks (for real, polling) until at least `count` waits wait on a FakeClock deadline: a test
  // calls it before Advance() to be sure a thread has blocked.
  static void AwaitParked(size_t count);

 private:
  const WallTime wall_start_;
  const SteadyTime steady_start_;
  std::atomic<int64_t> elapsed_ns_{0};  // only ever increased by atomic fetch_add
};

}  // namespace halyard::sync
