// NextRuns: the times at which a schedule will next fire, computed with the node's rule.
#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

#include "model/records.h"

namespace halyard::cron {

// The first `count` whole minutes strictly after `from` and before `from + horizon` at which
// IsDue(c, local time) holds, in order: the minutes a node's once-a-minute clock fires `c` at
// in the process's time zone (a local time skipped by a clock change never fires, one repeated
// fires twice). Fewer, possibly none, when the horizon ends first; none at once when no day,
// hour or minute can ever match (day 31 of month 2). Hours and days that cannot match are
// skipped whole, so a search costs little even over centuries. Times are whole seconds: the
// system clock's own ticks end in 2262. Logs nothing. Thread-safe.
std::vector<std::chrono::sys_seconds> NextRuns(const model::CrontabArgs& c,
                                               std::chrono::sys_seconds from, size_t count,
                                               std::chrono::minutes horizon);

}  // namespace halyard::cron
