/*
 * Tests drive Select and TrySelect through the real case factories of channels, contexts, timers
 * and wait groups, along with the Timer, SleepFor and WaitGroup calls that block through the same
 * RunSelect engine. Cross-thread tests start a thread that blocks. They let it park, using kSettle
 * on the real clock or FakeClock::AwaitParked on a fake one, then change a source and join. The
 * checks cover which index wins, that only the chosen case consumes or writes its target, and that
 * fake-clock waits end on Advance rather than on elapsed real time.
 */
#include "libs/sync/select.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "libs/sync/chan.h"
#include "libs/sync/clock.h"
#include "libs/sync/context.h"
#include "libs/sync/timer.h"
#include "libs/sync/wait_group.h"

namespace halyard::sync {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// A real-time pause that gives a spawned thread time to reach its blocking call, so the main
// thread's action usually meets an already parked waiter.
constexpr milliseconds kSettle{30};

TEST(SelectTest, PicksTheReadyCaseLowestIndexFirst) {
  // Each row fills channel a, channel b and/or cancels the context, with TrySelect taking the
  // lowest ready index. For example, "a channel before the context" has b (index 1) and ctx (index
  // 2) both ready, so the result is 1.
  struct Row {
    const char* shows;
    bool a_has_value;
    bool b_has_value;
    bool cancelled;
    int expected;  // TrySelect over {recv a, recv b, done ctx}
  } rows[] = {
      {"nothing ready", false, false, false, -1},
      {"only the second channel", false, true, false, 1},
      {"only the context", false, false, true, 2},
      {"both channels: the lower index", true, true, false, 0},
      {"a channel before the context", false, true, true, 1},
  };
  for (const Row& row : rows) {
    // Capacity 1 lets the Send calls below complete without a receiver, so the value sits in the
    // buffer when TrySelect looks.
    Chan<int> a(1);
    Chan<int> b(1);
    Context ctx = WithCancel(Context::Background());
    if (row.a_has_value) {
      ASSERT_TRUE(a.Send(10));
    }
    if (row.b_has_value) {
      ASSERT_TRUE(b.Send(20));
    }
    if (row.cancelled) ctx.Cancel();
    std::optional<int> from_a;
    std::optional<int> from_b;
    const int chosen = TrySelect({RecvCase(a, &from_a), RecvCase(b, &from_b), DoneCase(ctx)});
    EXPECT_EQ(chosen, row.expected) << row.shows;
    EXPECT_EQ(from_a.has_value(), chosen == 0) << row.shows;
    EXPECT_EQ(from_b.has_value(), chosen == 1) << row.shows;
    // Counts what is left buffered. For example, with both channels filled and case 0 chosen, 1 +
    // 1 - 1 = 1 value remains (in b).
    EXPECT_EQ(a.Size() + b.Size(), (row.a_has_value ? 1u : 0u) + (row.b_has_value ? 1u : 0u) -
                                       (chosen == 0 || chosen == 1 ? 1u : 0u))
        << row.shows << ": only the chosen case consumes";
  }
}

// Even the blocking Select returns -1 here: RunSelect checks for an empty list before it would
// block.
TEST(SelectTest, EmptyListReturnsMinusOne) {
  EXPECT_EQ(Select(std::span<const Case>()), -1);
  EXPECT_EQ(TrySelect(std::span<const Case>()), -1);
}

TEST(SelectTest, RecvCaseOnAClosedChannelYieldsNullopt) {
  Chan<int> chan(1);
  chan.Close();
  // Starts non-empty so the check below proves the closed receive wrote nullopt into the target.
  std::optional<int> out = 5;
  EXPECT_EQ(Select({RecvCase(chan, &out)}), 0);
  EXPECT_EQ(out, std::nullopt);
}

TEST(SelectTest, SendCase) {
  Chan<int> chan(1);
  int value = 1;
  bool sent = false;
  EXPECT_EQ(TrySelect({SendCase(chan, &value, &sent)}), 0);
  EXPECT_TRUE(sent);
  // The single slot is already full, so the case is not ready and sent keeps its earlier value.
  EXPECT_EQ(TrySelect({SendCase(chan, &value, &sent)}), -1) << "full";
  chan.Close();
  EXPECT_EQ(TrySelect({SendCase(chan, &value, &sent)}), 0) << "closed is ready";
  EXPECT_FALSE(sent);
}

// Both channels are unbuffered, so the selector must block with a node linked on each until b's
// sender hands it 7 directly.
TEST(SelectTest, BlockedSelectTakesWhatArrivesOnAnyChannel) {
  Chan<int> a(0);
  Chan<int> b(0);
  std::optional<int> from_a;
  std::optional<int> from_b;
  int chosen = -1;
  std::thread selector([&] { chosen = Select({RecvCase(a, &from_a), RecvCase(b, &from_b)}); });
  std::this_thread::sleep_for(kSettle);
  EXPECT_TRUE(b.Send(7));
  selector.join();
  EXPECT_EQ(chosen, 1);
  EXPECT_EQ(from_b, 7);
  EXPECT_EQ(from_a, std::nullopt);
  EXPECT_FALSE(a.TrySend(1)) << "the selector left channel a's queue";
}

TEST(SelectTest, BlockedSendAndRecvCasesCompleteExactlyOne) {
  // Repeated so that both orders of the race between the receiver and the sender are likely to
  // occur.
  for (int round = 0; round < 50; ++round) {
    Chan<int> out(0);
    Chan<int> in(0);
    int value = 42;
    bool sent = false;
    std::optional<int> got;
    int chosen = -1;
    std::thread selector([&] {
      chosen = Select({SendCase(out, &value, &sent), RecvCase(in, &got)});
    });
    // Both peers race to complete a case of the same Select; only one may succeed. The loser
    // stays blocked until `stop`.
    Context stop = WithCancel(Context::Background());
    std::optional<int> taken;
    bool delivered = false;
    // Both peers take `stop` so that whichever one loses the race can be released after the
    // selector returns.
    std::thread receiver([&] { taken = out.Recv(stop); });
    std::thread sender([&] { delivered = in.Send(9, stop); });
    selector.join();
    stop.Cancel();
    receiver.join();
    sender.join();
    if (chosen == 0) {
      EXPECT_TRUE(sent);
      EXPECT_EQ(taken, 42);
      EXPECT_FALSE(delivered);
      EXPECT_EQ(got, std::nullopt);
    } else {
      ASSERT_EQ(chosen, 1);
      EXPECT_EQ(got, 9);
      EXPECT_TRUE(delivered);
      EXPECT_EQ(taken, std::nullopt);
      // When the receive case wins, the send case's value must not have been moved out or changed.
      EXPECT_EQ(value, 42) << "the value of the send case not chosen is untouched";
    }
  }
}

TEST(SelectTest, AdvanceWakesASelectOnAFakeTimerPromptly) {
  // The timer's deadline is on a manual clock, so the selector's wait plan links into the
  // fake-time list instead of setting a real deadline; only Advance can end its wait.
  FakeClock clock;
  Chan<int> chan(0);
  Timer timer = After(clock, minutes(1));
  std::optional<int> out;
  int chosen = -1;
  const auto started = std::chrono::steady_clock::now();
  std::thread selector([&] { chosen = Select({RecvCase(chan, &out), TimerCase(timer)}); });
  FakeClock::AwaitParked(1);
  clock.Advance(seconds(59));
  EXPECT_FALSE(timer.Fired());
  // Reaching exactly one minute fires the timer, since readiness is SteadyNow() >= deadline. The
  // under-one-second check shows the wake came from Advance.
  clock.Advance(seconds(1));
  selector.join();
  EXPECT_EQ(chosen, 1);
  EXPECT_TRUE(timer.Fired());
  EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(1));
}

