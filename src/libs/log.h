// The diagnostic log: one line per event on standard error,
// "2018/09/06 06:47:05 crontab.cc:24: message" (local time, base name and line of the call).
#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/thread_annotations.h"

namespace halyard::log {

// Prepares the logger; the entry points call it first. Logging before it works too.
void SetPrefix();

// Writes one line for the call at `file`:`line`; a trailing line break of `message` is not
// doubled. Every other control byte of `message` (0x00-0x1F, 0x7F) is written escaped as \n, \r,
// \t or \xNN, so a message is always one line; other bytes, UTF-8 included, are written as they
// are. Thread-safe; one write(2) per line.
void Write(const char* file, int line, std::string_view message);

// Writes the line, then ends the process with exit status 1.
[[noreturn]] void WriteFatal(const char* file, int line, std::string_view message);

// Joins the values' natural text forms by single blanks.
template <class... Args>
std::string Join(const Args&... args) {
  std::string out;
  bool first = true;
  ((out += (first ? "" : " "), out += fmt::format("{}", args), first = false), ...);
  return out;
}

// Collects every line written while it lives (in addition to standard error). For tests.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // The messages (the part after "file:line: ") written so far.
  std::vector<std::string> Messages() const EXCLUDES(mu_);
  // Whether some message contains `text`.
  bool Contains(std::string_view text) const EXCLUDES(mu_);
  // How many messages contain `text`.
  int Count(std::string_view text) const EXCLUDES(mu_);

  void Add(std::string_view message) EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::vector<std::string> messages_ GUARDED_BY(mu_);
};

}  // namespace halyard::log

// LOGF("taskPool: clean {} {}", name, n): fmt-formatted message.
#define LOGF(...) ::halyard::log::Write(__FILE__, __LINE__, ::fmt::format(__VA_ARGS__))
// LOGLN(a, b, c): the values joined by single blanks.
#define LOGLN(...) ::halyard::log::Write(__FILE__, __LINE__, ::halyard::log::Join(__VA_ARGS__))
// Logs the formatted message and exits with status 1.
#define LOGF_FATAL(...) ::halyard::log::WriteFatal(__FILE__, __LINE__, ::fmt::format(__VA_ARGS__))
