#include "libs/sync/periodic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "libs/sync/chan.h"
#include "libs/sync/timer.h"

namespace halyard::sync {
namespace {

using std::chrono::seconds;

// Polls (for real, briefly) until `done` holds; false after about 10 s.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 10000; i++) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

// Seconds since `origin` on `clock`.
int64_t secondsSince(const Clock& clock, SteadyTime origin) {
  return std::chrono::duration_cast<seconds>(clock.SteadyNow() - origin).count();
}

TEST(PeriodicLoopTest, EachChoreRunsAtItsOwnPeriod) {
  FakeClock clock;
  const SteadyTime origin = clock.SteadyNow();
  struct Runs {
    Mutex mu;
    std::vector<int64_t> at GUARDED_BY(mu);
    void note(int64_t t) {
      MutexLock lock(mu);
      at.push_back(t);
    }
    size_t count() {
      MutexLock lock(mu);
      return at.size();
    }
    std::vector<int64_t> times() {
      MutexLock lock(mu);
      return at;
    }
  };
  Runs grid;        // every 60 s, the first a period after the start
  Runs after_end;   // at once, then 25 s after each run
  Runs own_thread;  // every 10 s on a thread of its own
  auto noting = [&](Runs& runs) {
    return [&](const Context&) { runs.note(secondsSince(clock, origin)); };
  };
  PeriodicLoop loop(clock,
                    {
                        {.period = seconds(60), .first_delay = seconds(60), .run = noting(grid)},
                        {.period = seconds(25), .pace = Pace::kAfterEnd, .run = noting(after_end)},
                        {.period = seconds(10),
                         .first_delay = seconds(10),
                         .run_on = RunOn::kOwnThread,
                         .run = noting(own_thread)},
                    });
  loop.Start();
  for (int64_t t = 0; t <= 130; t += 5) {
    if (t > 0) clock.Advance(seconds(5));
    const size_t want_grid = t / 60;
    const size_t want_after_end = 1 + t / 25;
    const size_t want_own = t / 10;
    ASSERT_TRUE(eventually([&] {
      return grid.count() == want_grid && after_end.count() == want_after_end &&
             own_thread.count() == want_own;
    })) << "at "
        << t << " s: " << grid.count() << " " << after_end.count() << " " << own_thread.count();
  }
  loop.Stop();
  EXPECT_EQ(grid.times(), (std::vector<int64_t>{60, 120}));
  EXPECT_EQ(after_end.times(), (std::vector<int64_t>{0, 25, 50, 75, 100, 125}));
  EXPECT_EQ(own_thread.times().back(), 130);
}

TEST(PeriodicLoopTest, ASlowChoreHoldsUpNeitherTheOthersNorItsOwnGrid) {
  FakeClock clock;
  std::atomic<int> slow_runs{0};
  std::atomic<int> quick_runs{0};
  Chan<bool> release(0);
  PeriodicLoop loop(clock, {
                               {.period = seconds(10),
                                .first_delay = seconds(10),
                                .run_on = RunOn::kOwnThread,
                                .run =
                                    [&](const Context&) {
                                      // The first run blocks until the test lets it go.
                                      if (slow_runs.fetch_add(1) == 0) release.Recv();
                                    }},
                               {.period = seconds(10),
                                .first_delay = seconds(10),
                                .run = [&](const Context&) { quick_runs++; }},
                           });
  loop.Start();
  for (int k = 1; k <= 4; k++) {
    FakeClock::AwaitParked(1);
    clock.Advance(seconds(10));
    ASSERT_TRUE(eventually([&] { return quick_runs.load() == k; })) << k;
  }
  // Still in its first run (its thread may start a moment after the tick): the missed ticks
  // don't pile up.
  ASSERT_TRUE(eventually([&] { return slow_runs.load() == 1; }));
  release.Send(true);
  // The missed ticks give one run at once, then the grid goes on from there.
  ASSERT_TRUE(eventually([&] { return slow_runs.load() == 2; }));
  FakeClock::AwaitParked(1);
  clock.Advance(seconds(10));
  ASSERT_TRUE(eventually([&] { return slow_runs.load() == 3 && quick_runs.load() == 5; }));
  loop.Stop();
  EXPECT_EQ(slow_runs.load(), 3);
}

TEST(PeriodicLoopTest, StopEndsRunsUnderWayAndStartsNoMore) {
  FakeClock clock;
  std::atomic<int> runs{0};
  std::atomic<bool> saw_stop{false};
  std::atomic<bool> ended{false};
  PeriodicLoop loop(
      clock, {{.period = seconds(60), .run_on = RunOn::kOwnThread, .run = [&](const Context& ctx) {
                 runs++;
                 // A long run that ends once the loop stops.
                 saw_stop = SleepFor(clock, std::chrono::hours(1), ctx) == false;
                 ended = true;
               }}});
  loop.Start();
  ASSERT_TRUE(eventually([&] { return runs.load() == 1; }));
  loop.Stop();
  EXPECT_TRUE(ended.load());  // joined, not left behind
  EXPECT_TRUE(saw_stop.load());
  clock.Advance(std::chrono::hours(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(runs.load(), 1);
  loop.Stop();  // again: nothing left to do

  PeriodicLoop never_started(clock, {{.period = seconds(1), .run = [](const Context&) {}}});
  never_started.Stop();
}

}  // namespace
}  // namespace halyard::sync
