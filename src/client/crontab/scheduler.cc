/*
 * Schedules crontab tasks: handleMap_ maps each task ID to a Handle with the task's record, an
 * optional SchedulingWorker and a pool of TaskEntity runs. Add, stop and kill requests go through
 * three channels that queueLoop serves on its own thread, and run() feeds the tasks whose State is
 * nonzero into the add channel. Each period, tick runs every due worker's task as a new pool
 * entity on a detached thread counted by runChecks_. A worker's `active` count holds its handle
 * while runs go on, so a stopped worker is removed, and its row written, only when the count
 * reaches zero. Locks go lock_ first, then a record's mu.
 */
#include "client/crontab/scheduler.h"

#include <fmt/format.h>

#include <ctime>
#include <exception>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "client/crontab/run_history.h"
#include "cron/cron_match.h"
#include "libs/log.h"
#include "libs/sync/select.h"
#include "libs/sync/timer.h"
#include "model/json_text.h"
#include "model/schema.h"

namespace halyard::client {

Scheduler* globalCrontab = nullptr;

namespace {

// localtime_r writes into a caller-owned struct, so ticks on different threads do not share a
// buffer.
std::tm localTime(sync::WallTime t) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&seconds, &local);
  return local;
}

// Whether the schedule `c` is due at the local time `t`; the fields are tested from the month
// down to the minute, stopping at the first that fails.
bool isDue(const model::CrontabArgs& c, const std::tm& t) { return cron::IsDue(c, t); }

// The task is encoded under its record lock and logged after the lock is released.
void logTaskPanic(TaskRecord& record) {
  std::string text;
  {
    MutexLock lock(record.mu);
    text = model::EncodeJson(model::ToJson(record.task));
  }
  LOGF("task panic:{}\n", text);
}

}  // namespace

Scheduler::Scheduler(CrontabOptions options) : options_(options) {}

// The order matters. Cancelling closing_ ends clockLoop and the loader thread's sends, and closing
// the channels lets queueLoop drain them and return. Only after the joins are the runs left in the
// pools cancelled, and Wait then blocks until every detached run thread, which captures `this`, is
// done.
Scheduler::~Scheduler() {
  closing_.Cancel();
  taskChan_.Close();
  stopTaskChan_.Close();
  killTaskChan_.Close();
  for (std::thread& worker : workers_) worker.join();
  {
    MutexLock lock(lock_);
    for (auto& [id, h] : handleMap_) {
      for (const auto& e : h.taskPool) e->cancelRun();
    }
  }
  runChecks_.Wait();
}

void Scheduler::add(const model::CrontabTask& task) { taskChan_.Send(task); }
void Scheduler::stop(const model::CrontabTask& task) { stopTaskChan_.Send(task); }
void Scheduler::kill(const model::CrontabTask& task) { killTaskChan_.Send(task); }

// This runs the task at once on the caller's thread, outside the schedule. Without a handle, one
// is made with no worker, which a later addTask fills in.
void Scheduler::quickStart(const model::CrontabTask& task, std::string* content) {
  auto record = std::make_shared<TaskRecord>(task);
  std::shared_ptr<TaskEntity> e = newTaskEntity(record, options_.run);
  e->trigger = kTriggerRunNow;
  {
    MutexLock lock(lock_);
    auto it = handleMap_.find(task.ID);
    if (it != handleMap_.end()) {
      // The run's figures belong in the record the scheduler holds for the task.
      e->taskArgs = it->second.crontabTask;
      it->second.taskPool.push_back(e);
    } else {
      Handle h;
      h.crontabTask = record;
      h.taskPool.push_back(e);
      handleMap_.emplace(task.ID, std::move(h));
    }
  }
  e->exec(content);
}

// `change` runs under lock_ and the record's mu; a task with no handle is left unchanged, and OK
// is returned.
Status Scheduler::update(uint64_t id, const std::function<Status(model::CrontabTask*)>& change) {
  MutexLock lock(lock_);
  auto it = handleMap_.find(id);
  if (it == handleMap_.end()) return Status::OK();
  TaskRecord& record = *it->second.crontabTask;
  MutexLock record_lock(record.mu);
  return change(&record.task);
}

void Scheduler::deleteTask(const model::CrontabTask& task) {
  // The row is deleted first; on failure, the task keeps running and nothing is queued.
  Result<int64_t> deleted = model::Delete<model::CrontabTask>(R"("id" = ?)", {task.ID});
  if (!deleted.ok()) {
    LOGLN("failed delete", task.Name, fmt::format("({})", task.ID));
    return;
  }
  // Kill cancels the pooled runs and stop ends the worker; both go through the channels, so they
  // take effect when queueLoop serves them.
  kill(task);
  stop(task);
  LOGLN("delete", task.Name, task.ID);
}

