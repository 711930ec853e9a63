/*
 * Keeps a tree of cancellation states. Each child records its parent and sits in the parent's
 * doubly linked list of children, guarded by the parent's mutex. Cancelling sets the done reason
 * once and wakes the waiters. Under its own lock it then detaches the live children, unlinks
 * itself from its parent, and finally cancels the detached children after releasing that lock.
 * Deadlines are stored per clock, and Done and makeChild turn a passed deadline into a
 * kDeadlineExceeded cancellation. A Context wraps a shared state; with a null state it is never
 * done and has no deadline.
 */
#include "libs/sync/context.h"

#include <algorithm>
#include <utility>

namespace halyard::sync {
namespace internal {

ContextState::ContextState(std::shared_ptr<ContextState> parent, std::vector<DeadlineAt> deadlines)
    : deadlines_(std::move(deadlines)), parent_(std::move(parent)) {}

ContextState::~ContextState() {
  // A root has no parent list to leave.
  if (parent_ == nullptr) return;
  MutexLock lock(parent_->mu_);
  // The parent's CancelWith, or this state's own, may already have unlinked it.
  if (!linked_) return;
  (prev_sibling_ != nullptr ? prev_sibling_->next_sibling_ : parent_->first_child_) = next_sibling_;
  if (next_sibling_ != nullptr) next_sibling_->prev_sibling_ = prev_sibling_;
  linked_ = false;
}

// The link fields of a child are guarded by its parent's lock, which here is mu_ (in CancelWith
// also parent_->mu_ for the siblings); the analysis cannot tell that child->parent_ is this.
void ContextState::AdoptChild(ContextState* child) NO_THREAD_SAFETY_ANALYSIS {
  DoneReason done;
  {
    MutexLock lock(mu_);
    done = reason_.load(std::memory_order_relaxed);
    // Checking the reason and linking under one lock means a concurrent CancelWith either finds
    // this child in its list or has already set the reason read here.
    if (done == DoneReason::kNotDone) {
      child->prev_sibling_ = nullptr;
      child->next_sibling_ = first_child_;
      if (first_child_ != nullptr) first_child_->prev_sibling_ = child;
      first_child_ = child;
      child->linked_ = true;
    }
  }
  // A child of a parent that is already done takes the same reason, outside the parent's lock.
  if (done != DoneReason::kNotDone) child->CancelWith(done);
}

void ContextState::CancelWith(DoneReason reason) NO_THREAD_SAFETY_ANALYSIS {
  // Children are cancelled after this lock is released, each under its own lock only: a context
  // never holds two context locks at once.
  std::vector<std::shared_ptr<ContextState>> children;
  {
    MutexLock lock(mu_);
    // Only the first reason sticks, so a later cancel or deadline returns here and Err keeps
    // reporting the first cause.
    if (reason_.load(std::memory_order_relaxed) != DoneReason::kNotDone) return;
    reason_.store(reason, std::memory_order_release);
    WakeAllLocked();
    for (ContextState* child = first_child_; child != nullptr;) {
      ContextState* next = child->next_sibling_;
      // Empty for a child whose last handle is gone; its destructor finds it unlinked.
      if (std::shared_ptr<ContextState> alive = child->weak_from_this().lock()) {
        children.push_back(std::move(alive));
      }
      // Every child is unlinked, alive or not, so a child's destructor finds linked_ false and
      // leaves this list alone.
      child->prev_sibling_ = child->next_sibling_ = nullptr;
      child->linked_ = false;
      child = next;
    }
    first_child_ = nullptr;
  }
  if (parent_ != nullptr) {
    // A done child needs no cancellation from its parent: unlinking it early keeps a long-lived
    // parent's list short.
    MutexLock lock(parent_->mu_);
    // The parent's own CancelWith may already have unlinked this state.
    if (linked_) {
      (prev_sibling_ != nullptr ? prev_sibling_->next_sibling_ : parent_->first_child_) =
          next_sibling_;
      if (next_sibling_ != nullptr) next_sibling_->prev_sibling_ = prev_sibling_;
      prev_sibling_ = next_sibling_ = nullptr;
      linked_ = false;
    }
  }
  // Each child re-enters CancelWith with the same reason, so a whole subtree ends with one cause,
  // one level at a time.
  for (const std::shared_ptr<ContextState>& child : children) child->CancelWith(reason);
}

bool ContextState::DeadlinePassed() const {
  return std::ranges::any_of(deadlines_, [](const DeadlineAt& deadline) {
    // Each deadline is read on its own clock, so a FakeClock deadline passes only after Advance.
    return deadline.clock->SteadyNow() >= deadline.at;
  });
}

bool ContextState::Done() {
  if (reason() != DoneReason::kNotDone) return true;
  // The first time a passed deadline is seen it becomes a real cancellation, which also reaches
  // the children and waiters.
  if (!DeadlinePassed()) return false;
  CancelWith(DoneReason::kDeadlineExceeded);
  return true;
}

bool ContextState::ReadyLocked() const {
  // Reports a passed deadline without cancelling, unlike Done.
  return reason_.load(std::memory_order_relaxed) != DoneReason::kNotDone || DeadlinePassed();
}

void ContextState::PlanLocked(WaitPlan& plan) const {
  // Every deadline is handed to the wait plan, so a blocked wait can also end when one of them
  // passes.
  for (const DeadlineAt& deadline : deadlines_) plan.AddDeadline(*deadline.clock, deadline.at);
}

}  // namespace internal

bool Context::Done() const { return state_ != nullptr && state_->Done(); }

Status Context::Err() const {
  if (!Done()) return Status::OK();
  // Once Done is true the reason is set, and only kDeadlineExceeded gives the deadline error;
  // everything else reports cancellation.
  return state_->reason() == internal::DoneReason::kDeadlineExceeded ? DeadlineExceededError()
                                                                     : CanceledError();
}

void Context::Cancel() const {
  if (state_ != nullptr) state_->CancelWith(internal::DoneReason::kCanceled);
}

std::optional<SteadyTime> Context::Deadline(const Clock& clock) const {
  if (state_ == nullptr) return std::nullopt;
  for (const internal::DeadlineAt& deadline : state_->deadlines()) {
    // Only a deadline on this very clock object counts; a deadline on another clock gives nullopt.
    if (deadline.clock == &clock) return deadline.at;
  }
  return std::nullopt;
}

Context Context::makeChild(const Context& parent, const Clock* clock, SteadyTime deadline) {
  std::vector<internal::DeadlineAt> deadlines;
  // The child inherits every deadline of its parent, so on no clock is it ever later than the
  // parent.
  if (parent.state_ != nullptr) deadlines = parent.state_->deadlines();
  if (clock != nullptr) {
    bool merged = false;
    for (internal::DeadlineAt& inherited : deadlines) {
      if (inherited.clock != clock) continue;
      // Merging keeps the earlier deadline: an inherited 10 s and a new 15 s on the same clock
      // leave 10 s.
      inherited.at = std::min(inherited.at, deadline);
      merged = true;
    }
    // A deadline on a clock the parent had none on is added alongside the inherited ones.
    if (!merged) deadlines.push_back({clock, deadline});
  }
  auto state = std::make_shared<internal::ContextState>(parent.state_, std::move(deadlines));
  if (parent.state_ != nullptr) parent.state_->AdoptChild(state.get());
  // A deadline already past yields a child that is done from the start, with kDeadlineExceeded.
  if (state->DeadlinePassed()) state->CancelWith(internal::DoneReason::kDeadlineExceeded);
  return Context(std::move(state));
}

Context WithCancel(const Context& parent) {
  // A null clock adds no deadline, so the SteadyTime passed here is never read.
  return Context::makeChild(parent, nullptr, SteadyTime());
}

Context WithDeadline(const Context& parent, const Clock& clock, SteadyTime deadline) {
  return Context::makeChild(parent, &clock, deadline);
}

Context WithTimeout(const Context& parent, const Clock& clock, Duration timeout) {
  // DeadlineAfter saturates, so a timeout of Duration::max() gives a deadline that never passes.
  return WithDeadline(parent, clock, DeadlineAfter(clock, timeout));
}

Status CanceledError() { return Status::Error("context canceled"); }

Status DeadlineExceededError() { return Status::Error("context deadline exceeded"); }

Case DoneCase(const Context& ctx) {
  // A context without state can never finish, so its case is one that never becomes ready.
  if (ctx.state_ == nullptr) return internal::NeverCase();
  return internal::WaitableCase(ctx.state_.get());
}

}  // namespace halyard::sync
