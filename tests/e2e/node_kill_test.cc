// Starts the node program, gives it a run whose command leaves a tree of processes behind, stops
// the node with SIGTERM and checks by process ID that nothing of the tree is left.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "e2e_util.h"
#include "libs/kproc/test_util.h"
#include "libs/rpc/rpc.h"
#include "model/records.h"
#include "proto/call.h"
#include "proto/messages.h"

namespace halyard {
namespace {

namespace fs = std::filesystem;
using kproc::testing::Alive;
using kproc::testing::AwaitPids;

int freePort() { return e2e::FreePort(); }

std::string readFile(const fs::path& path) { return e2e::ReadFile(path); }

// One node process in a throw-away directory, serving on a free port of 127.0.0.1 without a
// console; killed at the end of the test if still running.
class Node {
 public:
  // `hide_cgroups`: the node sees no cgroup file system (a mount namespace of its own with an
  // empty file system over /sys/fs/cgroup), so it takes the process-group form.
  Node(int n, bool hide_cgroups) : listen_("127.0.0.1:" + std::to_string(freePort())) {
    dir_ = fs::path(::testing::TempDir()) /
           ("node_kill_" + std::to_string(::getpid()) + "_" + std::to_string(n));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::ofstream(dir_ / "client.ini")
        << "[rpc]\nlisten = " << listen_ << "\nlocal_addr = " << listen_
        << "\nserver_addr = 127.0.0.1:1\n"
        << "[log]\nclean_task_log = off\n";
    pid_ = e2e::StartInDir(dir_, HALYARD_CLIENT_BINARY, [hide_cgroups] {
      if (hide_cgroups && (::unshare(CLONE_NEWNS) != 0 ||
                           ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                           ::mount("none", "/sys/fs/cgroup", "tmpfs", 0, nullptr) != 0)) {
        ::_exit(kNoNamespace);
      }
    });
  }
  ~Node() {
    e2e::KillAndReap(pid_);
    fs::remove_all(dir_);
  }
  static constexpr int kNoNamespace = 126;

  // The node's exit status if it has ended already, else nullopt.
  std::optional<int> Ended() {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Sends `signal` and returns the exit status (-1 if the node did not exit normally).
  int StopWith(int signal) {
    ::kill(pid_, signal);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string Log() const { return readFile(dir_ / "stderr.log"); }
  const fs::path& Dir() const { return dir_; }
  const std::string& Listen() const { return listen_; }

 private:
  std::string listen_;
  fs::path dir_;
  pid_t pid_ = -1;
};

// What the node logged as its kill form: "cgroup <path>, ..." or "process group and /proc ...".
std::string killForm(const std::string& log) {
  const std::string marker = "kill form: ";
  const size_t at = log.find(marker);
  if (at == std::string::npos) return "";
  return log.substr(at + marker.size(), log.find('\n', at) - at - marker.size());
}

// Waits (up to 2 s) until none of `pids` runs; the ones still running.
std::vector<pid_t> leftAfterAWhile(const std::vector<pid_t>& pids) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    std::vector<pid_t> left;
    for (pid_t pid : pids) {
      if (Alive(pid)) left.push_back(pid);
    }
    if (left.empty() || std::chrono::steady_clock::now() > give_up) return left;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Kills, at the end of a try, whatever the files list and still runs, so that a failed try
// leaves nothing behind.
class KillListed {
 public:
  explicit KillListed(std::vector<fs::path> files) : files_(std::move(files)) {}
  ~KillListed() {
    for (const fs::path& file : files_) {
      std::istringstream in(readFile(file));
      for (pid_t pid; in >> pid;) {
        if (Alive(pid)) ::kill(pid, SIGKILL);
      }
    }
  }
  KillListed(const KillListed&) = delete;
  KillListed& operator=(const KillListed&) = delete;

 private:
  std::vector<fs::path> files_;
};

// The run's script starts a background child, a setsid grandchild and a daemon whose parent
// exits at once (double fork, its output away from the run's pipes as a daemon's is), then
// sleeps. Killing the tree takes the node a moment, and a
// node that left before its kill had finished left part of the tree running, or stopped for
// good, in most tries: three tries per kill form here.
class NodeKill : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Forms, NodeKill, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? "WithoutCgroups" : "AsTheMachineAllows";
                         });

TEST_P(NodeKill, SigtermEndsEveryProcessOfARun) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    Node node(attempt, GetParam());
    const fs::path tree = node.Dir() / "tree";
    const fs::path daemon = node.Dir() / "daemon";
    const fs::path script = node.Dir() / "tree.sh";
    const KillListed cleanup({tree, daemon});
    std::ofstream(script) << "#!/bin/sh\n"
                          << "echo $$ >> " << tree << "\n"
                          << "sleep 1000 & echo $! >> " << tree << "\n"
                          << "setsid sleep 1000 & echo $! >> " << tree << "\n"
                          << "sh -c 'setsid sleep 1000 >/dev/null 2>&1 & echo $! >> "
                          << daemon.string() << "'\n"
                          << "sleep 1000 & echo $! >> " << tree << "\n"
                          << "wait\n";
    fs::permissions(script, fs::perms::owner_all);

    const bool listening = e2e::AwaitListening(node.Listen());
    if (node.Ended() == Node::kNoNamespace) {
      GTEST_SKIP() << "no mount namespace to hide the cgroups in";
    }
    ASSERT_TRUE(listening) << node.Log();
    rpc::Pool pool;
    model::CrontabTask task;
    task.Name = "tree";
    task.Command = script.string();
    task.MaxConcurrent = 1;
    bool updated = false;
    Status added = proto::Call(pool, node.Listen(), "CrontabTask.Update", task, &updated);
    ASSERT_TRUE(added.ok()) << added.message() << node.Log();
    // A run-now call returns when the run ends: here, when the node goes away.
    std::thread run([&] {
      proto::Bytes content;
      proto::Call(pool, node.Listen(), "CrontabTask.QuickStart", std::string("1"), &content)
          .IgnoreError();
    });
    std::vector<pid_t> pids = AwaitPids(tree.string(), 4);
    const std::vector<pid_t> daemon_pid = AwaitPids(daemon.string(), 1);
    ASSERT_EQ(pids.size(), 4u) << node.Log();
    ASSERT_EQ(daemon_pid.size(), 1u) << node.Log();

    EXPECT_EQ(node.StopWith(SIGTERM), 1);
    run.join();
    const std::string log = node.Log();
    EXPECT_THAT(log, ::testing::HasSubstr("trying to exit gracefully..."));
    const std::string form = killForm(log);
    ASSERT_FALSE(form.empty()) << log;
    // Only a cgroup holds the double-forked daemon; the process-group form can't reach it.
    const bool cgroup = form.starts_with("cgroup ");
    if (cgroup) pids.push_back(daemon_pid[0]);
    EXPECT_THAT(leftAfterAWhile(pids), ::testing::IsEmpty()) << "try " << attempt << "\n" << log;
    if (cgroup) {
      const std::string path = form.substr(7, form.find(',') - 7);
      EXPECT_FALSE(fs::exists(path)) << path;
    }
  }
}

}  // namespace
}  // namespace halyard
