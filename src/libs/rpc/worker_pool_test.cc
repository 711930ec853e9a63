#include "libs/rpc/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace halyard::rpc {
namespace {

using namespace std::chrono_literals;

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
  EXPECT_EQ(pool.Threads(), 5u);
  release = true;
  EXPECT_TRUE(waitFor([&] { return pool.Threads() == 1; })) << pool.Threads();
  // The kept thread still runs work.
  std::atomic<bool> ran{false};
  pool.Submit([&] { ran = true; });
  EXPECT_TRUE(waitFor([&] { return ran.load(); }));
}

TEST(WorkerPool, DestructorRunsQueuedTasks) {
  std::atomic<int> done{0};
  {
    WorkerPool pool;
    for (int i = 0; i < 100; ++i) pool.Submit([&] { ++done; });
  }
  EXPECT_EQ(done, 100);
}

}  // namespace
}  // namespace halyard::rpc