TEST(SelectTest, RealClockTimerFiresAfterItsDuration) {
  const auto started = std::chrono::steady_clock::now();
  Timer timer = RealClock().NewTimer(milliseconds(30));
  EXPECT_FALSE(timer.Fired());
  EXPECT_EQ(Select({TimerCase(timer)}), 0);
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, milliseconds(30));
  EXPECT_LT(waited, seconds(2));
  EXPECT_TRUE(timer.Fired());
}

TEST(TimerTest, StopAndReset) {
  FakeClock clock;
  Timer timer(clock, seconds(10));
  // The deadline is still 10 s ahead, so Stop reports the timer as pending. Afterwards, even 20 s
  // later, it stays unfired.
  EXPECT_TRUE(timer.Stop()) << "it was pending";
  clock.Advance(seconds(20));
  EXPECT_FALSE(timer.Fired()) << "a stopped timer never fires";
  EXPECT_FALSE(timer.Stop());
  // The new deadline is taken from the clock's current time, which is 20 s after the start, plus 5
  // s.
  timer.Reset(seconds(5));
  EXPECT_EQ(timer.deadline(), clock.SteadyNow() + seconds(5));
  clock.Advance(seconds(4));
  EXPECT_FALSE(timer.Fired());
  clock.Advance(seconds(1));
  EXPECT_TRUE(timer.Fired());
  timer.Wait();  // returns at once
  // The clock has reached the deadline, so Stop finds it not pending and returns false.
  EXPECT_FALSE(timer.Stop()) << "it had fired";
}

