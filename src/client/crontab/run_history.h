// The run history of scheduled tasks (table task_runs): one row per run, written when the run
// begins and completed when it ends, pruned by count per task and by age.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/node/busy_retry.h"
#include "libs/status.h"
#include "libs/sync/clock.h"
#include "model/records.h"

namespace halyard::client {

inline constexpr const char* kTriggerSchedule = "schedule";
inline constexpr const char* kTriggerRunNow = "run-now";
inline constexpr const char* kRunRunning = "running";
inline constexpr const char* kRunInterrupted = "interrupted";

// Creates or migrates task_runs and its indexes, then marks every run that was still going when
// the node last ended as "interrupted" (its end time the time of this call). Returns the number
// so marked. The next PruneRuns looks at every task. `retry` is how the writes of BeginRunRow
// and EndRunRow are retried while the database is busy. Called once at start-up, before any run.
Result<int64_t> OpenRunHistory(sync::WallTime now, const BusyRetry& retry = {});

// Inserts the row of a run that begins: status "running". Returns the row's ID. When the insert
// fails (after the retries of a busy database), the error is logged, the run is kept in memory
// under a stand-in ID that no row has, and EndRunRow inserts it whole. Never 0. Thread-safe.
uint64_t BeginRunRow(const model::TaskRun& run);

// Completes the row `row` with `run`'s end time, duration, status, exit code, signal, peak
// memory, output size, error and log range, or inserts the whole run for a stand-in ID of
// BeginRunRow. Nothing for row 0. Errors are logged ("task_runs update: <error>"). Thread-safe.
void EndRunRow(uint64_t row, const model::TaskRun& run);

// Removes the runs that started more than `keep_age` before `now` (except those still going)
// and, for each task that began a run since the last pruning (every task at the first), all but
// its newest `keep_runs`. Each task is one statement, so runs that begin meanwhile wait for
// one statement at most. Thread-safe.
Status PruneRuns(int64_t keep_runs, sync::Duration keep_age, sync::WallTime now);

// Page `page` (from 1; below 1 reads as 1) of `page_size` runs of task `task_id`, newest first
// (a size below 1 reads as 50, above 1,000 as 1,000), and the task's number of runs.
Result<model::TaskRuns> PageRuns(uint64_t task_id, int64_t page, int64_t page_size);

// The run of row `row`. "record not found" when there is none.
Result<model::TaskRun> FindRun(uint64_t row);

// Whether another run of `run`'s task ran at some moment while `run` did (a run still going
// counts to now): the log range of `run` may then hold lines of that run too.
Result<bool> OverlapsAnotherRun(const model::TaskRun& run);

// Unix milliseconds of `t`.
int64_t UnixMillis(sync::WallTime t);

}  // namespace halyard::client
