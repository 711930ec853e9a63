// The CrontabTask service driven over the real transport on 127.0.0.1, in front of a scheduler
// on a FakeClock, a temporary SQLite file and real small commands.
#include "client/crontab/service.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/crontab/run_history.h"
#include "client/crontab/scheduler.h"
#include "client/node/globals.h"
#include "libs/kproc/test_util.h"
#include "libs/log.h"
#include "libs/rpc/rpc.h"
#include "libs/sync/clock.h"
#include "model/db.h"
#include "model/schema.h"
#include "proto/call.h"
#include "proto/messages.h"
#include "proto/run_output.h"

namespace halyard::client {
namespace {

using namespace std::chrono_literals;
using model::CrontabTask;

constexpr const char* kDefaultMailTo = "ops@example.com";

class CrontabServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string templ = testing::TempDir() + "/crontab_service_XXXXXX";
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = std::filesystem::path(templ).lexically_normal().string();
    model::CreateDB("sqlite3", {dir_ + "/client.db"});
    ASSERT_TRUE(model::CreateAndMigrate<CrontabTask>().ok());
    ASSERT_TRUE(OpenRunHistory(std::chrono::system_clock::now()).ok());
    globalConfig.historyKeepRuns = 1000;
    globalConfig.addr = "10.0.0.7:20002";
    globalConfig.logPath = dir_ + "/logs";
    globalConfig.mailTo = kDefaultMailTo;
    globalConfig.rpcSrvAddr = "127.0.0.1:1";  // nothing here notifies
    // Waits until the file named by $1 exists.
    std::ofstream(dir_ + "/block.sh") << "while [ ! -e \"$1\" ]; do sleep 0.01; done\n";

    // What a run-now leaves running is given a short grace.
    cron_ = std::make_unique<Scheduler>(
        CrontabOptions{.clock = &clock_, .run = {.output = {.exitGrace = 200ms}}});
    cron_->run();
    globalCrontab = cron_.get();

    // The pool's keep-alive pings Logic.Ping, as the console's does.
    rpc::Service logic("Logic");
    proto::Method<proto::EmptyArgs, proto::EmptyReply>(
        logic, "Ping", [](const proto::EmptyArgs&, proto::EmptyReply*) { return Status::OK(); });
    server_ = std::make_unique<rpc::Server>(
        std::vector<rpc::Service>{CrontabTaskService(), std::move(logic)});
    ASSERT_TRUE(server_->Listen("127.0.0.1:0").ok());
    serving_ = std::thread([this] { server_->Serve(); });
    addr_ = "127.0.0.1:" + std::to_string(server_->Port());
  }

  void TearDown() override {
    release();
    if (server_) {
      server_->Shutdown();
      if (serving_.joinable()) serving_.join();
      server_.reset();
    }
    globalCrontab = nullptr;
    cron_.reset();
    std::filesystem::remove_all(dir_);
  }

  template <class A, class R>
  Status call(const std::string& method, const A& arg, R* reply) {
    return proto::Call(pool_, addr_, "CrontabTask." + method, arg, reply);
  }
  // A method with a boolean reply; its error fails the test.
  bool callBool(const std::string& method, const std::string& arg) {
    bool reply = false;
    const Status s = call(method, arg, &reply);
    EXPECT_TRUE(s.ok()) << method << ": " << s.message();
    return reply;
  }

  // Inserts a task due every minute; a `blocking` one runs until release().
  CrontabTask insertTask(const std::string& name, bool blocking = false) {
    CrontabTask t;
    t.Name = name;
    if (blocking) {
      t.Command = "/bin/sh";
      t.Args = dir_ + "/block.sh " + dir_ + "/go";
    } else {
      t.Command = "/bin/echo";
      t.Args = name;
    }
    t.MaxConcurrent = 1;
    t.C = {.Weekday = "*", .Month = "*", .Day = "*", .Hour = "*", .Minute = "*"};
    EXPECT_TRUE(model::Insert(&t).ok());
    return t;
  }
  void release() { std::ofstream(dir_ + "/go") << "go"; }

