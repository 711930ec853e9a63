// The ranges and defaults of a task's numbers. A task that comes from a form or a peer gets its
// defaults and is checked against the ranges before it is stored, so that no time-out, limit or
// ID that the scheduler can't honour (a negative time-out, a concurrency limit of 2^63-1, an ID
// past what the database keeps) is kept.
#pragma once

#include <cstdint>
#include <limits>
#include <string_view>

#include "libs/status.h"
#include "model/records.h"

namespace halyard::model {

// A run's and a dependency step's time-out, in seconds: 0 (none, or the step's default) to a year.
inline constexpr int64_t kMaxTimeoutSeconds = 365 * 24 * 3600;
// Instances of one scheduled task kept at once.
inline constexpr int64_t kMinConcurrent = 1;
inline constexpr int64_t kMaxConcurrent = 1000;
// The limit of a task that names none (0).
inline constexpr int64_t kDefaultMaxConcurrent = 1;
// The limit the console's task form saves when its concurrency field is blank or unreadable.
inline constexpr int64_t kFormDefaultMaxConcurrent = 10;
// What a run that outlives its time-out does when the task names no known action.
inline constexpr const char* kDefaultTimeoutAction = "ignore";
// A blank schedule field matches every value, as this one does.
inline constexpr const char* kAnyValue = "*";
// A task's ID, as the database keeps it (0: a new task).
inline constexpr int64_t kMaxTaskId = std::numeric_limits<int64_t>::max();

// `task` with its unset limits given their defaults: a MaxConcurrent of 0 becomes
// kDefaultMaxConcurrent (with 0 each instance would run untracked, out of reach of a kill and of
// the shutdown).
void ApplyLimitDefaults(CrontabTask* task);

// `schedule` as the matchers read it: each blank field is kAnyValue.
CrontabArgs ScheduleAsRead(CrontabArgs schedule);

// OK when `min` <= `value` <= `max`; otherwise "<field>: <value> is out of range: want <min> to
// <max>".
Status CheckRange(std::string_view field, int64_t value, int64_t min, int64_t max);

// The numbers of a scheduled task: "taskId", "timeout", "maxConcurrent" and each step's
// "depends[timeout]" and "depends[taskId]". The first out of range is named.
Status CheckTaskNumbers(const CrontabTask& task);

}  // namespace halyard::model
