// depend: the node's dependency queue. It runs the dependency steps meant for this node, one
// executor thread per step, sends their results back to the node that waits for them, and on
// the waiting node dispatches steps (here or through the console) and resolves their results.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/crontab/depend_wait.h"
#include "libs/status.h"
#include "libs/sync/chan.h"
#include "libs/sync/clock.h"
#include "libs/sync/on_demand_queue.h"
#include "libs/sync/wait_group.h"
#include "model/records.h"

namespace halyard::client {

class Scheduler;
class TaskEntity;

// Where a queue finds its node and how long things may take. The defaults are the shipped
// values; tests give a node its own address and scheduler, and a FakeClock.
struct DependOptions {
  std::string addr;                // this node's address; empty: globalConfig.addr
  Scheduler* scheduler = nullptr;  // where waiting runs are looked up; null: globalCrontab
  const sync::Clock* clock = &sync::RealClock();  // steps' time-outs and the runs' wait
  int64_t defaultStepTimeout = 600;               // seconds, for a step whose timeout is 0
  sync::Duration waitLimit = std::chrono::hours(1);
};

class DependQueue final : public DependDispatcher {
 public:
  static constexpr size_t kCapacity = 100;

  explicit DependQueue(size_t capacity = kCapacity, DependOptions options = {});
  // Closes the queue, ends the worker and waits for every executor. Shipped code never calls
  // it: the process ends without destroying the queue.
  ~DependQueue() override;
  DependQueue(const DependQueue&) = delete;
  DependQueue& operator=(const DependQueue&) = delete;

  // Puts `step` on the queue, waiting while it is full. Thread-safe.
  void Add(DependScript step);
  // Starts the dependency worker, which starts an executor for each queued step and never
  // waits for one, and returns. The worker is a thread only while steps are queued. Call once.
  void run();

  // DependDispatcher. Failures of the console call are logged as "Logic.Depends error: <error>
  // server addr: <server_addr>". Thread-safe.
  bool pushDepends(const std::vector<DependScript>& steps) override;
  bool pushPipeDepend(const std::vector<DependScript>& steps, const std::string& id) override;
  const sync::Clock& waitClock() const override { return *options_.clock; }
  sync::Duration waitLimit() const override { return options_.waitLimit; }

  // Takes finished step `s` (its dest names the waiting node): false when that is not this
  // node. Otherwise records the result in the waiting run's step, dispatches the next step in
  // sync mode (unless `s` failed) and wakes the run once every step is done or a step failed;
  // true, also when the task or run is gone (logged). Thread-safe.
  bool filterDepend(const DependScript& s);

  // CrontabTask.ExecDepend: queues the step `t` to run here; reply true.
  Status ExecDepend(const model::DependsTask& t, bool* reply);
  // CrontabTask.ResolvedDepends: the result `t` of a step this node waits for. Reply: whether
  // the run and step were found and `t` names this node ("resolvedDepends not exists taskId:<id>"
  // and false when they are gone). Never an error.
  Status ResolvedDepends(const model::DependsTask& t, bool* reply);

 private:
  const std::string& addr() const;
  Scheduler* scheduler() const;  // null when there is none
  // Queues a local step or sends one remote step to the console; false when that failed.
  bool dispatch(const DependScript& step);
  bool sendToServer(const model::DependsTasks& batch);
  // The step executor: runs `s` under its time-out, then hands its result on.
  void execute(DependScript s);
  void startExecutor(DependScript s);
  // The run `entity_id` among the runs of task `task_id`; null when it or the task is gone.
  std::shared_ptr<TaskEntity> findRun(uint64_t task_id, const std::string& entity_id,
                                      bool* task_found) const;
  // Records the result `s` in run `e`, then dispatches the next step or wakes the run.
  void settle(TaskEntity& e, const DependScript& s);

  const DependOptions options_;
  sync::WaitGroup executors_;  // executors not yet ended
  // Declared last: destroyed first, so that its worker is gone before what it uses.
  sync::OnDemandQueue<DependScript> depends_;
};

// The step as it travels: every field, the result (Err, LogContent) only when `with_result`.
model::DependsTask toDependsTask(const DependScript& s, bool with_result);

// The node's dependency queue, created and started by the client's start-up.
extern DependQueue* globalDepend;

}  // namespace halyard::client
