#include "client/node/heartbeat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "client/node/globals.h"
#include "client/testing/console_double.h"
#include "libs/log.h"
#include "libs/sync/timer.h"

namespace halyard::client {
namespace {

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
  EXPECT_EQ(first.ID, 0u);
  EXPECT_EQ(first.Name, "");

  sync::FakeClock::AwaitParked(1);
  EXPECT_EQ(console.Registrations().size(), 1u);  // nothing before the period
  clock.Advance(std::chrono::seconds(60));
  EXPECT_TRUE(console.AwaitRegistrations(2));

  ctx.Cancel();
  beat.join();
}

TEST(Heartbeat, UnreachableConsoleLogsTheErrorLine) {
  log::Capture capture;
  globalConfig.rpcSrvAddr = "127.0.0.1:1";  // nothing listens there
  sync::FakeClock clock;
  sync::Context ctx = sync::WithCancel(sync::Context::Background());
  std::thread beat([&] { RunHeartbeat(ctx, {}, {.clock = &clock}); });
  sync::FakeClock::AwaitParked(1);
  ctx.Cancel();
  beat.join();
  EXPECT_TRUE(
      capture.Contains("Logic.Register error: rpc is not available server addr: 127.0.0.1:1"));
}

}  // namespace
}  // namespace halyard::client
