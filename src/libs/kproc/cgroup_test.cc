#include "libs/kproc/cgroup.h"

#include <gtest/gtest.h>
#include <linux/magic.h>
#include <stdlib.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "libs/kproc/child.h"
#include "libs/kproc/kcmd.h"
#include "libs/kproc/proc_tree.h"
#include "libs/kproc/test_util.h"
#include "libs/sync/context.h"

namespace halyard::kproc {
namespace {

using testing::AwaitGone;
using testing::AwaitPids;
using testing::Form;

// A throw-away directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/cgroup_test.XXXXXX";
    path_ = ::mkdtemp(name) != nullptr ? name : "";
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The names of the run cgroups left below `parent`.
std::vector<std::string> runCgroups(const std::string& parent) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(parent)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("run-")) names.push_back(name);
  }
  return names;
}

// The first cgroup v2 file system of the default places, or "" when there is none.
std::string cgroup2Mount() {
  for (const std::string& mount : CgroupOptions().mounts) {
    struct statfs fs {};
    if (::statfs(mount.c_str(), &fs) == 0 && fs.f_type == CGROUP2_SUPER_MAGIC) return mount;
  }
  return "";
}

TEST(CgroupParentTest, WhereNoCgroupCanBeMade) {
  TempDir dir;
  const std::string self_v1_only = dir.File("self_v1");
  std::ofstream(self_v1_only) << "4:memory:/a\n1:cpu:/\n";
  const std::string self_elsewhere = dir.File("self_elsewhere");
  std::ofstream(self_elsewhere) << "1:cpu:/\n0::/no/such/cgroup\n";
  const std::string mount = cgroup2Mount();
  struct Case {
    const char* what;
    CgroupOptions options;
    bool needs_cgroup2;  // the row looks past the file system test
    std::string want;
  } cases[] = {
      {"no such directory",
       {.mounts = {"/no/such/dir"}},
       false,
       "no cgroup v2 file system at /no/such/dir"},
      {"other file systems",
       {.mounts = {"/tmp", "/proc"}},
       false,
       "no cgroup v2 file system at /tmp or /proc"},
      {"no v2 line for this process",
       {.mounts = {mount}, .selfCgroupFile = self_v1_only},
       true,
       "no cgroup v2 line in " + self_v1_only},
      {"its cgroup list unreadable",
       {.mounts = {mount}, .selfCgroupFile = dir.File("none")},
       true,
       "open " + dir.File("none") + ": No such file or directory"},
      {"its own cgroup gone",
       {.mounts = {mount}, .selfCgroupFile = self_elsewhere, .name = "x"},
       true,
       "mkdir " + mount + "/no/such/cgroup/x: No such file or directory"},
  };
  for (const Case& c : cases) {
    if (c.needs_cgroup2 && mount.empty()) continue;
    Result<std::shared_ptr<CgroupParent>> got = CgroupParent::Create(c.options);
    EXPECT_EQ(got.ok() ? "ok" : got.status().message(), c.want) << c.what;
  }
  // What the node logs in either case.
  const std::vector<std::string> lines = UseCgroupsWherePossible();
  ASSERT_FALSE(lines.empty());
  const std::string& line = lines.back();
  UseCgroupParent(nullptr);
  if (mount.empty()) {
    EXPECT_TRUE(line.starts_with("kill form: process group and /proc (no cgroup: ")) << line;
  } else {
    EXPECT_EQ(line, "kill form: cgroup " + mount + "/halyard-" + std::to_string(::getpid()) +
                        ", clone3 into the cgroup, cgroup.kill");
  }
}

// Removes a cgroup directory and the cgroups below it, deepest first.
void removeCgroupDirs(const std::string& path) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(path, ec)) {
    if (entry.is_directory()) removeCgroupDirs(entry.path().string());
  }
  ::rmdir(path.c_str());
}

