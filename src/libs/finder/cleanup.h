// The log clean-up: once a minute, deletes the files below the log directory that are too old
// or too large, and the directories that are empty (the log directory itself included).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "libs/sync/clock.h"
#include "libs/sync/context.h"

namespace halyard::finder {

struct CleanupOptions {
  const sync::Clock* clock = &sync::RealClock();    // must outlive the worker
  sync::Duration period = std::chrono::minutes(1);  // > 0
  sync::Context ctx;                   // the worker returns once it is done; never by default
  std::function<void()> on_walk_done;  // called after each walk, if set
  bool walk_logs = true;               // false: the worker only calls each_period
  std::function<void()> each_period;   // more clean-up of the caller's, after each walk
};

// Runs the clean-up until `options.ctx` is done, which the shipped worker never is: the caller
// gives it a thread of its own. The first walk happens one period after the start, the next
// ones on each further tick; a tick missed during a walk that outlasts a period starts the next
// walk at once, and further missed ticks are dropped. Each walk is CleanLogTree(dir, d, size,
// now) (unless walk_logs is false) followed by each_period. Errors are ignored.
void SearchAndDeleteFileOnDisk(const std::string& dir, sync::Duration d, int64_t size,
                               const CleanupOptions& options = {});

// One walk over `dir` in pre-order (`dir` itself first): deletes a file (any entry that is not
// a directory) whose modification time lies more than `d` before `now`, or that is larger than
// `size` bytes when `size` is not 0; tries to delete each directory, which succeeds only when it
// is empty, and logs "delete " and the path for each one deleted. An entry that cannot be
// examined (such as a missing `dir`) ends the walk quietly; failed deletions are ignored. A
// directory emptied by this walk goes on the next one.
void CleanLogTree(const std::string& dir, sync::Duration d, int64_t size, sync::WallTime now);

}  // namespace halyard::finder
