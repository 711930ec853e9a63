// Runs of a task: dependency step names, the final status table with each time-out action, the
// notifications as a stand-in for the console's Logic service receives them, and the row.
#include "client/crontab/task_entity.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "client/crontab/run_history.h"
#include "client/node/globals.h"
#include "client/testing/console_double.h"
#include "libs/formatters.h"
#include "libs/log.h"
#include "libs/rpc/rpc.h"
#include "libs/sync/clock.h"
#include "model/db.h"
#include "model/schema.h"
#include "model/timestamp.h"

namespace halyard::client {
namespace {

using namespace std::chrono_literals;

using fakes::ConsoleDouble;

// Each test gets a fresh temporary directory holding the SQLite database, the run history and the
// logs. globalConfig points the node address, log root and RPC server at this fixture, so runs
// write here and their mails and callbacks reach the shared ConsoleDouble.
class TaskEntityTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string templ = testing::TempDir() + "/task_entity_XXXXXX";
    // mkdtemp rewrites the XXXXXX in templ's own buffer, so afterwards templ names the created
    // directory. A null return stops the test before anything is written.
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = std::filesystem::path(templ).lexically_normal().string();
    model::CreateDB("sqlite3", {dir_ + "/client.db"});
    ASSERT_TRUE(model::CreateAndMigrate<model::CrontabTask>().ok());
    ASSERT_TRUE(OpenRunHistory(std::chrono::system_clock::now()).ok());
    // With historyKeepRuns above 0, begin opens a history row for every run. With 0, historyRow
    // stays 0, finish writes no history, and runs() would come back empty.
    globalConfig.historyKeepRuns = 1000;
    globalConfig.addr = "10.0.0.7:20002";
    globalConfig.logPath = dir_ + "/logs";
    // The ConsoleDouble instance is shared by all tests, so Clear drops the mails and posts
    // recorded by earlier tests before this one counts its own.
    globalConfig.rpcSrvAddr = ConsoleDouble::Shared().Addr();
    ConsoleDouble::Shared().Clear();
    // Waits until the file named by $1 exists, then exits with $2.
    std::ofstream(dir_ + "/block.sh")
        << "while [ ! -e \"$1\" ]; do sleep 0.01; done\nexit \"$2\"\n";
  }
  // Removes the database, logs and helper scripts together with the directory.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A task row running block.sh, released by Release().
  model::CrontabTask blockingTask(int exit_code) {
    // The name contains <, > and &, so NotificationTexts can check how the callback JSON escapes
    // them. Two comma-separated recipients check splitMailTo on every mail. The half second in
    // CreatedAt checks that FormatRFC3339 keeps fractions.
    model::CrontabTask t;
    t.Name = "nightly <report> & co";
    t.Command = "/bin/sh";
    // block.sh polls for dir_/go and then exits with exit_code. The command therefore stays
    // running, with running_ true, until Release() or a kill, which leaves room to fire the
    // time-out mid-run.
    t.Args = dir_ + "/block.sh " + dir_ + "/go " + std::to_string(exit_code);
    t.MailTo = "ops@example.com,dev@example.com";
    t.ApiTo = "http://hooks.example.com/x";
    t.CreatedAt = model::Time(std::chrono::seconds(1536216425)) + 500ms;
    return t;
  }
  // Tests read t.ID after this call to find the row that runs update.
  void insert(model::CrontabTask* t) { ASSERT_TRUE(model::Insert(t).ok()); }
  // Creating the go file lets every block.sh waiting on it exit, including both overlapping runs
  // of one task.
  void Release() { std::ofstream(dir_ + "/go") << "go"; }

  // Reads the database row, not the in-memory TaskRecord. A missing row records a non-fatal
  // failure and returns a default record, so later expectations fail instead of crashing.
  model::CrontabTask row(uint64_t id) {
    Result<model::CrontabTask> found = model::FindOne<model::CrontabTask>({R"("id" = ?)", {id}});
    EXPECT_TRUE(found.ok()) << found.status().message();
    return found.ok() ? *found : model::CrontabTask{};
  }

