// Task log files: one file per log name and day below a kind directory
// (logdir/YYYY/MM/DD/logname, local date), and the line-by-line copy of a command's output into
// that file and into the run's output tail.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "client/runner/output_tail.h"
#include "libs/status.h"
#include "libs/sync/clock.h"
#include "libs/unique_fd.h"

namespace halyard::client {

// logdir/YYYY/MM/DD/logname with the local date of `when`, e.g. "logs/crontab_task" and
// "12.log" on 6 September 2018 give "logs/crontab_task/2018/09/06/12.log". Thread-safe.
std::string dailyLogPath(std::string_view logdir, std::string_view logname,
                         std::chrono::system_clock::time_point when);

// The day directory of `when` below a kind directory: "2018/09/06", local date. Thread-safe.
std::string logDay(std::chrono::system_clock::time_point when);

// Where one run's bytes lie in a day's log file: the file's day ("2018/09/06") and the byte
// range [start, end). An empty day: the run opened no log file.
struct LogSpan {
  std::string day;
  int64_t start = 0;
  int64_t end = 0;
  friend bool operator==(const LogSpan&, const LogSpan&) = default;
};

// A day's log file as one run opened it for appending.
struct DailyLog {
  UniqueFd fd;
  std::string day;    // the day that named the file; the run writes there to its end
  int64_t start = 0;  // the file's size when it was opened

  // From `start` to the end of the last write through `fd` (appending leaves the descriptor's
  // offset there), so bytes other writers append after that write are left out; an empty range
  // when nothing was written. Bytes other writers appended between the opening and that write
  // fall inside it.
  LogSpan Span() const;
};

// Opens the log file of the day of `when` for appending, creating it and its missing
// directories. Errors as TryOpen: "mkdir ...", "open ...", or "stat ...".
Result<DailyLog> openDailyLog(std::string_view logdir, std::string_view logname,
                              std::chrono::system_clock::time_point when);

// Appends the whole content buffer to today's log file and returns where it went; when the file
// can't be opened, logs "write log <error>", writes nothing and returns an empty span.
LogSpan writeLog(const std::string& logdir, const std::string& logname, const std::string& content);

// Writes all of `data` to `fd`. A failed write (a full disk) leaves the log short but does not
// stop the run: it is logged as "task log <file> is short: <error>", at most once a minute for
// the whole node, with the number of failed writes that were not logged. Thread-safe.
void writeAll(int fd, std::string_view data);

// For tests: the write under writeAll (null: the real one) and the clock of its once-a-minute
// report, which starts afresh. Call while no run writes a log.
using LogWriteFn = Status (*)(int fd, std::string_view data);
void SetLogWriteForTesting(LogWriteFn write, const sync::Clock& clock);

// The bracketed prefix of a traced line when debugScript is set: "[<local time> <node address>
// <what>] " with the time as "2018-09-06 06:47:05"; "" otherwise.
std::string debugPrefix(std::string_view what);

// Copies a command's output stream, line by line, to a log file and to the run's output tail,
// each line behind debugPrefix(what). Not thread-safe: one copier per stream, and the copiers
// sharing a tail are used by one thread.
class LineCopier {
 public:
  // `log_fd` and `tail` must outlive the copier.
  LineCopier(int log_fd, OutputTail& tail, std::string what)
      : log_fd_(log_fd), tail_(tail), what_(std::move(what)) {}

  // Copies every line that `data` completes, with its line break; keeps an unfinished last
  // line until more data or Finish, or copies it as far as it goes once it is long (64 KiB).
  void Add(std::string_view data);
  // Copies an unfinished last line, completed with a line break so that what follows in the
  // log starts on a line of its own.
  void Finish();

 private:
  void copy(std::string_view lines);

  const int log_fd_;
  OutputTail& tail_;
  const std::string what_;
  std::string pending_;
  std::string prefixed_;       // lines behind their debug prefixes, reused
  bool at_line_start_ = true;  // the last byte copied ended a line
};

}  // namespace halyard::client