  CrontabTask row(uint64_t id) {
    Result<CrontabTask> found = model::FindOne<CrontabTask>({"id=?", {id}});
    return found.ok() ? *found : CrontabTask{};
  }
  // A copy of the record the scheduler holds for the task; nullopt when it has no handle.
  std::optional<CrontabTask> held(uint64_t id) {
    std::optional<CrontabTask> copy;
    EXPECT_TRUE(cron_
                    ->update(id,
                             [&](CrontabTask* t) {
                               copy = *t;
                               return Status::OK();
                             })
                    .ok());
    return copy;
  }
  bool scheduled(uint64_t id) {
    const CrontabTask r = row(id);
    return r.State == 1 && r.TimerCounter == 1;
  }
  // One clock signal: every scheduled task is due.
  void signal() {
    sync::FakeClock::AwaitParked(1);
    clock_.Advance(60s);
  }

  // Polls `done` for up to 10 s.
  template <class P>
  bool waitFor(P done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  bool waitForLog(const std::string& text) {
    return waitFor([&] { return capture_.Contains(text); });
  }

  log::Capture capture_;
  std::string dir_;
  sync::FakeClock clock_;
  std::unique_ptr<Scheduler> cron_;
  std::unique_ptr<rpc::Server> server_;
  std::thread serving_;
  std::string addr_;
  rpc::Pool pool_;
};

// A task's whole life through the service: created without recipients and scheduled at once,
// run now, found in today's log, edited, stopped, killed and deleted.
TEST_F(CrontabServiceTest, CreateRunSearchEditStopKillDelete) {
  CrontabTask sent;
  sent.Name = "greeter";
  sent.Command = "/bin/echo";
  sent.Args = "hello world";
  sent.C = {.Weekday = "*", .Month = "*", .Day = "*", .Hour = "*", .Minute = "*"};
  bool ok = false;
  ASSERT_TRUE(call("Update", sent, &ok).ok());
  EXPECT_TRUE(ok);

  std::vector<CrontabTask> all;
  ASSERT_TRUE(call("All", std::string("ignored"), &all).ok());
  ASSERT_EQ(all.size(), 1u);
  const uint64_t id = all[0].ID;
  const std::string ids = std::to_string(id);
  EXPECT_EQ(all[0].MailTo, kDefaultMailTo) << "the node's default recipient";
  EXPECT_EQ(all[0].MaxConcurrent, 1) << "0 would run every instance untracked";
  ASSERT_TRUE(waitForLog(fmt::format("add task greeter (ID:{})", id)));
  ASSERT_TRUE(waitFor([&] { return scheduled(id); }));
  EXPECT_EQ(cron_->count(), 1);

  proto::Bytes output;
  ASSERT_TRUE(call("QuickStart", ids, &output).ok());
  EXPECT_EQ(output.data, "hello world\n");

  proto::SearchLogResult log;
  ASSERT_TRUE(
      call("Log", proto::SearchLog{static_cast<int64_t>(id), 1, 10, "", "hello"}, &log).ok());
  EXPECT_EQ(log.Content.data, "hello world\n");
  EXPECT_EQ(log.Total, 1);

  CrontabTask edit = all[0];
  edit.Args = "goodbye";
  edit.MailTo = "";
  edit.MaxConcurrent = 0;
  ASSERT_TRUE(call("Update", edit, &ok).ok());
  EXPECT_TRUE(ok);
  CrontabTask got;
  ASSERT_TRUE(call("Get", id, &got).ok());
  EXPECT_EQ(got.Args, "goodbye");
  EXPECT_EQ(got.MaxConcurrent, 1) << "an edited task gets MaxConcurrent 1 for 0";
  EXPECT_EQ(got.MailTo, kDefaultMailTo);
  EXPECT_EQ(got.State, 1) << "an edit leaves the scheduling figures alone";
  EXPECT_EQ(got.TimerCounter, 1);
  std::optional<CrontabTask> record = held(id);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->Args, "goodbye");
  EXPECT_EQ(record->MaxConcurrent, 1);

