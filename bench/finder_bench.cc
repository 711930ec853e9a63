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

// A small xorshift generator: the same log on every run.
class Random {
 public:
  uint64_t Next() {
    x_ ^= x_ << 13;
    x_ ^= x_ >> 7;
    x_ ^= x_ << 17;
    return x_;
  }
  uint64_t Below(uint64_t n) { return Next() % n; }

 private:
  uint64_t x_ = 88172645463325252ull;
};

// Writes about `bytes` bytes shaped like production task output: lines of 80 to 200 bytes with a
// time stamp, a level (90% INFO, 5% WARN, 4% ERROR, 1% DEBUG), a worker, a job id and a message;
// about one line in 2,000 is a 4 to 30 KB dump (hex payloads, so that the standard patterns
// match only in its first 4096 bytes, where grep and the piece rule agree); about 1% of the
// lines end in CR LF.
void writeLog(const std::string& path, uint64_t bytes) {
  static const char* const kLevels[] = {"INFO", "INFO", "INFO", "INFO", "INFO", "INFO", "INFO",
                                        "INFO", "INFO", "INFO", "INFO", "INFO", "INFO", "INFO",
                                        "INFO", "INFO", "INFO", "INFO", "WARN", "ERROR"};
  static const char* const kMessages[] = {"processed batch of records from queue",
                                          "connected to upstream",
                                          "request finished",
                                          "cache refreshed after invalidation",
                                          "connection refused by peer",
                                          "timeout waiting for lock on table",
                                          "job exited",
                                          "retrying upload of part",
                                          "checkpoint written to disk",
                                          "scheduled next run"};
  static const char* const kExtras[] = {" path=/var/lib/halyard/spool/incoming/batch.dat",
                                        " user=deploy host=web-17.internal.example",
                                        " trace=5f0c2a9e81b34d7aa1c3e6b2",
                                        " attempt=2 backoff=400ms",
                                        " region=eu-west-1 shard=12 replica=3",
                                        ""};
  static const char kHex[] = "0123456789abcdef";
  FILE* out = std::fopen(path.c_str(), "w");
  if (out == nullptr) {
    std::perror(path.c_str());
    std::exit(1);
  }
  Random rng;
  uint64_t written = 0;
  std::string line;
  char head[512];
  while (written < bytes) {
    const uint64_t r = rng.Next();
    const int level = rng.Below(100) == 0 ? -1 : static_cast<int>(r % 20);
    const int status = (r >> 54) % 50 == 0 ? static_cast<int>((r >> 56) % 3 + 1) : 0;
    const int n = std::snprintf(
        head, sizeof head, "2018-09-06 %02d:%02d:%02d.%03d %-5s [worker-%d] job-%llu task_%llu %s",
        static_cast<int>((r >> 8) % 24), static_cast<int>((r >> 16) % 60),
        static_cast<int>((r >> 24) % 60), static_cast<int>((r >> 30) % 1000),
        level < 0 ? "DEBUG" : kLevels[level], static_cast<int>((r >> 32) % 16),
        static_cast<unsigned long long>((r >> 36) % 100000),
        static_cast<unsigned long long>((r >> 12) % 1000), kMessages[(r >> 40) % 10]);
    line.assign(head, static_cast<size_t>(n));
    if (rng.Below(2000) == 0) {
      line += " dump={\"chunks\":[";
      const uint64_t size = 4096 + rng.Below(26 * 1024);
      while (line.size() < size) {
        line += '"';
        for (int i = 0; i < 64; ++i) line += kHex[rng.Below(16)];
        line += "\",";
      }
      line += "\"\"]}";
    } else {
      const uint64_t target = 80 + rng.Below(121);
      line += " items=" + std::to_string((r >> 44) % 1000) + " status=" + std::to_string(status) +
              " elapsed=" + std::to_string((r >> 20) % 5000) + "ms";
      for (uint64_t e = rng.Below(6); line.size() < target; e = (e + 1) % 6) line += kExtras[e];
      if (line.size() > 200) line.resize(200);
    }
    line += rng.Below(100) == 0 ? "\r\n" : "\n";
    std::fwrite(line.data(), 1, line.size(), out);
    written += line.size();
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
  ::setenv("LC_ALL", "C", 1);  // grep's fastest form, and the one the figures compare with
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
      {"literal", "timeout waiting for lock", 0.8},
      {"literal", "ERROR", 0.8},
      {"regexp", "status=[1-9]", 1.0},
      {"regexp", "^2018-09-06 1[0-2]:[0-9]{2}:[0-9]{2}.* (timeout|refused)", 1.0},
      {"regexp", "job-[0-9]+ task_[0-9]+ (connection|checkpoint)", 1.0},
      {"extra", "(timeout|refused)", 0},
      {"extra", "[0-9]{4}ms", 0},
      {"extra", "^2018-09-06 0", 0},
  };
  if (argc > 3) {
    patterns.clear();
    for (int i = 3; i < argc; ++i) patterns.push_back({"given", argv[i], 0});
  }
  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  std::printf(
      "log: %.0f MB, best of %d runs; page cache warm; grep with LC_ALL=C; load %.2f %.2f %.2f\n",
      bytes / 1e6, runs, load[0], load[1], load[2]);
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
