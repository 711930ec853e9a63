/*
 * Deletes stale or oversized files and empty directories below a log directory in one walk, and
 * wraps that walk in a periodic chore on its own thread. SearchAndDeleteFileOnDisk runs that chore
 * on a loop of its own until the options' context is done.
 */
#include "libs/finder/cleanup.h"

#include <sys/stat.h>
#include <unistd.h>

#include "libs/finder/tree_walk.h"
#include "libs/log.h"
#include "libs/sync/select.h"

namespace halyard::finder {

void CleanLogTree(const std::string& dir, sync::Duration d, int64_t size, sync::WallTime now) {
  WalkTree(dir, [&](const std::string& path, const struct stat* st) {
    if (st == nullptr) return WalkStep::kStop;
    if (S_ISDIR(st->st_mode)) {
      // rmdir fails on a directory that still has entries; the walk then descends into it.
      if (::rmdir(path.c_str()) != 0) return WalkStep::kContinue;
      LOGLN("delete ", path);
      // A removed directory has nothing left to descend into.
      return WalkStep::kSkipDir;
    }
    // Age and size limits are both strict, and a size of 0 turns the size limit off; unlink errors
    // are ignored.
    if (now - StatModTime(*st) > d || (size != 0 && st->st_size > size)) ::unlink(path.c_str());
    return WalkStep::kContinue;
  });
}

sync::Chore CleanupChore(std::string dir, sync::Duration d, int64_t size, CleanupOptions options) {
  const sync::Duration period = options.period;
  return {
      .period = period,
      .first_delay = period,
      .pace = sync::Pace::kGrid,
      .run_on = sync::RunOn::kOwnThread,
      .run = [dir = std::move(dir), d, size, options = std::move(options)](const sync::Context&) {
        if (options.walk_logs) CleanLogTree(dir, d, size, options.clock->Now());
        if (options.each_period) options.each_period();
        if (options.on_walk_done) options.on_walk_done();
      }};
}

void SearchAndDeleteFileOnDisk(const std::string& dir, sync::Duration d, int64_t size,
                               const CleanupOptions& options) {
  sync::PeriodicLoop loop(*options.clock, {CleanupChore(dir, d, size, options)});
  loop.Start();
  // Blocks this thread until the context is done; Stop then ends the loop.
  sync::Select({sync::DoneCase(options.ctx)});
  loop.Stop();
}

}  // namespace halyard::finder
