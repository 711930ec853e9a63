#include "libs/sync/select.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>

namespace halyard::sync {
namespace internal {
namespace {

// Up to N elements on the stack, more on the heap: a Select of a few cases allocates nothing.
template <class T, size_t N>
class SmallArray {
 public:
  explicit SmallArray(size_t size) {
    if (size > N) {
      heap_ = std::make_unique<T[]>(size);
      data_ = heap_.get();
    }
  }
  T& operator[](size_t i) { return data_[i]; }
  T* data() { return data_; }

 private:
  T inline_[N] = {};
  std::unique_ptr<T[]> heap_;
  T* data_ = inline_;
};

// The locks of every source of one Select, taken in address order so that two Selects over the
// same sources cannot deadlock; everything else holds at most one source lock at a time.
class SourceLocks {
 public:
  explicit SourceLocks(std::span<const Case> cases) : mutexes_(cases.size()) {
    for (const Case& c : cases) {
      if (Mutex* mutex = c.ops->mutex(c)) mutexes_[count_++] = mutex;
    }
    Mutex** begin = mutexes_.data();
    std::sort(begin, begin + count_, std::less<Mutex*>());
    count_ = static_cast<size_t>(std::unique(begin, begin + count_) - begin);
  }
  SourceLocks(const SourceLocks&) = delete;
  SourceLocks& operator=(const SourceLocks&) = delete;
  ~SourceLocks() {
    if (held_) Unlock();
  }

  // Any number of locks, reached through pointers: not a set the analysis can name.
  void Lock() NO_THREAD_SAFETY_ANALYSIS {
    for (size_t i = 0; i < count_; ++i) mutexes_[i]->lock();
    held_ = true;
  }
  void Unlock() NO_THREAD_SAFETY_ANALYSIS {
    for (size_t i = count_; i > 0; --i) mutexes_[i - 1]->unlock();
    held_ = false;
  }

 private:
  SmallArray<Mutex*, 8> mutexes_;
  size_t count_ = 0;
  bool held_ = false;
};

int blockingSelect(std::span<const Case> cases) {
  const size_t n = cases.size();
  Waiter waiter;
  SmallArray<WaitNode, 8> nodes(n);
  for (size_t i = 0; i < n; ++i) {
    nodes[i].waiter = &waiter;
    nodes[i].index = static_cast<int>(i);
  }
  WaitNode fake_time_node;
  fake_time_node.waiter = &waiter;

  SourceLocks locks(cases);
  locks.Lock();
  for (;;) {
    // Nothing of ours is linked anywhere here, so no wake can be pending for this round.
    waiter.Rearm();
    WaitPlan plan(&fake_time_node);
    for (const Case& c : cases) c.ops->plan_locked(c, plan);
    for (size_t i = 0; i < n; ++i) {
      if (cases[i].ops->try_locked(cases[i])) {
        plan.Release();
        return static_cast<int>(i);  // ~SourceLocks unlocks
      }
    }
    for (size_t i = 0; i < n; ++i) cases[i].ops->link_locked(cases[i], nodes[i]);
    locks.Unlock();

    waiter.Wait(plan.deadline());

    // Relocking every source also waits out a peer that is still completing a case for us.
    locks.Lock();
    for (size_t i = 0; i < n; ++i) cases[i].ops->unlink_locked(cases[i], nodes[i]);
    plan.Release();
    if (const int won = waiter.claimed(); won >= 0) {
      locks.Unlock();
      cases[won].ops->finish(cases[won], nodes[won]);
      return won;
    }
  }
}

bool neverTryNow(const Case&) { return false; }
Mutex* neverMutex(const Case&) { return nullptr; }
void neverPlan(const Case&, WaitPlan&) {}
bool neverTryLocked(const Case&) { return false; }
void neverLink(const Case&, WaitNode&) {}
void neverFinish(const Case&, const WaitNode&) {}

}  // namespace

// Friend of Waitable.
struct WaitableOps {
  static Waitable& source(const Case& c) { return *static_cast<Waitable*>(c.source); }

  static bool TryNow(const Case& c) { return source(c).TryNow(); }
  static Mutex* GetMutex(const Case& c) { return &source(c).mu_; }
  // The engine holds source(c).mu_, taken through GetMutex (see SourceLocks), when it calls
  // the operations below; the analysis cannot tie that Mutex* to the source.
  static void PlanLocked(const Case& c, WaitPlan& plan) NO_THREAD_SAFETY_ANALYSIS {
    source(c).PlanLocked(plan);
  }
  static bool TryLocked(const Case& c) NO_THREAD_SAFETY_ANALYSIS { return source(c).ReadyLocked(); }
  static void LinkLocked(const Case& c, WaitNode& node) NO_THREAD_SAFETY_ANALYSIS {
    source(c).waiters_.PushBack(&node);
  }
  static void UnlinkLocked(const Case& c, WaitNode& node) NO_THREAD_SAFETY_ANALYSIS {
    if (node.linked) source(c).waiters_.Remove(&node);
  }
};

const CaseOps kNeverOps = {&neverTryNow, &neverMutex, &neverPlan,  &neverTryLocked,
                           &neverLink,   &neverLink,  &neverFinish};
const CaseOps kWaitableOps = {&WaitableOps::TryNow,
                              &WaitableOps::GetMutex,
                              &WaitableOps::PlanLocked,
                              &WaitableOps::TryLocked,
                              &WaitableOps::LinkLocked,
                              &WaitableOps::UnlinkLocked,
                              &neverFinish};

int RunSelect(std::span<const Case> cases, SelectMode mode) {
  if (mode != SelectMode::kBlockingAfterTry) {
    for (size_t i = 0; i < cases.size(); ++i) {
      if (cases[i].ops->try_now(cases[i])) return static_cast<int>(i);
    }
  }
  if (mode == SelectMode::kNonBlocking || cases.empty()) return -1;
  return blockingSelect(cases);
}

}  // namespace internal

int Select(std::initializer_list<Case> cases) {
  return internal::RunSelect(std::span<const Case>(cases.begin(), cases.size()),
                             internal::SelectMode::kBlocking);
}

int Select(std::span<const Case> cases) {
  return internal::RunSelect(cases, internal::SelectMode::kBlocking);
}

int TrySelect(std::initializer_list<Case> cases) {
  return internal::RunSelect(std::span<const Case>(cases.begin(), cases.size()),
                             internal::SelectMode::kNonBlocking);
}

int TrySelect(std::span<const Case> cases) {
  return internal::RunSelect(cases, internal::SelectMode::kNonBlocking);
}

}  // namespace halyard::sync
