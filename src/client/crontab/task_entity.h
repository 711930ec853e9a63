// TaskEntity: one run of a scheduled task. It waits for the task's dependency steps, runs the
// command or pipeline, watches the time-out, records the outcome in the task record and its row,
// and notifies the console when the run fails or times out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/crontab/depend_wait.h"
#include "client/node/failure_mail.h"
#include "client/runner/runner.h"
#include "libs/sync/clock.h"
#include "libs/sync/context.h"
#include "libs/thread_annotations.h"
#include "model/records.h"
#include "model/table.h"

namespace halyard::client {

// A task record shared by the scheduler, the runs of the task and the scheduler's update.
// Lock order: the scheduler's lock, then a run's lock, then `mu`; `mu` is never held while
// waiting. Row writes take `rowMu_` first and `mu` inside it.
class TaskRecord {
 public:
  explicit TaskRecord(model::CrontabTask t) : task(std::move(t)) {}

  // Runs `fn` on the record under `mu`, then writes the columns it returns to the task's row
  // (database errors are ignored). The writes of one record reach the row in the order of
  // their `fn` calls, so the row always ends with the record's latest figures even when runs
  // overlap. Thread-safe.
  void UpdateRow(const std::function<model::Assignments(model::CrontabTask&)>& fn)
      EXCLUDES(mu, rowMu_);

  Mutex mu;
  // NumberProcess and TimerCounter change only by increments and decrements under `mu`, so
  // overlapping runs and scheduling workers never lose a count.
  model::CrontabTask task GUARDED_BY(mu);

 private:
  Mutex rowMu_;  // held across one UpdateRow
};

// How a run measures its time-out, keeps its output and ends. The shipped values are the real
// clock, one second per unit of Timeout and OutputOptions' defaults; tests shorten the unit, use
// a FakeClock or shorten the grace at the end of a run.
struct RunOptions {
  const halyard::sync::Clock* clock = &halyard::sync::RealClock();
  halyard::sync::Duration timeoutUnit = std::chrono::seconds(1);
  OutputOptions output;
};

class TaskEntity {
 public:
  // Use newTaskEntity.
  TaskEntity() = default;
  TaskEntity(const TaskEntity&) = delete;
  TaskEntity& operator=(const TaskEntity&) = delete;

  // Performs the run and returns when it has ended. When `out` is given it receives the run's
  // content buffer: its log text, only the last part of it when long (see wrapExecScript). Catches
  // every failure of the run (logged as
  // "<name> exec panic <what> "); the counters and the row are updated in any case. Call once.
  void exec(std::string* out);

  // Cancels the run (killing its process tree) if it has begun: true when the run had a cancel
  // operation, which it keeps after it ended. Thread-safe.
  bool cancelRun() EXCLUDES(mu_);

  // Fixed at creation (taskArgs may be repointed by the scheduler before exec starts).
  std::string id;  // "<task ID>_<Unix seconds>"
  uint64_t pid = 0;
  std::string name;
  std::string command;
  std::string logPath;                   // <[log] dir>/crontab_task
  std::shared_ptr<TaskRecord> taskArgs;  // where the run reads its settings and writes figures
  bool sync = false;                     // dependency steps one after the other
  RunOptions options;
  std::string trigger = "schedule";  // what started the run, for its history row

  // The run's content buffer, bounded as wrapExecScript leaves it; the run's thread owns it.
  // Released when the run ends.
  std::string logContent;

  // The run's dependency steps and its wait for them; executors and RPC workers record the
  // steps' results and wake the run while it waits.
  DependState depends;

 private:
  struct Settings;
  struct Run;

  // The steps of exec, in order; `run` is the state exec owns for the one run.
  // Makes the run cancellable, counts it in the record and its row and opens its history row.
  void begin(Run& run) EXCLUDES(mu_);
  // Waits for the dependency steps: false, with the run recorded as "depend error" (and mailed
  // about), when they failed.
  bool waitForDependencies(Run& run) EXCLUDES(mu_);
  void recordDependencyFailure(Run& run) EXCLUDES(mu_);
  // Runs the command and its pipeline, watched by the time-out when the task has one.
  void runCommand(Run& run) EXCLUDES(mu_);
  // Classifies the command's outcome, records it in the task record and notifies by mail and
  // callback when it failed.
  void classifyAndNotify(Run& run);
  // Records the run's cost, hands the content buffer to `out` and logs the run's summary line.
  void recordCost(Run& run, std::string* out);
  // Records a failure thrown by one of the steps above.
  void recordPanic(Run& run, const std::string& what);
  // Stops the watcher, releases the content buffer and writes the outcome to the row, the
  // counters and the history row.
  void finish(Run& run);

  // The time-out handler: acts on OpTimeout while the command still runs.
  void onTimeout(const Settings& s) EXCLUDES(mu_);
  // Mails the task's recipients about `failure` of the run that started at s.startUnix; `detail`
  // and `seconds` as in FailureFacts.
  void sendFailureMail(const Settings& s, Failure failure, std::string detail, double seconds = 0);
  void sendCallback(const Settings& s, const std::string& type);

  Mutex mu_;
  std::optional<halyard::sync::Context> cancel_ GUARDED_BY(mu_);  // set when the run begins
  bool running_ GUARDED_BY(mu_) = false;                          // the command is running
  bool timeoutMark_ GUARDED_BY(mu_) = false;
};

// A new run of `task` (not started): id from the task ID and the current time, name, command
// and Sync from the record, one DependScript per entry of its Depends. Reads the record under
// its lock.
std::shared_ptr<TaskEntity> newTaskEntity(std::shared_ptr<TaskRecord> task,
                                          RunOptions options = {});

// The recipients of a notification: `mail_to` split at every ",", so "" gives one empty entry.
std::vector<std::string> splitMailTo(const std::string& mail_to);

}  // namespace halyard::client
