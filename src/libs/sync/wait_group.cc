/*
 * WaitGroup keeps a counter under its Waitable lock, and Add wakes the linked waiters when the
 * counter reaches zero. Both Wait forms block through RunSelect on a case that is ready while the
 * count is zero; in Wait(ctx) that case comes first, so it wins over a done context.
 */
#include "libs/sync/wait_group.h"

#include "libs/log.h"

namespace halyard::sync {

void WaitGroup::Add(int64_t delta) {
  MutexLock lock(mu_);
  count_ += delta;
  if (count_ < 0) LOGF_FATAL("WaitGroup: negative count {}", count_);
  if (count_ == 0) WakeAllLocked();
}

void WaitGroup::Wait() {
  const Case c = WaitCase(*this);
  internal::RunSelect({&c, 1}, internal::SelectMode::kBlocking);
}

bool WaitGroup::Wait(const Context& ctx) {
  const Case cases[] = {WaitCase(*this), DoneCase(ctx)};
  return internal::RunSelect(cases, internal::SelectMode::kBlocking) == 0;
}

int64_t WaitGroup::Count() const {
  MutexLock lock(mu_);
  return count_;
}

Case WaitCase(WaitGroup& wait_group) { return internal::WaitableCase(&wait_group); }

}  // namespace halyard::sync