  // The history rows of task `id`, newest first.
  std::vector<model::TaskRun> runs(uint64_t id) {
    // Page 1 with up to 100 rows; no test here makes more than two runs of a task.
    Result<model::TaskRuns> page = PageRuns(id, 1, 100);
    EXPECT_TRUE(page.ok()) << page.status().message();
    return page.ok() ? page->Runs : std::vector<model::TaskRun>{};
  }
  // Waits until task `id` has a run in progress.
  void awaitRunningRow(uint64_t id) {
    // Polls up to 500 times at 10ms intervals, about five seconds. A newest row reading running
    // means begin has finished, so the run is counted and cancellable.
    for (int i = 0; i < 500; i++) {
      std::vector<model::TaskRun> r = runs(id);
      if (!r.empty() && r[0].Status == "running") return;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no running row for task " << id;
  }

  std::string dir_;
};

// Subjects in arrival order, so whole vectors can be compared, including their order.
std::vector<std::string> subjects(const std::vector<proto::SendMail>& mails) {
  std::vector<std::string> out;
  for (const auto& m : mails) out.push_back(m.Subject);
  return out;
}

// Four Depends entries: two unnamed ones with the same command and args, and two named ones.
TEST_F(TaskEntityTest, NewTaskEntityNamesItsDependencySteps) {
  model::CrontabTask t;
  t.ID = 12;
  t.Name = "backup";
  t.Command = "/bin/true";
  t.Sync = true;
  t.Depends = {{.Name = "",
                .Dest = "10.0.0.8:20002",
                .From = "10.0.0.7:20002",
                .Command = "/bin/echo",
                .Args = "x y",
                .Timeout = 5},
               {.Name = "", .Command = "/bin/echo", .Args = "x y"},
               {.Name = "a"},
               {.Name = "b"}};
  auto e = newTaskEntity(std::make_shared<TaskRecord>(t));

  // id is "<pid>_<Unix seconds>" taken inside newTaskEntity. The 2 s tolerance covers a second
  // boundary falling between that call and this one.
  const auto now = static_cast<int64_t>(std::time(nullptr));
  const std::string prefix = "12_";
  ASSERT_EQ(e->id.substr(0, 3), prefix);
  EXPECT_LE(std::abs(std::stoll(e->id.substr(3)) - now), 2);
  EXPECT_EQ(e->pid, 12u);
  EXPECT_EQ(e->name, "backup");
  EXPECT_TRUE(e->sync);
  // logPath is the configured log root joined with crontab_task and normalized.
  EXPECT_EQ(e->logPath, dir_ + "/logs/crontab_task");

  // An unnamed entry is named "<position>-" plus the md5 of "command-args-position". Entries 0 and
  // 1 differ only by position, yet still get distinct names. A named entry is named
  // "<position>-<name>".
  struct Case {
    std::string name;
    const char* why;
  } cases[] = {
      {"0-" + md5Hex("/bin/echo-x y-0"), "no name: md5 of command, args and position"},
      {"1-" + md5Hex("/bin/echo-x y-1"), "the position makes equal entries differ"},
      {"2-a", "a name is kept"},
      {"3-b", "a name is kept"},
  };
  // Every step's id is the 32-hex-digit md5 of its name. Each step carries the run id and the task
  // ID and starts not done.
  const std::vector<DependScript> steps = e->depends.steps();
  ASSERT_EQ(steps.size(), std::size(cases));
  for (size_t k = 0; k < std::size(cases); k++) {
    const DependScript& d = steps[k];
    EXPECT_EQ(d.name, cases[k].name) << cases[k].why;
    EXPECT_EQ(d.id, md5Hex(d.name));
    EXPECT_EQ(d.id.size(), 32u);
    EXPECT_EQ(d.taskEntityId, e->id);
    EXPECT_EQ(d.taskId, 12u);
    EXPECT_FALSE(d.done);
  }
  // 34 = the two characters of "0-" plus 32 hex digits.
  EXPECT_EQ(steps[0].name.size(), 34u);
  EXPECT_EQ(steps[0].dest, "10.0.0.8:20002");
  EXPECT_EQ(steps[0].from, "10.0.0.7:20002");
  EXPECT_EQ(steps[0].args, "x y");
  EXPECT_EQ(steps[0].timeout, 5);
  // Pins md5Hex to a fixed digest, since the expected names above are computed with the same
  // function.
  EXPECT_EQ(md5Hex("0-a"), "e7c7bb0de50a3e38cbdc0fc4a2c28d6b");
}

// Splits at every comma and keeps empty pieces: "" gives one empty entry, and a trailing comma
// gives an empty last entry.
TEST_F(TaskEntityTest, SplitMailToKeepsEmptyEntries) {
  EXPECT_EQ(splitMailTo(""), std::vector<std::string>{""});
  EXPECT_EQ(splitMailTo("a,b"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(splitMailTo("a,"), (std::vector<std::string>{"a", ""}));
}

TEST_F(TaskEntityTest, SuccessfulRunWritesItsFiguresAndLog) {
  model::CrontabTask t;
  t.Name = "hello";
  t.Command = "/bin/echo";
  // The two spaces come out as one in "hello world", so the args are split into words and no empty
  // argument is passed to echo.
  t.Args = "hello  world";
  t.NumberProcess = 0;
  insert(&t);
  auto record = std::make_shared<TaskRecord>(t);
  auto e = newTaskEntity(record);
  // Collects the log lines written while capture is in scope.
  log::Capture capture;
  std::string out;
  const auto before = std::chrono::steady_clock::now();
  e->exec(&out);
  const auto took = std::chrono::steady_clock::now() - before;

  // out receives logContent by move in recordCost. finish then swaps logContent with an empty
  // string, so the entity keeps none of the text.
  EXPECT_EQ(out, "hello world\n");
  EXPECT_TRUE(e->logContent.empty());
  // The dependency wait logs a line even when the task has zero steps.
  EXPECT_TRUE(capture.Contains("hello depend length 0"));
  const model::CrontabTask stored = row(t.ID);
  EXPECT_EQ(stored.LastExitStatus, "success");
  // begin added one to NumberProcess and finish took it away again, leaving 0.
  EXPECT_EQ(stored.NumberProcess, 0);
  EXPECT_GT(stored.LastCostTime, 0);
  // LastCostTime is steady-clock nanoseconds measured inside exec, so it cannot exceed the test's
  // own wider measurement.
  EXPECT_LE(stored.LastCostTime,
            std::chrono::duration_cast<std::chrono::nanoseconds>(took).count());
  EXPECT_LE(std::abs(stored.LastExecTime - static_cast<int64_t>(std::time(nullptr))), 2);
  {
    MutexLock lock(record->mu);
    // The record and the row agree because finish writes last_cost_time from the record under
    // rowMu_.
    EXPECT_EQ(record->task.LastCostTime, stored.LastCostTime);
    EXPECT_EQ(record->task.NumberProcess, 0);
  }
  // "<name>:<command> <args> <OpTimeout> <seconds with three decimals>s <error>"
  const std::string seconds =
      fmt::format("{:.3f}s", static_cast<double>(stored.LastCostTime) / 1e9);
  // OpTimeout is empty here, which is why two spaces separate the args from the seconds.
  EXPECT_TRUE(capture.Contains("hello:/bin/echo hello  world  " + seconds + " <nil>"));
  // A successful run sends no mail.
  EXPECT_TRUE(ConsoleDouble::Shared().Mails().empty());
}

// Final status, mails and callbacks of a run, by time-out action and exit of the command.
struct StatusCase {
  const char* why;
  std::string op_timeout;
  int64_t timeout;         // 0: no time-out handling
  int exit_code;           // of the command once released
  bool killed;             // the time-out action kills the command
  bool notified_by_timer;  // wait for a notification from the handler before releasing
  bool mail_flag;          // UnexpectedExitMail
  bool api_flag;           // UnexpectedExitApi
  std::string status;
  std::vector<std::string> subjects;
  std::vector<std::string> post_types;
};

// Parameterized over the StatusCase values given to INSTANTIATE_TEST_SUITE_P.
class RunStatusTest : public TaskEntityTest, public testing::WithParamInterface<StatusCase> {};

TEST_P(RunStatusTest, RecordsStatusAndNotifies) {
  const StatusCase& c = GetParam();
  // The watcher's timer reads this clock, so the time-out fires only when Advance is called.
  sync::FakeClock clock;
  model::CrontabTask t = blockingTask(c.exit_code);
  t.OpTimeout = c.op_timeout;
  t.Timeout = c.timeout;
  t.UnexpectedExitMail = c.mail_flag;
  t.UnexpectedExitApi = c.api_flag;
  insert(&t);
  auto e = newTaskEntity(std::make_shared<TaskRecord>(t), {.clock = &clock});

  // exec runs on its own thread because the command blocks until Release or a kill.
  std::thread run([&] { e->exec(nullptr); });
  awaitRunningRow(t.ID);
  if (c.timeout != 0) {
    // The one parked waiter is the watcher's Select on the timer, armed in runCommand just before
    // the command starts. Advancing Timeout seconds equals scaledTimeout with the default 1 s
    // unit, so the timer fires.
    sync::FakeClock::AwaitParked(1);  // the time-out is armed: the command is running
    clock.Advance(std::chrono::seconds(c.timeout));
    // Waiting for the handler's mail or post ensures onTimeout set timeoutMark_ while running_ was
    // still true. Otherwise a released command could end first, and onTimeout would return without
    // marking.
    if (c.notified_by_timer) {
      ASSERT_TRUE(ConsoleDouble::Shared().AwaitCounts(c.subjects.empty() ? 0 : 1,
                                                      c.post_types.empty() ? 0 : 1));
    }
  }
  // In killed cases the go file is never created; the time-out's cancel ends the command.
  if (!c.killed) Release();
  run.join();

  const model::CrontabTask stored = row(t.ID);
  EXPECT_EQ(stored.LastExitStatus, c.status) << c.why;
  // NumberProcess returns to 0 whether the run succeeded, failed or was killed.
  EXPECT_EQ(stored.NumberProcess, 0);
  // The run's history row: written at the start, completed at the end.
  const std::vector<model::TaskRun> history = runs(t.ID);
  ASSERT_EQ(history.size(), 1u) << c.why;
  const model::TaskRun& r = history[0];
  // The history row carries the entity's id and the default trigger, schedule.
  EXPECT_EQ(r.RunId, e->id);
  EXPECT_EQ(r.Trigger, "schedule");
  EXPECT_EQ(r.Status, c.status) << c.why;
  EXPECT_GE(r.EndTime, r.StartTime);
  EXPECT_GT(r.CostTime, 0);
  // A cancel that lands before the process exists fails the command with "context canceled" and no
  // signal. Otherwise the process dies by SIGKILL.
  if (c.killed) {
    // The time-out may fire before the command has started: then no process was killed.
    if (r.Err == "context canceled") {
      EXPECT_EQ(r.Signal, 0) << c.why;
    } else {
      EXPECT_EQ(r.Signal, SIGKILL) << c.why;
      EXPECT_EQ(r.Err, "signal: killed") << c.why;
    }
  } else {
    // finish derives ExitCode from the wait status via WEXITSTATUS; Err is empty only for exit 0.
    EXPECT_EQ(r.ExitCode, c.exit_code) << c.why;
    EXPECT_EQ(r.Err.empty(), c.exit_code == 0) << c.why;
  }
  const auto mails = ConsoleDouble::Shared().Mails();
  std::vector<std::string> want_subjects;
  // Each subject is the node address prefixed to the texts below.
  for (const auto& s : c.subjects) want_subjects.push_back(globalConfig.addr + s);
  EXPECT_EQ(subjects(mails), want_subjects) << c.why;
  for (const auto& m : mails) {
    EXPECT_EQ(m.MailTo, (std::vector<std::string>{"ops@example.com", "dev@example.com"}));
  }
  std::vector<std::string> types;
  for (const auto& p : ConsoleDouble::Shared().Posts()) {
    EXPECT_EQ(p.Url, "http://hooks.example.com/x");
    // Extracts the value of Type by text search, up to the next double quote.
    const std::string marker = "\"Type\":\"";
    const size_t at = p.Data.find(marker);
    ASSERT_NE(at, std::string::npos) << p.Data;
    types.push_back(p.Data.substr(at + marker.size(),
                                  p.Data.find('"', at + marker.size()) - at - marker.size()));
  }
  EXPECT_EQ(types, c.post_types) << c.why;
}

// Subject texts without the node-address prefix, which the test adds itself.
const char* const kTimeoutMail = "提醒脚本执行超时 / Task timed out";
const char* const kFailedMail = "提醒脚本异常退出 / Task failed";

// Trace of email with exit 3: onTimeout marks the run and sets timeout, then mails. The command
// later exits 3, and classifyAndNotify keeps timeout without overwriting LastExitStatus. mail_flag
// is false, so no failed mail follows. For page-me, onTimeout returns unmarked, so exit 3 becomes
// error and the flags send the failed mail and the error callback.
INSTANTIATE_TEST_SUITE_P(
    TimeoutActions, RunStatusTest,
    testing::Values(
        StatusCase{"kill: killed, status timeout, failed-command mail too",
                   "kill",
                   5,
                   0,
                   true,
                   false,
                   true,
                   false,
                   "timeout",
                   {kFailedMail},
                   {}},
        StatusCase{"email: mail at the time-out, status stays timeout after a failure",
                   "email",
                   5,
                   3,
                   false,
                   true,
                   false,
                   false,
                   "timeout",
                   {kTimeoutMail},
                   {}},
        StatusCase{"email_and_kill: killed, mail, then the error callback",
                   "email_and_kill",
                   5,
                   0,
                   true,
                   false,
                   false,
                   true,
                   "timeout",
                   {kTimeoutMail},
                   {"error"}},
        StatusCase{"api: time-out callback, later success keeps timeout",
                   "api",
                   5,
                   0,
                   false,
                   true,
                   false,
                   false,
                   "timeout",
                   {},
                   {"timeout"}},
        StatusCase{"ignore: a later failure is an error",
                   "ignore",
                   5,
                   3,
                   false,
                   false,
                   false,
                   false,
                   "error",
                   {},
                   {}},
        StatusCase{"empty action: a later failure is an error, not success",
                   "",
                   5,
                   3,
                   false,
                   false,
                   false,
                   false,
                   "error",
                   {},
                   {}},
        StatusCase{"unknown action: a later failure is an error, not success",
                   "page-me",
                   5,
                   3,
                   false,
                   false,
                   true,
                   true,
                   "error",
                   {kFailedMail},
                   {"error"}},
        StatusCase{"unknown action, command succeeds",
                   "page-me",
                   5,
                   0,
                   false,
                   false,
                   false,
                   false,
                   "success",
                   {},
                   {}},
        StatusCase{"no time-out, failure notifies as asked",
                   "kill",
                   0,
                   3,
                   false,
                   false,
                   true,
                   true,
                   "error",
                   {kFailedMail},
                   {"error"}},
        StatusCase{
            "no time-out, success", "email", 0, 0, false, false, true, true, "success", {}, {}}));

// email_and_kill with both flags gives two mails: the time-out mail from the handler and the
// failed mail, because the kill makes the command fail. It gives one error callback, since the api
// action alone posts timeout.
TEST_F(TaskEntityTest, NotificationTexts) {
  sync::FakeClock clock;
  model::CrontabTask t = blockingTask(3);
  t.OpTimeout = "email_and_kill";
  t.Timeout = 7;
  t.UnexpectedExitMail = true;
  t.UnexpectedExitApi = true;
  insert(&t);
  auto e = newTaskEntity(std::make_shared<TaskRecord>(t), {.clock = &clock});
  std::thread run([&] { e->exec(nullptr); });
  // No awaitRunningRow here: the watcher parks only after begin has finished.
  sync::FakeClock::AwaitParked(1);
  clock.Advance(7s);
  run.join();

  const model::CrontabTask stored = row(t.ID);
  // The mails format s.startUnix, which begin also wrote as LastExecTime.
  const std::string start = Date(stored.LastExecTime);
  const std::string details = "详情：/bin/sh " + t.Args + "\n开始时间：" + start + "\n";
  const auto mails = ConsoleDouble::Shared().Mails();
  ASSERT_EQ(mails.size(), 2u);
  // The handler mails while the killed command ends; either may arrive first.
  const proto::SendMail& timeout_mail =
      mails[0].Subject.find(kTimeoutMail) != std::string::npos ? mails[0] : mails[1];
  const proto::SendMail& failed_mail =
      mails[0].Subject.find(kTimeoutMail) != std::string::npos ? mails[1] : mails[0];
  EXPECT_EQ(timeout_mail.Subject, "10.0.0.7:20002提醒脚本执行超时 / Task timed out");
  EXPECT_TRUE(
      timeout_mail.Content.starts_with("任务名：" + t.Name + "\n" + details + "超时：7s\n\n"))
      << timeout_mail.Content;
  // The timeout mail ends with the English time-out line, giving Timeout in seconds.
  EXPECT_TRUE(timeout_mail.Content.ends_with("\nTime-out: 7 s")) << timeout_mail.Content;
  EXPECT_EQ(failed_mail.Subject, "10.0.0.7:20002提醒脚本异常退出 / Task failed");
  EXPECT_TRUE(failed_mail.Content.starts_with("任务名：" + t.Name + "\n" + details + "异常："))
      << failed_mail.Content;
  EXPECT_GT(failed_mail.Content.size(), ("任务名：" + t.Name + "\n" + details + "异常：").size());

  const auto posts = ConsoleDouble::Shared().Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].Data, R"({"TaskName":"nightly \u003creport\u003e \u0026 co","TaskID":")" +
                               e->id + R"(","TaskCommand":"/bin/sh","TaskArgs":")" + t.Args +
                               R"(","CreatedAt":")" + model::FormatRFC3339(t.CreatedAt) +
                               R"(","TimeOut":7,"Type":"error"})");
  // The 500ms in CreatedAt shows up as a .5 fraction.
  EXPECT_NE(model::FormatRFC3339(t.CreatedAt).find(".5"), std::string::npos);
}

