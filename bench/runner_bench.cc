// Runner figures, each next to its reference from the same run, for both kill forms (a process
// group killed through /proc, and a cgroup per command where this machine gives the program
// cgroups):
//  1. runs per second of /bin/true through wrapExecScript (log file included) and through bare
//     posix_spawn + waitpid (target: at least 70% of bare);
//  2. the time from a context cancel to the end of the last process of a seven-process tree
//     (two of them setsid daemons) and, as the floor, the time for SIGKILLs sent straight to
//     the seven known IDs (target: under 10 ms).
// The load average is printed with the figures: other work on the machine moves them.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/runner/runner.h"
#include "libs/kproc/cgroup.h"
#include "libs/kproc/kcmd.h"
#include "libs/sync/context.h"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace {

using Clock = std::chrono::steady_clock;
using halyard::sync::Context;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double bareRunsPerSecond(int runs) {
  char program[] = "/bin/true";
  char* argv[] = {program, nullptr};
  const auto start = Clock::now();
  for (int i = 0; i < runs; ++i) {
    pid_t pid = 0;
    if (::posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) std::abort();
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  return runs / seconds(Clock::now() - start);
}

double runnerRunsPerSecond(int runs, const std::string& logdir) {
  const halyard::model::PipeCommandList commands{{"/bin/true", ""}};
  std::string content;
  const auto start = Clock::now();
  for (int i = 0; i < runs; ++i) {
    // A cancellable context, as every task run has one.
    Context ctx = halyard::sync::WithCancel(Context::Background());
    content.clear();
    if (!halyard::client::wrapExecScript(ctx, commands, halyard::ArgsMode::kBlanks, logdir, "1.log",
                                         content)
             .ok()) {
      std::abort();
    }
    ctx.Cancel();
  }
  return runs / seconds(Clock::now() - start);
}

std::vector<pid_t> awaitPids(const std::string& path, size_t count) {
  for (;;) {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    std::vector<pid_t> pids;
    std::string text = all.str();
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      pids.push_back(static_cast<pid_t>(std::stol(text.substr(start, nl - start))));
    }
    if (pids.size() >= count) return pids;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Blocks until every process behind `pidfds` has ended.
void awaitEnd(std::vector<int>& pidfds) {
  std::vector<pollfd> fds;
  for (int fd : pidfds) fds.push_back({fd, POLLIN, 0});
  size_t left = fds.size();
  while (left > 0) {
    ::poll(fds.data(), fds.size(), -1);
    for (pollfd& p : fds) {
      if (p.fd >= 0 && p.revents != 0) {
        p.fd = -1;
        --left;
      }
    }
  }
}

enum class KillBy { kCancel, kDirectSignals };

// One seven-process tree: sh -> {sleep, sleep, setsid sleep, sh -> {sleep, setsid sleep}}.
// Returns the time from the kill request to the end of its last process.
Clock::duration killTree(const std::string& dir, KillBy how) {
  const std::string pids = dir + "/pids";
  std::filesystem::remove(pids);
  const std::string log = " & echo $! >> " + pids;
  Context ctx = halyard::sync::WithCancel(Context::Background());
  halyard::kproc::KCmd cmd(ctx, "/bin/sh",
                           {"-c", "sleep 1000" + log + "; sleep 1000" + log +
                                      "; setsid sleep 1000" + log + "; sh -c 'sleep 1000" + log +
                                      "; setsid sleep 1000" + log + "; wait'" + log + "; wait"});
  if (!cmd.Start().ok()) std::abort();
  std::vector<pid_t> tree = awaitPids(pids, 6);
  tree.push_back(cmd.Pid());
  // Let the setsid children leave the group before the clock starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::vector<int> pidfds;
  for (pid_t pid : tree) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) std::abort();
    pidfds.push_back(fd);
  }
  std::thread waiter([&cmd] { cmd.Wait().IgnoreError(); });
  const auto start = Clock::now();
  if (how == KillBy::kCancel) {
    ctx.Cancel();
  } else {
    for (pid_t pid : tree) ::kill(pid, SIGKILL);
  }
  awaitEnd(pidfds);
  const auto took = Clock::now() - start;
  waiter.join();
  for (int fd : pidfds) ::close(fd);
  return took;
}

