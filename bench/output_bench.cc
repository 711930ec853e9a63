// Output throughput of one run: `cat` of a 1 MB log-shaped file through wrapExecScript, which
// copies the output into the content buffer (the run's reply) and appends it to the task's log
// file, next to the same `cat` started bare with its standard output appended to a file, in the
// same run. Both sides include starting the process; rounds alternate, best of each is kept.
//
//   build/release/bin/output_bench [rounds, default 40] [kilobytes, default 1000]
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
#include <string>

#include "client/node/globals.h"
#include "client/runner/runner.h"
#include "libs/sync/context.h"
#include "log_lines.h"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// `cat file >> log` with no runner around it.
double catSeconds(const std::string& file, const std::string& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  char program[] = "/bin/cat";
  std::string arg = file;
  char* argv[] = {program, arg.data(), nullptr};
  const auto start = Clock::now();
  pid_t pid = 0;
  if (::posix_spawn(&pid, program, &actions, nullptr, argv, environ) != 0) std::abort();
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double took = seconds(Clock::now() - start);
  posix_spawn_file_actions_destroy(&actions);
  return took;
}

double runnerSeconds(const std::string& file, const std::string& logdir, size_t bytes) {
  const halyard::model::PipeCommandList commands{{"/bin/cat", file}};
  std::string content;
  halyard::sync::Context ctx = halyard::sync::WithCancel(halyard::sync::Context::Background());
  const auto start = Clock::now();
  const halyard::Status status = halyard::client::wrapExecScript(
      ctx, commands, halyard::ArgsMode::kBlanks, logdir, "1.log", content);
  const double took = seconds(Clock::now() - start);
  ctx.Cancel();
  if (!status.ok() || content.size() < bytes) {
    std::fprintf(stderr, "run: %s, %zu bytes\n", status.message().c_str(), content.size());
    std::exit(1);
  }
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 40;
  const size_t bytes = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000) * 1000;
  char dir_template[] = "/tmp/output_bench.XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) return 1;
  const std::string dir = dir_template;
  const std::string file = dir + "/output.txt";
  halyard::bench::WriteLogLines(file, bytes);

  double cat_best = 1e9;
  double runner_best = 1e9;
  double debug_best = 1e9;
  for (int round = 0; round < rounds; ++round) {
    // Fresh log files each round, as a task's first run of the day.
    std::filesystem::remove_all(dir + "/logs");
    std::filesystem::remove(dir + "/cat.log");
    cat_best = std::min(cat_best, catSeconds(file, dir + "/cat.log"));
    halyard::client::globalConfig.debugScript = false;
    runner_best = std::min(runner_best, runnerSeconds(file, dir + "/logs", bytes));
    halyard::client::globalConfig.debugScript = true;
    std::filesystem::remove_all(dir + "/logs");
    debug_best = std::min(debug_best, runnerSeconds(file, dir + "/logs", bytes));
  }
  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  const double mb = bytes / 1e6;
  std::printf(
      "a run printing %.1f MB (log-shaped lines), best of %d alternating rounds; load %.2f %.2f "
      "%.2f\n",
      mb, rounds, load[0], load[1], load[2]);
  std::printf("  wrapExecScript: content buffer + log file   %7.3f ms  %6.0f MB/s\n",
              runner_best * 1e3, mb / runner_best);
  std::printf("  the same with debugScript (prefixed lines)  %7.3f ms  %6.0f MB/s\n",
              debug_best * 1e3, mb / debug_best);
  std::printf("  cat >> file (reference)                     %7.3f ms  %6.0f MB/s\n",
              cat_best * 1e3, mb / cat_best);
  const double ratio = cat_best / runner_best;
  std::printf("  ratio %.2fx of cat (target >= 0.50x): %s\n", ratio,
              ratio >= 0.5 ? "target met" : "TARGET MISSED");
  std::filesystem::remove_all(dir);
  return ratio >= 0.5 ? 0 : 1;
}
