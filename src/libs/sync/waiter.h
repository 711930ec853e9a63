// The blocking machinery shared by every waitable of the sync kit: the Waiter one blocked thread
// parks on, the WaitNode it links into each source it waits on, and the Waitable base class.
// Lock order: a source's lock (Waitable or Chan) -> the fake-time list -> a Waiter's lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <optional>

#include "libs/thread_annotations.h"

namespace halyard::sync {

class Clock;
using WallTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// The parking spot of one blocked thread (one Select call). It lives on that thread's stack.
// A peer that completes a channel case for the waiter first claims it (TryClaim), so at most one
// case of a Select ever completes.
class Waiter {
 public:
  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Claims the waiter for case `index`: true for the first caller only. Thread-safe, lock-free.
  bool TryClaim(int index) {
    int expected = -1;
    return claimed_.compare_exchange_strong(expected, index, std::memory_order_acq_rel);
  }
  // The claimed case, or -1.
  int claimed() const { return claimed_.load(std::memory_order_acquire); }

  // Wakes the owner. REQUIRES: the caller holds the lock of a source the waiter is linked into
  // (or was until the caller unlinked it under that lock): that keeps the waiter alive.
  void Wake() EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      woken_ = true;
    }
    cv_.notify_one();
  }
  // Forgets earlier wakes. Owner only, while the waiter is linked nowhere.
  void Rearm() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    woken_ = false;
  }
  // Blocks until Wake() or until `deadline` (steady clock) passes; none waits for Wake() alone.
  void Wait(const std::optional<SteadyTime>& deadline) EXCLUDES(mu_);

 private:
  std::atomic<int> claimed_{-1};
  Mutex mu_;
  std::condition_variable cv_;
  bool woken_ GUARDED_BY(mu_) = false;
};

// One registration of a Waiter with one source. Its fields are guarded by the lock of the source
// whose list it is linked into; it lives on the waiting thread's stack.
struct WaitNode {
  Waiter* waiter = nullptr;
  int index = -1;        // the Select case this node stands for: what a peer claims the waiter for
  void* data = nullptr;  // channel cases: the receiver's std::optional<T>* or the sender's T*
  bool ok = false;       // send cases: true once a receiver took the value, false when closed
  bool linked = false;
  WaitNode* prev = nullptr;
  WaitNode* next = nullptr;
};

// An intrusive FIFO list of WaitNodes. Not thread-safe: its owner's lock guards it.
class WaitList {
 public:
  bool empty() const { return head_ == nullptr; }
  WaitNode* front() const { return head_; }

  void PushBack(WaitNode* node) {
    node->prev = tail_;
    node->next = nullptr;
    (tail_ != nullptr ? tail_->next : head_) = node;
    tail_ = node;
    node->linked = true;
  }
  // REQUIRES: `node` is linked into this list.
  void Remove(WaitNode* node) {
    (node->prev != nullptr ? node->prev->next : head_) = node->next;
    (node->next != nullptr ? node->next->prev : tail_) = node->prev;
    node->prev = node->next = nullptr;
    node->linked = false;
  }
  // Wakes every linked waiter without claiming it; the nodes stay linked.
  void WakeAll() const {
    for (WaitNode* node = head_; node != nullptr; node = node->next) node->waiter->Wake();
  }

 private:
  WaitNode* head_ = nullptr;
  WaitNode* tail_ = nullptr;
};

// What one blocking round of a Select waits for besides wakes: the nearest real-clock deadline,
// and whether some deadline is on a manual clock (FakeClock), whose Advance() must wake the waiter.
class WaitPlan {
 public:
  // `fake_node` is linked into the fake-time list when a manual-clock deadline is added.
  explicit WaitPlan(WaitNode* fake_node) : fake_node_(fake_node) {}
  WaitPlan(const WaitPlan&) = delete;
  WaitPlan& operator=(const WaitPlan&) = delete;

  // Adds a deadline at `at` on `clock`. Must come before readiness is checked (no lost wake-up).
  void AddDeadline(const Clock& clock, SteadyTime at);
  // The nearest deadline on a real (non-manual) clock.
  const std::optional<SteadyTime>& deadline() const { return deadline_; }
  // Unlinks the fake-time node if AddDeadline linked it.
  void Release();

 private:
  WaitNode* fake_node_;
  bool fake_linked_ = false;
  std::optional<SteadyTime> deadline_;
};

namespace internal {
struct WaitableOps;
// The process-wide list of waits that have a deadline on a manual clock; FakeClock::Advance
// wakes them all. Thread-safe.
void LinkFakeTimeNode(WaitNode* node);
void UnlinkFakeTimeNode(WaitNode* node);
void WakeFakeTimeNodes();
size_t FakeTimeNodeCount();
}  // namespace internal

// Base of the sources a Select can wait on besides channels (Context, Timer, WaitGroup): a lock,
// a readiness test and the waiters to wake when the state changes. Readiness is level-triggered.
class Waitable {
 public:
  Waitable() = default;
  virtual ~Waitable() = default;
  Waitable(const Waitable&) = delete;
  Waitable& operator=(const Waitable&) = delete;

 protected:
  // Whether a wait on this source is over.
  virtual bool ReadyLocked() const REQUIRES(mu_) = 0;
  // Adds the deadlines after which ReadyLocked() may turn true without a wake.
  virtual void PlanLocked(WaitPlan& plan) const REQUIRES(mu_) { (void)plan; }
  // ReadyLocked() without the caller holding the lock; may be overridden by a lock-free test.
  virtual bool TryNow() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return ReadyLocked();
  }
  // Wakes every waiter; call after a state change that can make ReadyLocked() true.
  void WakeAllLocked() REQUIRES(mu_) { waiters_.WakeAll(); }

  mutable Mutex mu_;
  WaitList waiters_ GUARDED_BY(mu_);

 private:
  friend struct internal::WaitableOps;
};

}  // namespace halyard::sync
