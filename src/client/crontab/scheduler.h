// crontab: the node's scheduler. It keeps a handle per known task, signals the scheduled ones
// once a period (60 s), starts a run of every task whose schedule is due, runs tasks at once on
// request, stops schedules, kills running instances, deletes tasks, and keeps the rows' state,
// timer_counter and last-run figures up to date.
//
// How the workers are laid out (a scheduling worker is a state, not a thread):
// - The clock worker, the queue worker (one thread serving the add, stop and kill queues) and
//   the initial load are threads started by run().
// - A task's scheduling worker is the `worker` of its handle: scheduled (it takes the clock's
//   signals) or stopping (cancelled, no longer takes them), with a count of unfinished
//   activities: its start (counter increment and row write) and its run-checks. The clock's
//   hand-off never waits: on each signal the clock evaluates, under the lock, the schedule of
//   every scheduled worker inline and hands each due run to a thread of its own, which runs the
//   task instance and counts the run-check as finished. When the last activity of a stopping
//   worker ends, whoever ended it finishes the worker: state 0, the handle leaves handleMap,
//   "stop <name> (ID:<id>) ok", then the row gets the worker's final figures. A stop therefore
//   completes only after the task's running instances have ended.
// - A handle's clockChan and cancel exist together: both are the worker. A handle without a
//   worker was made by a run-now request; the clock logs "clock:<id> is closed" for it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/crontab/task_entity.h"
#include "libs/status.h"
#include "libs/sync/chan.h"
#include "libs/sync/clock.h"
#include "libs/sync/context.h"
#include "libs/sync/periodic.h"
#include "libs/sync/wait_group.h"
#include "libs/thread_annotations.h"
#include "model/records.h"

namespace halyard::client {

// The scheduler's clock and period and its runs' time-out settings. The defaults are the
// shipped values; tests use a FakeClock.
// Who gives the scheduler its once-a-period signal.
enum class ClockDriver {
  kOwnThread,     // run() starts a clock worker
  kPeriodicLoop,  // the caller runs ClockChore() on its periodic loop
};

struct CrontabOptions {
  sync::Duration period = std::chrono::seconds(60);
  const sync::Clock* clock = &sync::RealClock();
  RunOptions run;
  ClockDriver clock_driver = ClockDriver::kOwnThread;
};

class Scheduler {
 public:
  // Capacity of each of the three queues.
  static constexpr size_t kQueueCapacity = 10;

  explicit Scheduler(CrontabOptions options = {});
  // Ends the workers, cancels the runs in the pools and waits for every run-check. Leaves
  // the rows as a process exit would (scheduled tasks keep state 1). Shipped code never calls
  // it: the process ends without destroying the scheduler.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Queue a copy of `task` to schedule, to stop scheduling, or to kill its running instances.
  // Each waits while its queue is full. Thread-safe.
  void add(const model::CrontabTask& task);
  void stop(const model::CrontabTask& task);
  void kill(const model::CrontabTask& task);

  // Runs `task` once, now, in the calling thread, and returns when the run has ended; `content`
  // (may be null) then holds the run's whole log text. Leaves a handle for the task behind when
  // it had none.
  void quickStart(const model::CrontabTask& task, std::string* content) EXCLUDES(lock_);

  // Under the lock, when the task has a handle, calls `change` on the record the handle holds
  // and returns its error; otherwise returns ok without calling it. `change` must not call the
  // scheduler.
  Status update(uint64_t id, const std::function<Status(model::CrontabTask*)>& change)
      EXCLUDES(lock_);

  // Applies an edit of a task. `edit` gets its defaults (an empty MailTo becomes
  // `default_mail_to`, limits as model::ApplyLimitDefaults) and is checked: numbers as
  // model::CheckTaskNumbers, the schedule as cron::Validate reads it. ID 0 inserts the row and
  // queues the task to schedule. Otherwise the editable columns of the row are written and, when
  // the task has a handle, the record the schedule runs, under the lock so that no run starts
  // between the two; "can not update when task is running" while that record shows a process.
  // A failed write (a name taken by another task, ...) is returned and leaves the record as it
  // was. Thread-safe.
  Status Edit(model::CrontabTask edit, std::string_view default_mail_to) EXCLUDES(lock_);

  // Removes the task's row for good ("failed delete <name> (<id>)" and nothing else when that
  // fails), then queues a kill and a stop and logs "delete <name> <id>".
  void deleteTask(const model::CrontabTask& task);

  // A copy of the task's pool (its recent runs, oldest first), taken under the lock; nullopt
  // when the task has no handle. For resolving dependency steps of a waiting run.
  std::optional<std::vector<std::shared_ptr<TaskEntity>>> findTaskPool(uint64_t id) EXCLUDES(lock_);

  // The number of handles (the heartbeat's crontab task count). Thread-safe.
  int64_t count() EXCLUDES(lock_);

