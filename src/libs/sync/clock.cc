#include "libs/sync/clock.h"

#include <thread>

#include "libs/log.h"

namespace halyard::sync {
namespace {

class SystemClock final : public Clock {
 public:
  WallTime Now() const override { return std::chrono::system_clock::now(); }
  SteadyTime SteadyNow() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

const Clock& RealClock() {
  // Never destroyed: detached threads may still read the time while static destructors run.
  static const Clock& clock = *new SystemClock;
  return clock;
}

// The steady start is arbitrary but fixed, so that runs of a test see the same values.
FakeClock::FakeClock(WallTime start)
    : wall_start_(start), steady_start_(SteadyTime(std::chrono::hours(24))) {}

WallTime FakeClock::Now() const {
  return wall_start_ + std::chrono::duration_cast<WallTime::duration>(
                           std::chrono::nanoseconds(elapsed_ns_.load(std::memory_order_acquire)));
}

SteadyTime FakeClock::SteadyNow() const {
  return steady_start_ + std::chrono::duration_cast<Duration>(
                             std::chrono::nanoseconds(elapsed_ns_.load(std::memory_order_acquire)));
}

void FakeClock::Advance(Duration step) {
  if (step < Duration::zero()) LOGF_FATAL("FakeClock::Advance: negative step");
  elapsed_ns_.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(step).count(),
                        std::memory_order_acq_rel);
  // The time moved before the wake: a wait that linked itself earlier is woken, one that links
  // itself later reads the new time.
  internal::WakeFakeTimeNodes();
}

size_t FakeClock::ParkedWaiters() { return internal::FakeTimeNodeCount(); }

void FakeClock::AwaitParked(size_t count) {
  while (internal::FakeTimeNodeCount() < count) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

}  // namespace halyard::sync
