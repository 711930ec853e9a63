// Runs on a machine at fault: a disk that refuses the task log's writes, and a database that
// another connection keeps locked past the busy time-out. The run's result must still be kept.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/crontab/run_history.h"
#include "client/crontab/task_entity.h"
#include "client/node/busy_retry.h"
#include "client/node/globals.h"
#include "client/runner/task_log.h"
#include "libs/log.h"
#include "libs/sync/clock.h"
#include "model/db.h"
#include "model/schema.h"

namespace halyard::client {
namespace {

using namespace std::chrono_literals;

TEST(BusyRetryTest, RetriesOnlyTheBusyError) {
  const Status busy = Status::Error("database is locked");
  struct Case {
    const char* what;
    std::vector<Status> answers;  // what the write returns at each attempt
    int calls;
    std::string want;
  } cases[] = {
      {"free at once", {Status::OK()}, 1, ""},
      {"free at the second attempt", {busy, Status::OK()}, 2, ""},
      {"busy every time", {busy, busy, busy}, 3, "database is locked (3 attempts)"},
      {"another error", {Status::Error("disk I/O error")}, 1, "disk I/O error"},
  };
  for (const Case& c : cases) {
    int calls = 0;
    const Status got = RetryWhileBusy([&] { return c.answers.at(static_cast<size_t>(calls++)); },
                                      {.attempts = 3, .firstPause = 1ms});
    EXPECT_EQ(got.message(), c.want) << c.what;
    EXPECT_EQ(calls, c.calls) << c.what;
  }
}

// A temporary database whose connection gives up after 20 ms of a busy database, and a second
// connection that can hold its write lock.
class FaultFixture : public testing::Test {
 protected:
  void SetUp() override {
    std::string templ = testing::TempDir() + "/run_faults_XXXXXX";
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = std::filesystem::path(templ).lexically_normal().string();
    model::CreateDB("sqlite3", {dir_ + "/client.db"});
    model::DB().WithConnection([](SQLite::Database& db) { db.setBusyTimeout(20); });
    ASSERT_TRUE(model::CreateAndMigrate<model::CrontabTask>().ok());
    // One pause between two attempts: the test sees the first attempt fail once the retry
    // waits on the fake clock.
    ASSERT_TRUE(OpenRunHistory(kNow, {.attempts = 2, .firstPause = 1s, .clock = &clock_}).ok());
    holder_ = std::make_unique<SQLite::Database>(dir_ + "/client.db", SQLite::OPEN_READWRITE);
  }
  void TearDown() override {
    holder_.reset();
    SetLogWriteForTesting(nullptr, sync::RealClock());
    std::filesystem::remove_all(dir_);
  }

  void lockDatabase() { holder_->exec("BEGIN IMMEDIATE"); }
  void unlockDatabase() { holder_->exec("ROLLBACK"); }
  // Lets the retry that waits on the fake clock go on.
  void endPause() {
    sync::FakeClock::AwaitParked(1);
    clock_.Advance(1s);
  }

  std::vector<model::TaskRun> runs(uint64_t task) {
    Result<model::TaskRuns> page = PageRuns(task, 1, 100);
    EXPECT_TRUE(page.ok()) << page.status().message();
    return page.ok() ? page->Runs : std::vector<model::TaskRun>{};
  }

  static constexpr sync::WallTime kNow = sync::WallTime(std::chrono::seconds(1765800000));
  const model::TaskRun begin_{.RunId = "7_1765800000",
                              .TaskId = 7,
                              .Trigger = kTriggerSchedule,
                              .StartTime = UnixMillis(kNow)};
  const model::TaskRun end_{
      .EndTime = UnixMillis(kNow) + 50, .CostTime = 50'000'000, .Status = "success", .ExitCode = 0};
  sync::FakeClock clock_;
  std::string dir_;
  std::unique_ptr<SQLite::Database> holder_;
  log::Capture log_;
};

using BusyDatabaseTest = FaultFixture;

TEST_F(BusyDatabaseTest, EndOfRunIsRetriedUntilTheLockIsGone) {
  const uint64_t row = BeginRunRow(begin_);
  lockDatabase();
  std::thread end([&] { EndRunRow(row, end_); });
  endPause();  // the first attempt found the database busy
  unlockDatabase();
  end.join();
  const std::vector<model::TaskRun> history = runs(7);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].Status, "success");
  EXPECT_EQ(history[0].EndTime, end_.EndTime);
  EXPECT_FALSE(log_.Contains("task_runs"));
}