// A process ID that no process has: a child that has ended and been reaped.
pid_t deadPid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// The leftovers of nodes that ended without removing their cgroups, in a cgroup of the test's
// own that the node's start takes for its own cgroup.
TEST(StaleCgroupsTest, RemovesOnlyEmptyParentsOfEndedProcesses) {
  const std::string mount = cgroup2Mount();
  if (mount.empty()) GTEST_SKIP() << "no cgroup v2 file system";
  std::ifstream self("/proc/self/cgroup");
  std::string own;
  for (std::string line; std::getline(self, line);) {
    if (line.starts_with("0::/")) own = line.substr(3);
  }
  const std::string sandbox_name = "/halyard-stale-test-" + std::to_string(::getpid());
  const std::string sandbox = mount + (own == "/" ? "" : own) + sandbox_name;
  if (::mkdir(sandbox.c_str(), 0755) != 0) {
    GTEST_SKIP() << "can't make cgroups: mkdir " << sandbox << ": " << std::strerror(errno);
  }
  TempDir dir;
  const std::string self_file = dir.File("self");
  std::ofstream(self_file) << "0::" << (own == "/" ? "" : own) << sandbox_name << "\n";

  const std::string ended = "halyard-" + std::to_string(deadPid());
  const std::string ended_busy = "halyard-" + std::to_string(deadPid());
  const std::string alive = "halyard-" + std::to_string(::getpid());
  const std::string other = "other-" + std::to_string(deadPid());
  for (const std::string& path : {ended, ended + "/run-1", ended + "/run-2", ended_busy,
                                  ended_busy + "/run-1", alive, alive + "/run-1", other}) {
    ASSERT_EQ(::mkdir((sandbox + "/" + path).c_str(), 0755), 0) << path;
  }
  // A command that outlived its node, still in its run cgroup.
  const pid_t left_running = ::fork();
  if (left_running == 0) {
    ::execl("/bin/sleep", "sleep", "1000", nullptr);
    ::_exit(127);
  }
  std::ofstream(sandbox + "/" + ended_busy + "/run-1/cgroup.procs") << left_running << "\n";

  Result<StaleCgroups> got = RemoveStaleCgroups({.mounts = {mount}, .selfCgroupFile = self_file});
  ::kill(left_running, SIGKILL);
  ::waitpid(left_running, nullptr, 0);
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(got->removed, std::vector<std::string>{sandbox + "/" + ended});
  EXPECT_EQ(got->kept,
            std::vector<std::string>{sandbox + "/" + ended_busy + ": still has processes"});
  struct Case {
    std::string path;
    bool left;
  } cases[] = {
      {ended, false},            // ended, empty: removed with its run cgroups
      {ended_busy, true},        // ended, but a process is still in it
      {alive + "/run-1", true},  // its process runs
      {other, true},             // not a parent's name
  };
  for (const Case& c : cases) {
    EXPECT_EQ(std::filesystem::exists(sandbox + "/" + c.path), c.left) << c.path;
  }
  removeCgroupDirs(sandbox);
}

// A command whose run cgroup can't be made still runs, in a process group of its own.
TEST(CgroupParentTest, CommandRunsWithoutItsCgroup) {
  Result<std::shared_ptr<CgroupParent>> parent =
      CgroupParent::Create({.name = "halyard-test-gone-" + std::to_string(::getpid())});
  if (!parent.ok()) GTEST_SKIP() << "no cgroup: " << parent.status().message();
  ASSERT_EQ(::rmdir((*parent)->Path().c_str()), 0);
  UseCgroupParent(*parent);
  EXPECT_EQ(
      CommandContext(sync::Context::Background(), "/bin/sh", {"-c", "exit 3"})->Run().message(),
      "exit status 3");
  UseCgroupParent(nullptr);
}

// A daemon started the classic way: its parent forks it, it calls setsid, and the parent exits,
// so no parent link ties it to the command any more. Only its cgroup still holds it.
class DoubleForkTest : public testing::FormTest {};
INSTANTIATE_TEST_SUITE_P(Forms, DoubleForkTest,
                         ::testing::Values(Form::kCgroup, Form::kCgroupFallbacks),
                         testing::FormName);

