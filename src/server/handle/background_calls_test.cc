// The console's background calls: bounded without waiting, outcomes kept by ticket; and the
// deadline and the run a run-now looks for.
#include "server/handle/background_calls.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "server/handle/run_now.h"

namespace halyard::server::handle {
namespace {

using namespace std::chrono_literals;

// Waits up to 10 s for `pred`.
template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 1000; i++) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last check after the final sleep, so a predicate that turns true during it still counts.
  return pred();
}

// A missing outcome, never issued or already forgotten, counts as not ended.
bool ended(const BackgroundCalls& calls, uint64_t ticket) {
  std::optional<BackgroundCalls::Outcome> outcome = calls.Find(ticket);
  return outcome && outcome->ended;
}

TEST(BackgroundCallsTest, RefusesBeyondItsBoundWithoutWaiting) {
  // With max_running 2, the two blocked calls fill every slot, so the third Start must be refused.
  BackgroundCalls calls({.max_running = 2, .kept = 8});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Each copy holds the same shared_future, so one set_value releases both calls.
  auto blocked = [released]() -> Result<std::string> {
    released.wait();
    return std::string("done");
  };
  Result<uint64_t> first = calls.Start(blocked);
  Result<uint64_t> second = calls.Start(blocked);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(*first, *second);

  bool ran = false;
  const auto before = std::chrono::steady_clock::now();
  Result<uint64_t> refused = calls.Start([&ran]() -> Result<std::string> {
    ran = true;
    return std::string();
  });
  // Start refuses at once instead of queuing or waiting for a slot.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_EQ(refused.status().message(), BackgroundCalls::kErrBusy);
  EXPECT_FALSE(calls.Find(*first)->ended) << "in progress";

  release.set_value();
  ASSERT_TRUE(eventually([&] { return ended(calls, *first) && ended(calls, *second); }));
  EXPECT_EQ(calls.Find(*first)->reply, "done");
  // Both finish calls brought running_ back to 0, so a new call fits.
  Result<uint64_t> later = calls.Start([]() -> Result<std::string> { return std::string(); });
  EXPECT_TRUE(later.ok()) << "room again once calls ended";
  // Reading ran here is sound only because a refused call is never handed to a thread.
  EXPECT_FALSE(ran) << "a refused call never runs";
}

TEST(BackgroundCallsTest, KeepsOutcomesByTicketAndForgetsTheOldestEnded) {
  // kept 2 with room for all four calls to run, so only the ended list limits what is kept.
  BackgroundCalls calls({.max_running = 4, .kept = 2});
  // No Start has run yet, so ticket 1 has not been issued.
  EXPECT_FALSE(calls.Find(1).has_value()) << "never issued";
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Result<uint64_t> long_call = calls.Start([released]() -> Result<std::string> {
    released.wait();
    return Status::Error("rpc call timeout");
  });
  ASSERT_TRUE(long_call.ok());
  std::vector<uint64_t> quick;
  // Each quick call is awaited before the next starts, so they end in ticket order.
  for (int i = 0; i < 3; i++) {
    Result<uint64_t> t = calls.Start([i]() -> Result<std::string> {
      if (i == 1) return Status::Error("node 10.0.0.9:1 is not registered");
      return "reply " + std::to_string(i);
    });
    ASSERT_TRUE(t.ok());
    quick.push_back(*t);
    ASSERT_TRUE(eventually([&] { return !calls.Find(*t) || ended(calls, *t); }));
  }
  // Three quick calls ended with room for two, so the first one to end was erased.
  EXPECT_FALSE(calls.Find(quick[0]).has_value()) << "the outcome that ended first is forgotten";
  EXPECT_EQ(calls.Find(quick[1])->status.message(), "node 10.0.0.9:1 is not registered");
  EXPECT_EQ(calls.Find(quick[2])->reply, "reply 2");
  // The long call is not in the ended list yet, so trimming never reaches it.
  ASSERT_TRUE(calls.Find(*long_call).has_value()) << "a call in progress is never forgotten";

  // The long call ends fourth; the ended list becomes quick[1], quick[2], long, and quick[1] is
  // erased, although its ticket is higher than the long call's.
  release.set_value();
  ASSERT_TRUE(eventually([&] { return ended(calls, *long_call); }));
  EXPECT_EQ(calls.Find(*long_call)->status.message(), "rpc call timeout");
  // An error outcome sets only the status, so the reply stays empty.
  EXPECT_TRUE(calls.Find(*long_call)->reply.empty());
  EXPECT_FALSE(calls.Find(quick[1]).has_value()) << "by the order they ended, not their tickets";
  EXPECT_TRUE(calls.Find(quick[2]).has_value());
}

TEST(RunNowTest, DeadlineFollowsTheTaskTimeOutWithinTheCap) {
  struct Case {
    int64_t timeout;
    std::chrono::milliseconds want;
  } cases[] = {
      {0, kRunNowCap},           {-5, kRunNowCap},
      {75, 75s + kRunNowMargin}, {86400 - 120 - 1, std::chrono::seconds(86400 - 1)},
      {86400, kRunNowCap},       {31536000, kRunNowCap},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RunNowDeadline(c.timeout), c.want) << c.timeout;
  }
}

TEST(RunNowTest, FindsTheNewestRunNowRunAfterTheMark) {
  // Run 9 is newer but was triggered by the schedule, so only runs 8, 7 and 5 qualify.
  const std::vector<model::TaskRun> runs = {
      {.ID = 9, .Trigger = "schedule"},
      {.ID = 8, .Trigger = "run-now"},
      {.ID = 7, .Trigger = "run-now"},
      {.ID = 5, .Trigger = "run-now"},
  };
  struct Case {
    uint64_t after;
    uint64_t want;  // 0: none
  } cases[] = {{0, 8}, {6, 8}, {8, 0}, {9, 0}};
  for (const Case& c : cases) {
    const model::TaskRun* run = FindRunNowRun(runs, c.after);
    EXPECT_EQ(run != nullptr ? run->ID : 0, c.want) << c.after;
  }
}

}  // namespace
}  // namespace halyard::server::handle
