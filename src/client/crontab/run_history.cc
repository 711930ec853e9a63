/*
 * Keeps the task_runs table. BeginRunRow inserts a row marked running, and EndRunRow fills in its
 * end; both retry while the database is busy, using the BusyRetry that OpenRunHistory stores. When
 * the first insert fails, the run is held in an in-memory map under an ID from 2^63 up, and
 * EndRunRow inserts it whole when it ends. Two process-wide structures carry state between calls:
 * Touched collects the tasks that began runs, so that PruneRuns cuts only those by count, and
 * Writes holds the retry options and the held runs. OpenRunHistory resets both and must run before
 * the rest.
 */
#include "client/crontab/run_history.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "libs/log.h"
#include "libs/thread_annotations.h"
#include "model/schema.h"
#include "model/table.h"

namespace halyard::client {
namespace {

// kMaxPageSize also bounds the page number in PageRuns, so that the offset (page - 1) * page_size
// fits in int64_t.
constexpr int64_t kDefaultPageSize = 50;
constexpr int64_t kMaxPageSize = 1000;

// The tasks that began a run since the last pruning; `all` until the first pruning, which
// looks at every task.
struct Touched {
  Mutex mu;
  std::set<uint64_t> tasks GUARDED_BY(mu);
  // While this is true, BeginRunRow adds nothing to `tasks`, because the next pruning covers every
  // task anyway.
  bool all GUARDED_BY(mu) = true;
};

Touched& touched() {
  // This is a function-local static built on first use, so every caller in the process shares one
  // set.
  static Touched t;
  return t;
}

// SQLite row IDs are positive 64-bit signed numbers, so IDs from 2^63 up never name a row.
constexpr uint64_t kFirstStandIn = uint64_t{1} << 63;

// How writes are retried, and the runs whose first insert failed, by their stand-in ID.
struct Writes {
  Mutex mu;
  BusyRetry retry GUARDED_BY(mu);
  std::map<uint64_t, model::TaskRun> unwritten GUARDED_BY(mu);
  // This counts up from kFirstStandIn, and EndRunRow tells these IDs apart from row IDs by
  // comparing them with kFirstStandIn.
  uint64_t nextStandIn GUARDED_BY(mu) = kFirstStandIn;
};

Writes& writes() {
  static Writes w;
  return w;
}

BusyRetry retryOptions() {
  Writes& w = writes();
  MutexLock lock(w.mu);
  // The options are returned by value, so the retry loop runs without holding w.mu.
  return w.retry;
}

// Keeps `run` until its end and returns the stand-in ID it goes by.
uint64_t keepUnwritten(const model::TaskRun& run) {
  Writes& w = writes();
  MutexLock lock(w.mu);
  const uint64_t id = w.nextStandIn++;
  w.unwritten[id] = run;
  return id;
}

// Inserts the whole run kept under `stand_in` with the figures of its end.
Status insertEnded(uint64_t stand_in, const model::TaskRun& end) {
  model::TaskRun run;
  {
    Writes& w = writes();
    MutexLock lock(w.mu);
    auto it = w.unwritten.find(stand_in);
    // This is also reached when the same ID is ended twice, because the first call erased it.
    if (it == w.unwritten.end()) return Status::Error("no run kept as " + std::to_string(stand_in));
    run = std::move(it->second);
    w.unwritten.erase(it);
  }
  // Task, trigger, start time and the rest stay as they were kept at the begin; only the end
  // figures come from `end`.
  run.EndTime = end.EndTime;
  run.CostTime = end.CostTime;
  run.Status = end.Status;
  run.ExitCode = end.ExitCode;
  run.Signal = end.Signal;
  run.PeakRss = end.PeakRss;
  run.OutputBytes = end.OutputBytes;
  run.Err = end.Err;
  run.LogDate = end.LogDate;
  run.LogStart = end.LogStart;
  run.LogEnd = end.LogEnd;
  return RetryWhileBusy(
             [&run] {
               // Each attempt starts from ID 0 rather than from whatever a failed attempt left in
               // the row.
               run.ID = 0;
               return model::Insert(&run);
             },
             retryOptions())
      .Wrap("run " + run.RunId);
}

}  // namespace

int64_t UnixMillis(sync::WallTime t) {
  // The count is truncated toward zero, to whole milliseconds.
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

Result<int64_t> OpenRunHistory(sync::WallTime now, const BusyRetry& retry) {
  // The schema comes first, because the indexes and the update below need the table.
  if (Status s = model::CreateAndMigrate<model::TaskRun>(); !s.ok()) return s;
  {
    Touched& t = touched();
    MutexLock lock(t.mu);
    t.all = true;  // the next pruning looks at every task of this database
    t.tasks.clear();
  }
  {
    Writes& w = writes();
    MutexLock lock(w.mu);
    w.retry = retry;
    // Held runs are dropped here, but nextStandIn is not reset, so new held IDs keep counting up.
    w.unwritten.clear();
  }
  // Pages of one task newest first, the per-task pruning, and the pruning by age.
  for (const char* index :
       {R"(CREATE INDEX IF NOT EXISTS "idx_task_runs_task_id_id" ON "task_runs"("task_id", "id"))",
        R"(CREATE INDEX IF NOT EXISTS "idx_task_runs_start_time" ON "task_runs"("start_time"))"}) {
    if (Result<int64_t> made = model::Exec(index, {}); !made.ok()) return made.status();
  }
  // Every row still "running" becomes "interrupted", with end_time set to `now`; the count that
  // UpdateColumns returns is the result.
  return model::UpdateColumns<model::TaskRun>(
      {{"status", std::string(kRunInterrupted)}, {"end_time", UnixMillis(now)}}, R"("status" = ?)",
      {std::string(kRunRunning)}, model::RowScope::kAll);
}

uint64_t BeginRunRow(const model::TaskRun& run) {
  model::TaskRun row = run;
  // The status is forced whatever the caller passed, so OpenRunHistory can find the row if the
  // process ends first.
  row.Status = kRunRunning;
  const Status inserted = RetryWhileBusy(
      [&row] {
        row.ID = 0;
        return model::Insert(&row);
      },
      retryOptions());
  {
    Touched& t = touched();
    MutexLock lock(t.mu);
    // The task is marked whether or not the insert succeeded.
    if (!t.all) t.tasks.insert(run.TaskId);
  }
  if (!inserted.ok()) {
    LOGLN("task_runs insert:", inserted.message(), "- run", run.RunId, "is written when it ends");
    // The held copy carries no row ID, and insertEnded resets it again before each attempt.
    row.ID = 0;
    return keepUnwritten(row);
  }
  // Insert fills row.ID with the new row's positive ID, which is below kFirstStandIn.
  return row.ID;
}

void EndRunRow(uint64_t row, const model::TaskRun& run) {
  // BeginRunRow never returns 0, so 0 is ignored as a run with no row.
  if (row == 0) return;
  // IDs from kFirstStandIn up name held runs, and such a run is inserted with its end figures
  // instead of updated.
  if (row >= kFirstStandIn) {
    if (Status s = insertEnded(row, run); !s.ok()) LOGLN("task_runs insert:", s.message());
    return;
  }
  const Status updated = RetryWhileBusy(
      [&] {
        return model::UpdateColumns<model::TaskRun>({{"end_time", run.EndTime},
                                                     {"cost_time", run.CostTime},
                                                     {"status", run.Status},
                                                     {"exit_code", run.ExitCode},
                                                     {"signal", run.Signal},
                                                     {"peak_rss", run.PeakRss},
                                                     {"output_bytes", run.OutputBytes},
                                                     {"err", run.Err},
                                                     {"log_date", run.LogDate},
                                                     {"log_start", run.LogStart},
                                                     {"log_end", run.LogEnd}},
                                                    R"("id" = ?)", {row}, model::RowScope::kAll)
            .status();
      },
      retryOptions());
  // Failures are only logged, so the row stays "running" until the next OpenRunHistory marks it
  // interrupted.
  if (!updated.ok()) LOGLN("task_runs update:", updated.message());
}

Status PruneRuns(int64_t keep_runs, sync::Duration keep_age, sync::WallTime now) {
  // For example, a keep_age of 30 days is 2,592,000,000 ms, so runs whose start_time lies more
  // than that before `now` are removed.
  const int64_t oldest_kept =
      UnixMillis(now) - std::chrono::duration_cast<std::chrono::milliseconds>(keep_age).count();
  // Runs still "running" are kept however old they are, so a long run never loses its row before
  // EndRunRow.
  Result<int64_t> aged = model::Delete<model::TaskRun>(R"("start_time" < ? AND "status" != ?)",
                                                       {oldest_kept, std::string(kRunRunning)});
  if (!aged.ok()) return aged.status();
  // With no count limit, the touched set is left alone, so a later pruning with a limit still
  // covers those tasks.
  if (keep_runs <= 0) return Status::OK();

  bool all = false;
  std::set<uint64_t> tasks;
  {
    Touched& t = touched();
    MutexLock lock(t.mu);
    all = t.all;
    t.all = false;
    // The set is taken and reset under the lock, so tasks that begin a run from here on land in
    // the fresh set for the next pruning.
    tasks.swap(t.tasks);
  }
  // ROW_NUMBER numbers each task's rows from its newest ID down; with keep_runs 4, rows numbered 5
  // and up are deleted.
  if (all) {
    // Once per process: every task in one statement.
    Result<int64_t> cut = model::Exec(
        R"(DELETE FROM "task_runs" WHERE "id" IN (SELECT "id" FROM (SELECT "id", ROW_NUMBER()
           OVER (PARTITION BY "task_id" ORDER BY "id" DESC) AS "n" FROM "task_runs") WHERE "n" > ?))",
        {keep_runs});
    // The function returns here because the single statement already covered every task.
    return cut.status();
  }
  for (uint64_t task : tasks) {
    // The subquery yields the ID of the task's (keep_runs+1)-th newest row, and that row and all
    // older ones go; with keep_runs 4 and six rows, OFFSET 4 picks the fifth newest. With
    // keep_runs rows or fewer, the subquery yields NULL and nothing is deleted.
    Result<int64_t> cut = model::Exec(
        R"(DELETE FROM "task_runs" WHERE "task_id" = ? AND "id" <= (SELECT "id" FROM "task_runs"
           WHERE "task_id" = ? ORDER BY "id" DESC LIMIT 1 OFFSET ?))",
        {task, task, keep_runs});
    if (!cut.ok()) return cut.status();
  }
  return Status::OK();
}