TEST_F(BusyDatabaseTest, EndOfRunBusyPastEveryAttemptIsReported) {
  const uint64_t row = BeginRunRow(begin_);
  lockDatabase();
  std::thread end([&] { EndRunRow(row, end_); });
  endPause();
  end.join();
  unlockDatabase();
  EXPECT_TRUE(log_.Contains("task_runs update: database is locked (2 attempts)"));
  const std::vector<model::TaskRun> history = runs(7);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].Status, kRunRunning);  // marked interrupted at the next start
}

// A run whose first row could not be written is kept in memory and written whole at its end.
TEST_F(BusyDatabaseTest, RunWhoseBeginningWasNotWrittenIsWrittenAtItsEnd) {
  lockDatabase();
  uint64_t row = 0;
  std::thread start([&] { row = BeginRunRow(begin_); });
  endPause();
  start.join();
  unlockDatabase();
  EXPECT_NE(row, 0u);
  EXPECT_TRUE(log_.Contains("task_runs insert: database is locked (2 attempts) - run " +
                            begin_.RunId + " is written when it ends"));
  EXPECT_TRUE(runs(7).empty());

  EndRunRow(row, end_);
  const std::vector<model::TaskRun> history = runs(7);
  ASSERT_EQ(history.size(), 1u);
  const model::TaskRun& r = history[0];
  EXPECT_EQ(r.RunId, begin_.RunId);
  EXPECT_EQ(r.Trigger, begin_.Trigger);
  EXPECT_EQ(r.StartTime, begin_.StartTime);
  EXPECT_EQ(r.EndTime, end_.EndTime);
  EXPECT_EQ(r.CostTime, end_.CostTime);
  EXPECT_EQ(r.Status, "success");
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_NE(r.ID, row);
}

// Every write of the task log fails as on a full disk.
Status diskFull(int /*fd*/, std::string_view /*data*/) {
  return Status::Error("write log: No space left on device");
}

class FullDiskTest : public FaultFixture {
 protected:
  void SetUp() override {
    FaultFixture::SetUp();
    globalConfig.historyKeepRuns = 1000;
    globalConfig.logPath = dir_ + "/logs";
    globalConfig.rpcSrvAddr = "127.0.0.1:1";
    SetLogWriteForTesting(&diskFull, clock_);
  }

  // Runs `/bin/echo hello world` as task `t` and returns what the run kept as its output.
  std::string run(std::shared_ptr<TaskRecord> t) {
    std::string out;
    newTaskEntity(std::move(t))->exec(&out);
    return out;
  }
};

TEST_F(FullDiskTest, RunKeepsItsResultAndTheShortLogIsReportedOnceAMinute) {
  model::CrontabTask t;
  t.Name = "echo";
  t.Command = "/bin/echo";
  t.Args = "hello world";
  ASSERT_TRUE(model::Insert(&t).ok());
  auto record = std::make_shared<TaskRecord>(t);

  EXPECT_EQ(run(record), "hello world\n");
  const std::string reported = "is short: write log: No space left on device";
  EXPECT_EQ(log_.Count(reported), 1);
  EXPECT_TRUE(log_.Contains("task log " + dir_ + "/logs/crontab_task/"));
  std::vector<model::TaskRun> history = runs(t.ID);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].Status, "success");
  EXPECT_EQ(history[0].OutputBytes, 12);

  // Within the minute: the run is recorded, the failure only counted.
  EXPECT_EQ(run(record), "hello world\n");
  EXPECT_EQ(log_.Count(reported), 1);
  clock_.Advance(1min);
  EXPECT_EQ(run(record), "hello world\n");
  EXPECT_EQ(log_.Count(reported), 2);
  EXPECT_TRUE(log_.Contains(" more failed writes not logged)"));
  history = runs(t.ID);
  ASSERT_EQ(history.size(), 3u);
  for (const model::TaskRun& r : history) EXPECT_EQ(r.Status, "success");
}

}  // namespace
}  // namespace halyard::client
