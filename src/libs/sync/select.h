// Select: waits until one of several cases (channel receive or send, context done, timer fired,
// wait group at zero) can complete, completes exactly that one and returns its index.
//   std::optional<Job> job;
//   int i = sync::Select({sync::RecvCase(jobs, &job), sync::DoneCase(ctx), sync::TimerCase(t)});
// The case factories live beside their types: chan.h, context.h, timer.h, wait_group.h.
#pragma once

#include <initializer_list>
#include <span>

#include "libs/sync/waiter.h"

namespace halyard::sync {

namespace internal {
struct CaseOps;
}

// One alternative of a Select; built by the *Case factories. It points at its source and its
// target, which must outlive the Select call. Cheap to copy.
struct Case {
  const internal::CaseOps* ops;
  void* source;
  void* data = nullptr;   // the case's target (a channel case's value or result)
  void* extra = nullptr;  // a send case's bool* result
};

// Blocks until a case is ready, completes it and returns its index. When several cases are ready
// at the moment Select looks, the lowest index wins (not a random choice: order the cases by
// priority). A channel case may also be completed by a peer while Select sleeps. Returns -1 for
// an empty list. Thread-safe: any number of threads may select on the same sources.
int Select(std::initializer_list<Case> cases);
int Select(std::span<const Case> cases);

// Like Select, but never blocks: -1 when no case is ready now.
int TrySelect(std::initializer_list<Case> cases);
int TrySelect(std::span<const Case> cases);

namespace internal {

// How one kind of case talks to its source. "Locked" functions run with the source's mutex held
// (the Select engine locks every source of its cases, in address order).
struct CaseOps {
  // Completes the case now if it can; no lock held and none of the caller's nodes linked.
  bool (*try_now)(const Case& c);
  // The source's lock, or nullptr for a case that can never be ready.
  Mutex* (*mutex)(const Case& c);
  // Adds the source's deadlines.
  void (*plan_locked)(const Case& c, WaitPlan& plan);
  // Completes the case now if it can.
  bool (*try_locked)(const Case& c);
  // Links `node` so that a state change wakes (or, for channels, completes and claims) its waiter.
  void (*link_locked)(const Case& c, WaitNode& node);
  // Unlinks `node` if it is still linked.
  void (*unlink_locked)(const Case& c, WaitNode& node);
  // After a peer claimed the waiter for this case: reports its outcome (no lock held).
  void (*finish)(const Case& c, const WaitNode& node);
};

// A case that is never ready (the done case of a context that can never be done).
extern const CaseOps kNeverOps;
// The case of a Waitable: ready when its ReadyLocked() is.
extern const CaseOps kWaitableOps;

inline Case NeverCase() { return Case{&kNeverOps, nullptr}; }
inline Case WaitableCase(Waitable* source) { return Case{&kWaitableOps, source}; }

enum class SelectMode {
  kNonBlocking,       // try once; -1 when nothing is ready
  kBlocking,          // try, then block
  kBlockingAfterTry,  // the caller has just tried every case: block without the first try
};

// The engine behind Select, TrySelect and every blocking call of the kit.
int RunSelect(std::span<const Case> cases, SelectMode mode);

}  // namespace internal
}  // namespace halyard::sync