// The step's dispatch fails here, as the push error in the output shows. The run is recorded as
// depend error and the command never runs.
TEST_F(TaskEntityTest, DependencyFailureSkipsTheCommand) {
  model::CrontabTask t;
  t.Name = "with-steps";
  t.Command = "/bin/echo";
  t.Args = "should-not-run";
  t.UnexpectedExitMail = true;
  t.UnexpectedExitApi = true;
  t.MailTo = "ops@example.com";
  t.Depends = {{.Name = "fetch", .Dest = "10.0.0.9:20002", .Command = "/bin/true"}};
  insert(&t);
  auto e = newTaskEntity(std::make_shared<TaskRecord>(t));
  std::string out;
  e->exec(&out);

  EXPECT_EQ(row(t.ID).LastExitStatus, "depend error");
  const std::vector<model::TaskRun> history = runs(t.ID);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].Status, "depend error");
  // No command ran, so there is no wait status; finish sets neither ExitCode nor Signal, and the
  // row keeps -1.
  EXPECT_EQ(history[0].ExitCode, -1);  // no command ran
  EXPECT_EQ(history[0].Err, "Execution of dependency script failed");
  EXPECT_NE(out.find("failed to exec depends push depends error!\n"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with(" 10.0.0.7:20002 with-steps] Execution of dependency script failed\n"))
      << out;
  EXPECT_EQ(out.find("should-not-run"), std::string::npos);
  // The log file holds the same text.
  std::string logged;
  // The log file sits in a per-day subdirectory, so the search is recursive, looking for <task
  // ID>.log.
  for (const auto& f : std::filesystem::recursive_directory_iterator(dir_ + "/logs/crontab_task")) {
    if (f.path().filename() == std::to_string(t.ID) + ".log") {
      std::ifstream in(f.path());
      logged.assign(std::istreambuf_iterator<char>(in), {});
    }
  }
  EXPECT_EQ(logged, out);
  // This is the first text in the day's file of a fresh directory, so the range is the whole file.
  EXPECT_EQ(history[0].LogStart, 0);
  EXPECT_EQ(history[0].LogEnd, static_cast<int64_t>(out.size()));
  // A mail, since MailTo is set; never a callback on this path.
  const auto mails = ConsoleDouble::Shared().Mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].Subject, "10.0.0.7:20002提醒脚本依赖异常退出 / Task dependency failed");
  EXPECT_TRUE(mails[0].Content.starts_with("任务名：with-steps\n详情：/bin/echo should-not-run\n"));
  // The duration line comes from the steady clock since the run started; it is under a second
  // here.
  EXPECT_NE(mails[0].Content.find("\n耗时：0.0"), std::string::npos) << mails[0].Content;
  EXPECT_TRUE(mails[0].Content.ends_with("Execution of dependency script failed\n"));
  EXPECT_TRUE(ConsoleDouble::Shared().Posts().empty());
}

