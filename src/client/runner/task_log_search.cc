#include "client/runner/task_log_search.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <string>

#include "client/runner/task_log.h"
#include "libs/errno_status.h"
#include "libs/finder/finder.h"
#include "libs/finder/line_matcher.h"
#include "libs/finder/line_reader.h"
#include "libs/log_day.h"
#include "libs/unique_fd.h"

namespace halyard::client {
namespace {

std::string dayDirectory(std::string_view kind_dir, std::string_view day) {
  std::string dir(kind_dir);
  if (!dir.empty() && dir.back() != '/') dir += '/';
  dir += day;
  return dir;
}

// One pass over a log's matching lines: keeps the lines [first, first + count) (indexes from 0)
// in `lines`, each followed by "\n", and returns how many lines matched.
using LinePass =
    std::function<Result<uint64_t>(uint64_t first, uint64_t count, std::string* lines)>;

// Fills `reply` with page `search.Page` of the lines that `pass` reads.
Status searchPage(const proto::SearchLog& search, const LinePass& pass,
                  proto::SearchLogResult* reply) {
  reply->FromEnd = search.FromEnd;
  std::string lines;
  if (!search.FromEnd) {
    // Wrapping arithmetic, so that a page below 1 gives a start past every index.
    const uint64_t first =
        (static_cast<uint64_t>(search.Page) - 1) * static_cast<uint64_t>(search.Pagesize);
    Result<uint64_t> total = pass(first, static_cast<uint64_t>(search.Pagesize), &lines);
    if (!total.ok()) return total.status();
    reply->Content.data = std::move(lines);
    reply->Total = static_cast<int64_t>(*total);
    return Status::OK();
  }
  // The window of the newest lines needs their number: a first pass counts them.
  Result<uint64_t> total = pass(0, 0, &lines);
  if (!total.ok()) return total.status();
  reply->Total = static_cast<int64_t>(*total);
  if (search.Page < 1 || search.Pagesize < 1) return Status::OK();
  const auto size = static_cast<uint64_t>(search.Pagesize);
  const auto pages_back = static_cast<uint64_t>(search.Page) - 1;
  if (pages_back > *total / size) return Status::OK();  // the page lies before the first line
  const uint64_t end = *total - pages_back * size;
  if (end == 0) return Status::OK();
  const uint64_t first = end > size ? end - size : 0;
  // Lines appended since the count only follow the window, so it still holds the same lines.
  Result<uint64_t> again = pass(first, end - first, &lines);
  if (!again.ok()) return again.status();
  reply->Content.data = std::move(lines);
  return Status::OK();
}

// Counts the matching lines of one pass over a range and keeps those of the window.
class WindowSink final : public finder::LineSink {
 public:
  WindowSink(uint64_t first, uint64_t count, std::string& lines)
      : first_(first), count_(count), lines_(lines) {}

  bool Take(std::string_view line) override {
    if (Stopped()) return false;
    const uint64_t index = seen_++;
    if (index >= first_ && index - first_ < count_) {
      lines_.append(line);
      lines_.push_back('\n');
    }
    return true;
  }
  bool Stopped() const override { return seen_ >= kTaskLogMaxRows; }
  uint64_t seen() const { return seen_; }

