// Log search throughput: a Finder search (page 1 of 50 lines, the callers' row limit) over a
// generated task log, next to `grep -c -E` on the same file and pattern in the same run, with
// the peak resident memory of each search. The log is written to a temporary directory and
// deleted at the end; both programs read it from the page cache.
//
//   build/release/bin/finder_bench [megabytes, default 200] [runs per figure, default 5]
//                                  [pattern ...: measure these instead of the standard set]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "libs/finder/finder.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace finder = halyard::finder;

constexpr uint64_t kMaxRows = 1000000;  // the log services' limit

// Writes about `bytes` bytes of log lines: a time of day, a level (90% INFO, 5% WARN, 5%
// ERROR), a worker, a task and a message with a few numbers.
void writeLog(const std::string& path, uint64_t bytes) {
  static const char* const kLevels[] = {"INFO", "INFO", "INFO", "INFO", "INFO", "INFO", "INFO",
                                        "INFO", "INFO", "INFO", "INFO", "INFO", "INFO", "INFO",
                                        "INFO", "INFO", "INFO", "INFO", "WARN", "ERROR"};
  static const char* const kMessages[] = {
      "processed batch", "connected to upstream",      "request finished",
      "cache refreshed", "connection refused by peer", "timeout waiting for lock",
      "job exited"};
  FILE* out = std::fopen(path.c_str(), "w");
  if (out == nullptr) {
    std::perror(path.c_str());
    std::exit(1);
  }
  uint64_t x = 88172645463325252ull;
  uint64_t written = 0;
  char line[512];
  while (written < bytes) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const uint64_t r = x;
    const int status = (r >> 54) % 50 == 0 ? static_cast<int>((r >> 56) % 3 + 1) : 0;
    const int n = std::snprintf(
        line, sizeof line,
        "2018-09-06 %02d:%02d:%02d [%s] worker-%d task_%llu %s items=%llu status=%d "
        "elapsed=%llums\n",
        static_cast<int>((r >> 8) % 24), static_cast<int>((r >> 16) % 60),
        static_cast<int>((r >> 24) % 60), kLevels[r % 20], static_cast<int>((r >> 32) % 16),
        static_cast<unsigned long long>((r >> 36) % 100000), kMessages[(r >> 40) % 7],
        static_cast<unsigned long long>((r >> 44) % 1000), status,
        static_cast<unsigned long long>((r >> 20) % 5000));
    std::fwrite(line, 1, static_cast<size_t>(n), out);
    written += static_cast<uint64_t>(n);
  }
  std::fclose(out);
}

// Resets the process's peak resident size (Linux: clear_refs 5), so that the next PeakRssKb
// shows the peak of what follows.
void resetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

long peakRssKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

struct Run {
  double seconds = 0;
  uint64_t count = 0;
  long peak_rss_kb = 0;
};

Run searchOnce(const std::string& dir, const std::string& pattern) {
  resetPeakRss();
  const auto start = Clock::now();
  std::unique_ptr<finder::Finder> f = finder::NewFinder(kMaxRows, finder::TaskLogFilter(12));
  std::string data;
  const halyard::Status status = f->Search(dir, pattern, &data, 1, 50);
  Run run;
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.count = f->Count();
  run.peak_rss_kb = peakRssKb();
  if (!status.ok())
    std::fprintf(stderr, "search %s: %s\n", pattern.c_str(), status.message().c_str());
  return run;
}

Run grepOnce(const std::string& file, const std::string& pattern) {
  int out[2];
  if (::pipe(out) != 0) std::exit(1);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> args = {"grep", "-c", "-E", "--", pattern, file};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "grep", &actions, nullptr, argv.data(), environ) != 0) {
    std::perror("grep");
    std::exit(1);
  }
  ::close(out[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  int wstatus = 0;
  rusage usage{};
  ::wait4(pid, &wstatus, 0, &usage);
  Run run;
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(out[0]);
  posix_spawn_file_actions_destroy(&actions);
  run.count = std::strtoull(text.c_str(), nullptr, 10);
  run.peak_rss_kb = usage.ru_maxrss;
  return run;
}

// Keeps the faster run's time and the larger peak.
void keepBest(Run& best, const Run& run, bool first) {
  if (first || run.seconds < best.seconds) best.seconds = run.seconds;
  best.count = run.count;
  best.peak_rss_kb = std::max(best.peak_rss_kb, run.peak_rss_kb);
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  char dir_template[] = "/tmp/finder_bench_XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = dir_template;
  const std::string file = dir + "/12.log";
  const uint64_t bytes = megabytes * 1000 * 1000;
  writeLog(file, bytes);
  grepOnce(file, "warm up the page cache");

  struct Pattern {
    const char* kind;
    const char* text;
    double target;  // share of grep's throughput to reach
  };
  std::vector<Pattern> patterns = {
      {"literal", "ERROR", 0.6},
      {"regexp", "status=[1-9]", 1.0},
      {"regexp", "^2018-09-06 1[0-2]:[0-9]{2}:[0-9]{2} .*(timeout|refused)", 1.0},
      {"extra", "(timeout|refused)", 0},
      {"extra", "[0-9]{5}ms", 0},
  };
  if (argc > 3) {
    patterns.clear();
    for (int i = 3; i < argc; ++i) patterns.push_back({"given", argv[i], 0});
  }
  std::printf("log: %.0f MB, best of %d runs; page cache warm; LANG=%s\n", bytes / 1e6, runs,
              std::getenv("LANG") != nullptr ? std::getenv("LANG") : "");
  std::printf("%-8s %-58s %9s %10s %10s %7s %10s %10s %s\n", "kind", "pattern", "matches", "finder",
              "grep -c", "ratio", "peak RSS", "grep RSS", "");
  bool all_met = true;
  for (const Pattern& p : patterns) {
    // Alternate the two, so that both see the same load on the machine.
    Run ours, theirs;
    for (int i = 0; i < runs; ++i) {
      keepBest(ours, searchOnce(dir, p.text), i == 0);
      keepBest(theirs, grepOnce(file, p.text), i == 0);
    }
    const double ours_mbs = bytes / 1e6 / ours.seconds;
    const double theirs_mbs = bytes / 1e6 / theirs.seconds;
    const double ratio = ours_mbs / theirs_mbs;
    std::string verdict;
    if (ours.count == kMaxRows && theirs.count > kMaxRows) {
      verdict = "stopped at the row limit: not comparable";
    } else if (ours.count != theirs.count) {
      verdict = "COUNT MISMATCH (grep " + std::to_string(theirs.count) + ")";
      all_met = false;
    } else if (p.target > 0) {
      const bool met = ratio >= p.target;
      all_met = all_met && met;
      verdict = (met ? "target met (>= " : "TARGET MISSED (< ") +
                std::to_string(static_cast<int>(p.target * 100)) + "% of grep)";
    }
    std::printf("%-8s %-58s %9llu %6.0f MB/s %5.0f MB/s %6.2fx %7ld KB %7ld KB %s\n", p.kind,
                p.text, static_cast<unsigned long long>(ours.count), ours_mbs, theirs_mbs, ratio,
                ours.peak_rss_kb, theirs.peak_rss_kb, verdict.c_str());
  }
  ::unlink(file.c_str());
  ::rmdir(dir.c_str());
  return all_met ? 0 : 1;
}
