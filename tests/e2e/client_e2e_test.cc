// Starts the node program in a throw-away directory and talks to it as the console would.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "client/testing/console_double.h"
#include "e2e_util.h"
#include "libs/rpc/rpc.h"
#include "proto/call.h"
#include "proto/messages.h"
#include "proto/wire.h"

namespace halyard {
namespace {

namespace fs = std::filesystem;

int freePort() { return e2e::FreePort(); }

std::string readFile(const fs::path& path) { return e2e::ReadFile(path); }

// One node process in its own directory; killed at the end of the test if still running.
class Node {
 public:
  // Without `ini` the directory has no client.ini.
  explicit Node(const std::optional<std::string>& ini) {
    dir_ = fs::path(testing::TempDir()) /
           ("node_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    if (ini) std::ofstream(dir_ / "client.ini") << *ini;
    pid_ = e2e::StartInDir(dir_, HALYARD_CLIENT_BINARY);
  }
  ~Node() {
    e2e::KillAndReap(pid_);
    fs::remove_all(dir_);
  }
  // Waits for the process to end on its own; its exit status (-1 if it did not exit normally).
  int WaitExit() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Sends `signal` and returns the exit status (-1 if it did not exit normally).
  int StopWith(int signal) {
    ::kill(pid_, signal);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Kills the process outright and starts the program again in the same directory.
  void KillAndRestart() {
    e2e::KillAndReap(pid_);
    pid_ = e2e::StartInDir(dir_, HALYARD_CLIENT_BINARY);
  }
  std::string Log() const { return readFile(dir_ / "stderr.log"); }
  const fs::path& Dir() const { return dir_; }

 private:
  static inline int counter_ = 0;
  fs::path dir_;
  pid_t pid_ = -1;
};

TEST(ClientProgram, RegistersServesAndStopsOnSigterm) {
  const std::string secret = "e2e-secret-value";
  client::fakes::ConsoleDouble console(secret, rpc::kToConsole);
  int port = freePort();
  std::string listen = "127.0.0.1:" + std::to_string(port);
  Node node("[rpc]\nlisten = " + listen + "\nlocal_addr = " + listen + "\nserver_addr = " +
            console.Addr() + "\nsecret = " + secret + "\n[mail]\nto = ops@example.com\n");

  // The first registration comes at once, with the node's own figures.
  ASSERT_TRUE(console.AwaitRegistrations(1)) << node.Log();
  const model::Client registration = console.Registrations().front();
  EXPECT_EQ(registration.Addr, listen);
  EXPECT_EQ(registration.Mail, "ops@example.com");
  EXPECT_EQ(registration.State, 1);

  // The console's side of the conversation: Logic.Ping and Admin.SystemInfo.
  rpc::Pool pool({.secret = secret});
  Status ping = Status::Error("not called");
  for (int i = 0; i < 100 && !ping.ok(); i++) {
    proto::EmptyReply reply;
    ping = proto::Call(pool, listen, "Logic.Ping", proto::EmptyArgs{}, &reply);
    if (!ping.ok()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(ping.ok()) << ping.message() << node.Log();
  SystemInfoMap info;
  ASSERT_TRUE(proto::Call(pool, listen, "Admin.SystemInfo", std::string(), &info).ok());
  EXPECT_EQ(info.size(), 20u) << "the 13 labelled entries and the 7 process figures";

  // A console with the wrong secret is refused, and both sides say why.
  rpc::Pool stranger({.dialTimeout = std::chrono::milliseconds(2000), .secret = "wrong"});
  proto::EmptyReply reply;
  const Status refused = proto::Call(stranger, listen, "Logic.Ping", proto::EmptyArgs{}, &reply);
  EXPECT_EQ(refused.kind(), ErrorKind::kUnauthenticated) << refused.message();
  const std::string named = "handshake: the keys differ: the two sides have different RPC secrets";
  for (int i = 0; i < 100 && node.Log().find(named) == std::string::npos; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(node.Log().find(named), std::string::npos) << node.Log();

  EXPECT_TRUE(fs::exists(node.Dir() / "data" / "halyard_client.db"));
  EXPECT_EQ(readFile(node.Dir() / ".import"), "true");

  EXPECT_EQ(node.StopWith(SIGTERM), 1);
  std::string log = node.Log();
  EXPECT_THAT(log, testing::HasSubstr("get signal: terminated"));
  EXPECT_THAT(log, testing::HasSubstr("trying to exit gracefully..."));
  EXPECT_THAT(log, testing::Not(testing::HasSubstr(secret)));
}

// Polls `call` every 50 ms for up to 10 s until it is ok.
Status awaitOk(const std::function<Status()>& call) {
  Status s = call();
  for (int i = 0; i < 200 && !s.ok(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    s = call();
  }
  return s;
}

// The run history, the live output and the metrics of a real node, and a run cut short by the
// node's death that the next start marks interrupted.
TEST(ClientProgram, HistoryTailMetricsAndAnInterruptedRun) {
  client::fakes::ConsoleDouble console("", rpc::kToConsole);
  const std::string listen = "127.0.0.1:" + std::to_string(freePort());
  const int metrics_port = freePort();
  Node node("[rpc]\nlisten = " + listen + "\nlocal_addr = " + listen + "\nserver_addr = " +
            console.Addr() + "\n[metrics]\nlisten = 127.0.0.1:" + std::to_string(metrics_port) +
            "\ntoken = scrape-e2e\n");
  std::ofstream(node.Dir() / "long.sh") << "echo started\necho $$ > long.pid\nexec sleep 60\n";
  rpc::Pool pool;
  auto call = [&](const std::string& method, const auto& arg, auto* reply) {
    return proto::Call(pool, listen, method, arg, reply);
  };
  proto::EmptyReply pong;
  ASSERT_TRUE(awaitOk([&] { return call("Logic.Ping", proto::EmptyArgs{}, &pong); }).ok())
      << node.Log();

  bool ok = false;
  ASSERT_TRUE(call("CrontabTask.Update",
                   model::CrontabTask{.Name = "hello", .Command = "/bin/echo", .Args = "hi"}, &ok)
                  .ok());
  ASSERT_TRUE(call("CrontabTask.Update",
                   model::CrontabTask{.Name = "long", .Command = "/bin/sh", .Args = "long.sh"}, &ok)
                  .ok());
  std::vector<model::CrontabTask> tasks;
  ASSERT_TRUE(call("CrontabTask.All", std::string(), &tasks).ok());
  ASSERT_EQ(tasks.size(), 2u);
  const auto hello = static_cast<int64_t>(tasks[0].ID);
  const auto long_id = static_cast<int64_t>(tasks[1].ID);

  proto::Bytes output;
  ASSERT_TRUE(call("CrontabTask.QuickStart", std::to_string(hello), &output).ok());
  EXPECT_EQ(output.data, "hi\n");
  model::TaskRuns runs;
  ASSERT_TRUE(call("CrontabTask.Runs", proto::RunsArgs{hello, 1, 10}, &runs).ok());
  ASSERT_EQ(runs.Total, 1);
  EXPECT_EQ(runs.Runs[0].Status, "success");
  EXPECT_EQ(runs.Runs[0].Trigger, "run-now");
  EXPECT_EQ(runs.Runs[0].OutputBytes, 3);

  httplib::Client scraper("127.0.0.1", metrics_port);
  auto scrape = scraper.Get("/metrics", {{"Authorization", "Bearer scrape-e2e"}});
  ASSERT_TRUE(scrape);
  EXPECT_EQ(scrape->status, 200);
  EXPECT_THAT(scrape->body, testing::HasSubstr("halyard_node_task_runs_total{task=\"" +
                                               std::to_string(hello) + "\",status=\"success\"} 1"));
  EXPECT_THAT(scrape->body, testing::HasSubstr("\nhalyard_node_scheduled_tasks "));
  EXPECT_EQ(scraper.Get("/metrics")->status, 401);

  // The long run streams its first line, then the node dies under it.
  std::thread run([&] {
    proto::Bytes cut;
    call("CrontabTask.QuickStart", std::to_string(long_id), &cut).IgnoreError();
  });
  proto::TailResult tail;
  ASSERT_TRUE(awaitOk([&] {
                const Status s = call("CrontabTask.Tail", proto::TailArgs{long_id, "", 0}, &tail);
                return s.ok() && !tail.Data.data.empty() ? s : Status::Error("nothing yet");
              }).ok());
  EXPECT_EQ(tail.Data.data, "started\n");
  EXPECT_TRUE(tail.Running);
  node.KillAndRestart();
  run.join();
  const std::string sleeper = readFile(node.Dir() / "long.pid");
  if (!sleeper.empty()) ::kill(std::stoi(sleeper), SIGKILL);  // it outlived its node

  ASSERT_TRUE(awaitOk([&] {
                return call("CrontabTask.Runs", proto::RunsArgs{long_id, 1, 10}, &runs);
              }).ok())
      << node.Log();
  ASSERT_EQ(runs.Total, 1);
  EXPECT_EQ(runs.Runs[0].Status, "interrupted");
  EXPECT_GT(runs.Runs[0].EndTime, runs.Runs[0].StartTime);
  EXPECT_THAT(node.Log(), testing::HasSubstr("task_runs: 1 runs interrupted by the last stop"));
}

TEST(ClientProgram, MissingSettingsFileEndsTheProcess) {
  Node node(std::nullopt);
  EXPECT_EQ(node.WaitExit(), 1);
  EXPECT_THAT(node.Log(), testing::HasSubstr("client.ini: No such file or directory"));
}

}  // namespace
}  // namespace halyard
