/*
 * Timer is a Waitable whose readiness is computed from its clock on each check rather than set by
 * an event: ReadyLocked compares SteadyNow() with the deadline. PlanLocked hands the deadline to a
 * Select's wait plan, so a blocked wait times out on a real clock or is woken by Advance on a
 * manual one. Reset wakes waiters because their planned deadline may have moved.
 */
#include "libs/sync/timer.h"

namespace halyard::sync {

Timer::Timer(const Clock& clock, Duration after)
    : clock_(&clock), deadline_(DeadlineAfter(clock, after)) {}

bool Timer::Fired() const {
  MutexLock lock(mu_);
  return ReadyLocked();
}

bool Timer::Stop() {
  MutexLock lock(mu_);
  const bool pending = !stopped_ && clock_->SteadyNow() < deadline_;
  // A stopped timer never becomes ready, so its waiters need no wake.
  stopped_ = true;
  return pending;
}

void Timer::Reset(Duration after) {
  MutexLock lock(mu_);
  deadline_ = DeadlineAfter(*clock_, after);
  stopped_ = false;
  // The deadline may have moved earlier than the one a waiter sleeps until.
  WakeAllLocked();
}

SteadyTime Timer::deadline() const {
  MutexLock lock(mu_);
  return deadline_;
}

void Timer::Wait() {
  const Case c = TimerCase(*this);
  internal::RunSelect({&c, 1}, internal::SelectMode::kBlocking);
}

bool Timer::ReadyLocked() const { return !stopped_ && clock_->SteadyNow() >= deadline_; }

void Timer::PlanLocked(WaitPlan& plan) const {
  if (!stopped_) plan.AddDeadline(*clock_, deadline_);
}

Timer Clock::NewTimer(Duration after) const { return Timer(*this, after); }

Timer After(const Clock& clock, Duration after) { return Timer(clock, after); }

Case TimerCase(Timer& timer) { return internal::WaitableCase(&timer); }

bool SleepFor(const Clock& clock, Duration duration, const Context& ctx) {
  Timer timer(clock, duration);
  const Case cases[] = {DoneCase(ctx), TimerCase(timer)};
  // The done case is index 0, so when both are ready, as with a zero duration and a done context,
  // the result is false.
  return internal::RunSelect(cases, internal::SelectMode::kBlocking) == 1;
}

}  // namespace halyard::sync
