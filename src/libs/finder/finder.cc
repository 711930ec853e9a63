/*
 * Searches a directory tree concurrently. WalkTree picks the files the filter accepts, and each
 * one is read on its own thread by ReadMatchingLines into a pageSink. The sinks share one atomic
 * counter that numbers matching lines across all readers; it decides which lines fall in the page
 * window and ends reading at max_rows. Each reader's kept lines become one chunk under the mutex.
 * Once all threads have joined, the chunks are stable-sorted by modification time in whole seconds
 * and appended to the output, while open failures are kept for GetErrors.
 */
#include "libs/finder/finder.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "libs/errno_status.h"
#include "libs/file/exist.h"
#include "libs/finder/line_matcher.h"
#include "libs/finder/line_reader.h"
#include "libs/finder/tree_walk.h"
#include "libs/unique_fd.h"

namespace halyard::finder {
namespace {

FileInfo infoOf(const std::string& path, const struct stat& st) {
  FileInfo info;
  // The base name follows the last slash; with no slash it is the whole path.
  const size_t slash = path.find_last_of('/');
  info.name = slash == std::string::npos ? path : path.substr(slash + 1);
  info.size = st.st_size;
  info.mod_time = StatModTime(st);
  info.mode = st.st_mode;
  return info;
}

// floor rounds toward the past, so times before the epoch still group by second.
int64_t wholeSeconds(sync::WallTime t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

bool FileInfo::IsDir() const { return S_ISDIR(mode); }

Filter TaskLogFilter(int64_t task_id) {
  // Compares the whole base name, so "012.log" or "12.LOG" is not accepted.
  return
      [name = std::to_string(task_id) + ".log"](const FileInfo& info) { return info.name == name; };
}

// Counts one reader's matching lines on the shared counter and keeps those in the page.
class Finder::pageSink final : public LineSink {
 public:
  explicit pageSink(Finder& finder) : finder_(finder) {}

  bool Take(std::string_view line) override {
    // Once the shared count has reached max_rows, this reader takes no more lines.
    if (Stopped()) return false;
    // The index is the counter's value before this line's increment; taking it from the
    // increment itself gives every line of every reader its own index.
    const uint64_t index = finder_.curr_.fetch_add(1, std::memory_order_relaxed);
    // Page 2 of 50 gives the window [50, 100), so matches 50 through 99 are kept, whichever file
    // they came from.
    if (finder_.seekCurr_ <= index && index < finder_.seekEnd_) {
      lines_.append(line);
      lines_.push_back('\n');
    }
    return true;
  }

  bool Stopped() const override {
    // Read before the increment, so readers running together can each pass it and carry the count
    // a little past max_rows.
    return finder_.curr_.load(std::memory_order_relaxed) >= finder_.maxRows_;
  }

  std::string& lines() { return lines_; }

 private:
  Finder& finder_;
  std::string lines_;
};

Finder::Finder(uint64_t max_rows, Filter filter) : maxRows_(max_rows), filter_(std::move(filter)) {}

Finder::~Finder() = default;

std::unique_ptr<Finder> NewFinder(uint64_t max_rows, Filter filter) {
  return std::make_unique<Finder>(max_rows, std::move(filter));
}

Status Finder::Search(const std::string& root, std::string_view expr, std::string* data,
                      int64_t page, int64_t pagesize) {
  // Wrapping arithmetic, so that a page below 1 gives a start past every index.
  const uint64_t first = (static_cast<uint64_t>(page) - 1) * static_cast<uint64_t>(pagesize);
  // Page 3 of 50 gives first 100 and the window [100, 150); page 0 gives first 2^64 - 50, and its
  // end wraps to 0, so no index falls inside.
  return SearchLines(root, expr, data, first, static_cast<uint64_t>(pagesize));
}

Status Finder::SearchLines(const std::string& root, std::string_view expr, std::string* data,
                           uint64_t first, uint64_t count) {
  seekCurr_ = first;
  seekEnd_ = first + count;
  // A missing root returns before the pattern is compiled or any file is read, leaving `data` as
  // it was.
  if (!file::Exist(root)) return Status::Error(root + " not exist");
  Result<std::unique_ptr<LineMatcher>> compiled = LineMatcher::Compile(expr);
  if (!compiled.ok()) return compiled.status();
  // Stored before any reader thread starts, so the threads only read it.
  regexp_ = std::move(compiled).value();

  std::vector<std::thread> group;
  WalkTree(root, [&](const std::string& path, const struct stat* st) {
    // Unlike the clean-up, an entry that cannot be examined is passed over instead of ending the
    // walk.
    if (st == nullptr || S_ISDIR(st->st_mode)) return WalkStep::kContinue;
    if (!filter_ || !filter_(infoOf(path, *st))) return WalkStep::kContinue;
    const sync::WallTime modify_time = StatModTime(*st);
    try {
      // The path is copied into the thread, so the thread does not rely on the walker's string
      // once the callback has returned.
      group.emplace_back([this, path, modify_time] { readFile(path, modify_time); });
    } catch (const std::system_error&) {
      readFile(path, modify_time);  // out of threads: read it on this one
    }
    return WalkStep::kContinue;
  });
  // Every reader must finish before the chunks are sorted, or its lines would be missing.
  for (std::thread& reader : group) reader.join();

  MutexLock lock(mu_);
  // The sort is stable, so files with the same second stay in the order their readers finished.
  std::stable_sort(matchDataQueue_.begin(), matchDataQueue_.end(),
                   [](const matchDataChunk& a, const matchDataChunk& b) {
                     // Only whole seconds compare: two files 0.3 s apart within one second tie.
                     return wholeSeconds(a.modifyTime) < wholeSeconds(b.modifyTime);
                   });
  for (const matchDataChunk& chunk : matchDataQueue_) data->append(chunk.matchData);
  return Status::OK();
}

void Finder::readFile(const std::string& path, sync::WallTime modify_time) {
  // Non-blocking, so that a FIFO among the files cannot hold the search up.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  // A dangling link, for one, fails here as "open <path>: No such file or directory".
  if (!fd) {
    Status error = ErrnoStatus("open " + path, errno);
    MutexLock lock(mu_);
    errors_.push_back(std::move(error));
    return;
  }
  pageSink sink(*this);
  ReadMatchingLines(fd.get(), *regexp_, sink);
  // A file with no lines in the window adds no chunk.
  if (sink.lines().empty()) return;
  MutexLock lock(mu_);
  matchDataQueue_.push_back(matchDataChunk{modify_time, std::move(sink.lines())});
}

uint64_t Finder::Count() const { return curr_.load(std::memory_order_relaxed); }

std::vector<Status> Finder::GetErrors() const {
  MutexLock lock(mu_);
  return errors_;
}

}  // namespace halyard::finder
