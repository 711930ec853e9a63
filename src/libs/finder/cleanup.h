// The log clean-up: once a minute, deletes the files below the log directory that are too old
// or too large, and the directories that are empty (the log directory itself included).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "libs/sync/clock.h"
#include "libs/sync/context.h"
#include "libs/sync/periodic.h"

namespace halyard::finder {

struct CleanupOptions {
  const sync::Clock* clock = &sync::RealClock();    // must outlive the worker
  sync::Duration period = std::chrono::minutes(1);  // > 0
  sync::Context ctx;                   // the worker returns once it is done; never by default
  std::function<void()> on_walk_done;  // called after each walk, if set
  bool walk_logs = true;               // false: the worker only calls each_period
  std::function<void()> each_period;   // more clean-up of the caller's, after each walk
};

// The clean-up as a chore of a periodic loop on `options.clock` (options.ctx is not used): the
// first walk happens one period after the loop starts, the next ones on each further tick; a
// tick missed during a walk that outlasts a period starts the next walk at once, and further
// missed ticks are dropped. Each walk is CleanLogTree(dir, d, size, now) (unless walk_logs is
// false) followed by each_period. It runs on a thread of its own: a walk over a large tree must
// not hold up the loop's other chores. Errors are ignored.
sync::Chore CleanupChore(std::string dir, sync::Duration d, int64_t size,
                         CleanupOptions options = {});

// The clean-up chore on a loop of its own until `options.ctx` is done; returns once the walk
// under way has ended.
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