  ASSERT_TRUE(call("QuickStart", ids, &output).ok());
  EXPECT_EQ(output.data, "goodbye\n");
  ASSERT_TRUE(
      call("Log", proto::SearchLog{static_cast<int64_t>(id), 1, 10, "", "hello|goodbye"}, &log)
          .ok());
  EXPECT_EQ(log.Content.data, "hello world\ngoodbye\n");
  EXPECT_EQ(log.Total, 2);
  // Each run's own lines, by its history row.
  model::TaskRuns runs;
  ASSERT_TRUE(call("Runs", proto::RunsArgs{static_cast<int64_t>(id), 1, 10}, &runs).ok());
  ASSERT_EQ(runs.Runs.size(), 2u);
  const struct {
    uint64_t run;
    int64_t task;
    std::string content;  // or the error
  } run_logs[] = {
      {runs.Runs[0].ID, static_cast<int64_t>(id), "goodbye\n"},
      {runs.Runs[1].ID, static_cast<int64_t>(id), "hello world\n"},
      {runs.Runs[1].ID, static_cast<int64_t>(id) + 1,
       fmt::format("run {} is not a run of task {}", runs.Runs[1].ID, id + 1)},
      {runs.Runs[0].ID + 100, static_cast<int64_t>(id), "record not found"},
  };
  for (const auto& r : run_logs) {
    proto::SearchLogResult run_log;
    const Status s =
        call("Log", proto::SearchLog{.TaskId = r.task, .Page = 1, .Pagesize = 10, .RunRow = r.run},
             &run_log);
    EXPECT_EQ(s.ok() ? run_log.Content.data : s.message(), r.content);
    EXPECT_FALSE(run_log.Overlapped);
  }

  EXPECT_TRUE(callBool("Stop", ids));
  ASSERT_TRUE(waitForLog(fmt::format("stop greeter (ID:{}) ok", id)));
  ASSERT_TRUE(waitFor([&] { return row(id).State == 0 && row(id).TimerCounter == 0; }));
  EXPECT_TRUE(callBool("Kill", ids));
  EXPECT_TRUE(waitForLog("kill: can not found greeter"));

  EXPECT_TRUE(callBool("Delete", ids));
  EXPECT_EQ(call("Get", id, &got).message(), "record not found");
  ASSERT_TRUE(call("All", std::string(), &all).ok());
  EXPECT_TRUE(all.empty());

  proto::EmptyReply pong;
  EXPECT_TRUE(call("Ping", proto::EmptyArgs{}, &pong).ok());
}

// While a run of the task is going, the scheduler's record shows it and an edit is refused;
// neither the record nor the row changes. Once the run has ended the same edit goes through.
TEST_F(CrontabServiceTest, EditRefusedWhileRunning) {
  const CrontabTask t = insertTask("busy", true);
  proto::Bytes output;
  Status run_status;
  std::thread run([&] { run_status = call("QuickStart", std::to_string(t.ID), &output); });
  ASSERT_TRUE(waitFor([&] { return row(t.ID).NumberProcess == 1; }));

  CrontabTask edit = t;
  edit.Args = "changed";
  bool ok = true;
  EXPECT_EQ(call("Update", edit, &ok).message(), "can not update when task is running");
  EXPECT_EQ(row(t.ID).Args, t.Args);
  ASSERT_TRUE(held(t.ID).has_value());
  EXPECT_EQ(held(t.ID)->Args, t.Args);

  release();
  run.join();
  EXPECT_TRUE(run_status.ok()) << run_status.message();
  ASSERT_TRUE(waitFor([&] { return row(t.ID).NumberProcess == 0; }));
  ASSERT_TRUE(call("Update", edit, &ok).ok());
  EXPECT_TRUE(ok);
  EXPECT_EQ(row(t.ID).Args, "changed");
  EXPECT_EQ(held(t.ID)->Args, "changed");
}