TEST(TimerTest, ResetToAnEarlierDeadlineWakesTheWaiter) {
  Timer timer(RealClock(), hours(1));
  const auto started = std::chrono::steady_clock::now();
  std::thread waiter([&] { timer.Wait(); });
  std::this_thread::sleep_for(kSettle);
  // Reset wakes the waiter, which had planned a one-hour real deadline; its next round picks up
  // the 1 ms deadline.
  timer.Reset(milliseconds(1));
  waiter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(2));
}

TEST(TimerTest, HugeDurationsSaturate) {
  FakeClock clock;
  // The test expects deadline arithmetic to clamp: Duration::max gives SteadyTime::max, and
  // Duration::min gives a deadline already in the past.
  Timer never(clock, Duration::max());
  EXPECT_EQ(never.deadline(), SteadyTime::max());
  clock.Advance(hours(24 * 365));
  EXPECT_FALSE(never.Fired());
  Context ctx = WithTimeout(Context::Background(), RealClock(), Duration::max());
  EXPECT_FALSE(ctx.Done());
  Timer past(clock, Duration::min());
  EXPECT_TRUE(past.Fired());
}

TEST(SleepForTest, FakeClockSleepEndsWithAdvance) {
  FakeClock clock;
  bool slept = false;
  // SleepFor returns true only when the timer case, index 1, wins.
  std::thread sleeper([&] { slept = SleepFor(clock, hours(1)); });
  FakeClock::AwaitParked(1);
  clock.Advance(hours(1));
  sleeper.join();
  EXPECT_TRUE(slept);
}

TEST(SleepForTest, ContextEndsTheSleepEarly) {
  Context ctx = WithCancel(Context::Background());
  bool slept = true;
  std::thread sleeper([&] { slept = SleepFor(RealClock(), hours(1), ctx); });
  std::this_thread::sleep_for(kSettle);
  ctx.Cancel();
  sleeper.join();
  EXPECT_FALSE(slept);
  // Both cases are ready at once; the done case is index 0, so it wins and the result is false.
  EXPECT_FALSE(SleepFor(RealClock(), milliseconds(0), ctx)) << "already done";
}

TEST(SleepForTest, RealClockShortSleep) {
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(SleepFor(RealClock(), milliseconds(20)));
  EXPECT_GE(std::chrono::steady_clock::now() - started, milliseconds(20));
}

TEST(WaitGroupTest, WaitReturnsWhenEveryWorkerIsDone) {
  WaitGroup group;
  std::atomic<int> finished{0};
  std::vector<std::thread> workers;
  workers.reserve(8);
  // The count is raised before any worker starts, so Wait cannot see zero before all eight have
  // been added.
  group.Add(8);
  for (int i = 0; i < 8; ++i) {
    workers.emplace_back([&] {
      std::this_thread::sleep_for(milliseconds(5));
      ++finished;
      group.Done();
    });
  }
  group.Wait();
  EXPECT_EQ(finished, 8);
  EXPECT_EQ(group.Count(), 0);
  for (std::thread& worker : workers) worker.join();
  group.Wait();  // zero: returns at once
}

TEST(WaitGroupTest, WaitWithAContext) {
  WaitGroup group;
  group.Add(1);
  Context ctx = WithCancel(Context::Background());
  bool finished = true;
  std::thread waiter([&] { finished = group.Wait(ctx); });
  std::this_thread::sleep_for(kSettle);
  ctx.Cancel();
  waiter.join();
  EXPECT_FALSE(finished);
  // The cancelled wait left the count at 1, so the wait case is not ready until Done brings it to
  // zero.
  EXPECT_EQ(TrySelect({WaitCase(group)}), -1);
  group.Done();
  EXPECT_EQ(TrySelect({WaitCase(group)}), 0);
  // Both cases are ready, and Wait(ctx) lists the wait case first, at index 0, so it wins.
  EXPECT_TRUE(group.Wait(ctx)) << "a zero count wins over a done context";
}

}  // namespace
}  // namespace halyard::sync