std::optional<std::vector<std::shared_ptr<TaskEntity>>> Scheduler::findTaskPool(uint64_t id) {
  MutexLock lock(lock_);
  auto it = handleMap_.find(id);
  if (it == handleMap_.end()) return std::nullopt;
  // This copies the shared pointers, so the caller can use the entities after lock_ is released.
  return std::vector<std::shared_ptr<TaskEntity>>(it->second.taskPool.begin(),
                                                  it->second.taskPool.end());
}

int64_t Scheduler::count() {
  MutexLock lock(lock_);
  return static_cast<int64_t>(handleMap_.size());
}

void Scheduler::run() {
  // The counters are reset and the rows read before any worker runs, so that no add can be
  // overwritten by the reset or missed by the read.
  std::vector<model::CrontabTask> scheduled = loadScheduledTasks();
  // The first tick falls one period after this call, and its deadline is computed before any
  // thread starts.
  const sync::SteadyTime first = sync::DeadlineAfter(*options_.clock, options_.period);
  workers_.emplace_back([this, tasks = std::move(scheduled)]() mutable {
    for (model::CrontabTask& task : tasks) {
      // Send returns false once closing_ is cancelled, and the thread then stops feeding.
      if (!taskChan_.Send(std::move(task), closing_)) return;
    }
  });
  // With another driver, no clock thread starts here; ClockChore offers the same tick for a timer
  // thread.
  if (options_.clock_driver == ClockDriver::kOwnThread) {
    workers_.emplace_back([this, first] { clockLoop(first); });
  }
  workers_.emplace_back([this] { queueLoop(); });
}

void Scheduler::cancelAllForShutdown() {
  MutexLock lock(lock_);
  for (auto& [id, h] : handleMap_) {
    for (const auto& e : h.taskPool) e->cancelRun();
    LOGF("kill {}", id);
  }
}

std::vector<model::CrontabTask> Scheduler::loadScheduledTasks() {
  // The counters of every row are reset with no condition, and a failure is ignored while loading
  // goes on.
  model::UpdateColumns<model::CrontabTask>({{"timer_counter", 0}, {"number_process", 0}}, "", {})
      .status()
      .IgnoreError();
  Result<std::vector<model::CrontabTask>> tasks = model::FindList<model::CrontabTask>({});
  if (!tasks.ok()) {
    LOGLN("load crontab tasks:", tasks.status().message());
    return {};
  }
  std::vector<model::CrontabTask> scheduled;
  for (model::CrontabTask& task : *tasks) {
    // State 0 marks a stopped task, so only the rest are scheduled again.
    if (task.State != 0) scheduled.push_back(std::move(task));
  }
  return scheduled;
}

void Scheduler::clockLoop(sync::SteadyTime first) {
  const sync::Clock& clock = *options_.clock;
  const sync::Duration period = options_.period;
  sync::SteadyTime next = first;
  sync::Timer timer(clock, next - clock.SteadyNow());
  for (;;) {
    // Select returns the index of the case that fired, and 0 means closing_ was cancelled.
    if (sync::Select({sync::DoneCase(closing_), sync::TimerCase(timer)}) == 0) return;
    tick(clock.Now());
    const sync::SteadyTime now = clock.SteadyNow();
    // For example, with a period of 60 s, next at 60 s and now at 190 s after handling:
    // (190-60)/60 = 2, plus 1 gives 3 periods, so next becomes 240 s and the timer waits 50 s.
    next += period;
    // Signals that fell due while this one was handled are dropped, like the ticks of a ticker
    // whose reader was busy.
    if (next <= now) next += ((now - next) / period + 1) * period;
    timer.Reset(next - now);
  }
}

// This is the same tick as clockLoop, but for a timer thread that runs it on a grid of `period`,
// the first one period after start.
sync::Chore Scheduler::ClockChore() {
  return {.period = options_.period,
          .first_delay = options_.period,
          .pace = sync::Pace::kGrid,
          .run_on = sync::RunOn::kTimerThread,
          .run = [this](const sync::Context&) { tick(options_.clock->Now()); }};
}

void Scheduler::tick(sync::WallTime now) {
  const std::tm local = localTime(now);
  std::vector<DueRun> due;
  {
    MutexLock lock(lock_);
    for (auto& [id, h] : handleMap_) {
      // A handle made by quickStart has no worker, so it is never due.
      if (!h.worker) {
        LOGF("clock:{} is closed", id);
        continue;
      }
      // A stopping worker no longer takes the signal: this minute is lost for it.
      if (h.worker->stopping) continue;
      try {
        int64_t max_concurrent = 0;
        {
          MutexLock record_lock(h.worker->task->mu);
          // The continue leaves the record lock's scope, which releases the lock.
          if (!isDue(h.worker->task->task.C, local)) continue;
          max_concurrent = h.worker->task->task.MaxConcurrent;
        }
        std::shared_ptr<TaskEntity> e = newTaskEntity(h.worker->task, options_.run);
        appendToPoolLocked(h, e, max_concurrent);
        // `active` is raised under lock_ before the run starts, so a stop that comes in meanwhile
        // defers the worker's removal to activityDone.
        h.worker->active++;
        due.push_back(DueRun{id, h.worker, std::move(e)});
      } catch (const std::exception&) {
        logTaskPanic(*h.worker->task);
      }
    }
  }
  // The threads are started after lock_ is released.
  for (DueRun& d : due) startRunCheck(std::move(d));
}