TEST_P(DoubleForkTest, KilledByAKillATimeOutAndTheEndOfItsRun) {
  enum class Ending { kKill, kTimeOut, kRunEnds };
  struct Case {
    const char* what;
    Ending ending;
    std::string then;  // what the command does after the daemon is on its own
    std::string want;
  } cases[] = {
      {"a kill", Ending::kKill, "sleep 1000", "signal: killed"},
      {"a time-out", Ending::kTimeOut, "sleep 1000", "signal: killed"},
      {"the end of its run", Ending::kRunEnds, "exit 0", ""},
  };
  const std::string parent_path = (*testing::TestCgroupParent(GetParam()))->Path();
  for (const Case& c : cases) {
    TempDir dir;
    const std::string pids = dir.File("pids");
    const std::string started = dir.File("started");
    sync::Context ctx = sync::WithCancel(sync::Context::Background());
    if (c.ending == Ending::kTimeOut) {
      ctx = sync::WithTimeout(ctx, sync::RealClock(), std::chrono::milliseconds(300));
    }
    // The command goes on only after the intermediate parent has exited.
    KCmd cmd(ctx, "/bin/sh",
             {"-c", "sh -c 'setsid sleep 1000 & echo $! > " + pids + "'; echo 1 > " + started +
                        "; " + c.then});
    ASSERT_TRUE(cmd.Start().ok()) << c.what;
    std::vector<pid_t> daemon = AwaitPids(pids, 1);
    ASSERT_EQ(daemon.size(), 1u) << c.what;
    if (c.ending != Ending::kRunEnds) {
      ASSERT_EQ(AwaitPids(started, 1).size(), 1u);
      Result<ParentLinks> links = ReadParentLinks();
      ASSERT_TRUE(links.ok());
      for (pid_t pid : Descendants(cmd.Pid(), *links)) {
        ASSERT_NE(pid, daemon[0]) << c.what << ": the daemon is still linked to the command";
      }
    }
    std::thread killer;
    if (c.ending == Ending::kKill) killer = std::thread([&cmd] { cmd.KillAll(); });
    EXPECT_EQ(cmd.Wait().message(), c.want) << c.what;
    if (killer.joinable()) killer.join();
    EXPECT_TRUE(AwaitGone(daemon)) << c.what;
    EXPECT_TRUE(runCgroups(parent_path).empty()) << c.what << ": the run's cgroup is left";
  }
}

// The end of the process: every command is killed and reaped, also ones that nobody cancelled,
// and the wait is bounded when an owner never reaps its command.
class KillAllCommandsTest : public testing::FormTest {};
INSTANTIATE_TEST_SUITE_P(Forms, KillAllCommandsTest,
                         ::testing::Values(Form::kProcessGroup, Form::kCgroup), testing::FormName);

TEST_P(KillAllCommandsTest, KillsAndWaitsForTheOwners) {
  TempDir dir;
  const std::string pids = dir.File("pids");
  KCmd cmd(sync::Context::Background(), "/bin/sh",
           {"-c", "setsid sleep 1000 & echo $! >> " + pids + "; sleep 1000"});
  ASSERT_TRUE(cmd.Start().ok());
  std::vector<pid_t> tree = AwaitPids(pids, 1);
  ASSERT_EQ(tree.size(), 1u);
  tree.push_back(cmd.Pid());
  std::string waited;
  std::thread owner([&] { waited = cmd.Wait().message(); });
  EXPECT_TRUE(KillAllCommands(std::chrono::seconds(5)));
  // The owner has reaped its command by now; its thread is only returning.
  owner.join();
  EXPECT_EQ(waited, "signal: killed");
  EXPECT_TRUE(AwaitGone(tree));
}

TEST_P(KillAllCommandsTest, GivesUpOnAnOwnerThatNeverReaps) {
  KCmd cmd(sync::Context::Background(), "/bin/sleep", {"1000"});
  ASSERT_TRUE(cmd.Start().ok());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(KillAllCommands(std::chrono::milliseconds(100)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(cmd.Wait().message(), "signal: killed");
  EXPECT_TRUE(KillAllCommands(std::chrono::milliseconds(100)));
}

// A command between its start and its listing must not be missed: the end waits for it.
TEST(KillAllCommandsTest, WaitsForAStartUnderWay) {
  std::optional<internal::StartGuard> start(std::in_place);
  std::atomic<bool> ended{false};
  std::thread ender([&] { ended = KillAllCommands(std::chrono::seconds(10)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(ended.load());
  start.reset();
  ender.join();
  EXPECT_TRUE(ended.load());
}

}  // namespace
}  // namespace halyard::kproc
