/*
 * Waiter::Wait parks on a condition variable until it is woken or a real-clock deadline passes.
 * WaitPlan gathers one Select round's deadlines: it keeps the earliest real-clock one, and for
 * manual clocks it links a single node into a process-wide list whose waiters are woken all at
 * once.
 */
#include "libs/sync/waiter.h"

#include "libs/sync/clock.h"

namespace halyard::sync {

void Waiter::Wait(const std::optional<SteadyTime>& deadline) {
  MutexLock lock(mu_);
  while (!woken_) {
    if (!deadline) {
      lock.Wait(cv_);
    } else if (!lock.WaitUntil(cv_, *deadline)) {
      return;
    }
  }
}

void WaitPlan::AddDeadline(const Clock& clock, SteadyTime at) {
  if (clock.IsManual()) {
    // Only one link is made per round, however many manual-clock deadlines are added.
    if (!fake_linked_) {
      internal::LinkFakeTimeNode(fake_node_);
      fake_linked_ = true;
    }
    return;
  }
  // Keeps the minimum: adding 5 s and then 3 s from now leaves 3 s.
  if (!deadline_ || at < *deadline_) deadline_ = at;
}

void WaitPlan::Release() {
  if (!fake_linked_) return;
  internal::UnlinkFakeTimeNode(fake_node_);
  fake_linked_ = false;
}

namespace internal {
namespace {

struct FakeTimeNodes {
  Mutex mu;
  WaitList list GUARDED_BY(mu);
  size_t count GUARDED_BY(mu) = 0;
};

// Never destroyed: waits may still run while static destructors do.
FakeTimeNodes& fakeTimeNodes() {
  static FakeTimeNodes& nodes = *new FakeTimeNodes;
  return nodes;
}

}  // namespace

void LinkFakeTimeNode(WaitNode* node) {
  FakeTimeNodes& nodes = fakeTimeNodes();
  MutexLock lock(nodes.mu);
  nodes.list.PushBack(node);
  ++nodes.count;
}

void UnlinkFakeTimeNode(WaitNode* node) {
  FakeTimeNodes& nodes = fakeTimeNodes();
  MutexLock lock(nodes.mu);
  if (!node->linked) return;
  nodes.list.Remove(node);
  --nodes.count;
}

void WakeFakeTimeNodes() {
  FakeTimeNodes& nodes = fakeTimeNodes();
  MutexLock lock(nodes.mu);
  nodes.list.WakeAll();
}

size_t FakeTimeNodeCount() {
  FakeTimeNodes& nodes = fakeTimeNodes();
  MutexLock lock(nodes.mu);
  return nodes.count;
}

}  // namespace internal
}  // namespace halyard::sync
