// Starts the node program, gives it resident tasks, stops it with SIGTERM and starts it again in
// the same directory: the task that ran runs again, the one an operator stopped stays stopped.
// Then kills it outright: the next start removes the cgroup it left.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_util.h"
#include "libs/rpc/rpc.h"
#include "model/records.h"
#include "proto/call.h"
#include "proto/messages.h"

namespace halyard {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int64_t kStart = 1;
constexpr int64_t kStop = 0;

// The processes whose command line has `arg` as one of its arguments.
std::vector<pid_t> processesWithArg(const std::string& arg) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline");
    std::ostringstream read;
    read << in.rdbuf();
    std::istringstream args(read.str());
    for (std::string a; std::getline(args, a, '\0');) {
      if (a == arg) {
        found.push_back(std::stoi(name));
        break;
      }
    }
  }
  return found;
}

// Polls `done` every 20 ms for up to 10 s.
bool eventually(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// A node in a throw-away directory that outlives its processes: each Start() runs the program
// again there, on the same port and database.
class Node {
 public:
  Node() : listen_("127.0.0.1:" + std::to_string(e2e::FreePort())) {
    dir_ = fs::path(::testing::TempDir()) / ("node_restart_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::ofstream(dir_ / "client.ini")
        << "[rpc]\nlisten = " << listen_ << "\nlocal_addr = " << listen_
        << "\nserver_addr = 127.0.0.1:1\n"
        << "[log]\nclean_task_log = off\n";
  }
  ~Node() {
    e2e::KillAndReap(pid_);
    fs::remove_all(dir_);
  }

  // Starts the program; true once it serves. Calls go over fresh connections: the pool would
  // redial a connection to the last start only after a back-off.
  bool Start() {
    pool_ = std::make_unique<rpc::Pool>();
    pid_ = e2e::StartInDir(dir_, HALYARD_CLIENT_BINARY);
    return e2e::AwaitListening(listen_);
  }
  // Sends `signal`, reaps the program and returns its exit status (-1: it did not exit).
  int StopWith(int signal) {
    ::kill(pid_, signal);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  pid_t Pid() const { return pid_; }
  // The log of the current or last start.
  std::string Log() const { return e2e::ReadFile(dir_ / "stderr.log"); }

  template <class Arg, class Reply>
  Status Call(const std::string& method, const Arg& arg, Reply* reply) {
    return proto::Call(*pool_, listen_, method, arg, reply);
  }
  // Creates a resident task running `/bin/sleep <arg>` and returns its ID (0 on failure).
  uint64_t AddSleeper(const std::string& name, const std::string& arg) {
    model::DaemonTask t;
    t.Name = name;
    t.Command = "/bin/sleep";
    t.Args = arg;
    int64_t written = 0;
    if (!Call("DaemonTask.UpdateDaemonTask", t, &written).ok()) return 0;
    std::vector<model::DaemonTask> listed;
    if (!Call("DaemonTask.ListDaemonTask", proto::PageArgs{1, 100}, &listed).ok()) return 0;
    for (const model::DaemonTask& row : listed) {
      if (row.Name == name) return row.ID;
    }
    return 0;
  }
  Status Action(uint64_t id, int64_t action) {
    bool done = false;
    return Call("DaemonTask.ActionDaemonTask",
                proto::ActionDaemonTaskArgs{action, std::to_string(id)}, &done);
  }
  int64_t StoredStatus(uint64_t id) {
    model::DaemonTask t;
    return Call("DaemonTask.GetDaemonTask", static_cast<int64_t>(id), &t).ok() ? t.Status : -1;
  }

 private:
  std::string listen_;
  fs::path dir_;
  pid_t pid_ = -1;
  std::unique_ptr<rpc::Pool> pool_;
};

// Kills, at the end, every process left with one of the arguments.
class KillWithArgs {
 public:
  explicit KillWithArgs(std::vector<std::string> args) : args_(std::move(args)) {}
  ~KillWithArgs() {
    for (const std::string& arg : args_) {
      for (pid_t pid : processesWithArg(arg)) ::kill(pid, SIGKILL);
    }
  }
  KillWithArgs(const KillWithArgs&) = delete;
  KillWithArgs& operator=(const KillWithArgs&) = delete;

 private:
  std::vector<std::string> args_;
};

// The path of the cgroup the node logged as its kill form; empty for the process-group form.
std::string cgroupOf(const std::string& log) {
  const std::string marker = "kill form: cgroup ";
  const size_t at = log.find(marker);
  if (at == std::string::npos) return "";
  const size_t start = at + marker.size();
  return log.substr(start, log.find(',', start) - start);
}

TEST(NodeRestart, ResidentTasksRunAgainAndLeftoverCgroupsGo) {
  const std::string base = std::to_string(3000000 + ::getpid() % 100000 * 10);
  const std::string running_arg = base + "1";
  const std::string stopped_arg = base + "2";
  const KillWithArgs cleanup({running_arg, stopped_arg});
  Node node;
  ASSERT_TRUE(node.Start()) << node.Log();
  const uint64_t running = node.AddSleeper("keeps-running", running_arg);
  const uint64_t stopped = node.AddSleeper("stopped-by-operator", stopped_arg);
  ASSERT_NE(running, 0u) << node.Log();
  ASSERT_NE(stopped, 0u) << node.Log();
  ASSERT_TRUE(node.Action(running, kStart).ok());
  ASSERT_TRUE(node.Action(stopped, kStart).ok());
  ASSERT_TRUE(eventually([&] {
    return processesWithArg(running_arg).size() == 1 && processesWithArg(stopped_arg).size() == 1;
  })) << node.Log();
  ASSERT_TRUE(node.Action(stopped, kStop).ok());
  ASSERT_TRUE(eventually([&] { return processesWithArg(stopped_arg).empty(); })) << node.Log();

  // A restart as systemd or a package upgrade does it.
  EXPECT_EQ(node.StopWith(SIGTERM), 1);
  EXPECT_TRUE(processesWithArg(running_arg).empty());
  ASSERT_TRUE(node.Start()) << node.Log();
  EXPECT_TRUE(eventually([&] { return processesWithArg(running_arg).size() == 1; })) << node.Log();
  EXPECT_EQ(node.StoredStatus(running), 1);
  EXPECT_EQ(node.StoredStatus(stopped), 0);
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(processesWithArg(stopped_arg).empty()) << node.Log();

  // Killed outright, the node leaves its cgroup (and its command, which the test ends).
  const std::string left_cgroup = cgroupOf(node.Log());
  ASSERT_TRUE(node.Action(running, kStop).ok());
  ASSERT_TRUE(eventually([&] { return processesWithArg(running_arg).empty(); }));
  EXPECT_EQ(node.StopWith(SIGKILL), -1);
  if (!left_cgroup.empty()) {
    EXPECT_TRUE(fs::exists(left_cgroup)) << left_cgroup;
  }
  ASSERT_TRUE(node.Start()) << node.Log();
  if (left_cgroup.empty()) GTEST_SKIP() << "the node has no cgroups here: " << node.Log();
  EXPECT_THAT(node.Log(), ::testing::HasSubstr("removed stale cgroup " + left_cgroup));
  EXPECT_FALSE(fs::exists(left_cgroup));
  EXPECT_EQ(node.StopWith(SIGTERM), 1);
}

}  // namespace
}  // namespace halyard
