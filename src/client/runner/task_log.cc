#include "client/runner/task_log.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>
#include <optional>
#include <utility>

#include "client/node/globals.h"
#include "client/observe/node_metrics.h"
#include "libs/errno_status.h"
#include "libs/fd_io.h"
#include "libs/formatters.h"
#include "libs/log.h"
#include "libs/thread_annotations.h"
#include "libs/try_open.h"

namespace halyard::client {
namespace {

// A line longer than this is copied in pieces of about this size as it arrives.
constexpr size_t kLongLinePiece = 64 * 1024;
// A copier's scratch room stays allocated up to this size between pieces.
constexpr size_t kKeptScratch = 256 * 1024;

// A full disk fails every write of every run: one line a minute says so.
constexpr sync::Duration kShortLogReportPeriod = std::chrono::minutes(1);

Status writeToLog(int fd, std::string_view data) { return WriteAll(fd, data, "log"); }

struct LogWrites {
  std::atomic<LogWriteFn> write{&writeToLog};
  Mutex mu;
  const sync::Clock* clock GUARDED_BY(mu) = &sync::RealClock();
  std::optional<sync::SteadyTime> lastReport GUARDED_BY(mu);
  int64_t unreported GUARDED_BY(mu) = 0;  // failed writes since lastReport
};

LogWrites& logWrites() {
  static LogWrites* const instance = new LogWrites();  // never destroyed: runs write until the end
  return *instance;
}

// The file behind `fd`, for the report; "descriptor <fd>" when it can't be read.
std::string fileOf(int fd) {
  char target[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
  if (n <= 0) return "descriptor " + std::to_string(fd);
  return std::string(target, static_cast<size_t>(n));
}

void reportShortLog(int fd, const Status& failed) {
  LogWrites& w = logWrites();
  int64_t not_logged = 0;
  {
    MutexLock lock(w.mu);
    const sync::SteadyTime now = w.clock->SteadyNow();
    if (w.lastReport && now - *w.lastReport < kShortLogReportPeriod) {
      ++w.unreported;
      return;
    }
    w.lastReport = now;
    not_logged = std::exchange(w.unreported, 0);
  }
  LOGF("task log {} is short: {}{}", fileOf(fd), failed.message(),
       not_logged > 0 ? fmt::format(" ({} more failed writes not logged)", not_logged) : "");
}

}  // namespace

std::string logDay(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  return fmt::format("{:04d}/{:02d}/{:02d}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

std::string dailyLogPath(std::string_view logdir, std::string_view logname,
                         std::chrono::system_clock::time_point when) {
  std::string path(logdir);
  if (!path.empty() && path.back() != '/') path += '/';
  path += logDay(when);
  path += '/';
  path += logname;
  return path;
}

LogSpan DailyLog::Span() const {
  const off_t written_to = ::lseek(fd.get(), 0, SEEK_CUR);
  return {.day = day, .start = start, .end = std::max<int64_t>(start, written_to)};
}

Result<DailyLog> openDailyLog(std::string_view logdir, std::string_view logname,
                              std::chrono::system_clock::time_point when) {
  const std::string path = dailyLogPath(logdir, logname, when);
  Result<UniqueFd> file = TryOpen(path, O_WRONLY | O_CREAT | O_APPEND);
  if (!file.ok()) return file.status();
  struct stat st {};
  if (::fstat(file->get(), &st) != 0) return ErrnoStatus("stat " + path, errno);
  return DailyLog{.fd = std::move(*file), .day = logDay(when), .start = st.st_size};
}

LogSpan writeLog(const std::string& logdir, const std::string& logname,
                 const std::string& content) {
  Result<DailyLog> file = openDailyLog(logdir, logname, std::chrono::system_clock::now());
  if (!file.ok()) {
    LOGLN("write log", file.status().message());
    return {};
  }
  writeAll(file->fd.get(), content);
  return file->Span();
}

void writeAll(int fd, std::string_view data) {
  if (data.empty()) return;
  CountLogBytes(data.size());
  if (Status written = logWrites().write.load()(fd, data); !written.ok()) {
    reportShortLog(fd, written);
  }
}

void SetLogWriteForTesting(LogWriteFn write, const sync::Clock& clock) {
  LogWrites& w = logWrites();
  w.write = write != nullptr ? write : &writeToLog;
  MutexLock lock(w.mu);
  w.clock = &clock;
  w.lastReport.reset();
  w.unreported = 0;
}

std::string debugPrefix(std::string_view what) {
  if (!globalConfig.debugScript) return "";
  return fmt::format("[{} {} {}] ", Date(std::time(nullptr)), globalConfig.addr, what);
}

void LineCopier::Add(std::string_view data) {
  const size_t last = data.rfind('\n');
  if (last != std::string_view::npos) {
    if (pending_.empty()) {
      copy(data.substr(0, last + 1));
    } else {
      pending_.append(data.substr(0, last + 1));
      copy(pending_);
      pending_.clear();
    }
    data.remove_prefix(last + 1);
  }
  pending_.append(data);
  // A line that never ends is copied in pieces: the copier holds no more than one of them.
  if (pending_.size() >= kLongLinePiece) {
    copy(pending_);
    pending_.clear();
  }
  if (pending_.capacity() > kKeptScratch && pending_.size() < kKeptScratch) {
    std::string(pending_).swap(pending_);
  }
}

void LineCopier::Finish() {
  // An output's last piece without a line break is copied as well, completed with one.
  if (pending_.empty() && at_line_start_) return;
  pending_ += '\n';
  copy(pending_);
  pending_.clear();
}

void LineCopier::copy(std::string_view lines) {
  const std::string prefix = debugPrefix(what_);
  if (prefix.empty()) {
    writeAll(log_fd_, lines);
    tail_.Append(lines);
    at_line_start_ = lines.back() == '\n';
    return;
  }
  // Lines copied together get one time stamp and reach the file in one write.
  prefixed_.clear();
  while (!lines.empty()) {
    if (at_line_start_) prefixed_ += prefix;
    const size_t nl = lines.find('\n');
    const size_t end = nl == std::string_view::npos ? lines.size() : nl + 1;
    prefixed_.append(lines.substr(0, end));
    at_line_start_ = nl != std::string_view::npos;
    lines.remove_prefix(end);
  }
  writeAll(log_fd_, prefixed_);
  tail_.Append(prefixed_);
  if (prefixed_.capacity() > kKeptScratch) std::string().swap(prefixed_);
}

}  // namespace halyard::client