// An edit whose row write fails (the new name belongs to another task) returns that error, and
// the scheduler's record keeps its old values, whether or not the task is scheduled. A new task
// with a taken name is refused and nothing is scheduled.
TEST_F(CrontabServiceTest, FailedRowWriteLeavesTheRecordAlone) {
  const CrontabTask other = insertTask("taken");
  for (const bool schedule : {true, false}) {
    SCOPED_TRACE(schedule ? "scheduled" : "unscheduled");
    const CrontabTask t = insertTask(schedule ? "sched" : "unsched");
    if (schedule) {
      EXPECT_TRUE(callBool("Start", std::to_string(t.ID)));
      ASSERT_TRUE(waitFor([&] { return scheduled(t.ID); }));
    }
    CrontabTask edit = t;
    edit.Name = other.Name;
    edit.Args = "changed";
    bool ok = true;
    const Status s = call("Update", edit, &ok);
    EXPECT_NE(s.message().find("UNIQUE"), std::string::npos) << s.message();
    EXPECT_EQ(row(t.ID).Name, t.Name);
    EXPECT_EQ(row(t.ID).Args, t.Args);
    const std::optional<CrontabTask> record = held(t.ID);
    ASSERT_EQ(record.has_value(), schedule);
    if (record) {
      EXPECT_EQ(record->Name, t.Name);
      EXPECT_EQ(record->Args, t.Args);
    }
  }

  const int64_t handles = cron_->count();
  CrontabTask duplicate;
  duplicate.Name = other.Name;
  duplicate.C = {.Weekday = "*", .Month = "*", .Day = "*", .Hour = "*", .Minute = "*"};
  bool ok = true;
  EXPECT_NE(call("Update", duplicate, &ok).message().find("UNIQUE"), std::string::npos);
  // The add worker takes its queue in order: once this add is logged, an add of the duplicate
  // would have been too.
  const CrontabTask marker = insertTask("marker");
  EXPECT_TRUE(callBool("Start", std::to_string(marker.ID)));
  ASSERT_TRUE(waitForLog(fmt::format("add task marker (ID:{})", marker.ID)));
  EXPECT_EQ(cron_->count(), handles + 1);
  EXPECT_FALSE(capture_.Contains("add task taken"));
}

