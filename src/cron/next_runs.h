// NextRuns: the times at which a schedule will next fire, computed with the node's rule, and
// FindScheduleFault: why a schedule would never fire.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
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

// What the schedule preview and a refused save say of a schedule that can never fire.
inline constexpr std::string_view kNeverFires = "never: no time matches all five fields";

// A schedule field that keeps a task from ever running, and the words that say why.
struct ScheduleFault {
  std::string_view field;  // "minute", "hour", "day", "month" or "weekday"
  std::string message;
};

// The first fault of `c`, nullopt when it fires at some time: the first field, in the order
// minute, hour, day, month, weekday, that Validate refuses (with Validate's message); else the
// first that matches no value of its unit (minute 61, weekday 7), or "day" when no month has a
// matching day (day 31 of month 2), with kNeverFires. A blank field is a fault like any other
// (callers read blanks as "*" first where they mean it). Logs nothing. Thread-safe.
std::optional<ScheduleFault> FindScheduleFault(const model::CrontabArgs& c);

}  // namespace halyard::cron
