// WorkerPool: runs tasks on threads that are added whenever every thread is busy (up to a cap)
// and that leave after idling, so a slow task never holds up others and an idle server keeps few
// threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "libs/thread_annotations.h"

namespace halyard::rpc {

class WorkerPool {
 public:
  // Threads beyond `keep` leave after `idle_timeout` without work. At most `max_threads` run at
  // once; further tasks wait in the queue for one of them.
  explicit WorkerPool(std::chrono::milliseconds idle_timeout = std::chrono::seconds(10),
                      size_t keep = 2, size_t max_threads = SIZE_MAX);
  // Runs the queued tasks, waits for every task and thread to end.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `task` on an idle thread, or on a new one when none is idle and the cap allows, else
  // queues it. Never blocks on a task.
  // The task must not throw. Thread-safe.
  void Submit(std::function<void()> task) EXCLUDES(mu_);

  // The number of threads now. Thread-safe.
  size_t Threads() const EXCLUDES(mu_);

 private:
  void work(uint64_t id) EXCLUDES(mu_);
  // Moves the calling worker's thread handle to exited_. REQUIRES: mu_ held.
  void retireLocked(uint64_t id) REQUIRES(mu_);

  const std::chrono::milliseconds idle_timeout_;
  const size_t keep_;
  const size_t max_threads_;
  mutable Mutex mu_;
  std::condition_variable work_cv_;  // a task arrived, or stopping
  std::condition_variable gone_cv_;  // a thread left
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  size_t idle_ GUARDED_BY(mu_) = 0;  // threads waiting for a task
  uint64_t next_id_ GUARDED_BY(mu_) = 0;
  std::unordered_map<uint64_t, std::thread> threads_ GUARDED_BY(mu_);
  std::vector<std::thread> exited_ GUARDED_BY(mu_);  // ended threads, joined by the next Submit
  bool stopping_ GUARDED_BY(mu_) = false;
};

}  // namespace halyard::rpc