struct Spread {
  double median;
  double p90;
  double max;
};

Spread spread(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[ms.size() * 9 / 10], ms.back()};
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

struct FormFigures {
  std::string name;
  double runs_per_second = 0;
  std::vector<double> cancel_ms;
};

}  // namespace

int main() {
  char dir_template[] = "/tmp/runner_bench.XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) return 1;
  const std::string dir = dir_template;
  std::printf("load average before: %s (2 cores)\n", loadAverage().c_str());

  std::vector<FormFigures> forms(1);
  forms[0].name = "process group + /proc";
  halyard::Result<std::shared_ptr<halyard::kproc::CgroupParent>> cgroups =
      halyard::kproc::CgroupParent::Create({.name = "halyard-bench-" + std::to_string(::getpid())});
  if (cgroups.ok()) {
    std::printf("cgroup form: %s\n", (*cgroups)->Describe().c_str());
    forms.push_back({"cgroup per command", 0, {}});
  } else {
    std::printf("no cgroup form: %s\n", cgroups.status().message().c_str());
  }
  auto use = [&](size_t form) { halyard::kproc::UseCgroupParent(form == 0 ? nullptr : *cgroups); };

  // Short alternating rounds, best of each: other load on the machine slows single rounds of
  // any kind, rarely all of them.
  constexpr int kRuns = 500;
  constexpr int kRounds = 12;
  double bare_best = 0;
  bareRunsPerSecond(100);  // warm-up
  for (size_t f = 0; f < forms.size(); ++f) {
    use(f);
    runnerRunsPerSecond(100, dir + "/logs");
  }
  for (int round = 0; round < kRounds; ++round) {
    bare_best = std::max(bare_best, bareRunsPerSecond(kRuns));
    for (size_t f = 0; f < forms.size(); ++f) {
      use(f);
      forms[f].runs_per_second =
          std::max(forms[f].runs_per_second, runnerRunsPerSecond(kRuns, dir + "/logs"));
    }
  }
  std::printf("runs of /bin/true, best of %d alternating rounds of %d:\n", kRounds, kRuns);
  for (const FormFigures& form : forms) {
    std::printf("  wrapExecScript, %-24s %6.0f runs/s  %3.0f%% of bare (target >= 70%%)\n",
                form.name.c_str(), form.runs_per_second, 100.0 * form.runs_per_second / bare_best);
  }
  std::printf("  bare posix_spawn + waitpid (reference) %7.0f runs/s\n", bare_best);

  constexpr int kTrees = 60;
  std::vector<double> direct_ms;
  for (int i = 0; i < kTrees; ++i) {
    for (size_t f = 0; f < forms.size(); ++f) {
      use(f);
      forms[f].cancel_ms.push_back(millis(killTree(dir, KillBy::kCancel)));
    }
    use(0);
    direct_ms.push_back(millis(killTree(dir, KillBy::kDirectSignals)));
  }
  use(0);
  std::printf("kill of a seven-process tree (two setsid daemons), %d trees:\n", kTrees);
  for (const FormFigures& form : forms) {
    const Spread cancel = spread(form.cancel_ms);
    std::printf(
        "  context cancel -> last process ended, %-21s median %5.2f ms  p90 %6.2f ms  max %6.2f ms"
        " (target < 10 ms)\n",
        form.name.c_str(), cancel.median, cancel.p90, cancel.max);
  }
  const Spread direct = spread(direct_ms);
  std::printf(
      "  SIGKILL to the 7 known IDs (reference) %21s median %5.2f ms  p90 %6.2f ms  max %6.2f ms\n",
      "", direct.median, direct.p90, direct.max);
  std::printf("load average after: %s\n", loadAverage().c_str());
  std::filesystem::remove_all(dir);
  return 0;
}
