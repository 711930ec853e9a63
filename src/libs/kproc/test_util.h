// Helpers shared by the process tests: reading a pipe to its end, waiting for a file the child
// writes, telling whether a process is still alive, and a fixture that runs a test once per kill
// form.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libs/kproc/cgroup.h"

namespace halyard::kproc::testing {

inline std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Whether `pid` runs: neither gone nor a zombie waiting for a parent that may never reap it.
inline bool Alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  // A process that ends meanwhile fails the read with ESRCH, which the stream buffer throws;
  // copying the buffer into a stream leaves the text empty instead.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::ostringstream read;
  read << stat.rdbuf();
  const std::string text = std::move(read).str();
  size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return false;
  return text[close + 2] != 'Z' && text[close + 2] != 'X';
}

// Waits (up to `limit`) until `path` holds at least `count` lines; returns them as numbers.
inline std::vector<pid_t> AwaitPids(const std::string& path, size_t count,
                                    std::chrono::seconds limit = std::chrono::seconds(10)) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::ifstream in(path);
    std::vector<pid_t> pids;
    std::string line;
    // A line counts only once its line break is written.
    std::stringstream all;
    all << in.rdbuf();
    std::string text = all.str();
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      pids.push_back(static_cast<pid_t>(std::stol(text.substr(start, nl - start))));
    }
    if (pids.size() >= count || std::chrono::steady_clock::now() > give_up) return pids;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Waits (up to 5 s) until none of `pids` is alive; true when they all ended.
inline bool AwaitGone(const std::vector<pid_t>& pids) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    bool any = false;
    for (pid_t pid : pids) any = any || Alive(pid);
    if (!any) return true;
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// The kill forms a command can have.
enum class Form {
  kProcessGroup,     // process group and /proc
  kCgroup,           // clone3 into the cgroup, cgroup.kill
  kCgroupFallbacks,  // written into cgroup.procs, freeze and kill
};

inline std::string FormName(const ::testing::TestParamInfo<Form>& info) {
  switch (info.param) {
    case Form::kProcessGroup:
      return "ProcessGroup";
    case Form::kCgroup:
      return "Cgroup";
    case Form::kCgroupFallbacks:
      return "CgroupFallbacks";
  }
  return "Unknown";
}

// The cgroup parent of a form, made once per test program and removed at its end; an error
// where this machine can't give the program cgroups.
inline const Result<std::shared_ptr<CgroupParent>>& TestCgroupParent(Form form) {
  static const Result<std::shared_ptr<CgroupParent>> plain =
      CgroupParent::Create({.name = "halyard-test-" + std::to_string(::getpid()),
                            .entry = CgroupEntry::kCloneInto,
                            .kill = CgroupKill::kKillFile});
  static const Result<std::shared_ptr<CgroupParent>> fallbacks =
      CgroupParent::Create({.name = "halyard-test-" + std::to_string(::getpid()) + "-fallbacks",
                            .entry = CgroupEntry::kWriteProcs,
                            .kill = CgroupKill::kFreeze});
  return form == Form::kCgroupFallbacks ? fallbacks : plain;
}

// Runs each test once per form; a cgroup form is skipped, with one line, where no cgroup can be
// made.
class FormTest : public ::testing::TestWithParam<Form> {
 protected:
  void SetUp() override {
    if (GetParam() == Form::kProcessGroup) return;
    const Result<std::shared_ptr<CgroupParent>>& parent = TestCgroupParent(GetParam());
    if (!parent.ok()) GTEST_SKIP() << "no cgroup: " << parent.status().message();
    UseCgroupParent(*parent);
  }
  void TearDown() override { UseCgroupParent(nullptr); }
};

}  // namespace halyard::kproc::testing
