/*
 * Tests the heartbeat against an in-process Logic service on a loopback port, with a FakeClock so
 * periods pass only when the test advances it. Registrations reach the test through a buffered
 * channel. A second test points the node at a closed port and checks the logged error line.
 */
#include "client/heartbeat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "client/globals.h"
#include "libs/log.h"
#include "libs/proto/messages.h"
#include "libs/rpc/rpc.h"
#include "libs/sync/chan.h"
#include "libs/sync/timer.h"

namespace halyard::client {
namespace {

// A stand-in for the console's Logic service that hands every registration to the test.
class FakeConsole {
 public:
  FakeConsole() : server_(services()) {
    // Port 0 lets the system pick a free port; Addr() reads it back after Listen.
    EXPECT_TRUE(server_.Listen("127.0.0.1:0").ok());
    serving_ = std::thread([this] { server_.Serve(); });
  }
  ~FakeConsole() {
    // Shutdown has to come first so that Serve returns and join does not block.
    server_.Shutdown();
    serving_.join();
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(server_.Port()); }
  // Holds up to 100 registrations. The handler uses TrySend, so a full channel drops records
  // rather than blocking the RPC.
  sync::Chan<model::Client> registrations{100};

 private:
  std::vector<rpc::Service> services() {
    rpc::Service logic("Logic");
    logic.Method<model::Client, proto::MailArgs>(
        "Register", [this](const model::Client& c, proto::MailArgs* reply) {
          registrations.TrySend(c);
          reply->Host = "smtp.example.com";
          return Status::OK();
        });
    logic.Method<proto::EmptyArgs, proto::EmptyReply>(
        "Ping", [](const proto::EmptyArgs&, proto::EmptyReply*) { return Status::OK(); });
    return {logic};
  }
  rpc::Server server_;
  std::thread serving_;
};

TEST(Heartbeat, RegistersAtOnceThenEveryPeriodWithTheNodeFigures) {
  FakeConsole console;
  globalConfig.rpcSrvAddr = console.Addr();
  globalConfig.addr = "10.1.2.3:20001";
  globalConfig.mailTo = "ops@example.com";
  sync::FakeClock clock;
  NodeCounts counts{.crontabTasks = [] { return int64_t{7}; },
                    .daemonTasks = [] { return int64_t{2}; }};
  sync::Context ctx = sync::WithCancel(sync::Context::Background());
  std::thread beat(
      [&] { RunHeartbeat(ctx, counts, {.period = std::chrono::seconds(60), .clock = &clock}); });

  // Recv blocks until the first registration arrives, which needs no clock advance because
  // RunHeartbeat registers before sleeping.
  std::optional<model::Client> first = console.registrations.Recv();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->State, 1);
  EXPECT_EQ(first->CrontabTaskNum, 7);
  EXPECT_EQ(first->DaemonTaskNum, 2);
  EXPECT_EQ(first->Addr, "10.1.2.3:20001");
  EXPECT_EQ(first->Mail, "ops@example.com");
  EXPECT_EQ(first->ID, 0u);
  EXPECT_EQ(first->Name, "");

  // Waits until the heartbeat thread is parked in SleepFor, so the empty TryRecv below really
  // shows that no second call is made before the 60 s period.
  sync::FakeClock::AwaitParked(1);
  EXPECT_FALSE(console.registrations.TryRecv().has_value());  // nothing before the period
  clock.Advance(std::chrono::seconds(60));
  EXPECT_TRUE(console.registrations.Recv().has_value());

  // Cancelling wakes the parked sleep, so join returns without advancing the clock.
  ctx.Cancel();
  beat.join();
}

TEST(Heartbeat, UnreachableConsoleLogsTheErrorLine) {
  log::Capture capture;
  globalConfig.rpcSrvAddr = "127.0.0.1:1";  // nothing listens there
  sync::FakeClock clock;
  sync::Context ctx = sync::WithCancel(sync::Context::Background());
  std::thread beat([&] { RunHeartbeat(ctx, {}, {.clock = &clock}); });
  // Once the thread is parked, the failed first call has already been logged. Cancelling here
  // cannot race the log line.
  sync::FakeClock::AwaitParked(1);
  ctx.Cancel();
  beat.join();
  EXPECT_TRUE(
      capture.Contains("Logic.Register error: rpc is not available server addr: 127.0.0.1:1"));
}

}  // namespace
}  // namespace halyard::client
