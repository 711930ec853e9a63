// The DaemonTask service driven over the real transport on 127.0.0.1, in front of a supervisor
// that runs real small programs.
#include "client/daemon/service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/daemon/supervisor_test_util.h"
#include "libs/log.h"
#include "libs/rpc/rpc.h"
#include "proto/call.h"
#include "proto/messages.h"

namespace halyard::client {
namespace {

using namespace std::chrono_literals;
using testing::DaemonFixture;
using testing::Eventually;

class DaemonServiceTest : public DaemonFixture {
 protected:
  // The server is shut down and its thread joined before the supervisor is destroyed, because the
  // service holds a reference to the supervisor. The supervisor then goes before the fixture's own
  // teardown.
  void TearDown() override {
    if (server_) {
      server_->Shutdown();
      serving_.join();
      server_.reset();
    }
    supervisor_.reset();
    DaemonFixture::TearDown();
  }

  // Starts the supervisor with `period` and serves its service on a free port.
  void serve(std::chrono::milliseconds period = 100ms) {
    supervisor_ = std::make_unique<DaemonSupervisor>(DaemonSupervisor::kQueueCapacity,
                                                     DaemonOptions{.period = period});
    // run() resets process_num on stored rows and queues each stored task with its stored status
    // as the action.
    supervisor_->run();
    // The pool's keep-alive pings Logic.Ping, as the console's does.
    rpc::Service logic("Logic");
    proto::Method<proto::EmptyArgs, proto::EmptyReply>(
        logic, "Ping", [](const proto::EmptyArgs&, proto::EmptyReply*) { return Status::OK(); });
    server_ = std::make_unique<rpc::Server>(
        std::vector<rpc::Service>{DaemonTaskService(*supervisor_), std::move(logic)});
    // Port 0 lets the system choose a free port, which Port() reports after Listen.
    ASSERT_TRUE(server_->Listen("127.0.0.1:0").ok());
    serving_ = std::thread([this] { server_->Serve(); });
    addr_ = "127.0.0.1:" + std::to_string(server_->Port());
  }

  template <class A, class R>
  Status call(const std::string& method, const A& arg, R* reply) {
    return proto::Call(pool_, addr_, "DaemonTask." + method, arg, reply);
  }
  // ActionDaemonTask, expecting its true reply.
  void action(int64_t code, const std::string& ids) {
    bool reply = false;
    ASSERT_TRUE(call("ActionDaemonTask", proto::ActionDaemonTaskArgs{code, ids}, &reply).ok());
    EXPECT_TRUE(reply);
  }
  // Counts the line the supervisor logs before each run of the named task's command.
  int execs(const std::string& name) {
    return log_.Count("daemon exec task_name: " + name + " task_id");
  }