// Runs one after the other each record the range of the day's log that holds their own lines.
TEST_F(TaskEntityTest, SequentialRunsRecordTheirOwnLogRanges) {
  // Each run increments the number stored in count and prints "run n" and "done n".
  const std::string counter = dir_ + "/count";
  std::ofstream(dir_ + "/count.sh") << "n=$(cat " << counter << " 2>/dev/null || echo 0)\n"
                                    << "n=$((n + 1)); echo $n > " << counter << "\n"
                                    << "echo run $n; echo done $n\n";
  model::CrontabTask t;
  t.Name = "counter";
  t.Command = "/bin/sh";
  t.Args = dir_ + "/count.sh";
  insert(&t);
  auto record = std::make_shared<TaskRecord>(t);
  // Two runs, one after the other, on the same record.
  newTaskEntity(record)->exec(nullptr);
  newTaskEntity(record)->exec(nullptr);

  const std::vector<model::TaskRun> history = runs(t.ID);  // newest first
  ASSERT_EQ(history.size(), 2u);
  for (size_t i = 0; i < history.size(); i++) {
    const model::TaskRun& r = history[i];
    SCOPED_TRACE(r.RunId);
    std::ifstream in(dir_ + "/logs/crontab_task/" + r.LogDate + "/" + std::to_string(t.ID) +
                     ".log");
    const std::string logged(std::istreambuf_iterator<char>(in), {});
    ASSERT_LE(r.LogEnd, static_cast<int64_t>(logged.size()));
    ASSERT_LE(r.LogStart, r.LogEnd);
    // Newest first, so index 0 is the second run.
    const std::string n = std::to_string(2 - i);
    // Each range covers exactly its own two lines, so the second run's range starts after the
    // first one's text.
    EXPECT_EQ(
        logged.substr(static_cast<size_t>(r.LogStart), static_cast<size_t>(r.LogEnd - r.LogStart)),
        "run " + n + "\ndone " + n + "\n");
  }
}

