// OnDemandQueue<T>: a queue of fixed capacity whose values one worker handles in order, one at a
// time. The worker is a thread that exists only while the queue has work, so an idle queue costs
// no thread.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "libs/sync/chan.h"
#include "libs/sync/wait_group.h"
#include "libs/thread_annotations.h"

namespace halyard::sync {

template <class T>
class OnDemandQueue {
 public:
  // `handle` runs on the worker for each value, in the order sent; it must not throw and must not
  // wait for a later value of this queue to be handled. Nothing is handled before Start().
  OnDemandQueue(size_t capacity, std::function<void(T)> handle)
      : chan_(capacity), handle_(std::move(handle)) {}
  // Close(), then waits until what was queued has been handled (when started).
  ~OnDemandQueue() {
    Close();
    Wait();
  }
  OnDemandQueue(const OnDemandQueue&) = delete;
  OnDemandQueue& operator=(const OnDemandQueue&) = delete;

  // Lets the worker come: what was sent so far is handled now. Idempotent. Thread-safe.
  void Start() EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      started_ = true;
    }
    wakeWorker();
  }

  // Queues `value`, waiting while the queue is full; false once closed (the value is dropped).
  // Thread-safe.
  bool Send(T value) {
    if (!chan_.Send(std::move(value))) return false;
    wakeWorker();
    return true;
  }

  // Later sends fail; what is queued is still handled. Idempotent. Thread-safe.
  void Close() { chan_.Close(); }

  // Blocks until no worker runs: after Close(), until every queued value has been handled (when
  // started). Thread-safe.
  void Wait() { running_.Wait(); }

 private:
  // Starts the worker unless it runs. Without a thread the caller handles the queue itself.
  void wakeWorker() EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      if (!started_ || working_ || chan_.Size() == 0) return;
      working_ = true;
      running_.Add(1);
    }
    try {
      std::thread([this] {
        drain();
        running_.Done();
      }).detach();
    } catch (const std::system_error&) {
      drain();
      running_.Done();
    }
  }

  // Handles values until the queue is empty, then leaves. The emptiness check and the end of
  // working_ happen under mu_, so a value sent meanwhile either is seen here or finds no worker
  // and starts one.
  void drain() EXCLUDES(mu_) {
    for (;;) {
      while (std::optional<T> value = chan_.TryRecv()) handle_(std::move(*value));
      MutexLock lock(mu_);
      if (chan_.Size() == 0) {
        working_ = false;
        return;
      }
    }
  }

  Chan<T> chan_;
  const std::function<void(T)> handle_;
  Mutex mu_;
  bool started_ GUARDED_BY(mu_) = false;
  bool working_ GUARDED_BY(mu_) = false;  // a worker runs, or is about to
  WaitGroup running_;                     // the worker, while it runs
};

}  // namespace halyard::sync
