#include "libs/kproc/kcmd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "libs/kproc/test_util.h"
#include "libs/sync/context.h"

namespace halyard::kproc {
namespace {

using testing::Alive;
using testing::AwaitGone;
using testing::AwaitPids;
using testing::Form;
using testing::ReadAll;

// Every test of a command runs once per kill form.
class KCmdTest : public testing::FormTest {};
INSTANTIATE_TEST_SUITE_P(Forms, KCmdTest,
                         ::testing::Values(Form::kProcessGroup, Form::kCgroup,
                                           Form::kCgroupFallbacks),
                         testing::FormName);

// A throw-away directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/kcmd_test.XXXXXX";
    path_ = ::mkdtemp(name) != nullptr ? name : "";
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

TEST_P(KCmdTest, WaitResults) {
  struct Case {
    const char* what;
    std::string program;
    std::vector<std::string> args;
    std::string want;  // "" for ok
  } cases[] = {
      {"exit status 0 is ok", "/bin/true", {}, ""},
      {"a non-zero exit names the code", "/bin/sh", {"-c", "exit 3"}, "exit status 3"},
      {"killed by a signal", "/bin/sh", {"-c", "kill -KILL $$"}, "signal: killed"},
      {"other signals by their name", "/bin/sh", {"-c", "kill -TERM $$"}, "signal: terminated"},
      {"found through PATH", "true", {}, ""},
      {"arguments passed one by one",
       "/bin/sh",
       {"-c", "test \"$1\" = 'a b' && exit 4", "x", "a b"},
       "exit status 4"},
      {"not in PATH",
       "nosuch-halyard-program",
       {},
       "exec: \"nosuch-halyard-program\": executable file not found in $PATH"},
      {"a path is used as is",
       "/no/such/program",
       {},
       "start /no/such/program: No such file or directory"},
      {"an empty name is never found", "", {}, "exec: \"\": executable file not found in $PATH"},
  };
  for (const Case& c : cases) {
    Status got = CommandContext(sync::Context::Background(), c.program, c.args)->Run();
    EXPECT_EQ(got.message(), c.want) << c.what;
  }
}

TEST_P(KCmdTest, WaitReportsStatusAndPeakMemory) {
  auto cmd = CommandContext(sync::Context::Background(), "/bin/sh", {"-c", "exit 3"});
  EXPECT_EQ(cmd->WaitStatus(), -1);
  ASSERT_FALSE(cmd->Run().ok());
  ASSERT_TRUE(WIFEXITED(cmd->WaitStatus()));
  EXPECT_EQ(WEXITSTATUS(cmd->WaitStatus()), 3);
  EXPECT_GE(cmd->PeakRssBytes(), 0);

  // A descendant that fills a buffer 64 MiB larger than this process's peak shows at least that
  // much: a child's figure counts only above its parent's own peak.
  struct rusage self {};
  ::getrusage(RUSAGE_SELF, &self);
  const int64_t buffer_mib = self.ru_maxrss / 1024 + 64;
  auto big = CommandContext(sync::Context::Background(), "/bin/sh",
                            {"-c", "dd if=/dev/zero of=/dev/null bs=" + std::to_string(buffer_mib) +
                                       "M count=1 2>/dev/null"});
  ASSERT_TRUE(big->Run().ok());
  EXPECT_GE(big->PeakRssBytes(), buffer_mib << 20);
}

TEST_P(KCmdTest, MisuseErrors) {
  KCmd cmd(sync::Context::Background(), "/bin/true", {});
  EXPECT_EQ(cmd.Wait().message(), "exec: not started");
  ASSERT_TRUE(cmd.Start().ok());
  EXPECT_EQ(cmd.Start().message(), "exec: already started");
  EXPECT_TRUE(cmd.Wait().ok());
  EXPECT_EQ(cmd.Wait().message(), "exec: Wait was already called");

  sync::Context ctx = sync::WithCancel(sync::Context::Background());
  ctx.Cancel();
  KCmd late(ctx, "/bin/true", {});
  EXPECT_EQ(late.Start().message(), "context canceled");
  EXPECT_EQ(late.Pid(), 0);
}

TEST_P(KCmdTest, StreamsArePipesAndStdinIsEmpty) {
  KCmd cmd(sync::Context::Background(), "/bin/sh",
           {"-c", "cat; echo out; echo err >&2; echo more"});
  Result<UniqueFd> out = cmd.StdoutPipe();
  Result<UniqueFd> err = cmd.StderrPipe();
  ASSERT_TRUE(out.ok() && err.ok());
  ASSERT_TRUE(cmd.Start().ok());
  std::string err_text;
  std::thread err_reader([&] { err_text = ReadAll(err->get()); });
  EXPECT_EQ(ReadAll(out->get()), "out\nmore\n");
  err_reader.join();
  EXPECT_EQ(err_text, "err\n");
  EXPECT_TRUE(cmd.Wait().ok());
}

TEST_P(KCmdTest, CallerDescriptorsForStreams) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  KCmd cmd(sync::Context::Background(), "/bin/sh", {"-c", "echo to-out; echo to-err >&2"});
  cmd.SetStdout(write_end.get());
  cmd.SetStderr(write_end.get());
  ASSERT_TRUE(cmd.Start().ok());
  write_end.reset();
  EXPECT_EQ(ReadAll(read_end.get()), "to-out\nto-err\n");
  EXPECT_TRUE(cmd.Wait().ok());
}

// The child starts clean: a process group of its own, no signal blocked, and no descriptor of
// this process beyond 0, 1 and 2, even one opened without O_CLOEXEC.
TEST_P(KCmdTest, ChildInheritsNothingElse) {
  UniqueFd leaky(::open("/dev/null", O_RDONLY));  // deliberately without O_CLOEXEC
  ASSERT_TRUE(leaky.valid());
  sigset_t term;
  sigset_t old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &old), 0);

  const std::string script =
      "read -r stat < /proc/$$/stat; set -- ${stat##*) }; echo $3; "
      // Read by the shell itself: a forked reader would see the mask
      // the shell holds while it waits for that child.
      "while read -r k v; do case $k in SigBlk:) echo $k $v;; esac; "
      "done < /proc/$$/status; "
      "test -e /proc/$$/fd/" +
      std::to_string(leaky.get()) + " && echo leaked; exit 0";
  KCmd cmd(sync::Context::Background(), "/bin/sh", {"-c", script});
  Result<UniqueFd> out = cmd.StdoutPipe();
  ASSERT_TRUE(out.ok());
  Status started = cmd.Start();
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &old, nullptr), 0);
  ASSERT_TRUE(started.ok()) << started.message();
  const std::string text = ReadAll(out->get());
  EXPECT_TRUE(cmd.Wait().ok());
  EXPECT_EQ(text, std::to_string(cmd.Pid()) + "\nSigBlk: 0000000000000000\n");
}

