// The CrontabTask RPC service: the console lists, reads, creates, edits, starts, stops, kills,
// deletes and runs the node's scheduled tasks and reads their logs through it.
#pragma once

#include "libs/rpc/rpc.h"

namespace halyard::client {

// The service "CrontabTask". IDs in text arguments are decimal; text that is not a number
// reads as 0 and matches no task. A boolean reply is true when every named task was found.
// - List(PageArgs) -> list of CrontabTask: page `Page` (from 1) of `Pagesize` rows, table order.
// - All(text, ignored) -> every CrontabTask, table order.
// - Get(uint64 ID) -> CrontabTask; "record not found" for an unknown ID.
// - Update(CrontabTask) -> bool: Scheduler::Edit with globalConfig.mailTo as the default
//   recipient; true when it succeeded, and its error unchanged.
// - Start(IDs separated by commas) -> bool: schedules the tasks whose row shows no schedule.
// - Stop(IDs separated by commas), StopAll(list of IDs) -> bool: kills each task's running
//   instances, then ends its schedule.
// - Delete(IDs separated by commas) -> bool: removes each row, kills and stops the task.
// - Kill(ID text) -> bool: kills the task's running instances; the schedule stays.
// - QuickStart(ID text) -> bytes: runs the task now and replies with its log text when it has
//   ended; "failed to start" for an unknown ID.
// - Log(SearchLog) -> SearchLogResult: a page of the task's log below <log dir>/crontab_task,
//   or with RunRow, of the range of the day's log that run wrote (see SearchTaskLogRange):
//   "record not found" for an unknown run, "run <row> is not a run of task <id>".
// - Ping(EmptyArgs) -> EmptyReply.
// - Runs(RunsArgs) -> TaskRuns: a page of the task's run history, newest first, and the total.
// - Tail(TailArgs) -> TailResult: the bytes of the task's log of a day from an offset on, and
//   whether the task is running (see TailTaskLog).
// Uses globalCrontab, which must be running before the first call. Thread-safe.
rpc::Service CrontabTaskService();

}  // namespace halyard::client
