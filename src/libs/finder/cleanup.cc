#include "libs/finder/cleanup.h"

#include <sys/stat.h>
#include <unistd.h>

#include "libs/finder/tree_walk.h"
#include "libs/log.h"
#include "libs/sync/timer.h"

namespace halyard::finder {
namespace {

// The first tick of the grid start + k * period (k >= 1) that lies after `t`.
sync::SteadyTime tickAfter(sync::SteadyTime start, sync::Duration period, sync::SteadyTime t) {
  if (t < start) return start + period;
  return start + period * ((t - start) / period + 1);
}

}  // namespace

void CleanLogTree(const std::string& dir, sync::Duration d, int64_t size, sync::WallTime now) {
  WalkTree(dir, [&](const std::string& path, const struct stat* st) {
    if (st == nullptr) return WalkStep::kStop;
    if (S_ISDIR(st->st_mode)) {
      if (::rmdir(path.c_str()) != 0) return WalkStep::kContinue;
      LOGLN("delete ", path);
      return WalkStep::kSkipDir;
    }
    if (now - StatModTime(*st) > d || (size != 0 && st->st_size > size)) ::unlink(path.c_str());
    return WalkStep::kContinue;
  });
}

void SearchAndDeleteFileOnDisk(const std::string& dir, sync::Duration d, int64_t size,
                               const CleanupOptions& options) {
  const sync::Clock& clock = *options.clock;
  const sync::SteadyTime start = clock.SteadyNow();
  // Ticks fall on a fixed grid and at most one waits while a walk runs: the next walk starts
  // at the first tick after the previous walk started, or at once if that tick has passed.
  sync::SteadyTime taken = start;
  for (;;) {
    const sync::SteadyTime tick = tickAfter(start, options.period, taken);
    const sync::SteadyTime now = clock.SteadyNow();
    if (tick > now && !sync::SleepFor(clock, tick - now, options.ctx)) return;
    if (options.ctx.Done()) return;
    taken = clock.SteadyNow();
    if (options.walk_logs) CleanLogTree(dir, d, size, clock.Now());
    if (options.each_period) options.each_period();
    if (options.on_walk_done) options.on_walk_done();
  }
}

}  // namespace halyard::finder
