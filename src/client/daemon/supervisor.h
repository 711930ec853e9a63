// daemon: the supervisor of the node's resident tasks. One worker (a thread only while requests
// wait) takes start, stop and delete requests from a queue one at a time; every started task gets a
// supervision worker (a thread) that runs its command, restarts it once a tick when FailedRestart
// is set, reports failed runs by mail and callback through the console, and keeps the task's row
// (status, process_num, start_at) up to date. A row's status is the task's wanted state: only a
// stop, a delete or the task's own end sets it to 0, never the node's shutdown, so the next start
// runs the task again.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "libs/status.h"
#include "libs/sync/chan.h"
#include "libs/sync/clock.h"
#include "libs/sync/context.h"
#include "libs/sync/on_demand_queue.h"
#include "libs/sync/wait_group.h"
#include "libs/thread_annotations.h"
#include "model/records.h"

namespace halyard::client {

class DaemonSupervisor;

// The action codes of a request; the same numbers as a row's status and as
// ActionDaemonTaskArgs::Action.
inline constexpr int64_t kDaemonStop = 0;
inline constexpr int64_t kDaemonStart = 1;
inline constexpr int64_t kDaemonDelete = 2;

// One action request, and, once started, the supervised task itself (the entry in taskMap).
struct SupervisedTask {
  model::DaemonTask task;                      // a copy of the row taken when the request was made
  client::DaemonSupervisor* daemon = nullptr;  // set by DaemonSupervisor::add
  // On a supervised task: the action that ended its supervision (stop or delete). Written by
  // the supervisor's worker, read by the supervision worker at its end.
  std::atomic<int64_t> action{kDaemonStop};
  // Cancelling it ends the supervision worker and kills the running command. Set under the
  // supervisor's lock as the request enters taskMap, never changed afterwards.
  sync::Context cancel;
  std::atomic<int64_t> processNum{0};  // 1 while the supervision worker runs
};

// The supervision period and its clock. The defaults are the shipped values; tests shorten the
// period.
struct DaemonOptions {
  sync::Duration period = std::chrono::seconds(1);
  const sync::Clock* clock = &sync::RealClock();
};

class DaemonSupervisor {
 public:
  // The capacity of the request queue the client's start-up gives.
  static constexpr size_t kQueueCapacity = 100;

  explicit DaemonSupervisor(size_t queue_capacity = kQueueCapacity, DaemonOptions options = {});
  // Closes the queue, ends the supervisor's worker after what was queued, cancels every
  // supervised task and waits for the supervision workers. The shipped program never destroys
  // the supervisor.
  ~DaemonSupervisor();
  DaemonSupervisor(const DaemonSupervisor&) = delete;
  DaemonSupervisor& operator=(const DaemonSupervisor&) = delete;

  // Sets process_num 0 on every row (no command of an earlier process is supervised), reads
  // every stored task and queues it with its row's status as the action (1 starts it again, 0
  // stops it, 2 deletes it), and starts the supervisor's worker. A read failure is logged and
  // the supervisor starts with no task. Call once.
  void run() EXCLUDES(lock_);

  // Queues `request` for the supervisor's worker, waiting while the queue is full; an absent
  // request is ignored. Logs "daemon.add(<name>)". Thread-safe.
  void add(std::shared_ptr<SupervisedTask> request);
  // add() of a fresh request for a copy of `task` with `action`.
  void add(const model::DaemonTask& task, int64_t action);

  // The number of supervised tasks (sent in the heartbeat). Thread-safe.
  int64_t count() EXCLUDES(lock_);

  // For the shutdown routine: under the lock, cancels every supervised task (its command is
  // killed; its worker writes process_num 0 and leaves the status as the operator wanted it,
  // so that the task runs again at the next start). Start requests handled afterwards are
  // refused. Doesn't wait: see waitDone(). Thread-safe.
  void cancelAll() EXCLUDES(lock_);

  // Blocks until every supervision worker has ended. Thread-safe.
  void waitDone();

 private:
  // The supervisor's worker's step: one request.
  void handleRequest(const std::shared_ptr<SupervisedTask>& d) EXCLUDES(lock_);
  void start(const std::shared_ptr<SupervisedTask>& d) EXCLUDES(lock_);
  void stop(const std::shared_ptr<SupervisedTask>& d) EXCLUDES(lock_);
  void remove(const std::shared_ptr<SupervisedTask>& d) EXCLUDES(lock_);
  // The supervision worker of `d`, already counted in wait_. Uncounts itself at its end.
  void supervise(const std::shared_ptr<SupervisedTask>& d, const sync::Context& ctx)
      EXCLUDES(lock_);
  // Runs the row write `write`, again while the database is busy; a failure is logged with the
  // task's name.
  void writeRow(const model::DaemonTask& t, const std::function<Status()>& write) const;

  const DaemonOptions options_;
  Mutex lock_;
  std::map<uint64_t, std::shared_ptr<SupervisedTask>> taskMap_ GUARDED_BY(lock_);
  bool closing_ GUARDED_BY(lock_) = false;  // set by cancelAll: no more starts
  sync::WaitGroup wait_;                    // the supervision workers alive
  // The request queue and the supervisor's worker, started by run(). Declared last: destroyed
  // first, so that its worker is gone before what it uses.
  sync::OnDemandQueue<std::shared_ptr<SupervisedTask>> taskChannel_;
};

// The node's supervisor, created and started by the client's start-up.
extern DaemonSupervisor* globalDaemon;

}  // namespace halyard::client
