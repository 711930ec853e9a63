/*
 * Checks that the pool adds a thread per blocked task, trims back to keep after idling, holds to
 * max_threads while queuing the rest, and runs every queued task before its destructor returns.
 */
#include "libs/rpc/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace halyard::rpc {
namespace {

using namespace std::chrono_literals;

// Polls every 2 ms; returns false at the timeout, so a broken pool fails the test instead of
// hanging it.
template <class Pred>
bool waitFor(Pred pred, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(WorkerPool, GrowsWhileAllThreadsAreBusyAndShrinksWhenIdle) {
  // With a 50 ms idle timeout and keep 1, four of the five threads should leave once released.
  WorkerPool pool(50ms, /*keep=*/1);
  std::atomic<int> running{0};
  std::atomic<bool> release{false};
  for (int i = 0; i < 5; ++i) {
    pool.Submit([&] {
      ++running;
      while (!release) std::this_thread::sleep_for(1ms);
    });
  }
  // Every blocked task got a thread of its own: none waits behind another.
  ASSERT_TRUE(waitFor([&] { return running == 5; }));
  // The default max_threads lets one thread start per blocked task.
  EXPECT_EQ(pool.Threads(), 5u);
  release = true;
  EXPECT_TRUE(waitFor([&] { return pool.Threads() == 1; })) << pool.Threads();
  // The kept thread still runs work.
  std::atomic<bool> ran{false};
  pool.Submit([&] { ran = true; });
  EXPECT_TRUE(waitFor([&] { return ran.load(); }));
}

TEST(WorkerPool, CapLimitsThreadsAndQueuesTheRest) {
  WorkerPool pool(50ms, /*keep=*/0, /*max_threads=*/2);
  std::atomic<int> running{0};
  std::atomic<int> done{0};
  std::atomic<bool> release{false};
  for (int i = 0; i < 6; ++i) {
    pool.Submit([&] {
      ++running;
      while (!release) std::this_thread::sleep_for(1ms);
      --running;
      ++done;
    });
  }
  ASSERT_TRUE(waitFor([&] { return running == 2; }));
  // Gives a wrongly started third thread time to show up in running.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(running, 2);
  EXPECT_EQ(pool.Threads(), 2u);
  release = true;
  EXPECT_TRUE(waitFor([&] { return done == 6; }));
  // Without a kept thread, all of them leave once idle.
  EXPECT_TRUE(waitFor([&] { return pool.Threads() == 0; })) << pool.Threads();
}

TEST(WorkerPool, DestructorRunsQueuedTasks) {
  std::atomic<int> done{0};
  {
    WorkerPool pool;
    // Quick tasks may still sit in the queue at scope end; the destructor must run all 100.
    for (int i = 0; i < 100; ++i) pool.Submit([&] { ++done; });
  }
  EXPECT_EQ(done, 100);
}

}  // namespace
}  // namespace halyard::rpc
