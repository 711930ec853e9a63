// The supervisor of resident tasks over a temporary SQLite file, running real small programs,
// with a short supervision period, and the console's Logic service played by a local double.
#include "client/daemon/supervisor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/daemon/supervisor_test_util.h"
#include "libs/log.h"
#include "model/timestamp.h"

namespace halyard::client {
namespace {

using namespace std::chrono_literals;
using testing::DaemonFixture;
using testing::Eventually;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

class DaemonTest : public DaemonFixture {
 protected:
  void TearDown() override {
    supervisor_.reset();
    DaemonFixture::TearDown();
  }

  DaemonSupervisor& start(std::chrono::milliseconds period = 100ms) {
    supervisor_ = std::make_unique<DaemonSupervisor>(DaemonSupervisor::kQueueCapacity,
                                                     DaemonOptions{.period = period});
    supervisor_->run();
    return *supervisor_;
  }

  log::Capture log_;
  std::unique_ptr<DaemonSupervisor> supervisor_;
};

TEST_F(DaemonTest, StartTwiceRunsOneCommand) {
  const std::string arg = testing::UniqueSleepArg();
  DaemonSupervisor& d = start();
  const model::DaemonTask t = insertTask("twice", "/bin/sleep", arg);
  d.add(t, kDaemonStart);
  d.add(t, kDaemonStart);

  ASSERT_TRUE(
      Eventually([&] { return rowShows(t.ID, 1, 1) && testing::CountProcesses(arg) == 1; }));
  EXPECT_FALSE(model::IsZero(row(t.ID).StartAt));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(log_.Count("start twice"), 1);
  EXPECT_EQ(testing::CountProcesses(arg), 1);
  EXPECT_EQ(d.count(), 1);
}

// FailedRestart runs the command again about once a period, whatever the way it ended; only
// runs that fail on their own notify, each of them.
TEST_F(DaemonTest, FailedRestartRunsAgainEveryPeriod) {
  struct Case {
    std::string name;
    std::string command;
    bool fails;
  } cases[] = {
      {"fails<&>", "/bin/false", true},
      {"cannot-start", "/nonexistent/halyard-daemon-test", true},
      {"succeeds", "/bin/true", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::ConsoleDouble::Shared().Clear();
    const model::DaemonTask t = notifying(insertTask(c.name, c.command, "", true));
    DaemonSupervisor& d = start();
    d.add(t, kDaemonStart);
    std::this_thread::sleep_for(1s);
    d.add(t, kDaemonStop);
    ASSERT_TRUE(Eventually([&] { return log_.Count("daemon task end " + c.name) == 1; }));

    // 1 s at 100 ms: paced by the ticker, neither once nor in a hot loop.
    const int runs = log_.Count("daemon exec task_name: " + c.name + " task_id");
    EXPECT_GE(runs, 4);
    EXPECT_LE(runs, 12);
    const auto mails = fakes::ConsoleDouble::Shared().Mails();
    const auto posts = fakes::ConsoleDouble::Shared().Posts();
    if (!c.fails) {
      EXPECT_TRUE(mails.empty());
      EXPECT_TRUE(posts.empty());
    } else {
      // The run the stop cut short, if any, sends nothing.
      EXPECT_GE(static_cast<int>(mails.size()), runs - 1);
      EXPECT_LE(static_cast<int>(mails.size()), runs);
      EXPECT_EQ(posts.size(), mails.size());
    }
    EXPECT_TRUE(rowShows(t.ID, 0, 0));
    supervisor_.reset();
  }
}

TEST_F(DaemonTest, FailureNotificationsCarryTheTask) {
  const model::DaemonTask t = notifying(insertTask("fails<&>", "/bin/false", "", false));
  const model::DaemonTask stored = row(t.ID);
  DaemonSupervisor& d = start();
  d.add(stored, kDaemonStart);
  ASSERT_TRUE(Eventually([&] { return log_.Count("daemon task end fails<&>") == 1; }));

  const auto mails = fakes::ConsoleDouble::Shared().Mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].MailTo, (std::vector<std::string>{"ops@example.com", "dev@example.com"}));
  EXPECT_EQ(mails[0].Subject,
            "10.0.0.7:20002提醒常驻脚本异常退出 / Resident task exited with an error");
  EXPECT_THAT(mails[0].Content, StartsWith("任务名：fails<&>\n详情：/bin/false \n开始时间："));
  EXPECT_THAT(
      mails[0].Content,
      MatchesRegex(".*开始时间：[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\n.*"));
  EXPECT_THAT(mails[0].Content, HasSubstr("\n异常：exit status 1"));

