// The scheduler driven by a FakeClock, so that a minute passes in milliseconds, over a
// temporary SQLite file and real small commands.
#include "client/crontab/scheduler.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "client/node/globals.h"
#include "libs/log.h"
#include "libs/sync/clock.h"
#include "model/db.h"
#include "model/schema.h"

namespace halyard::client {
namespace {

using namespace std::chrono_literals;

// Each test gets its own temp dir holding the SQLite file, the log path and block.sh. start()
// builds and starts a scheduler on the fake clock, and TearDown releases blocked runs before
// destroying the scheduler and the dir.
class CrontabTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX inside the buffer, so templ.data() must be writable,
    // and templ then names the created dir.
    std::string templ = testing::TempDir() + "/crontab_XXXXXX";
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = std::filesystem::path(templ).lexically_normal().string();
    model::CreateDB("sqlite3", {dir_ + "/client.db"});
    ASSERT_TRUE(model::CreateAndMigrate<model::CrontabTask>().ok());
    globalConfig.addr = "10.0.0.7:20002";
    globalConfig.logPath = dir_ + "/logs";
    globalConfig.rpcSrvAddr = "127.0.0.1:1";  // nothing here notifies
    // Waits until the file named by $1 exists, then exits with $2.
    std::ofstream(dir_ + "/block.sh")
        << "while [ ! -e \"$1\" ]; do sleep 0.01; done\nexit \"$2\"\n";
  }
  void TearDown() override {
    // Creating the go file lets every blocked run exit before the destructor waits for the
    // run-checks; a run that is still blocking would keep that wait from ending.
    Release();
    cron_.reset();
    std::filesystem::remove_all(dir_);
  }

  void start() {
    // Only the clock is replaced: the 60 s period and the kOwnThread driver keep their defaults,
    // so run() starts a clock worker that waits on clock_.
    cron_ = std::make_unique<Scheduler>(CrontabOptions{.clock = &clock_});
    cron_->run();
  }
  // One clock signal: once the clock waits for its next one, moves the time a period on.
  // Callers wait for the effect of a signal before sending the next one.
  void signal() {
    // Waiting until one waiter is parked makes sure the clock worker is already waiting, so the 60
    // s advance is seen as its period passing and is not missed.
    sync::FakeClock::AwaitParked(1);
    clock_.Advance(60s);
  }

  // Inserts a task due every minute; `blocking` tasks run until Release().
  model::CrontabTask insertTask(const std::string& name, bool blocking, int64_t max_concurrent = 1,
                                int64_t state = 0) {
    model::CrontabTask t;
    t.Name = name;
    if (blocking) {
      t.Command = "/bin/sh";
      // block.sh polls for dir_/go and then exits with 0, so the run stays alive until Release()
      // and then ends as a success.
      t.Args = dir_ + "/block.sh " + dir_ + "/go 0";
    } else {
      t.Command = "/bin/echo";
      t.Args = name;
    }
    t.MaxConcurrent = max_concurrent;
    t.State = state;
    // Every field is "*", so the schedule is due at each signal and each signal starts one run.
    t.C = {.Weekday = "*", .Month = "*", .Day = "*", .Hour = "*", .Minute = "*"};
    EXPECT_TRUE(model::Insert(&t).ok());
    return t;
  }
  // Once the file exists, later runs of blocking tasks also exit at once.
  void Release() { std::ofstream(dir_ + "/go") << "go"; }

  model::CrontabTask row(uint64_t id) {
    Result<model::CrontabTask> found = model::FindOne<model::CrontabTask>({R"("id" = ?)", {id}});
    // A missing row yields a default task (ID 0, State 0, zero counters), so checks on a deleted
    // row compare against zeros instead of failing here.
    return found.ok() ? *found : model::CrontabTask{};
  }
  // Polls `done` for up to 10 s.
  template <class P>
  bool waitFor(P done) {
    // The deadline uses the steady clock, not clock_: the fake clock only moves when a test calls
    // Advance.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  bool hasLine(const std::string& line) {
    const auto messages = capture_.Messages();
    return std::find(messages.begin(), messages.end(), line) != messages.end();
  }
  bool waitForLog(const std::string& text, int count = 1) {
    return waitFor([&] { return capture_.Count(text) >= count; });
  }
  // Lines that say a run of `t` has started and ended.
  static std::string started(const model::CrontabTask& t) { return t.Name + " depend length 0"; }
  static std::string ended(const model::CrontabTask& t) { return t.Name + ":" + t.Command + " "; }