// Start schedules every known ID, answers false for a piece that is no ID, and leaves a task
// whose row shows a schedule alone.
// Numbers, quoted argument texts and schedules a peer sends are checked before anything is stored
// or scheduled; the error names the field.
TEST_F(CrontabServiceTest, HostileNumbersAndSchedulesAreRefused) {
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* what;
    std::function<void(CrontabTask&)> change;
    std::string error;
  } cases[] = {
      {"a negative time-out", [](CrontabTask& t) { t.Timeout = -1; },
       "timeout: -1 is out of range"},
      {"a time-out past a year", [](CrontabTask& t) { t.Timeout = kMax; }, "timeout: "},
      {"a negative limit", [](CrontabTask& t) { t.MaxConcurrent = -5; },
       "maxConcurrent: -5 is out of range: want 1 to 1000"},
      {"the largest limit", [](CrontabTask& t) { t.MaxConcurrent = kMax; }, "maxConcurrent: "},
      {"the lowest step time-out",
       [&](CrontabTask& t) {
         t.Depends = {{.Dest = "127.0.0.1:1", .Command = "x", .Timeout = kMin}};
       },
       "depends[timeout]: -9223372036854775808 is out of range"},
      {"an ID past the database's", [](CrontabTask& t) { t.ID = ~uint64_t{0}; },
       "taskId: -1 is out of range"},
      {"a negative step", [](CrontabTask& t) { t.C.Minute = "*/-1"; },
       R"(minute: step "-1" must be 1 or more)"},
      {"a zero step", [](CrontabTask& t) { t.C.Hour = "*/0"; },
       R"(hour: step "0" must be 1 or more)"},
      {"a number that is no number", [](CrontabTask& t) { t.C.Day = "6o"; },
       R"(day: "6o" is not a number)"},
      {"an unterminated quote",
       [](CrontabTask& t) {
         t.QuotedArgs = true;
         t.Args = R"(-c "echo a)";
       },
       "args: unterminated double quote (opened at byte 4)"},
      {"a trailing backslash in a dependency step",
       [](CrontabTask& t) {
         t.QuotedArgs = true;
         t.Depends = {{.Dest = "127.0.0.1:1", .Command = "x", .Args = "a\\"}};
       },
       "depends[args] of step 1: a backslash ends the arguments"},
      {"a minute that never comes", [](CrontabTask& t) { t.C.Minute = "61"; },
       "never: no time matches all five fields"},
      {"a day its month never has",
       [](CrontabTask& t) {
         t.C.Day = "31";
         t.C.Month = "2";
       },
       "never: no time matches all five fields"},
  };
  const int64_t handles = cron_->count();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CrontabTask sent;
    sent.Name = std::string("hostile ") + c.what;
    sent.Command = "/bin/true";
    sent.C = {.Weekday = "*", .Month = "*", .Day = "*", .Hour = "*", .Minute = "*"};
    c.change(sent);
    bool ok = true;
    const Status s = call("Update", sent, &ok);
    EXPECT_NE(s.message().find(c.error), std::string::npos) << s.message();
  }
  EXPECT_EQ(model::Count<CrontabTask>({}).valueOr(-1), 0) << "nothing was stored";
  EXPECT_EQ(cron_->count(), handles);

  // A blank field marks a task kept only to be run now: it is meant never to fire.
  CrontabTask run_now_only;
  run_now_only.Name = "run now only";
  run_now_only.Command = "/bin/true";
  run_now_only.C = {.Weekday = "*", .Month = "2", .Day = "31", .Hour = "*", .Minute = ""};
  bool ok = false;
  EXPECT_TRUE(call("Update", run_now_only, &ok).ok());
  EXPECT_TRUE(ok);
}

TEST_F(CrontabServiceTest, StartSchedulesKnownIdsOnly) {
  const CrontabTask a = insertTask("a");
  const CrontabTask b = insertTask("b");
  EXPECT_FALSE(callBool("Start", fmt::format("{},abc,{}", a.ID, b.ID)));
  ASSERT_TRUE(waitFor([&] { return scheduled(a.ID) && scheduled(b.ID); }));

  EXPECT_TRUE(callBool("Start", std::to_string(a.ID)));
  // The add worker takes its queue in order: once the marker is added, a second add of `a`
  // would have been logged.
  const CrontabTask marker = insertTask("marker");
  EXPECT_TRUE(callBool("Start", std::to_string(marker.ID)));
  ASSERT_TRUE(waitForLog(fmt::format("add task marker (ID:{})", marker.ID)));
  EXPECT_FALSE(capture_.Contains(fmt::format("task a (ID:{}) exists", a.ID)));
  EXPECT_EQ(cron_->count(), 3);

  EXPECT_FALSE(callBool("Start", ""));
  EXPECT_FALSE(callBool("Start", "999"));
}

