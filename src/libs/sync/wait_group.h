// WaitGroup: waits for a counted set of workers to finish. Add(n) before starting them, Done()
// when each ends, Wait() until the count is back to zero.
#pragma once

#include <cstdint>

#include "libs/sync/context.h"
#include "libs/sync/select.h"

namespace halyard::sync {

class WaitGroup final : public Waitable {
 public:
  // Adds `delta` (may be negative) to the count; at zero wakes the waiters. A count below zero
  // ends the process. Thread-safe.
  void Add(int64_t delta) EXCLUDES(mu_);
  // Add(-1).
  void Done() { Add(-1); }
  // Blocks until the count is zero.
  void Wait();
  // Blocks until the count is zero (true) or `ctx` is done (false).
  bool Wait(const Context& ctx);
  // The current count. Thread-safe.
  int64_t Count() const EXCLUDES(mu_);

 protected:
  bool ReadyLocked() const override REQUIRES(mu_) { return count_ == 0; }

 private:
  int64_t count_ GUARDED_BY(mu_) = 0;
};

// A Select case that is ready while the count of `wait_group` is zero. It must outlive the call.
Case WaitCase(WaitGroup& wait_group);

}  // namespace halyard::sync