void Scheduler::appendToPoolLocked(Handle& h, const std::shared_ptr<TaskEntity>& e,
                                   int64_t max_concurrent) {
  // For example, a limit of 2 with a pool of 2 when this entity is added gives size 3 and an
  // excess of 1, so the oldest entity, at the front, is cancelled and dropped.
  h.taskPool.push_back(e);
  const auto size = static_cast<int64_t>(h.taskPool.size());
  // A negative limit cuts the whole pool, like 0.
  const int64_t excess = max_concurrent < 0 ? size : size - max_concurrent;
  for (int64_t k = 0; k < excess; k++) {
    std::shared_ptr<TaskEntity> old = std::move(h.taskPool.front());
    h.taskPool.pop_front();
    if (old->cancelRun()) LOGF("taskPool: clean {} {}", old->name, k);
  }
}

void Scheduler::startRunCheck(DueRun due) {
  // The run is counted before its thread exists, so the destructor's Wait cannot miss it.
  runChecks_.Add(1);
  try {
    std::thread([this, due]() mutable {
      {
        // `due` is moved into an inner scope so the entity and worker are released before Done
        // lets the destructor go on.
        DueRun d = std::move(due);
        try {
          d.entity->exec(nullptr);
        } catch (const std::exception&) {
          logTaskPanic(*d.worker->task);
        }
        activityDone(d.id, d.worker);
      }
      runChecks_.Done();
    }).detach();
  } catch (const std::system_error&) {
    logTaskPanic(*due.worker->task);
    activityDone(due.id, due.worker);
    runChecks_.Done();
  }
}

void Scheduler::startWorker(const std::shared_ptr<SchedulingWorker>& worker) {
  uint64_t id = 0;
  // This marks the task running, in memory and in its row, and adds one to its timer counter.
  worker->task->UpdateRow([&id](model::CrontabTask& t) -> model::Assignments {
    id = t.ID;
    ++t.TimerCounter;
    t.State = 1;
    return {{"state", t.State}, {"timer_counter", t.TimerCounter}};
  });
  // This drops the `active` of 1 the worker was created with; if a stop arrived during the update,
  // this call removes and finishes the worker.
  activityDone(id, worker);
}

void Scheduler::activityDone(uint64_t id, const std::shared_ptr<SchedulingWorker>& worker) {
  bool finished = false;
  {
    MutexLock lock(lock_);
    // Only the last activity of a stopping worker removes the handle, and finishWorker's row write
    // happens outside lock_.
    if (--worker->active == 0 && worker->stopping) {
      removeHandleLocked(id, worker);
      finished = true;
    }
  }
  if (finished) finishWorker(id, worker);
}

// This returns true only when the caller must call finishWorker. A repeated stop returns false,
// and with runs still active the last activityDone finishes the worker instead.
bool Scheduler::cancelWorkerLocked(uint64_t id, Handle& h) {
  std::shared_ptr<SchedulingWorker> worker = h.worker;
  if (worker->stopping) return false;
  worker->stopping = true;
  if (worker->active > 0) return false;
  removeHandleLocked(id, worker);
  return true;
}

void Scheduler::removeHandleLocked(uint64_t id, const std::shared_ptr<SchedulingWorker>& worker) {
  {
    MutexLock record_lock(worker->task->mu);
    worker->task->task.State = 0;
  }
  auto it = handleMap_.find(id);
  // The handle is erased only when it still holds this worker, so a handle given a new worker by
  // addTask is kept.
  if (it != handleMap_.end() && it->second.worker == worker) handleMap_.erase(it);
}

void Scheduler::finishWorker(uint64_t id, const std::shared_ptr<SchedulingWorker>& worker) {
  std::string name;
  {
    MutexLock lock(worker->task->mu);
    name = worker->task->task.Name;
  }
  LOGF("stop {} (ID:{}) ok", name, id);
  worker->task->UpdateRow([](model::CrontabTask& t) -> model::Assignments {
    // This undoes startWorker's increment and writes the last run figures held in the record.
    t.TimerCounter--;
    t.State = 0;
    return {{"state", t.State},
            {"last_cost_time", t.LastCostTime},
            {"last_exec_time", t.LastExecTime},
            {"last_exit_status", t.LastExitStatus},
            {"number_process", t.NumberProcess},
            {"timer_counter", t.TimerCounter}};
  });
}