 private:
  const uint64_t first_;
  const uint64_t count_;
  std::string& lines_;
  uint64_t seen_ = 0;
};

}  // namespace

Status SearchTaskLog(std::string_view kind_dir, const proto::SearchLog& search,
                     proto::SearchLogResult* reply, const sync::Clock& clock) {
  if (Status s = CheckLogDate(search.Date); !s.ok()) return s;
  // The same day directory the runner writes today's log files into.
  const std::string day = search.Date.empty() ? logDay(clock.Now()) : search.Date;
  const std::string root = dayDirectory(kind_dir, day);
  const LinePass pass = [&](uint64_t first, uint64_t count,
                            std::string* lines) -> Result<uint64_t> {
    std::unique_ptr<finder::Finder> f =
        finder::NewFinder(kTaskLogMaxRows, finder::TaskLogFilter(search.TaskId));
    if (Status s = f->SearchLines(root, search.Pattern, lines, first, count); !s.ok()) return s;
    return f->Count();
  };
  if (Status s = searchPage(search, pass, reply); !s.ok()) return s;
  reply->Date = day;
  return Status::OK();
}

Status SearchTaskLogRange(std::string_view kind_dir, const proto::SearchLog& search,
                          const LogSpan& span, proto::SearchLogResult* reply) {
  if (span.day.empty()) return Status::Error("the run has no log range");
  if (Status s = CheckLogDate(span.day); !s.ok()) return s;
  if (span.start < 0 || span.end < span.start) {
    return Status::Error(fmt::format("log range {}-{} is reversed", span.start, span.end));
  }
  const std::string path =
      fmt::format("{}/{}.log", dayDirectory(kind_dir, span.day), search.TaskId);
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file.valid()) return ErrnoStatus("open " + path, errno);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return ErrnoStatus("stat " + path, errno);
  if (span.end > st.st_size) {
    return Status::Error(fmt::format("log range {}-{} lies past the end of {} ({} bytes)",
                                     span.start, span.end, path, st.st_size));
  }
  Result<std::unique_ptr<finder::LineMatcher>> matcher =
      finder::LineMatcher::Compile(search.Pattern);
  if (!matcher.ok()) return matcher.status();
  const LinePass pass = [&](uint64_t first, uint64_t count,
                            std::string* lines) -> Result<uint64_t> {
    if (::lseek(file.get(), span.start, SEEK_SET) < 0) return ErrnoStatus("seek " + path, errno);
    WindowSink sink(first, count, *lines);
    finder::ReadMatchingLinesUpTo(file.get(), static_cast<uint64_t>(span.end - span.start),
                                  **matcher, sink);
    return sink.seen();
  };
  if (Status s = searchPage(search, pass, reply); !s.ok()) return s;
  reply->Date = span.day;
  return Status::OK();
}

Status TailTaskLog(std::string_view kind_dir, const proto::TailArgs& args, bool running,
                   proto::TailResult* reply, const sync::Clock& clock) {
  if (Status s = CheckLogDate(args.Date); !s.ok()) return s;
  const std::string day = args.Date.empty() ? logDay(clock.Now()) : args.Date;
  const std::string path = fmt::format("{}/{}.log", dayDirectory(kind_dir, day), args.TaskId);
  reply->Running = running;
  reply->Data.data.clear();
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) {
    if (errno == ENOENT) {
      reply->Offset = 0;
      return Status::OK();
    }
    return ErrnoStatus("open " + path, errno);
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return ErrnoStatus("stat " + path, errno);
  const int64_t size = st.st_size;
  // A negative offset counts back from the end; such a read starts at a line's beginning.
  const bool from_end = args.Offset < 0;
  int64_t offset = from_end ? size + std::max(args.Offset, -size) : args.Offset;
  // The byte before tells whether the read starts at a line's beginning.
  if (from_end && offset > 0) offset--;
  if (offset >= size) {
    reply->Offset = size;
    return Status::OK();
  }
  std::string& data = reply->Data.data;
  data.resize(static_cast<size_t>(std::min(size - offset, kTailMaxBytes)));
  size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = ::pread(file.get(), data.data() + got, data.size() - got,
                              static_cast<off_t>(offset) + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoStatus("read " + path, errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  if (from_end && offset > 0) {
    const size_t first_break = data.find('\n');
    const size_t skipped = first_break == std::string::npos ? data.size() : first_break + 1;
    data.erase(0, skipped);
    offset += static_cast<int64_t>(skipped);
  }
  if (running) {
    const size_t last_break = data.rfind('\n');
    if (last_break != std::string::npos) {
      data.resize(last_break + 1);
    } else if (static_cast<int64_t>(data.size()) < kTailMaxBytes) {
      data.clear();  // a line still being written
    }
  }
  reply->Offset = offset + static_cast<int64_t>(data.size());
  return Status::OK();
}

}  // namespace halyard::client
