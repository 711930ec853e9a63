// Timer: fires once its clock's SteadyNow() reaches its deadline, and stays fired (level, not
// edge). SleepFor: a cancellable sleep. No thread per timer: a real-clock wait is a timed
// condition-variable wait, a fake-clock wait is woken by FakeClock::Advance().
#pragma once

#include "libs/sync/clock.h"
#include "libs/sync/context.h"
#include "libs/sync/select.h"

namespace halyard::sync {

class Timer final : public Waitable {
 public:
  // Fires `after` from now on `clock`, which must outlive the timer.
  Timer(const Clock& clock, Duration after);

  // Whether it has fired (and not been stopped or reset since). Thread-safe.
  bool Fired() const EXCLUDES(mu_);
  // Disarms the timer: it does not fire until Reset(). True when it had not fired yet.
  bool Stop() EXCLUDES(mu_);
  // Re-arms the timer to fire `after` from now, fired or stopped before; wakes its waiters.
  void Reset(Duration after) EXCLUDES(mu_);
  // The steady time it fires at (meaningless while stopped).
  SteadyTime deadline() const EXCLUDES(mu_);
  // Blocks until the timer fires (forever while it is stopped).
  void Wait();

 protected:
  bool ReadyLocked() const override REQUIRES(mu_);
  void PlanLocked(WaitPlan& plan) const override REQUIRES(mu_);

 private:
  const Clock* const clock_;
  SteadyTime deadline_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
};

// A timer that fires `after` from now on `clock` (the same as clock.NewTimer(after)).
Timer After(const Clock& clock, Duration after);

// A Select case that is ready once `timer` has fired. The timer must outlive the Select call.
Case TimerCase(Timer& timer);

// Sleeps for `duration` on `clock`. False (early) when `ctx` is done first, or already done.
bool SleepFor(const Clock& clock, Duration duration, const Context& ctx = Context());

}  // namespace halyard::sync
