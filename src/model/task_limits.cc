/*
 * Gives a scheduled task its default concurrency limit, fills a schedule's blank fields for the
 * matchers, and range-checks a task's numbers. The check returns at the first failing field, in
 * this order: the task's ID, time-out and limit, then each dependency step's time-out and ID in
 * list order.
 */
#include "model/task_limits.h"

#include <fmt/format.h>

namespace halyard::model {

void ApplyLimitDefaults(CrontabTask* task) {
  if (task->MaxConcurrent == 0) task->MaxConcurrent = kDefaultMaxConcurrent;
}

// The schedule is taken and returned by value, so the caller's record keeps its blank fields.
CrontabArgs ScheduleAsRead(CrontabArgs schedule) {
  for (std::string* field :
       {&schedule.Minute, &schedule.Hour, &schedule.Day, &schedule.Month, &schedule.Weekday}) {
    if (field->empty()) *field = kAnyValue;
  }
  return schedule;
}

Status CheckRange(std::string_view field, int64_t value, int64_t min, int64_t max) {
  if (value >= min && value <= max) return Status::OK();
  return Status::Error(
      fmt::format("{}: {} is out of range: want {} to {}", field, value, min, max));
}

Status CheckTaskNumbers(const CrontabTask& task) {
  // IDs travel as unsigned numbers: one past the database's range reads as negative here.
  if (Status s = CheckRange("taskId", static_cast<int64_t>(task.ID), 0, kMaxTaskId); !s.ok()) {
    return s;
  }
  if (Status s = CheckRange("timeout", task.Timeout, 0, kMaxTimeoutSeconds); !s.ok()) return s;
  // The lower bound is 1, so a MaxConcurrent of 0 that ApplyLimitDefaults has not replaced fails
  // here with "maxConcurrent: 0 is out of range: want 1 to 1000".
  if (Status s = CheckRange("maxConcurrent", task.MaxConcurrent, kMinConcurrent, kMaxConcurrent);
      !s.ok()) {
    return s;
  }
  for (const DependsTask& step : task.Depends) {
    if (Status s = CheckRange("depends[timeout]", step.Timeout, 0, kMaxTimeoutSeconds); !s.ok()) {
      return s;
    }
    if (Status s = CheckRange("depends[taskId]", static_cast<int64_t>(step.TaskId), 0, kMaxTaskId);
        !s.ok()) {
      return s;
    }
  }
  return Status::OK();
}

}  // namespace halyard::model