// Stop and StopAll end exactly the named schedules even while their runs go on (the kill ends
// the runs, so the stops complete); Kill ends the runs and keeps the schedule.
TEST_F(CrontabServiceTest, StopKillsThenStopsAndKillKeepsTheSchedule) {
  std::vector<CrontabTask> tasks;
  for (const char* name : {"s1", "s2", "s3", "s4"}) {
    tasks.push_back(insertTask(name, true));
    EXPECT_TRUE(callBool("Start", std::to_string(tasks.back().ID)));
  }
  for (const CrontabTask& t : tasks) ASSERT_TRUE(waitFor([&] { return scheduled(t.ID); }));
  signal();
  for (const CrontabTask& t : tasks) {
    ASSERT_TRUE(waitFor([&] { return row(t.ID).NumberProcess == 1; })) << t.Name;
  }

  EXPECT_FALSE(callBool("Stop", fmt::format("{},abc,{}", tasks[0].ID, tasks[1].ID)));
  bool ok = false;
  ASSERT_TRUE(call("StopAll", std::vector<std::string>{std::to_string(tasks[2].ID)}, &ok).ok());
  EXPECT_TRUE(ok);
  for (size_t k = 0; k < 3; k++) {
    const CrontabTask& t = tasks[k];
    EXPECT_TRUE(waitForLog(fmt::format("kill {} {} 0", t.Name, t.ID)));
    EXPECT_TRUE(waitForLog(fmt::format("stop {} (ID:{}) ok", t.Name, t.ID)));
    EXPECT_TRUE(waitFor([&] {
      const CrontabTask r = row(t.ID);
      return r.State == 0 && r.TimerCounter == 0 && r.NumberProcess == 0;
    })) << t.Name;
  }
  EXPECT_EQ(cron_->count(), 1);
  EXPECT_EQ(row(tasks[3].ID).NumberProcess, 1) << "the unnamed task still runs";

  ASSERT_TRUE(call("StopAll", std::vector<std::string>{"abc"}, &ok).ok());
  EXPECT_FALSE(ok);
  EXPECT_FALSE(callBool("Kill", "abc"));
  EXPECT_TRUE(callBool("Kill", std::to_string(tasks[3].ID)));
  EXPECT_TRUE(waitFor([&] { return row(tasks[3].ID).NumberProcess == 0; }));
  EXPECT_TRUE(scheduled(tasks[3].ID)) << "a kill keeps the schedule";
  EXPECT_EQ(cron_->count(), 1);
}

TEST_F(CrontabServiceTest, DeleteRemovesKnownIdsAndStopsThem) {
  const CrontabTask gone = insertTask("gone");
  const CrontabTask kept = insertTask("kept");
  EXPECT_TRUE(callBool("Start", std::to_string(gone.ID)));
  ASSERT_TRUE(waitFor([&] { return scheduled(gone.ID); }));

  EXPECT_FALSE(callBool("Delete", fmt::format("{},abc", gone.ID)));
  CrontabTask got;
  EXPECT_EQ(call("Get", gone.ID, &got).message(), "record not found");
  EXPECT_TRUE(waitForLog(fmt::format("stop gone (ID:{}) ok", gone.ID)));
  EXPECT_TRUE(waitFor([&] { return cron_->count() == 0; }));
  ASSERT_TRUE(call("Get", kept.ID, &got).ok());
  EXPECT_EQ(got.Name, "kept");
}