Result<model::TaskRuns> PageRuns(uint64_t task_id, int64_t page, int64_t page_size) {
  // The upper bound keeps (page - 1) * page_size within int64_t, since page_size ends at most at
  // kMaxPageSize; a page of 0 or below reads as page 1.
  page = std::clamp<int64_t>(page, 1, INT64_MAX / kMaxPageSize);
  if (page_size < 1) page_size = kDefaultPageSize;
  page_size = std::min(page_size, kMaxPageSize);
  model::Query query{.where = R"("task_id" = ?)", .args = {task_id}, .order = R"("id" desc)"};
  // The count is taken before offset and limit are set, so the total covers all of the task's
  // runs, not just this page.
  Result<int64_t> total = model::Count<model::TaskRun>(query);
  if (!total.ok()) return total.status();
  // For example, page 3 of size 2 skips the 4 newest runs and reads the fifth and sixth.
  query.offset = (page - 1) * page_size;
  query.limit = page_size;
  Result<std::vector<model::TaskRun>> runs = model::FindList<model::TaskRun>(query);
  if (!runs.ok()) return runs.status();
  return model::TaskRuns{std::move(*runs), *total};
}

Result<model::TaskRun> FindRun(uint64_t row) {
  return model::FindOne<model::TaskRun>({R"("id" = ?)", {row}});
}

// Both ends are compared strictly, so a run that starts exactly when another ends does not overlap
// it: for [0,100] and [100,200], 0 < 200 holds but 100 > 100 fails. `run.ID` leaves the run itself
// out, so `run` must carry its row ID.
Result<bool> OverlapsAnotherRun(const model::TaskRun& run) {
  // A run still going has no end yet; it overlaps whatever ends after it began.
  Result<int64_t> others = model::Count<model::TaskRun>(
      {.where = R"("task_id" = ? AND "id" != ? AND "start_time" < ? AND
                  ("end_time" = 0 OR "end_time" > ?))",
       .args = {run.TaskId, run.ID, run.EndTime != 0 ? run.EndTime : INT64_MAX, run.StartTime}});
  if (!others.ok()) return others.status();
  return *others > 0;
}

}  // namespace halyard::client
