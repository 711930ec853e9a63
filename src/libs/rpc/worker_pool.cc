/*
 * Submit puts a task on the queue and starts a thread when the queue holds more tasks than there
 * are idle threads and the cap allows. Each thread runs work, taking tasks under mu_ and waiting
 * with a timeout when there are none. A thread that leaves cannot join itself, so its handle moves
 * to exited_ and is joined by the next Submit or by the destructor.
 */
#include "libs/rpc/worker_pool.h"

#include <system_error>
#include <utility>

#include "libs/log.h"

namespace halyard::rpc {

WorkerPool::WorkerPool(std::chrono::milliseconds idle_timeout, size_t keep, size_t max_threads)
    : idle_timeout_(idle_timeout), keep_(keep), max_threads_(max_threads) {}

WorkerPool::~WorkerPool() {
  std::vector<std::thread> exited;
  {
    MutexLock lock(mu_);
    stopping_ = true;
    work_cv_.notify_all();
    while (!threads_.empty()) lock.Wait(gone_cv_);
    exited.swap(exited_);
  }
  for (std::thread& t : exited) t.join();
}

void WorkerPool::Submit(std::function<void()> task) {
  std::vector<std::thread> exited;
  {
    MutexLock lock(mu_);
    queue_.push_back(std::move(task));
    bool spawned = false;
    // For example, a first task makes the queue 1 with idle_ 0, so a thread starts; with one idle
    // thread the queue of 1 is not larger, so that thread is woken instead.
    if (queue_.size() > idle_ && threads_.size() < max_threads_) {
      const uint64_t id = next_id_++;
      try {
        // The new thread first takes mu_, so it finds its own handle in threads_.
        threads_.emplace(id, std::thread([this, id] { work(id); }));
        spawned = true;
      } catch (const std::system_error& e) {
        // Out of threads: the task waits for a busy thread to come free.
        LOGF("rpc: cannot start a worker thread ({}); {} tasks wait", e.what(), queue_.size());
      }
    }
    // A new thread needs no wake-up: it checks the queue before it waits.
    if (!spawned) work_cv_.notify_one();
    exited.swap(exited_);
  }
  // Joined after mu_ is released, so waiting for a thread's end blocks no other caller of the
  // pool.
  for (std::thread& t : exited) t.join();
}

size_t WorkerPool::Threads() const {
  MutexLock lock(mu_);
  return threads_.size();
}

void WorkerPool::retireLocked(uint64_t id) {
  auto it = threads_.find(id);
  exited_.push_back(std::move(it->second));
  threads_.erase(it);
  gone_cv_.notify_all();
}

void WorkerPool::work(uint64_t id) {
  for (;;) {
    std::function<void()> task;
    {
      MutexLock lock(mu_);
      ++idle_;
      while (queue_.empty() && !stopping_) {
        const auto until = std::chrono::steady_clock::now() + idle_timeout_;
        // Only a timed-out wait with nothing to do retires, and only while more than keep_ threads
        // exist: with keep 1 and five idle threads, four leave.
        if (!lock.WaitUntil(work_cv_, until) && queue_.empty() && !stopping_ &&
            threads_.size() > keep_) {
          --idle_;
          retireLocked(id);
          return;
        }
      }
      --idle_;
      if (queue_.empty()) {  // stopping, and nothing left to run
        retireLocked(id);
        return;
      }
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs without mu_, so Submit and other workers go on meanwhile.
    task();
  }
}

}  // namespace halyard::rpc