// A run-now whose command prints past the node's MiB, starts a daemon and exits 4: the reply
// comes back once the command has ended, with the end of the output behind its count line; the
// daemon is gone, the run is recorded with the command's exit code and no longer counts, and
// the next run-now goes the same way.
TEST_F(CrontabServiceTest, RunNowEndsWithItsCommand) {
  const std::string pids = dir_ + "/pids";
  std::ofstream(dir_ + "/daemon.sh")
      << "seq 1 300000\n( setsid sh -c 'echo $$ >> " << pids
      << "; exec sleep 60' & )\nwhile [ ! -s " << pids << " ]; do sleep 0.01; done\nexit 4\n";
  CrontabTask t = insertTask("daemonizer");
  t.Command = "/bin/sh";
  t.Args = dir_ + "/daemon.sh";
  ASSERT_TRUE(model::UpdateNonZero(t, "id=?", {t.ID}).ok());
  const auto id = static_cast<int64_t>(t.ID);
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    std::filesystem::remove(pids);
    proto::Bytes output;
    ASSERT_TRUE(call("QuickStart", std::to_string(id), &output).ok());
    const std::optional<uint64_t> earlier = proto::RunOutputEarlierBytes(output.data);
    ASSERT_TRUE(earlier.has_value()) << output.data.substr(0, 200);
    EXPECT_TRUE(output.data.ends_with("299999\n300000\nexit status 4\n"))
        << output.data.substr(output.data.size() - 100);
    EXPECT_LE(output.data.size(), proto::kRunOutputTailBytes + 100);
    std::ifstream pid_file(pids);
    pid_t daemon = 0;
    pid_file >> daemon;
    ASSERT_GT(daemon, 0);
    EXPECT_TRUE(kproc::testing::AwaitGone({daemon}));
    EXPECT_EQ(row(t.ID).NumberProcess, 0);
    EXPECT_EQ(row(t.ID).LastExitStatus, "error");
    model::TaskRuns runs;
    ASSERT_TRUE(call("Runs", proto::RunsArgs{id, 1, 10}, &runs).ok());
    ASSERT_EQ(runs.Total, run);
    EXPECT_EQ(runs.Runs[0].ExitCode, 4);
  }
}

TEST_F(CrontabServiceTest, QuickStartOfAnUnknownIdFails) {
  for (const char* id : {"999", "abc", ""}) {
    proto::Bytes output;
    ASSERT_TRUE(call("QuickStart", std::string(id), &output).ok());
    EXPECT_EQ(output.data, "failed to start") << id;
  }
  EXPECT_EQ(cron_->count(), 0);
}

// Log with a date reads <log dir>/crontab_task/<date>/<id>.log only; a date that would leave
// the log directory is refused even where a matching file waits outside it.
TEST_F(CrontabServiceTest, LogSearchesTheDayDirectoryOfTheDate) {
  const std::string day = dir_ + "/logs/crontab_task/2018/09/06";
  std::filesystem::create_directories(day);
  std::ofstream(day + "/7.log") << "match one\nother\nmatch two\nmatch three\n";
  std::ofstream(day + "/8.log") << "match of another task\n";
  std::ofstream(day + "/7.log.1") << "match of a rotated file\n";
  std::filesystem::create_directories(dir_ + "/x");
  std::ofstream(dir_ + "/x/7.log") << "match outside\n";

  struct Case {
    proto::SearchLog search;
    std::string content;  // empty with an error
    int64_t total;
    std::string error;  // a part of the error text
  } cases[] = {
      {{7, 1, 2, "2018/09/06", "match"}, "match one\nmatch two\n", 3, ""},
      {{7, 2, 2, "2018/09/06", "match"}, "match three\n", 3, ""},
      {{7, 1, 10, "2018/09/06", "^other$"}, "other\n", 1, ""},
      {{9, 1, 10, "2018/09/06", ""}, "", 0, ""},  // a day without the task's file
      {{7, 1, 10, "2018/09/07", ""}, "", 0, "2018/09/07 not exist"},
      {{7, 1, 10, "../../x", "match"}, "", 0, "invalid log date"},
      {{7, 1, 10, "2018/../../../x", "match"}, "", 0, "invalid log date"},
      {{7, 1, 10, dir_ + "/x", "match"}, "", 0, "invalid log date"},
      // A NUL would cut the path short at the system call: the directory itself, for ever.
      {{7, 1, 10, std::string(1, '\0'), "match"}, "", 0, "invalid log date"},
      {{7, 1, 10, std::string("..\0", 3), "match"}, "", 0, "invalid log date"},
      {{7, 1, 10, "2018/9/6", "match"}, "", 0, "invalid log date"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.search.Date + " " + c.search.Pattern);
    proto::SearchLogResult result;
    const Status s = call("Log", c.search, &result);
    if (c.error.empty()) {
      ASSERT_TRUE(s.ok()) << s.message();
      EXPECT_EQ(result.Content.data, c.content);
      EXPECT_EQ(result.Total, c.total);
    } else {
      EXPECT_NE(s.message().find(c.error), std::string::npos) << s.message();
    }
  }
}