void Scheduler::queueLoop() {
  constexpr size_t kQueues = 3;  // add, stop, kill
  std::optional<model::CrontabTask> added;
  std::optional<model::CrontabTask> stopped;
  std::optional<model::CrontabTask> killed;
  const sync::Case cases[kQueues] = {sync::RecvCase(taskChan_, &added),
                                     sync::RecvCase(stopTaskChan_, &stopped),
                                     sync::RecvCase(killTaskChan_, &killed)};
  // The queue served last goes to the back, so that a busy queue never starves the others.
  size_t first = 0;
  for (;;) {
    const sync::Case order[kQueues] = {cases[first], cases[(first + 1) % kQueues],
                                       cases[(first + 2) % kQueues]};
    // Select returns an index into `order`, which is mapped back here to a queue. For example,
    // first 2 and index 1 give queue (2+1)%3 = 0, the add queue, and the next round starts with
    // stop.
    const size_t queue = (first + static_cast<size_t>(sync::Select(order))) % kQueues;
    first = (queue + 1) % kQueues;
    std::optional<model::CrontabTask>& task = queue == 0 ? added : queue == 1 ? stopped : killed;
    if (!task) break;  // closed: the scheduler is being destroyed
    if (queue == 0) {
      addTask(*task);
    } else if (queue == 1) {
      stopTask(*task);
    } else {
      killTask(*task);
    }
    // The slot is cleared so the next receive fills it afresh.
    task.reset();
  }
  // The destructor closes all three queues; what they still hold is served as before.
  while (std::optional<model::CrontabTask> task = taskChan_.Recv()) addTask(*task);
  while (std::optional<model::CrontabTask> task = stopTaskChan_.Recv()) stopTask(*task);
  while (std::optional<model::CrontabTask> task = killTaskChan_.Recv()) killTask(*task);
}

void Scheduler::addTask(const model::CrontabTask& task) {
  auto record = std::make_shared<TaskRecord>(task);
  std::shared_ptr<SchedulingWorker> started;
  bool created = false;
  {
    MutexLock lock(lock_);
    auto it = handleMap_.find(task.ID);
    if (it == handleMap_.end()) {
      // `active` starts at 1, so the worker cannot be removed before startWorker has written its
      // row.
      started = std::make_shared<SchedulingWorker>(SchedulingWorker{record, false, 1});
      Handle h;
      h.worker = started;
      h.crontabTask = record;
      handleMap_.emplace(task.ID, std::move(h));
      created = true;
    } else if (!it->second.worker) {
      // A handle left by a run-now request keeps its record; the worker runs with this one.
      started = std::make_shared<SchedulingWorker>(SchedulingWorker{record, false, 1});
      it->second.worker = started;
    }
  }
  // An existing handle that already has a worker starts nothing.
  if (started) startWorker(started);
  // "add" is logged only for a new handle; a run-now handle given a worker logs "exists".
  if (created) {
    LOGF("add task {} (ID:{})", task.Name, task.ID);
  } else {
    LOGF("task {} (ID:{}) exists", task.Name, task.ID);
  }
}

void Scheduler::stopTask(const model::CrontabTask& task) {
  std::shared_ptr<SchedulingWorker> finished;
  {
    MutexLock lock(lock_);
    auto it = handleMap_.find(task.ID);
    if (it == handleMap_.end()) {
      LOGF("stop: can not found timer {}", task.Name);
    } else if (!it->second.worker) {
      LOGF("stop timer {}  failed cancel function is nil", task.Name);
    } else {
      std::shared_ptr<SchedulingWorker> worker = it->second.worker;
      // The worker goes to finishWorker here only when cancelWorkerLocked removed it now;
      // otherwise the last activityDone finishes it.
      if (cancelWorkerLocked(task.ID, it->second)) finished = worker;
      LOGF("try to stop timer {}", task.Name);
    }
  }
  if (finished) finishWorker(task.ID, finished);
}

void Scheduler::killTask(const model::CrontabTask& task) {
  std::deque<std::shared_ptr<TaskEntity>> pool;
  {
    MutexLock lock(lock_);
    auto it = handleMap_.find(task.ID);
    if (it == handleMap_.end()) {
      LOGF("kill: can not found {}", task.Name);
      return;
    }
    // The pool is copied so the runs are cancelled outside lock_, and the handle's own pool is
    // left unchanged.
    pool = it->second.taskPool;
  }
  for (size_t k = 0; k < pool.size(); k++) {
    if (pool[k]->cancelRun()) {
      LOGLN("kill", task.Name, task.ID, k);
    } else {
      LOGLN("kill", task.Name, task.ID, k, "but cancel handler is nul");
    }
  }
}

}  // namespace halyard::client
