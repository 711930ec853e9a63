// Finder: one search of the files of a directory tree for the lines that match a pattern,
// returning one page of those lines and how many there were.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/status.h"
#include "libs/sync/waiter.h"
#include "libs/thread_annotations.h"

namespace halyard::finder {

class LineMatcher;

// A directory entry as the file filter sees it (symbolic links are not followed).
struct FileInfo {
  std::string name;  // base name
  int64_t size = 0;
  sync::WallTime mod_time;
  mode_t mode = 0;  // kind and permission bits, as in stat(2)
  bool IsDir() const;
};

// Decides whether a file is searched.
using Filter = std::function<bool(const FileInfo&)>;

// Accepts the file named after `task_id` in decimal with the extension "log" (e.g. "12.log"),
// nothing else. This is how a task's log file is found in a day directory.
Filter TaskLogFilter(int64_t task_id);

class Finder {
 public:
  // Reading stops once `max_rows` matching lines were counted. Only files that `filter`
  // accepts are searched; an empty filter accepts none.
  Finder(uint64_t max_rows, Filter filter);
  Finder(const Finder&) = delete;
  Finder& operator=(const Finder&) = delete;
  ~Finder();

  // Searches every file below `root` (subdirectories included) that the filter accepts for
  // the lines matching `expr` (RE2 syntax; empty: every line), counting them, and appends the
  // lines of page `page` (from 1; `pagesize` lines a page), each followed by "\n", to `data`.
  // Lines of different files come grouped by file, ordered by the files' modification times in
  // whole seconds. Errors: "<root> not exist" when nothing is at `root`; RE2's error text for an
  // invalid pattern (nothing is read then). A file that cannot be opened is skipped and its
  // error kept for GetErrors(). Files are read concurrently, one thread each.
  // REQUIRES: called at most once per Finder.
  Status Search(const std::string& root, std::string_view expr, std::string* data, int64_t page,
                int64_t pagesize);
  // As Search, keeping the matching lines [first, first + count) (indexes from 0).
  // REQUIRES: called at most once per Finder, and Search not at all.
  Status SearchLines(const std::string& root, std::string_view expr, std::string* data,
                     uint64_t first, uint64_t count);

  // The number of matching lines counted (at most about max_rows). Thread-safe.
  uint64_t Count() const;

  // The errors of the files that could not be opened. Thread-safe.
  std::vector<Status> GetErrors() const EXCLUDES(mu_);

 private:
  class pageSink;
  struct matchDataChunk {
    sync::WallTime modifyTime;
    std::string matchData;
  };

  void readFile(const std::string& path, sync::WallTime modify_time) EXCLUDES(mu_);

  const uint64_t maxRows_;
  const Filter filter_;
  // Set before the readers start and read-only while they run. The empty pattern's matcher
  // takes every line.
  std::unique_ptr<LineMatcher> regexp_;
  uint64_t seekCurr_ = 0;  // the window as unsigned numbers: a negative start selects nothing
  uint64_t seekEnd_ = 0;

  std::atomic<uint64_t> curr_{0};  // changed only by atomic increment
  mutable Mutex mu_;
  std::vector<matchDataChunk> matchDataQueue_ GUARDED_BY(mu_);  // in the order readers finished
  std::vector<Status> errors_ GUARDED_BY(mu_);
};

// A new Finder for one search.
std::unique_ptr<Finder> NewFinder(uint64_t max_rows, Filter filter);

}  // namespace halyard::finder