  log::Capture capture_;
  std::string dir_;
  sync::FakeClock clock_;
  std::unique_ptr<Scheduler> cron_;
};

// Adding writes TimerCounter 1 and State 1. A second add of the same task only logs "exists" and
// leaves the counter at 1. The first run comes a full period after start, not before.
TEST_F(CrontabTest, FirstSignalComesOnePeriodAfterStartAndAddIsIdempotent) {
  model::CrontabTask t = insertTask("every-minute", false);
  start();
  cron_->add(t);
  ASSERT_TRUE(waitForLog(fmt::format("add task every-minute (ID:{})", t.ID)));
  ASSERT_TRUE(waitFor([&] { return row(t.ID).TimerCounter == 1; }));
  EXPECT_EQ(row(t.ID).State, 1);

  cron_->add(t);
  ASSERT_TRUE(waitForLog(fmt::format("task every-minute (ID:{}) exists", t.ID)));
  EXPECT_EQ(row(t.ID).TimerCounter, 1);
  EXPECT_EQ(cron_->count(), 1);

  sync::FakeClock::AwaitParked(1);
  // The period is split into 59 s and then 1 s: the 50 ms sleep gives a run that starts too early
  // time to show up, and the last second completes the period.
  clock_.Advance(59s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(capture_.Count(started(t)), 0) << "nothing runs in the first period";
  clock_.Advance(1s);
  ASSERT_TRUE(waitForLog(ended(t)));
  // The second signal works because the clock worker parks again after handling the first.
  signal();
  ASSERT_TRUE(waitForLog(ended(t), 2));
  EXPECT_TRUE(waitFor([&] {
    const model::CrontabTask r = row(t.ID);
    // LastCostTime > 0 and NumberProcess 0 show that the run's end figures reached the row.
    return r.LastExitStatus == "success" && r.NumberProcess == 0 && r.LastCostTime > 0;
  }));
}

// The parameter is the task's MaxConcurrent.
class PoolTest : public CrontabTest, public testing::WithParamInterface<int64_t> {};

// Every minute a new run starts beside the running ones; once MaxConcurrent are running the
// next start kills the oldest, logged with its index 0 among the removed.
TEST_P(PoolTest, KeepsMaxConcurrentRunsAndKillsTheOldest) {
  const int max = static_cast<int>(GetParam());
  model::CrontabTask t = insertTask(fmt::format("max-{}", max), true, max);
  start();
  cron_->add(t);
  ASSERT_TRUE(waitForLog(fmt::format("add task {} (ID:{})", t.Name, t.ID)));
  // The k-th signal adds a k-th blocked run beside the others. With max 3, three signals leave
  // three runs and the pool is never cut.
  for (int k = 1; k <= max; k++) {
    signal();
    ASSERT_TRUE(waitForLog(started(t), k));
  }
  EXPECT_EQ(capture_.Count("taskPool: clean"), 0) << "up to max runs side by side";
  EXPECT_EQ(capture_.Count(ended(t)), 0);

  // The (max+1)-th run grows the pool past max. With max 3, the fourth append cuts index 0 and
  // cancels it, which logs "clean ... 0" and one ended line, and NumberProcess falls back to 3.
  signal();
  ASSERT_TRUE(waitForLog(started(t), max + 1));
  ASSERT_TRUE(waitForLog(fmt::format("taskPool: clean {} 0", t.Name)));
  ASSERT_TRUE(waitForLog(ended(t))) << "the oldest run is killed";
  EXPECT_EQ(capture_.Count("taskPool: clean"), 1);
  EXPECT_TRUE(waitFor([&] { return row(t.ID).NumberProcess == max; }));

  Release();
  // Release ends the max runs that are left: max+1 ended lines in all, the killed one included.
  ASSERT_TRUE(waitForLog(ended(t), max + 1));
  EXPECT_TRUE(waitFor([&] { return row(t.ID).NumberProcess == 0; }));
}

INSTANTIATE_TEST_SUITE_P(MaxConcurrent, PoolTest, testing::Values(1, 3));

// A stop logs at once, but the worker still has an unfinished run-check. The handle and State 1
// stay until the blocked run ends, and then the worker finishes.
TEST_F(CrontabTest, StopCompletesOnlyAfterTheRunningInstance) {
  model::CrontabTask t = insertTask("long", true);
  start();
  cron_->add(t);
  ASSERT_TRUE(waitForLog(fmt::format("add task long (ID:{})", t.ID)));
  signal();
  ASSERT_TRUE(waitForLog(started(t)));

  cron_->stop(t);
  ASSERT_TRUE(waitForLog("try to stop timer long"));
  // The 100 ms gives an early "stop ... ok" time to show up before the check that it is absent.
  std::this_thread::sleep_for(100ms);
  const std::string stopped = fmt::format("stop long (ID:{}) ok", t.ID);
  EXPECT_EQ(capture_.Count(stopped), 0);
  EXPECT_EQ(row(t.ID).State, 1);
  EXPECT_EQ(cron_->count(), 1);

  Release();
  ASSERT_TRUE(waitForLog(stopped));
  // The finish writes State 0 and TimerCounter 0 after the run's own figures, which the next lines
  // check.
  ASSERT_TRUE(waitFor([&] { return row(t.ID).State == 0 && row(t.ID).TimerCounter == 0; }));
  const model::CrontabTask r = row(t.ID);
  EXPECT_EQ(r.NumberProcess, 0);
  EXPECT_EQ(r.LastExitStatus, "success");
  EXPECT_GT(r.LastExecTime, 0);
  EXPECT_EQ(cron_->count(), 0);
  EXPECT_GT(capture_.Count(ended(t)), 0);
}

// quickStart runs /bin/echo in the calling thread, so content is "now\n" on return. The handle it
// leaves has no worker: each signal logs "closed", stop fails with the nil-cancel line, and add
// says "exists" yet still schedules it.
TEST_F(CrontabTest, RunNowLeavesAHandleThatAddSchedules) {
  model::CrontabTask t = insertTask("now", false);
  start();
  std::string content;
  cron_->quickStart(t, &content);
  EXPECT_EQ(content, "now\n");
  EXPECT_EQ(cron_->count(), 1);
  EXPECT_EQ(row(t.ID).State, 0) << "run-now doesn't schedule";

  signal();
  const std::string closed = fmt::format("clock:{} is closed", t.ID);
  ASSERT_TRUE(waitForLog(closed));
  cron_->stop(t);
  ASSERT_TRUE(waitForLog("stop timer now  failed cancel function is nil"));

  cron_->add(t);
  ASSERT_TRUE(waitForLog(fmt::format("task now (ID:{}) exists", t.ID)));
  ASSERT_TRUE(waitFor([&] { return row(t.ID).TimerCounter == 1; }));
  EXPECT_EQ(row(t.ID).State, 1);
  signal();
  ASSERT_TRUE(waitForLog(ended(t), 2)) << "scheduled now";
  // "closed" stays at one line because, after the add, the handle has a worker.
  EXPECT_EQ(capture_.Count(closed), 1);

  cron_->stop(t);
  ASSERT_TRUE(waitForLog(fmt::format("stop now (ID:{}) ok", t.ID)));
  EXPECT_EQ(cron_->count(), 0);
}

// Two quickStarts leave two ended runs in the pool, and kill logs one line per pool index (0 and
// 1) even though both runs have ended. An ID with no handle makes kill and stop log their
// not-found lines.
TEST_F(CrontabTest, KillReachesFinishedEntitiesToo) {
  model::CrontabTask t = insertTask("twice", false);
  start();
  cron_->quickStart(t, nullptr);
  cron_->quickStart(t, nullptr);
  const auto pool = cron_->findTaskPool(t.ID);
  ASSERT_TRUE(pool.has_value());
  ASSERT_EQ(pool->size(), 2u);
  cron_->kill(t);
  ASSERT_TRUE(waitForLog(fmt::format("kill twice {} 1", t.ID)));
  EXPECT_EQ(capture_.Count(fmt::format("kill twice {} 0", t.ID)), 1);

  model::CrontabTask ghost;
  ghost.ID = 999;
  ghost.Name = "ghost";
  EXPECT_FALSE(cron_->findTaskPool(ghost.ID).has_value());
  cron_->kill(ghost);
  cron_->stop(ghost);
  EXPECT_TRUE(waitForLog("kill: can not found ghost"));
  EXPECT_TRUE(waitForLog("stop: can not found timer ghost"));
}

TEST_F(CrontabTest, RestartSchedulesRowsWithState1Again) {
  model::CrontabTask a = insertTask("a", false, 1, 1);
  model::CrontabTask b = insertTask("b", false, 1, 0);
  model::CrontabTask c = insertTask("c", false, 1, 1);
  // The empty where clause sets timer_counter 4 and number_process 2 on every row, so the checks
  // below show run() resetting both: 1 and 0 for the re-added rows, 0 and 0 for b.
  ASSERT_TRUE(model::UpdateColumns<model::CrontabTask>(
                  {{"timer_counter", 4}, {"number_process", 2}}, "", {})
                  .ok());
  // Each pass starts a new scheduler over the same rows. Only a and c (State 1) are added, so the
  // add count of each rises with start_count and b is never added.
  for (int start_count = 1; start_count <= 2; start_count++) {
    SCOPED_TRACE(start_count);
    start();
    ASSERT_TRUE(waitForLog(fmt::format("add task c (ID:{})", c.ID), start_count));
    ASSERT_TRUE(waitFor([&] { return row(c.ID).TimerCounter == 1; }));
    ASSERT_TRUE(waitFor([&] { return row(a.ID).TimerCounter == 1; }));
    EXPECT_EQ(capture_.Count(fmt::format("add task a (ID:{})", a.ID)), start_count);
    EXPECT_EQ(capture_.Count("add task b"), 0);
    for (const auto& id : {a.ID, c.ID}) {
      EXPECT_EQ(row(id).State, 1);
      EXPECT_EQ(row(id).NumberProcess, 0);
    }
    EXPECT_EQ(row(b.ID).State, 0);
    EXPECT_EQ(row(b.ID).TimerCounter, 0);
    EXPECT_EQ(row(b.ID).NumberProcess, 0);
    EXPECT_EQ(cron_->count(), 2);
    cron_.reset();  // the process ends without stopping its schedules
    // Destroying the scheduler leaves State 1, so the next pass adds a and c again.
    EXPECT_EQ(row(a.ID).State, 1);
  }
  // Rows are scheduled in the order read.
  const auto messages = capture_.Messages();
  // Messages are kept in log order, and a was inserted, and so read, before c.
  const auto first_a =
      std::find(messages.begin(), messages.end(), fmt::format("add task a (ID:{})", a.ID));
  const auto first_c =
      std::find(messages.begin(), messages.end(), fmt::format("add task c (ID:{})", c.ID));
  EXPECT_LT(first_a, first_c);
}

// deleteTask removes the row and logs "delete" before returning, then the queued kill cancels the
// blocked run at index 0, which lets the queued stop finish.
TEST_F(CrontabTest, DeleteRemovesTheRowThenKillsAndStops) {
  model::CrontabTask t = insertTask("doomed", true);
  start();
  cron_->add(t);
  ASSERT_TRUE(waitForLog(fmt::format("add task doomed (ID:{})", t.ID)));
  signal();
  ASSERT_TRUE(waitForLog(started(t)));

  cron_->deleteTask(t);
  EXPECT_TRUE(capture_.Contains(fmt::format("delete doomed {}", t.ID)));
  EXPECT_FALSE(model::FindOne<model::CrontabTask>({R"("id" = ?)", {t.ID}}).ok());
  ASSERT_TRUE(waitForLog(fmt::format("kill doomed {} 0", t.ID)));
  ASSERT_TRUE(waitForLog(fmt::format("stop doomed (ID:{}) ok", t.ID)));
  EXPECT_EQ(cron_->count(), 0);

  // With the table dropped the row removal fails, so only "failed delete" is logged: no "delete"
  // line, no kill and no stop.
  ASSERT_TRUE(model::Exec("DROP TABLE crontab_tasks", {}).ok());
  model::CrontabTask gone = t;
  gone.ID = 77;
  cron_->deleteTask(gone);
  EXPECT_TRUE(capture_.Contains("failed delete doomed (77)"));
  EXPECT_EQ(capture_.Count("delete doomed 77"), 0);
}

// Without a handle, update returns ok without calling the lambda. After add, the lambda changes
// the record the schedule runs, so the next run logs the new name and args while the row keeps the
// old ones.
TEST_F(CrontabTest, UpdateChangesTheRecordTheScheduleRuns) {
  model::CrontabTask t = insertTask("old", false);
  start();
  bool called = false;
  auto rename = [&](model::CrontabTask* held) {
    called = true;
    held->Name = "renamed";
    held->Args = "changed";
    return Status::OK();
  };
  EXPECT_TRUE(cron_->update(t.ID, rename).ok());
  EXPECT_FALSE(called) << "no handle: nothing to change";

  cron_->add(t);
  ASSERT_TRUE(waitForLog(fmt::format("add task old (ID:{})", t.ID)));
  EXPECT_TRUE(cron_->update(t.ID, rename).ok());
  EXPECT_TRUE(called);
  const Status refused = cron_->update(t.ID, [](model::CrontabTask*) {
    return Status::Error("can not update when task is running");
  });
  // update returns the lambda's error unchanged.
  EXPECT_EQ(refused.message(), "can not update when task is running");

  signal();
  EXPECT_TRUE(waitForLog("renamed:/bin/echo changed "));
}

// The pooled run (MaxConcurrent 1) is cancelled by cancelAllForShutdown and ends as "error". The
// loose one (MaxConcurrent 0) keeps running until Release and ends as "success". "kill <id>" is
// logged for both handles.
TEST_F(CrontabTest, ShutdownCancelsTrackedRunsOnly) {
  model::CrontabTask tracked = insertTask("pooled", true, 1);
  model::CrontabTask untracked = insertTask("loose", true, 0);
  start();
  cron_->add(tracked);
  cron_->add(untracked);
  ASSERT_TRUE(waitForLog("add task loose"));
  ASSERT_TRUE(waitForLog("add task pooled"));
  signal();
  ASSERT_TRUE(waitForLog(started(tracked)));
  ASSERT_TRUE(waitForLog(started(untracked)));

  cron_->cancelAllForShutdown();
  // These checks don't wait: cancelAllForShutdown logs under the lock before it returns.
  EXPECT_TRUE(hasLine(fmt::format("kill {}", tracked.ID)));
  EXPECT_TRUE(hasLine(fmt::format("kill {}", untracked.ID)));
  ASSERT_TRUE(waitForLog(ended(tracked)));
  EXPECT_TRUE(waitFor([&] { return row(tracked.ID).LastExitStatus == "error"; }));
  // MaxConcurrent 0: the run left the pool at once, so nothing reached it.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(capture_.Count(ended(untracked)), 0);
  Release();
  ASSERT_TRUE(waitForLog(ended(untracked)));
  EXPECT_TRUE(waitFor([&] { return row(untracked.ID).LastExitStatus == "success"; }));
}

}  // namespace
}  // namespace halyard::client