  const auto posts = fakes::ConsoleDouble::Shared().Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].Url, "http://hooks.example.com/daemon?a=1&b=2");
  EXPECT_EQ(posts[0].Data, R"({"TaskName":"fails\u003c\u0026\u003e","TaskID":)" +
                               std::to_string(t.ID) +
                               R"(,"TaskCommand":"/bin/false","TaskArgs":"","CreatedAt":")" +
                               model::FormatRFC3339(stored.CreatedAt) + R"(","Type":"error"})");
}

// Without FailedRestart the task is stopped by itself at the tick after its command ended.
TEST_F(DaemonTest, TaskWithoutFailedRestartEndsAtTheNextTick) {
  struct Case {
    std::string name;
    std::string command;
    size_t mails;
  } cases[] = {
      {"exits-zero", "/bin/true", 0},
      {"exits-one", "/bin/false", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::ConsoleDouble::Shared().Clear();
    const model::DaemonTask t = notifying(insertTask(c.name, c.command, "", false));
    DaemonSupervisor& d = start(300ms);
    const auto begin = std::chrono::steady_clock::now();
    d.add(t, kDaemonStart);
    ASSERT_TRUE(Eventually([&] { return log_.Count("daemon task end " + c.name) == 1; }));
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 250ms);
    EXPECT_TRUE(rowShows(t.ID, 0, 0));
    EXPECT_EQ(d.count(), 0);
    EXPECT_EQ(log_.Count("daemon exec task_name: " + c.name + " task_id"), 1);
    EXPECT_EQ(fakes::ConsoleDouble::Shared().Mails().size(), c.mails);
    supervisor_.reset();
  }
}