  // The initial load and the start of the workers: resets timer_counter and number_process on
  // every row and reads the rows with a state other than 0, then starts a worker that adds
  // those in the order read, the clock (unless the clock driver is a periodic loop) and the
  // queue worker. Returns without waiting for the adds. Call once.
  void run();

  // The clock's signal as a chore for a periodic loop on the options' clock: every period, the
  // first a period after the loop starts (signals missed while one was handled give one at
  // once, the rest are dropped). It runs on the loop's thread: it only evaluates the schedules and
  // starts a thread per due run. For the kPeriodicLoop clock driver.
  sync::Chore ClockChore();

  // For the shutdown routine: under the lock, cancels every run in every pool and logs
  // "kill <id>" per handle. Doesn't wait for the runs.
  void cancelAllForShutdown() EXCLUDES(lock_);

 private:
  // A task's scheduling worker. `stopping` and `active` are read and written under lock_ only
  // (the analysis can't name lock_ from a nested struct; every use holds it).
  struct SchedulingWorker {
    std::shared_ptr<TaskRecord> task;  // the record the worker was started with
    bool stopping = false;             // cancelled: takes no more signals
    int64_t active = 0;                // unfinished start + run-checks
  };

  // One per task in handleMap_; lives only inside the map, so lock_ guards every field.
  struct Handle {
    std::shared_ptr<SchedulingWorker> worker;          // null on a handle made by a run-now request
    std::shared_ptr<TaskRecord> crontabTask;           // the record update() changes
    std::deque<std::shared_ptr<TaskEntity>> taskPool;  // recent runs, oldest first
  };

  // A run whose schedule was due, handed from the clock to its run-check thread.
  struct DueRun {
    uint64_t id = 0;
    std::shared_ptr<SchedulingWorker> worker;
    std::shared_ptr<TaskEntity> entity;
  };

  // Resets the counters of every row; returns the rows to schedule again.
  std::vector<model::CrontabTask> loadScheduledTasks();
  void clockLoop(sync::SteadyTime first);
  // The one worker of the add, stop and kill queues: serves each queue in its order, and the
  // queues in turn while more than one has work.
  void queueLoop() EXCLUDES(lock_);
  void addTask(const model::CrontabTask& task) EXCLUDES(lock_);
  void stopTask(const model::CrontabTask& task) EXCLUDES(lock_);
  void killTask(const model::CrontabTask& task) EXCLUDES(lock_);

  // One clock signal at wall time `now`: under the lock, logs "clock:<id> is closed" for
  // handles without a worker, tests the schedule of every scheduled worker, and for each due
  // one creates the run and puts it into the pool; then starts the run-checks.
  void tick(sync::WallTime now) EXCLUDES(lock_);
  // The scheduling worker's start: counter, state and row.
  void startWorker(const std::shared_ptr<SchedulingWorker>& worker);
  // Ends one activity of `worker`; finishes the worker when it was the last of a stopping one.
  void activityDone(uint64_t id, const std::shared_ptr<SchedulingWorker>& worker) EXCLUDES(lock_);
  // Marks `worker` stopping; true when it has no activity left and must be finished now (the
  // handle has then left handleMap).
  bool cancelWorkerLocked(uint64_t id, Handle& h) REQUIRES(lock_);
  // Removes the handle of a finished worker. REQUIRES: the worker has no activity left.
  void removeHandleLocked(uint64_t id, const std::shared_ptr<SchedulingWorker>& worker)
      REQUIRES(lock_);
  // The worker's last steps after its handle left: "stop ... ok", counter, state and row.
  void finishWorker(uint64_t id, const std::shared_ptr<SchedulingWorker>& worker);
  // Appends `e` to the pool and cuts the pool to `max_concurrent`, cancelling what it cuts.
  static void appendToPoolLocked(Handle& h, const std::shared_ptr<TaskEntity>& e,
                                 int64_t max_concurrent);
  // Hands one due run to a thread of its own.
  void startRunCheck(DueRun due);

  const CrontabOptions options_;

  sync::Chan<model::CrontabTask> taskChan_{kQueueCapacity};
  sync::Chan<model::CrontabTask> stopTaskChan_{kQueueCapacity};
  sync::Chan<model::CrontabTask> killTaskChan_{kQueueCapacity};

  Mutex lock_;
  std::map<uint64_t, Handle> handleMap_ GUARDED_BY(lock_);

  // Ends the clock and the initial load (set by the destructor).
  const sync::Context closing_ = sync::WithCancel(sync::Context());
  // Run-check threads not yet ended.
  sync::WaitGroup runChecks_;
  std::vector<std::thread> workers_;  // started by run(), joined by the destructor
};

// The node's scheduler, created and started by the client's start-up.
extern Scheduler* globalCrontab;

}  // namespace halyard::client
