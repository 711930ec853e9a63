/*
 * Checks RunShutdown's order of steps and its bound on waiting for chores. Each test has its own
 * SQLite database in a temporary directory with the crontab task table migrated, because
 * RunShutdown resets task counters through the model layer.
 */
#include "client/node/shutdown.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "libs/log.h"
#include "libs/sync/context.h"
#include "libs/sync/select.h"
#include "libs/thread_annotations.h"
#include "model/db.h"
#include "model/schema.h"

namespace halyard::client {
namespace {

using std::chrono::seconds;

class ShutdownTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string templ = testing::TempDir() + "/shutdown_XXXXXX";
    // mkdtemp fills in the XXXXXX in place and creates the directory.
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    model::CreateDB("sqlite3", {dir_ + "/client.db"});
    ASSERT_TRUE(model::CreateAndMigrate<model::CrontabTask>().ok());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dir_;
};

// Records the order the steps ran in; the lock matters because waitChores runs on a thread started
// by RunShutdown.
struct Steps {
  Mutex mu;
  std::vector<std::string> order GUARDED_BY(mu);
  void note(const char* step) {
    MutexLock lock(mu);
    order.emplace_back(step);
  }
  std::vector<std::string> taken() {
    MutexLock lock(mu);
    return order;
  }
};

TEST_F(ShutdownTest, ChoresAreCancelledFirstAndWaitedForLast) {
  log::Capture capture;
  Steps steps;
  RunShutdown({.cancelChores = [&] { steps.note("cancel chores"); },
               .waitChores = [&] { steps.note("wait chores"); },
               .cancelCrontabRuns = [&] { steps.note("cancel runs"); },
               .cancelDaemonTasks = [&] { steps.note("cancel daemons"); },
               .waitDaemonTasks = [&] { steps.note("wait daemons"); },
               .endCommands =
                   [&](sync::Duration) {
                     steps.note("end commands");
                     return true;
                   }});
  EXPECT_EQ(steps.taken(),
            (std::vector<std::string>{"cancel chores", "cancel runs", "cancel daemons",
                                      "wait daemons", "end commands", "wait chores"}));
  // With endCommands reporting none left and waitChores returning at once, neither bound is
  // reached, so no "still running" line is logged.
  EXPECT_FALSE(capture.Contains("still running"));
}

// A heartbeat call in flight may wait for the RPC time-out (a minute): the shutdown waits for it
// only up to its bound, and the chore goes on without holding up the exit.
TEST_F(ShutdownTest, WaitForChoresIsBounded) {
  log::Capture capture;
  sync::FakeClock clock;
  const sync::Context call_ends = sync::WithCancel(sync::Context());
  const sync::Context waited = sync::WithCancel(sync::Context());
  // RunShutdown runs on its own thread so the test can advance the fake clock while it waits.
  std::thread shutdown([&] {
    RunShutdown({.waitChores =
                     [call_ends, waited] {
                       // Blocks until the test cancels call_ends, like a heartbeat call waiting
                       // out its time-out.
                       sync::Select({sync::DoneCase(call_ends)});
                       waited.Cancel();
                     },
                 .waitChoresLimit = seconds(2),
                 .clock = &clock});
  });
  sync::FakeClock::AwaitParked(1);
  clock.Advance(seconds(1));
  EXPECT_FALSE(capture.Contains("periodic work still running"));
  // At 2 s the bound passes: RunShutdown logs the limit, formatted as 2s, and returns while the
  // wait is still blocked.
  clock.Advance(seconds(1));
  shutdown.join();
  EXPECT_TRUE(capture.Contains("periodic work still running after 2s"));
  EXPECT_FALSE(waited.Done());
  call_ends.Cancel();
  // The detached wait still finishes once the call ends.
  sync::Select({sync::DoneCase(waited)});
}

}  // namespace
}  // namespace halyard::client