// A stop or a delete of a supervised task kills its command; the operator's action is not a
// failure, so nothing is notified even with both notifications on.
TEST_F(DaemonTest, StopAndDeleteOfSupervisedTaskKillWithoutNotifying) {
  struct Case {
    int64_t action;
    bool row_kept;
  } cases[] = {
      {kDaemonStop, true},
      {kDaemonDelete, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    const std::string arg = testing::UniqueSleepArg();
    const model::DaemonTask t =
        notifying(insertTask("supervised" + std::to_string(c.action), "/bin/sleep", arg, true));
    DaemonSupervisor& d = start();
    d.add(t, kDaemonStart);
    ASSERT_TRUE(Eventually([&] { return testing::CountProcesses(arg) == 1 && d.count() == 1; }));

    d.add(t, c.action);
    ASSERT_TRUE(Eventually([&] { return d.count() == 0; }));
    EXPECT_EQ(testing::CountProcesses(arg), 0);
    if (c.row_kept) {
      EXPECT_TRUE(rowShows(t.ID, 0, 0));
    } else {
      EXPECT_TRUE(rowGone(t.ID));
    }
    EXPECT_EQ(log_.Count("daemon exec task_name: " + t.Name + " task_id"), 1);
    EXPECT_EQ(notifications(), 0u);
    supervisor_.reset();
  }
}

TEST_F(DaemonTest, StopAndDeleteOfStoppedTaskOnlyTouchTheRow) {
  DaemonSupervisor& d = start();
  // Status 1 without a supervision worker, as a client that went away leaves it.
  const model::DaemonTask stopped = insertTask("stopped", "/bin/true", "", false, 1, 0);
  const model::DaemonTask deleted = insertTask("deleted", "/bin/true", "", false, 0, 0);
  d.add(stopped, kDaemonStop);
  d.add(deleted, kDaemonDelete);
  ASSERT_TRUE(Eventually([&] { return rowShows(stopped.ID, 0, 0) && rowGone(deleted.ID); }));
  EXPECT_EQ(d.count(), 0);
  EXPECT_EQ(log_.Count("daemon exec"), 0);
}

// The shutdown routine cancels every supervised task and waits: no command is left and nothing
// is notified, but the rows keep what the operator wanted, so the next start of the client runs
// again exactly the tasks that were meant to run. Only a stop or the task's own end stops it.
TEST_F(DaemonTest, ShutdownKeepsTheWantedStateForTheNextStart) {
  struct Case {
    std::string name;
    std::string command;  // "sleep": a sleep that only a kill ends
    bool failed_restart;
    bool stopped_by_operator;
    int64_t status_after;  // the row's status once the client has stopped
  } cases[] = {
      {"restarted-on-failure", "sleep", true, false, 1},
      {"not-restarted", "sleep", false, false, 1},
      {"stopped-by-operator", "sleep", true, true, 0},
      {"ended-by-itself", "/bin/true", false, false, 0},
  };
  struct Started {
    model::DaemonTask task;
    std::string arg;
  };
  std::vector<Started> tasks;
  DaemonSupervisor& d = start();
  for (const Case& c : cases) {
    Started s;
    s.arg = c.command == "sleep" ? testing::UniqueSleepArg() : "";
    s.task = notifying(insertTask(c.name, c.command == "sleep" ? "/bin/sleep" : c.command, s.arg,
                                  c.failed_restart));
    d.add(s.task, kDaemonStart);
    tasks.push_back(s);
  }
  for (size_t i = 0; i < tasks.size(); i++) {
    const Case& c = cases[i];
    if (!tasks[i].arg.empty()) {
      ASSERT_TRUE(Eventually([&] { return testing::CountProcesses(tasks[i].arg) == 1; })) << c.name;
    }
    if (c.stopped_by_operator) d.add(tasks[i].task, kDaemonStop);
  }
  ASSERT_TRUE(Eventually([&] {
    return log_.Count("daemon task end stopped-by-operator") == 1 &&
           log_.Count("daemon task end ended-by-itself") == 1;
  }));

  d.cancelAll();
  d.waitDone();
  EXPECT_EQ(d.count(), 0);
  for (size_t i = 0; i < tasks.size(); i++) {
    EXPECT_TRUE(rowShows(tasks[i].task.ID, cases[i].status_after, 0)) << cases[i].name;
    if (!tasks[i].arg.empty()) {
      EXPECT_EQ(testing::CountProcesses(tasks[i].arg), 0) << cases[i].name;
    }
  }
  EXPECT_EQ(notifications(), 0u);

  // A start handled after the shutdown began is refused.
  const model::DaemonTask later = insertTask("later", "/bin/true", "", true);
  d.add(later, kDaemonStart);
  ASSERT_TRUE(Eventually([&] { return log_.Contains("not starting later"); }));
  EXPECT_EQ(d.count(), 0);
  supervisor_.reset();

  DaemonSupervisor& again = start();
  for (size_t i = 0; i < tasks.size(); i++) {
    if (cases[i].status_after == 1) {
      EXPECT_TRUE(Eventually([&] {
        return testing::CountProcesses(tasks[i].arg) == 1 && rowShows(tasks[i].task.ID, 1, 1);
      })) << cases[i].name;
    }
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(again.count(), 2);
  EXPECT_EQ(testing::CountProcesses(tasks[2].arg), 0);
  EXPECT_EQ(log_.Count("daemon exec task_name: stopped-by-operator"), 1);
  EXPECT_EQ(log_.Count("daemon exec task_name: ended-by-itself"), 1);
}

// After a crash the rows still say what the operator wanted: status 1 runs again, status 0
// stays stopped, status 2 (a delete that never finished) is deleted.
TEST_F(DaemonTest, RunAfterCrashRestoresTheStoredStatus) {
  const std::string arg = testing::UniqueSleepArg();
  const model::DaemonTask running = insertTask("was-running", "/bin/sleep", arg, true, 1, 1);
  const model::DaemonTask stopped = insertTask("was-stopped", "/bin/true", "", true, 0, 0);
  const model::DaemonTask deleting = insertTask("was-deleting", "/bin/true", "", true, 2, 0);
  // A count left by a process that was killed while it wrote the row.
  const model::DaemonTask counted = insertTask("was-counted", "/bin/true", "", true, 0, 1);
  DaemonSupervisor& d = start();
  ASSERT_TRUE(
      Eventually([&] { return testing::CountProcesses(arg) == 1 && rowGone(deleting.ID); }));
  EXPECT_TRUE(rowShows(running.ID, 1, 1));
  EXPECT_TRUE(rowShows(stopped.ID, 0, 0));
  EXPECT_TRUE(rowShows(counted.ID, 0, 0));
  EXPECT_EQ(d.count(), 1);
  EXPECT_TRUE(log_.Contains(
      "init daemon task_name: was-running task_id: " + std::to_string(running.ID) + " status: 1"));
  EXPECT_EQ(log_.Count("daemon exec task_name: was-stopped"), 0);
}

// The stored tasks are queued behind the worker that takes them: more than the queue holds
// don't block the start-up.
TEST_F(DaemonTest, RunLoadsMoreTasksThanTheQueueHolds) {
  for (int i = 0; i < 5; i++) insertTask("gone" + std::to_string(i), "/bin/true", "", false, 2);
  supervisor_ = std::make_unique<DaemonSupervisor>(2, DaemonOptions{.period = 100ms});
  supervisor_->run();
  EXPECT_TRUE(Eventually([&] {
    Result<int64_t> left = model::Count<model::DaemonTask>({});
    return left.ok() && *left == 0;
  }));
}

}  // namespace
}  // namespace halyard::client
