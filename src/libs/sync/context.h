// Context: a cheap copyable handle that says when work should stop: cancelled, past its deadline,
// or its parent done. Cancelling a context cancels all of its descendants.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "libs/status.h"
#include "libs/sync/clock.h"
#include "libs/sync/select.h"

namespace halyard::sync {

namespace internal {
class ContextState;
}

class Context {
 public:
  // Background(): never done.
  Context() = default;
  static Context Background() { return Context(); }

  // Whether the context is cancelled, past its deadline (per its clock) or has a done ancestor.
  // Thread-safe; lock-free while not done.
  bool Done() const;
  // OK while not done; otherwise CanceledError() or DeadlineExceededError(), for good.
  Status Err() const;
  // Cancels this context and its descendants (not its parent). Idempotent, thread-safe; a no-op
  // on Background() and on a context that is already done.
  void Cancel() const;
  // The effective deadline on `clock` (the earliest of its own and its ancestors'), if any.
  std::optional<SteadyTime> Deadline(const Clock& clock) const;

 private:
  friend Context WithCancel(const Context& parent);
  friend Context WithDeadline(const Context& parent, const Clock& clock, SteadyTime deadline);
  friend Case DoneCase(const Context& ctx);

  explicit Context(std::shared_ptr<internal::ContextState> state) : state_(std::move(state)) {}
  static Context makeChild(const Context& parent, const Clock* clock, SteadyTime deadline);

  std::shared_ptr<internal::ContextState> state_;  // null for Background()
};

// A child of `parent` that is also done once its own Cancel() is called.
Context WithCancel(const Context& parent);
// A child of `parent` that is also done once `clock`.SteadyNow() reaches `deadline`. The clock
// must outlive the context.
Context WithDeadline(const Context& parent, const Clock& clock, SteadyTime deadline);
// WithDeadline(parent, clock, DeadlineAfter(clock, timeout)).
Context WithTimeout(const Context& parent, const Clock& clock, Duration timeout);

// The Err() of a cancelled context: "context canceled".
Status CanceledError();
// The Err() of a context past its deadline: "context deadline exceeded".
Status DeadlineExceededError();

// A Select case that is ready once `ctx` is done. `ctx` must outlive the Select call.
Case DoneCase(const Context& ctx);

namespace internal {

enum class DoneReason : uint8_t { kNotDone, kCanceled, kDeadlineExceeded };

struct DeadlineAt {
  const Clock* clock;
  SteadyTime at;
};

// The shared state behind a Context other than Background(). Children are linked weakly (raw
// pointers guarded by this state's lock; a child unlinks itself when it is destroyed or done).
class ContextState final : public Waitable, public std::enable_shared_from_this<ContextState> {
 public:
  // `deadlines`: one entry per clock, the earliest of this context's and its ancestors'.
  ContextState(std::shared_ptr<ContextState> parent, std::vector<DeadlineAt> deadlines);
  ~ContextState() override;

  // Links `child` so that cancelling this cancels it; cancels it at once when this is done.
  void AdoptChild(ContextState* child) EXCLUDES(mu_);
  // Makes this context done for `reason` (a no-op once done), wakes its waiters, cancels its
  // children and unlinks it from its parent. Thread-safe.
  void CancelWith(DoneReason reason) EXCLUDES(mu_);
  // Done(), and when a deadline has passed, records it (CancelWith).
  bool Done();
  DoneReason reason() const { return reason_.load(std::memory_order_acquire); }
  const std::vector<DeadlineAt>& deadlines() const { return deadlines_; }
  bool DeadlinePassed() const;

 protected:
  bool ReadyLocked() const override REQUIRES(mu_);
  void PlanLocked(WaitPlan& plan) const override REQUIRES(mu_);
  bool TryNow() override { return Done(); }

 private:
  std::atomic<DoneReason> reason_{DoneReason::kNotDone};  // set once, under mu_
  const std::vector<DeadlineAt> deadlines_;
  const std::shared_ptr<ContextState> parent_;
  ContextState* first_child_ GUARDED_BY(mu_) = nullptr;
  ContextState* prev_sibling_ GUARDED_BY(parent_->mu_) = nullptr;
  ContextState* next_sibling_ GUARDED_BY(parent_->mu_) = nullptr;
  bool linked_ GUARDED_BY(parent_->mu_) = false;
};

}  // namespace internal
}  // namespace halyard::sync