// List pages the table in its natural order; a negative skip or limit counts as absent.
// A run now of a task that prints and then waits: its history row while it runs and after, and
// its output read piece by piece while it runs.
TEST_F(CrontabServiceTest, RunsAndTailOfARunNow) {
  std::ofstream(dir_ + "/print_block.sh")
      << "echo first\nwhile [ ! -e \"$1\" ]; do sleep 0.01; done\necho second\n";
  CrontabTask t = insertTask("tailed");
  t.Command = "/bin/sh";
  t.Args = dir_ + "/print_block.sh " + dir_ + "/go";
  ASSERT_TRUE(model::UpdateNonZero(t, "id=?", {t.ID}).ok());
  const auto id = static_cast<int64_t>(t.ID);
  proto::Bytes output;
  std::thread run([&] { EXPECT_TRUE(call("QuickStart", std::to_string(id), &output).ok()); });

  proto::TailResult tail;
  ASSERT_TRUE(waitFor([&] {
    return call("Tail", proto::TailArgs{id, "", 0}, &tail).ok() && !tail.Data.data.empty();
  }));
  EXPECT_EQ(tail.Data.data, "first\n");
  EXPECT_TRUE(tail.Running);
  model::TaskRuns runs;
  ASSERT_TRUE(call("Runs", proto::RunsArgs{id, 1, 10}, &runs).ok());
  ASSERT_EQ(runs.Total, 1);
  EXPECT_EQ(runs.Runs[0].Status, "running");
  EXPECT_EQ(runs.Runs[0].Trigger, "run-now");

  release();
  run.join();
  ASSERT_TRUE(call("Tail", proto::TailArgs{id, "", tail.Offset}, &tail).ok());
  EXPECT_EQ(tail.Data.data, "second\n");
  EXPECT_FALSE(tail.Running);
  ASSERT_TRUE(call("Runs", proto::RunsArgs{id, 1, 10}, &runs).ok());
  EXPECT_EQ(runs.Runs[0].Status, "success");
  EXPECT_EQ(runs.Runs[0].OutputBytes, 13);
  EXPECT_FALSE(call("Tail", proto::TailArgs{id, "../..", 0}, &tail).ok());
}

TEST_F(CrontabServiceTest, ListPagesTheTable) {
  std::vector<uint64_t> ids;
  for (int k = 1; k <= 25; k++) ids.push_back(insertTask(fmt::format("task-{:02}", k)).ID);

  struct Case {
    proto::PageArgs page;
    size_t first;  // index into ids of the first row
    size_t count;
  } cases[] = {
      {{1, 10}, 0, 10},   // rows 1 to 10
      {{2, 10}, 10, 10},  // rows 11 to 20
      {{3, 10}, 20, 5},   // the rest
      {{4, 10}, 0, 0},    // past the end
      {{0, 10}, 0, 10},   // a negative skip: none
      {{2, -1}, 0, 25},   // a negative limit: none, and so a negative skip
      {{2, 0}, 0, 0},     // a limit of 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("page {} size {}", c.page.Page, c.page.Pagesize));
    std::vector<CrontabTask> listed;
    ASSERT_TRUE(call("List", c.page, &listed).ok());
    ASSERT_EQ(listed.size(), c.count);
    for (size_t k = 0; k < c.count; k++) EXPECT_EQ(listed[k].ID, ids[c.first + k]);
  }

  std::vector<CrontabTask> all;
  ASSERT_TRUE(call("All", std::string(), &all).ok());
  EXPECT_EQ(all.size(), 25u);
  CrontabTask got;
  EXPECT_EQ(call("Get", uint64_t{999}, &got).message(), "record not found");
  ASSERT_TRUE(call("Get", ids[4], &got).ok());
  EXPECT_EQ(got.Name, "task-05");
}

}  // namespace
}  // namespace halyard::client
