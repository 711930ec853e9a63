/*
 * Tests of Context. Background never becomes done. Cancel is idempotent across threads and flows
 * down to descendants but never up, and a child of a done context starts done. Deadlines are kept
 * per clock as the earliest of a context's own and its ancestors', and they end both Done() and a
 * blocked receive. Most deadline tests use a FakeClock, so time moves only through Advance; one
 * test uses RealClock with a wide upper bound.
 */
#include "libs/sync/context.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "libs/sync/chan.h"
#include "libs/sync/clock.h"

namespace halyard::sync {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

TEST(ContextTest, BackgroundIsNeverDone) {
  Context background = Context::Background();
  // Cancel on Background is a no-op, so every check below must still hold after it.
  background.Cancel();
  EXPECT_FALSE(background.Done());
  EXPECT_TRUE(background.Err().ok());
  EXPECT_EQ(background.Deadline(RealClock()), std::nullopt);
  // No case is ready, so TrySelect returns -1; a done context would give index 0, as the next test
  // shows.
  EXPECT_EQ(TrySelect({DoneCase(background)}), -1);
}

TEST(ContextTest, CancelIsIdempotentAndThreadSafe) {
  Context ctx = WithCancel(Context::Background());
  EXPECT_FALSE(ctx.Done());
  EXPECT_TRUE(ctx.Err().ok());
  std::vector<std::thread> cancellers;
  cancellers.reserve(4);
  // Each thread cancels through its own copy of the handle.
  for (int i = 0; i < 4; ++i) cancellers.emplace_back([ctx] { ctx.Cancel(); });
  // Joining first means all four racing Cancel calls have returned; together they leave a single
  // reason, canceled.
  for (std::thread& canceller : cancellers) canceller.join();
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(ctx.Err(), CanceledError());
  EXPECT_EQ(ctx.Err().message(), "context canceled");
  EXPECT_EQ(TrySelect({DoneCase(ctx)}), 0);
}

TEST(ContextTest, CancellingAParentCancelsEveryDescendant) {
  Context parent = WithCancel(Context::Background());
  Context child = WithCancel(parent);
  Context grandchild = WithCancel(child);
  FakeClock clock;
  // timed_child hangs off parent, not child, so child's Cancel must leave it running; its clock
  // never advances, so only a cancel can end it.
  Context timed_child = WithTimeout(parent, clock, hours(1));
  Context sibling = WithCancel(Context::Background());

  child.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done()) << "a child's cancel must not reach its parent";
  EXPECT_FALSE(timed_child.Done());

  parent.Cancel();
  EXPECT_TRUE(timed_child.Done());
  EXPECT_EQ(timed_child.Err(), CanceledError());
  // sibling shares only Background with parent, and Background is never done.
  EXPECT_FALSE(sibling.Done());

  Context late = WithCancel(parent);
  EXPECT_TRUE(late.Done()) << "a child of a done context starts done";
  EXPECT_EQ(late.Err(), CanceledError());
}

TEST(ContextTest, CancelWakesWaitersOnDescendants) {
  Context parent = WithCancel(Context::Background());
  Context grandchild = WithCancel(WithCancel(parent));  // the middle one lives in the chain only
  // Select blocks, unlike TrySelect, so this checks that a cancel two levels up wakes a parked
  // waiter, not only that Done() turns true.
  std::thread waiter([&] { EXPECT_EQ(Select({DoneCase(grandchild)}), 0); });
  // The sleep makes it likely that the waiter is parked before the cancel; if it is not, its
  // Select finds the case ready at once and the test still passes.
  std::this_thread::sleep_for(milliseconds(20));
  parent.Cancel();
  waiter.join();
  EXPECT_EQ(grandchild.Err(), CanceledError());
}

TEST(ContextTest, ChildrenDroppedBeforeTheirParentLeaveNothingBehind) {
  Context parent = WithCancel(Context::Background());
  // Each child is destroyed at the end of its iteration, half of them already cancelled; parent's
  // later Cancel must still reach kept.
  for (int i = 0; i < 1000; ++i) {
    Context child = WithCancel(parent);
    if (i % 2 == 0) child.Cancel();
  }
  Context kept = WithCancel(parent);
  parent.Cancel();
  EXPECT_TRUE(kept.Done());
}

TEST(ContextTest, ChildrenDyingWhileTheParentIsCancelled) {
  for (int round = 0; round < 20; ++round) {
    Context parent = WithCancel(Context::Background());
    // The churn thread makes and drops two-level chains while parent is being cancelled, so
    // children being destroyed race with the parent cancelling them; the test passes when it
    // neither crashes nor hangs.
    std::thread churn([parent] {
      for (int i = 0; i < 200; ++i) WithCancel(WithCancel(parent)).Done();
    });
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    parent.Cancel();
    churn.join();
  }
}

