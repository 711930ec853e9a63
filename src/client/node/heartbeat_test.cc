/*
 * Runs RunHeartbeat on a thread of its own against a console double, with a FakeClock so each
 * settle step and period happens only when the test advances it. Each test points globalConfig at
 * its console or at a closed port, and ends by cancelling the context and joining the thread.
 */
#include "client/node/heartbeat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "client/node/globals.h"
#include "client/testing/console_double.h"
#include "libs/hostname.h"
#include "libs/log.h"
#include "libs/sync/timer.h"

namespace halyard::client {
namespace {

using namespace std::chrono_literals;  // NOLINT(google-build-using-namespace)

TEST(Heartbeat, RegistersAtOnceThenEveryPeriodWithTheNodeFigures) {
  fakes::ConsoleDouble console;
  globalConfig.rpcSrvAddr = console.Addr();
  globalConfig.addr = "10.1.2.3:20001";
  globalConfig.mailTo = "ops@example.com";
  sync::FakeClock clock;
  NodeCounts counts{.crontabTasks = [] { return int64_t{7}; },
                    .daemonTasks = [] { return int64_t{2}; }};
  sync::Context ctx = sync::WithCancel(sync::Context::Background());
  std::thread beat(
      [&] { RunHeartbeat(ctx, counts, {.period = std::chrono::seconds(60), .clock = &clock}); });

  ASSERT_TRUE(console.AwaitRegistrations(1));
  const model::Client first = console.Registrations().front();
  EXPECT_EQ(first.State, 1);
  EXPECT_EQ(first.CrontabTaskNum, 7);
  EXPECT_EQ(first.DaemonTaskNum, 2);
  EXPECT_EQ(first.Addr, "10.1.2.3:20001");
  EXPECT_EQ(first.Mail, "ops@example.com");
  // The record carries the machine's host name as read here, while ID and Name stay at their
  // defaults.
  EXPECT_EQ(first.Hostname, MachineHostname().valueOr("?"));
  EXPECT_FALSE(first.Hostname.empty());
  EXPECT_EQ(first.ID, 0u);
  EXPECT_EQ(first.Name, "");

  // Once the heartbeat waits on the fake clock, no second registration may come until 60 s pass.
  sync::FakeClock::AwaitParked(1);
  EXPECT_EQ(console.Registrations().size(), 1u);  // nothing before the period
  clock.Advance(std::chrono::seconds(60));
  EXPECT_TRUE(console.AwaitRegistrations(2));

  ctx.Cancel();
  beat.join();
}

// Changed counts are registered once a settle step has found them unchanged: a burst of changes
// gives one registration with its last figures, well before the period.
TEST(Heartbeat, RegistersChangedCountsOnceTheySettle) {
  fakes::ConsoleDouble console;
  globalConfig.rpcSrvAddr = console.Addr();
  sync::FakeClock clock;
  std::atomic<int64_t> crontab_tasks{0};
  std::atomic<int> reads{0};
  // Only the crontab count moves (daemonTasks keeps its default 0); every read is counted so a
  // step can tell the thread has woken.
  NodeCounts counts{.crontabTasks = [&] {
    reads++;
    return crontab_tasks.load();
  }};
  sync::Context ctx = sync::WithCancel(sync::Context::Background());
  std::thread beat([&] {
    RunHeartbeat(ctx, counts, {.period = std::chrono::seconds(60), .settle = 1s, .clock = &clock});
  });
  ASSERT_TRUE(console.AwaitRegistrations(1));
  // One settle step: the thread has read the counts and waits for the next step.
  auto step = [&] {
    sync::FakeClock::AwaitParked(1);
    const int before = reads.load();
    clock.Advance(1s);
    while (reads.load() == before) std::this_thread::sleep_for(1ms);
    sync::FakeClock::AwaitParked(1);
  };
  step();
  EXPECT_EQ(console.Registrations().size(), 1u) << "unchanged counts wait for the period";
  // These three steps each see a new value, so none is settled; the next step sees 3 again and
  // registers it, and the one after finds 3 already registered.
  for (int64_t n : {1, 2, 3}) {
    crontab_tasks = n;
    step();
  }
  EXPECT_EQ(console.Registrations().size(), 1u) << "counts still moving";
  step();
  ASSERT_TRUE(console.AwaitRegistrations(2));
  EXPECT_EQ(console.Registrations().back().CrontabTaskNum, 3);
  step();
  EXPECT_EQ(console.Registrations().size(), 2u) << "registered counts are not sent again";

  ctx.Cancel();
  beat.join();
}

TEST(Heartbeat, UnreachableConsoleLogsTheErrorLine) {
  log::Capture capture;
  globalConfig.rpcSrvAddr = "127.0.0.1:1";  // nothing listens there
  sync::FakeClock clock;
  sync::Context ctx = sync::WithCancel(sync::Context::Background());
  // Default counts (both 0) and period; the first registration happens before the thread waits on
  // its step timer, so once it is parked the error line is already logged.
  std::thread beat([&] { RunHeartbeat(ctx, {}, {.clock = &clock}); });
  sync::FakeClock::AwaitParked(1);
  ctx.Cancel();
  beat.join();
  EXPECT_TRUE(
      capture.Contains("Logic.Register error: rpc is not available server addr: 127.0.0.1:1"));
}

}  // namespace
}  // namespace halyard::client