// Nothing listens on port 1. The mail and the callback each fail, each is logged once, and the run
// still records error.
TEST_F(TaskEntityTest, UnreachableConsoleIsLogged) {
  globalConfig.rpcSrvAddr = "127.0.0.1:1";
  model::CrontabTask t;
  t.Name = "fails";
  t.Command = "/bin/false";
  t.UnexpectedExitMail = true;
  t.UnexpectedExitApi = true;
  insert(&t);
  log::Capture capture;
  newTaskEntity(std::make_shared<TaskRecord>(t))->exec(nullptr);
  EXPECT_EQ(row(t.ID).LastExitStatus, "error");
  EXPECT_EQ(capture.Count("Logic.SendMail error: "), 1);
  EXPECT_TRUE(capture.Contains(" server addr: 127.0.0.1:1"));
  EXPECT_EQ(capture.Count("Logic.ApiPost error: "), 1);
}

// Two entities share one record. Reaching NumberProcess 2 shows that the increments under mu lose
// no count.
TEST_F(TaskEntityTest, OverlappingRunsCountEachOther) {
  model::CrontabTask t = blockingTask(0);
  insert(&t);
  auto record = std::make_shared<TaskRecord>(t);
  auto a = newTaskEntity(record);
  auto b = newTaskEntity(record);
  // cancel_ is set only in begin, so an entity that has not begun returns false.
  EXPECT_FALSE(a->cancelRun());  // not begun
  std::thread ra([&] { a->exec(nullptr); });
  std::thread rb([&] { b->exec(nullptr); });
  // Polls up to 1000 times at 5ms intervals until both runs are counted in the row.
  for (int i = 0; i < 1000 && row(t.ID).NumberProcess != 2; i++) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(row(t.ID).NumberProcess, 2);
  // Kills a's block.sh; b keeps waiting for the go file until Release.
  EXPECT_TRUE(a->cancelRun());
  ra.join();
  Release();
  rb.join();
  EXPECT_EQ(row(t.ID).NumberProcess, 0);
  // cancel_ is never reset, so cancelRun still returns true after the run has ended.
  EXPECT_TRUE(a->cancelRun());  // keeps its cancel operation after the end
  // The record, not only the row, is back to 0.
  MutexLock lock(record->mu);
  EXPECT_EQ(record->task.NumberProcess, 0);
}

}  // namespace
}  // namespace halyard::client