// Cancelling the run kills the tree: the shell, its child, and a grandchild that left the
// process group and the session with setsid.
TEST_P(KCmdTest, CancelKillsTheWholeTree) {
  TempDir dir;
  const std::string pids = dir.File("pids");
  sync::Context ctx = sync::WithCancel(sync::Context::Background());
  KCmd cmd(ctx, "/bin/sh",
           {"-c", "setsid sleep 1000 & echo $! >> " + pids + "; sleep 1000 & echo $! >> " + pids +
                      "; wait"});
  ASSERT_TRUE(cmd.Start().ok());
  std::vector<pid_t> tree = AwaitPids(pids, 2);
  ASSERT_EQ(tree.size(), 2u);
  // The setsid child must really be outside the group, or this test shows nothing.
  for (int i = 0; i < 500 && ::getpgid(tree[0]) == cmd.Pid(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_NE(::getpgid(tree[0]), cmd.Pid());
  tree.push_back(cmd.Pid());

  ctx.Cancel();
  EXPECT_EQ(cmd.Wait().message(), "signal: killed");
  EXPECT_TRUE(AwaitGone(tree));
}

TEST_P(KCmdTest, KillAllFromAnotherThreadWhileWaiting) {
  TempDir dir;
  const std::string pids = dir.File("pids");
  KCmd cmd(sync::Context::Background(), "/bin/sh",
           {"-c", "sh -c 'setsid sleep 1000 & echo $! >> " + pids + "; wait' & wait"});
  ASSERT_TRUE(cmd.Start().ok());
  std::vector<pid_t> tree = AwaitPids(pids, 1);
  ASSERT_EQ(tree.size(), 1u);
  std::thread killer([&] { cmd.KillAll(); });
  EXPECT_EQ(cmd.Wait().message(), "signal: killed");
  killer.join();
  EXPECT_TRUE(AwaitGone(tree));
}

// A command whose caller watches the context itself: nothing kills it until it is handed to
// the shared watcher, by WatchContext or by Wait while it still runs.
TEST_P(KCmdTest, CallerWatchedCommands) {
  {
    sync::Context ctx = sync::WithCancel(sync::Context::Background());
    KCmd cmd(ctx, "/bin/sleep", {"1000"});
    ASSERT_TRUE(cmd.Start(ContextWatch::kCaller).ok());
    ctx.Cancel();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(Alive(cmd.Pid())) << "nobody watches the context yet";
    cmd.WatchContext();
    EXPECT_EQ(cmd.Wait().message(), "signal: killed");
  }
  {
    sync::Context ctx = sync::WithCancel(sync::Context::Background());
    KCmd cmd(ctx, "/bin/sleep", {"1000"});
    ASSERT_TRUE(cmd.Start(ContextWatch::kCaller).ok());
    std::thread canceller([ctx] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ctx.Cancel();
    });
    EXPECT_EQ(cmd.Wait().message(), "signal: killed") << "Wait hands a running child over";
    canceller.join();
  }
  {
    KCmd cmd(sync::Context::Background(), "/bin/sh", {"-c", "exit 6"});
    ASSERT_TRUE(cmd.Start(ContextWatch::kCaller).ok());
    EXPECT_EQ(cmd.Wait().message(), "exit status 6");
  }
}

// What is left of the command's process group when the command ends goes with it.
TEST_P(KCmdTest, GroupMembersEndWithTheCommand) {
  TempDir dir;
  const std::string pids = dir.File("pids");
  KCmd cmd(sync::Context::Background(), "/bin/sh",
           {"-c", "sleep 1000 >/dev/null 2>&1 & echo $! >> " + pids});
  ASSERT_TRUE(cmd.Run().ok());
  std::vector<pid_t> left = AwaitPids(pids, 1);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(AwaitGone(left));
}

TEST_P(KCmdTest, DestroyingAStartedCommandKillsAndReapsIt) {
  pid_t pid;
  {
    KCmd cmd(sync::Context::Background(), "/bin/sleep", {"1000"});
    ASSERT_TRUE(cmd.Start().ok());
    pid = cmd.Pid();
  }
  // Reaped, not a zombie: the ID is gone altogether.
  EXPECT_NE(::kill(pid, 0), 0);
}

// Many runs at once, half of them cancelled while they run, from several threads: each run
// gets its own result and nothing is left behind.
TEST_P(KCmdTest, ConcurrentRunsAndCancels) {
  constexpr int kThreads = 8;
  constexpr int kRuns = 6;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int r = 0; r < kRuns; ++r) {
        sync::Context ctx = sync::WithCancel(sync::Context::Background());
        const bool cancel = (t + r) % 2 == 0;
        KCmd cmd(ctx, "/bin/sh", {"-c", cancel ? "sleep 1000 & sleep 1000" : "exit 5"});
        if (!cmd.Start().ok()) {
          ++wrong;
          continue;
        }
        if (cancel) {
          std::thread([ctx] { ctx.Cancel(); }).detach();
        }
        const std::string got = cmd.Wait().message();
        if (got != (cancel ? "signal: killed" : "exit status 5")) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Not a benchmark (see bench/runner_bench.cc): only that a cancelled tree of seven processes
// is gone within a generous bound.
TEST_P(KCmdTest, CancelIsPrompt) {
  TempDir dir;
  const std::string pids = dir.File("pids");
  const std::string log = " & echo $! >> " + pids;
  sync::Context ctx = sync::WithCancel(sync::Context::Background());
  KCmd cmd(ctx, "/bin/sh",
           {"-c", "sleep 1000" + log + "; sleep 1000" + log + "; setsid sleep 1000" + log +
                      "; sh -c 'sleep 1000" + log + "; setsid sleep 1000" + log + "; wait'" + log +
                      "; wait"});
  ASSERT_TRUE(cmd.Start().ok());
  std::vector<pid_t> tree = AwaitPids(pids, 6);
  ASSERT_EQ(tree.size(), 6u);
  tree.push_back(cmd.Pid());
  const auto start = std::chrono::steady_clock::now();
  ctx.Cancel();
  EXPECT_EQ(cmd.Wait().message(), "signal: killed");
  EXPECT_TRUE(AwaitGone(tree));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST(LookPathTest, Table) {
  TempDir dir;
  const std::string exec_file = dir.File("runme");
  const std::string plain_file = dir.File("readme");
  std::filesystem::create_directory(dir.File("adir"));
  { std::ofstream(exec_file) << "#!/bin/sh\n"; }
  { std::ofstream(plain_file) << "text\n"; }
  std::filesystem::permissions(exec_file, std::filesystem::perms::owner_all);

  const char* saved = std::getenv("PATH");
  const std::string saved_path = saved != nullptr ? saved : "";
  const std::string dir_path = exec_file.substr(0, exec_file.rfind('/'));
  ::setenv("PATH", ("/no/such/dir:" + dir_path + ":/bin").c_str(), 1);
  struct Case {
    const char* what;
    std::string file;
    std::string want;  // the path found, or the error text
  } cases[] = {
      {"an executable in a later entry", "runme", exec_file},
      {"a file without an execute bit is skipped", "readme",
       "exec: \"readme\": executable file not found in $PATH"},
      {"a directory is skipped", "adir", "exec: \"adir\": executable file not found in $PATH"},
      {"a name with a slash is used as is", "./x/y", "./x/y"},
      {"the search order decides", "sh", "/bin/sh"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = LookPath(c.file);
    EXPECT_EQ(got.ok() ? *got : got.status().message(), c.want) << c.what;
  }
  ::setenv("PATH", saved_path.c_str(), 1);
}

}  // namespace
}  // namespace halyard::kproc
