// The scheduler's figures, each printed next to its reference:
// - resident memory and threads with 10,000 scheduled idle tasks (target: under 150 MB);
// - time from one clock signal to the start of 1,000 due runs of /bin/true (target: 1.5 s);
// - runs per second of /bin/true through TaskEntity::exec, its log file included, with the run
//   history on and off, next to bare posix_spawn + waitpid (targets: at least 70 % of bare with
//   the history on, and within 10 % of the same runs with it off).
// The diagnostic log goes to a file in the scratch directory, as a deployed node's would.
//
//   build/release/bin/scheduler_bench [runs for the throughput figure, default 500]
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "client/crontab/run_history.h"
#include "client/crontab/scheduler.h"
#include "client/crontab/task_entity.h"
#include "client/node/globals.h"
#include "client/runner/runner.h"
#include "libs/log.h"
#include "libs/sync/clock.h"
#include "model/db.h"
#include "model/schema.h"

extern char** environ;

namespace {

using namespace halyard;
using namespace halyard::client;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

double seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

// A field of /proc/self/status ("VmRSS", "Threads") as its leading number.
long procStatus(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0)
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

template <class P>
bool waitFor(P done, Steady::duration limit) {
  const auto deadline = Steady::now() + limit;
  while (!done()) {
    if (Steady::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

model::CrontabTask task(int i, const std::string& minute) {
  model::CrontabTask t;
  t.Name = "bench-" + std::to_string(i);
  t.Command = "/bin/true";
  t.MaxConcurrent = 1;
  t.State = 1;
  t.C = {.Weekday = "*", .Month = "*", .Day = "*", .Hour = "*", .Minute = minute};
  return t;
}

void freshDatabase(const std::string& path, int tasks, const std::string& minute) {
  std::filesystem::remove(path);
  model::CreateDB("sqlite3", {path});
  if (!model::CreateAndMigrate<model::CrontabTask>().ok()) std::abort();
  if (!OpenRunHistory(std::chrono::system_clock::now()).ok()) std::abort();
  (void)model::Exec("BEGIN", {});
  for (int i = 0; i < tasks; i++) {
    model::CrontabTask t = task(i, minute);
    if (!model::Insert(&t).ok()) std::abort();
  }
  (void)model::Exec("COMMIT", {});
}

// 10,000 rows with state 1 are scheduled by the initial load; none is ever due.
void idleTasks(const std::string& dir) {
  constexpr int kTasks = 10000;
  const long rss_before = procStatus("VmRSS");
  const long threads_before = procStatus("Threads");
  freshDatabase(dir + "/idle.db", kTasks, "*");
  sync::FakeClock clock;  // never advanced: no signal comes
  auto cron = std::make_unique<Scheduler>(CrontabOptions{.clock = &clock});
  const auto start = Steady::now();
  cron->run();
  const bool loaded = waitFor(
      [&] {
        if (cron->count() < kTasks) return false;
        auto last =
            model::FindOne<model::CrontabTask>({R"("timer_counter" = 0 OR "state" = 0)", {}});
        return !last.ok();  // every row written by its scheduling worker
      },
      120s);
  const double load_seconds = seconds(Steady::now() - start);
  const long rss = procStatus("VmRSS");
  const long threads = procStatus("Threads");
  std::printf("idle tasks: %d scheduled%s in %.2f s\n", static_cast<int>(cron->count()),
              loaded ? "" : " (NOT ALL)", load_seconds);
  std::printf("  resident memory: %.1f MB (before: %.1f MB; target: under 150 MB)\n",
              static_cast<double>(rss) / 1024, static_cast<double>(rss_before) / 1024);
  std::printf("  threads: %ld (before: %ld; one per task would be %d)\n", threads, threads_before,
              kTasks + static_cast<int>(threads_before));
  cron.reset();
}

// One clock signal with 1,000 due tasks: until the 1,000th run has started, and ended.
void dueRuns(const std::string& dir) {
  constexpr int kTasks = 1000;
  freshDatabase(dir + "/due.db", kTasks, "*");
  sync::FakeClock clock;
  auto cron = std::make_unique<Scheduler>(CrontabOptions{.clock = &clock});
  cron->run();
  if (!waitFor([&] { return cron->count() == kTasks; }, 60s)) std::abort();
  std::this_thread::sleep_for(200ms);  // the last rows' writes
  log::Capture capture;
  sync::FakeClock::AwaitParked(1);
  const auto signal = Steady::now();
  clock.Advance(60s);
  const bool started = waitFor([&] { return capture.Count(" depend length 0") >= kTasks; }, 60s);
  const double start_seconds = seconds(Steady::now() - signal);
  const bool ended = waitFor([&] { return capture.Count(":/bin/true ") >= kTasks; }, 120s);
  const double end_seconds = seconds(Steady::now() - signal);
  std::printf("due runs: %d started%s %.3f s after the signal (target: within 1.5 s)\n", kTasks,
              started ? "" : " (NOT ALL)", start_seconds);
  std::printf("  all %d ended%s %.3f s after the signal\n", kTasks, ended ? "" : " (NOT ALL)",
              end_seconds);
  cron.reset();
}

// Seconds for `runs` bare starts of /bin/true, each waited for.
double bareSpawns(int runs) {
  char program[] = "/bin/true";
  char* argv[] = {program, nullptr};
  const auto start = Steady::now();
  for (int i = 0; i < runs; i++) {
    pid_t pid = 0;
    if (posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) std::abort();
    int status = 0;
    waitpid(pid, &status, 0);
  }
  return seconds(Steady::now() - start);
}

// Seconds for `runs` runs of /bin/true through exec, with or without their history rows.
double execRuns(const std::shared_ptr<TaskRecord>& record, int runs, bool history) {
  globalConfig.historyKeepRuns = history ? 1000 : 0;
  const auto start = Steady::now();
  for (int i = 0; i < runs; i++) newTaskEntity(record)->exec(nullptr);
  return seconds(Steady::now() - start);
}

// Seconds for `runs` runs of /bin/true through the command runner alone, as exec calls it.
double runnerRuns(const std::string& logdir, int runs) {
  const auto start = Steady::now();
  for (int i = 0; i < runs; i++) {
    std::string content;
    wrapExecScript(sync::WithCancel(sync::Context()), {{"/bin/true", ""}}, ArgsMode::kBlanks,
                   logdir, "0.log", content)
        .IgnoreError();
  }
  return seconds(Steady::now() - start);
}

// The four alternate in batches, so that a change of the machine's load hits them alike.
void throughput(const std::string& dir, int runs) {
  constexpr int kBatch = 50;
  freshDatabase(dir + "/runs.db", 0, "*");
  model::CrontabTask t = task(0, "*");
  if (!model::Insert(&t).ok()) std::abort();
  auto record = std::make_shared<TaskRecord>(t);
  double bare_seconds = 0;
  double exec_seconds = 0;
  double bare_exec_seconds = 0;
  double runner_seconds = 0;
  int done = 0;
  while (done < runs) {
    const int n = std::min(kBatch, runs - done);
    bare_seconds += bareSpawns(n);
    exec_seconds += execRuns(record, n, true);
    bare_exec_seconds += execRuns(record, n, false);
    runner_seconds += runnerRuns(dir + "/logs/runner", n);
    done += n;
  }
  const double exec = runs / exec_seconds;
  const double exec_without_history = runs / bare_exec_seconds;
  const double bare = runs / bare_seconds;
  Result<int64_t> rows = model::Count<model::TaskRun>({});
  std::printf("runs of /bin/true, %d each, alternating in batches of %d:\n", runs, kBatch);
  std::printf("  through exec with the run history (%lld rows written): %.0f runs/s\n",
              static_cast<long long>(rows.ok() ? *rows : -1), exec);
  std::printf("  through exec without the run history: %.0f runs/s\n", exec_without_history);
  std::printf("  bare posix_spawn + waitpid: %.0f runs/s\n", bare);
  std::printf("  (the command runner alone, log file included: %.0f runs/s)\n",
              runs / runner_seconds);
  std::printf("  with history / bare: %.0f %% (target: at least 70 %%)\n", 100 * exec / bare);
  std::printf("  with history / without: %.0f %% (target: at least 90 %%)\n",
              100 * exec / exec_without_history);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 500;
  std::string templ = (std::filesystem::temp_directory_path() / "scheduler_bench_XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) return 1;
  const std::string dir = templ;
  globalConfig.logPath = dir + "/logs";
  globalConfig.addr = "127.0.0.1:20002";
  globalConfig.rpcSrvAddr = "127.0.0.1:1";
  const int log_fd = ::open((dir + "/client.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (log_fd < 0 || ::dup2(log_fd, STDERR_FILENO) < 0) return 1;
  ::close(log_fd);

  idleTasks(dir);
  dueRuns(dir);
  throughput(dir, runs);

  std::filesystem::remove_all(dir);
  return 0;
}