  log::Capture log_;
  std::unique_ptr<DaemonSupervisor> supervisor_;
  std::unique_ptr<rpc::Server> server_;
  std::thread serving_;
  std::string addr_;
  rpc::Pool pool_;
};

// A resident task's whole life through the service, at the shipped period: created, started,
// its log read, stopped without a notification, deleted.
TEST_F(DaemonServiceTest, CreateStartReadStopDelete) {
  // 1000 ms is the shipped period. The ticker spaces reruns by it, and a stop can be waiting on
  // it.
  serve(1000ms);
  const std::string input = dir_ + "/input.txt";
  std::ofstream(input) << "hello daemon\n";

  model::DaemonTask created;
  created.Name = "follower";
  created.Command = "/usr/bin/tail";
  created.Args = "-f " + input;  // prints the file, then runs until killed
  created.FailedRestart = true;
  created.MailNotify = true;
  created.MailTo = "ops@example.com";
  int64_t written = 0;
  // ID 0 takes the insert path, so the reply is 1 row written.
  ASSERT_TRUE(call("UpdateDaemonTask", created, &written).ok());
  EXPECT_EQ(written, 1);
  std::vector<model::DaemonTask> listed;
  ASSERT_TRUE(call("ListDaemonTask", proto::PageArgs{1, 10}, &listed).ok());
  ASSERT_EQ(listed.size(), 1u);
  const model::DaemonTask t = listed[0];
  EXPECT_EQ(t.Name, "follower");
  EXPECT_EQ(t.Status, 0);
  std::this_thread::sleep_for(200ms);
  // The sleep gives a wrongly queued start time to run. Zero execs shows that an insert starts
  // nothing.
  EXPECT_EQ(execs("follower"), 0);  // created, not started

  action(kDaemonStart, std::to_string(t.ID));
  ASSERT_TRUE(Eventually([&] { return testing::CountProcesses(input) == 1; }));
  model::DaemonTask got;
  ASSERT_TRUE(Eventually([&] {
    // The worker writes status 1, start_at and process_num 1 when it begins, so this waits for
    // that write.
    return call("GetDaemonTask", static_cast<int64_t>(t.ID), &got).ok() && got.Status == 1 &&
           got.ProcessNum == 1;
  }));
  EXPECT_FALSE(model::IsZero(got.StartAt));

  proto::SearchLogResult log;
  ASSERT_TRUE(Eventually([&] {
    return call("Log", proto::SearchLog{static_cast<int64_t>(t.ID), 1, 10, "", "daemon"}, &log)
               .ok() &&
           log.Total == 1;
  }));
  EXPECT_EQ(log.Content.data, "hello daemon\n");

  // A stop cancels the running command. Because the context is done, the run does not count as
  // ending by itself and no mail or callback is sent.
  action(kDaemonStop, std::to_string(t.ID));
  ASSERT_TRUE(Eventually([&] {
    return call("GetDaemonTask", static_cast<int64_t>(t.ID), &got).ok() && got.Status == 0 &&
           got.ProcessNum == 0;
  }));
  EXPECT_EQ(testing::CountProcesses(input), 0);
  EXPECT_EQ(supervisor_->count(), 0);
  EXPECT_EQ(notifications(), 0u);
  // The cancellation arrives while the command runs or during the tick wait, so the loop ends
  // without a second exec.
  EXPECT_EQ(execs("follower"), 1);

  // The task is no longer supervised, so the delete removes the row directly.
  action(kDaemonDelete, std::to_string(t.ID));
  ASSERT_TRUE(Eventually([&] {
    return call("GetDaemonTask", static_cast<int64_t>(t.ID), &got).message() == "record not found";
  }));
}

// At the shipped period, a FailedRestart task whose command ends is running again within two
// seconds.
TEST_F(DaemonServiceTest, FailedRestartRunsAgainWithinTwoSeconds) {
  serve(1000ms);
  // The sleep ends by itself after 0.3 s and is rerun at the next tick. The first tick is one
  // period after the worker starts, so the second exec comes about 1 s after the first.
  const model::DaemonTask t = insertTask("short", "/bin/sleep", "0.3", true);
  action(kDaemonStart, std::to_string(t.ID));
  ASSERT_TRUE(Eventually([&] { return execs("short") >= 1; }));
  const auto first = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually([&] { return execs("short") >= 2; }, 3000ms));
  EXPECT_LT(std::chrono::steady_clock::now() - first, 2s);
  // Between reruns the row still shows status 1 and one process.
  EXPECT_TRUE(rowShows(t.ID, 1, 1));
}

TEST_F(DaemonServiceTest, ActionSkipsUnknownIds) {
  serve();
  const std::string arg = testing::UniqueSleepArg();
  const model::DaemonTask t = insertTask("known", "/bin/sleep", arg);
  // Only the known ID has a row, so only one task is supervised and 99999 is skipped.
  action(kDaemonStart, std::to_string(t.ID) + ",99999");
  ASSERT_TRUE(
      Eventually([&] { return testing::CountProcesses(arg) == 1 && rowShows(t.ID, 1, 1); }));
  EXPECT_EQ(supervisor_->count(), 1);
  action(kDaemonStart, "");  // nothing listed: nothing to do, still true
  // Deleting a running task marks its action as delete and cancels it. The worker then deletes the
  // row as it ends, so the test waits for both the row and the map entry to be gone.
  action(kDaemonDelete, std::to_string(t.ID));
  ASSERT_TRUE(Eventually([&] { return rowGone(t.ID) && supervisor_->count() == 0; }));
  EXPECT_EQ(testing::CountProcesses(arg), 0);
}

TEST_F(DaemonServiceTest, UpdateDaemonTask) {
  serve();
  const std::string arg = testing::UniqueSleepArg();
  const model::DaemonTask running = insertTask("running", "/bin/sleep", arg);
  const model::DaemonTask idle = insertTask("idle", "/bin/true", "");
  action(kDaemonStart, std::to_string(running.ID));
  ASSERT_TRUE(Eventually([&] { return rowShows(running.ID, 1, 1); }));

  // Every editable column is changed, so the later checks show each one was written.
  auto edited = [](model::DaemonTask t, const std::string& name) {
    t.Name = name;
    t.Command = "/bin/false";
    t.Args = "'x y'";
    t.QuotedArgs = true;
    t.MailNotify = true;
    t.MailTo = "ops@example.com";
    t.ApiNotify = true;
    t.ApiTo = "http://hooks.example.com";
    t.FailedRestart = true;
    return t;
  };
  model::DaemonTask unknown = edited(idle, "unknown");
  unknown.ID = 99999;
  model::DaemonTask unterminated = edited(idle, "unterminated");
  unterminated.Args = "'x y";
  // A case with an empty error expects success and the given reply. The unknown ID writes 0 rows
  // without an error.
  struct Case {
    std::string what;
    model::DaemonTask arg;
    std::string error;
    int64_t written;
  } cases[] = {
      {"running task", edited(running, "renamed"), "can not update when task is running", 0},
      {"unknown ID", unknown, "", 0},
      {"an unterminated quote", unterminated, "args: unterminated single quote (opened at byte 1)",
       0},
      {"stopped task", edited(idle, "edited"), "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The reply starts at -1 so a reply the call never set cannot pass as 0 or 1.
    int64_t written = -1;
    const Status s = call("UpdateDaemonTask", c.arg, &written);
    EXPECT_EQ(s.message(), c.error);
    if (s.ok()) {
      EXPECT_EQ(written, c.written);
    }
  }
  // The running task's refused edit left its row as inserted.
  EXPECT_EQ(row(running.ID).Name, "running");
  EXPECT_EQ(row(running.ID).Command, "/bin/sleep");
  const model::DaemonTask after = row(idle.ID);
  EXPECT_EQ(after.Name, "edited");
  EXPECT_EQ(after.Command, "/bin/false");
  EXPECT_EQ(after.Args, "'x y'");
  EXPECT_TRUE(after.QuotedArgs && after.MailNotify && after.ApiNotify && after.FailedRestart);
  EXPECT_EQ(after.MailTo, "ops@example.com");
  EXPECT_EQ(after.ApiTo, "http://hooks.example.com");
  EXPECT_GT(after.UpdatedAt, idle.UpdatedAt);

  // A name that exists is refused by the table.
  int64_t written = 0;
  model::DaemonTask duplicate;
  duplicate.Name = "edited";
  // ID 0 means insert, and "edited" is already the idle task's name.
  EXPECT_FALSE(call("UpdateDaemonTask", duplicate, &written).ok());
  // Neither edit nor insert starts anything.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(execs("edited"), 0);
}

TEST_F(DaemonServiceTest, ListIsLatestUpdatedFirstAndPaged) {
  serve();
  std::vector<uint64_t> ids;
  for (int i = 0; i < 5; i++) {
    model::DaemonTask t;
    t.Name = "task" + std::to_string(i);
    // The update times are one minute apart, which fixes the newest-first order independently of
    // insertion timing.
    t.UpdatedAt = model::Time(std::chrono::seconds(1600000000 + i * 60));
    ASSERT_TRUE(model::Insert(&t).ok());
    ids.push_back(t.ID);
  }
  struct Case {
    int64_t page;
    int64_t pagesize;
    std::vector<uint64_t> want;
  } cases[] = {
      {1, 200, {ids[4], ids[3], ids[2], ids[1], ids[0]}},
      {1, 2, {ids[4], ids[3]}},
      {3, 2, {ids[0]}},
      {4, 2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.page) + "/" + std::to_string(c.pagesize));
    std::vector<model::DaemonTask> listed;
    ASSERT_TRUE(call("ListDaemonTask", proto::PageArgs{c.page, c.pagesize}, &listed).ok());
    std::vector<uint64_t> got;
    for (const auto& t : listed) got.push_back(t.ID);
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(DaemonServiceTest, GetAndLogErrors) {
  serve();
  model::DaemonTask got;
  EXPECT_EQ(call("GetDaemonTask", int64_t{12345}, &got).message(), "record not found");

  const model::DaemonTask t = insertTask("logged", "/bin/true", "");
  proto::SearchLogResult log;
  // Both a relative climb and an absolute path are refused as invalid dates.
  for (const std::string date : {"../../x", "/etc"}) {
    const Status s =
        call("Log", proto::SearchLog{static_cast<int64_t>(t.ID), 1, 10, date, ""}, &log);
    EXPECT_NE(s.message().find("invalid log date"), std::string::npos) << s.message();
  }
  const Status missing =
      call("Log", proto::SearchLog{static_cast<int64_t>(t.ID), 1, 10, "2018/09/06", ""}, &log);
  // For a date that has no directory, the error names the full path under the fixture's log
  // directory.
  EXPECT_EQ(missing.message(), dir_ + "/logs/daemon_task/2018/09/06 not exist");
}

}  // namespace
}  // namespace halyard::client