TEST(ContextTest, DeadlineOnAFakeClock) {
  FakeClock clock;
  Context ctx = WithTimeout(Context::Background(), clock, minutes(1));
  // The deadline is reported on the clock it was set on: the start plus one minute.
  EXPECT_EQ(ctx.Deadline(clock), clock.SteadyNow() + minutes(1));
  clock.Advance(seconds(59));
  EXPECT_FALSE(ctx.Done());
  // At exactly 60 s the deadline is reached and counts as passed.
  clock.Advance(seconds(1));
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(ctx.Err(), DeadlineExceededError());
  EXPECT_EQ(ctx.Err().message(), "context deadline exceeded");
  // Cancel on a context that is already done changes nothing.
  ctx.Cancel();
  EXPECT_EQ(ctx.Err(), DeadlineExceededError()) << "the first reason stays";
}

TEST(ContextTest, ChildDeadlineIsTheEarlierOfItsOwnAndItsParents) {
  FakeClock clock;
  const SteadyTime start = clock.SteadyNow();
  Context parent = WithTimeout(Context::Background(), clock, seconds(10));
  struct Row {
    const char* shows;
    seconds child_timeout;
    seconds expected;
  } rows[] = {
      {"a later child deadline is capped by the parent's", seconds(60), seconds(10)},
      {"an earlier child deadline is kept", seconds(5), seconds(5)},
  };
  // The parent's deadline is start + 10 s: a 60 s child timeout is capped to 10 s, while a 5 s one
  // stays 5 s.
  for (const Row& row : rows) {
    Context child = WithTimeout(parent, clock, row.child_timeout);
    EXPECT_EQ(child.Deadline(clock), start + row.expected) << row.shows;
  }
  Context child = WithCancel(parent);
  EXPECT_EQ(child.Deadline(clock), start + seconds(10)) << "WithCancel inherits the deadline";
  // Advancing 10 s reaches the inherited deadline, so Err reports deadline exceeded even though
  // the child was made by WithCancel.
  clock.Advance(seconds(10));
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(child.Err(), DeadlineExceededError());
}

TEST(ContextTest, DeadlinesOnTwoClocks) {
  FakeClock outer_clock;
  FakeClock inner_clock;
  Context parent = WithTimeout(Context::Background(), outer_clock, seconds(10));
  Context child = WithTimeout(parent, inner_clock, seconds(100));
  // 50 s is only half of the child's 100 s deadline on inner_clock.
  inner_clock.Advance(seconds(50));
  EXPECT_FALSE(child.Done());
  // This reaches the parent's 10 s deadline on outer_clock, which the child keeps as a separate
  // entry for that clock.
  outer_clock.Advance(seconds(10));
  EXPECT_TRUE(child.Done()) << "the parent's deadline on its own clock still applies";
  EXPECT_EQ(child.Err(), DeadlineExceededError());
}

TEST(ContextTest, PassedDeadlineIsDoneAtOnce) {
  FakeClock clock;
  // The deadline lies one second in the past.
  Context ctx = WithDeadline(Context::Background(), clock, clock.SteadyNow() - seconds(1));
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(ctx.Err(), DeadlineExceededError());
}

TEST(ContextTest, AdvanceWakesABlockedRecvPromptly) {
  FakeClock clock;
  // Nothing is ever sent on this unbuffered channel, so Recv can end only through ctx.
  Chan<int> chan(0);
  Context ctx = WithTimeout(Context::Background(), clock, minutes(1));
  // got starts at 1, so nullopt afterwards shows that Recv returned it.
  std::optional<int> got = 1;
  const auto started = std::chrono::steady_clock::now();
  std::thread receiver([&] { got = chan.Recv(ctx); });
  FakeClock::AwaitParked(1);
  clock.Advance(seconds(30));
  EXPECT_FALSE(ctx.Done());
  // 30 s + 31 s = 61 s passes the 60 s deadline; the one-second real-time bound shows Advance woke
  // the receiver, not a real wait.
  clock.Advance(seconds(31));
  receiver.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(1));
  EXPECT_EQ(got, std::nullopt);
  EXPECT_EQ(ctx.Err(), DeadlineExceededError());
}

TEST(ContextTest, RealClockDeadlineEndsARecv) {
  // The channel has room for one value but is empty, so Recv waits out the real 20 ms deadline;
  // the 2 s bound leaves room for scheduling.
  Chan<int> chan(1);
  const auto started = std::chrono::steady_clock::now();
  Context ctx = WithTimeout(Context::Background(), RealClock(), milliseconds(20));
  EXPECT_EQ(chan.Recv(ctx), std::nullopt);
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, milliseconds(20));
  EXPECT_LT(waited, seconds(2));
  EXPECT_EQ(ctx.Err(), DeadlineExceededError());
}

}  // namespace
}  // namespace halyard::sync
