/*
 * Runs dependency steps of scheduled tasks and carries their results between nodes. Steps enter a
 * queue whose handler starts one detached executor per step; the executor runs the command under a
 * timeout, swaps dest and from so that dest names the waiting node, then settles the result
 * locally or reports it with Logic.DependDone. dispatch, pushDepends and pushPipeDepend queue
 * steps meant for this node and send the others to the console with Logic.Depends. ExecDepend and
 * ResolvedDepends are the inbound calls: one queues a step, the other applies a result coming
 * back.
 */
#include "client/depend/queue.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include "client/crontab/scheduler.h"
#include "client/crontab/task_entity.h"
#include "client/node/globals.h"
#include "client/node/rpc_call.h"
#include "client/runner/runner.h"
#include "libs/args.h"
#include "libs/log.h"
#include "libs/sync/context.h"
#include "model/task_args.h"

namespace halyard::client {

// The node's queue; null until something assigns it.
DependQueue* globalDepend = nullptr;

namespace {

// The text form of an error as the log lines show it; "<nil>" for none.
std::string errorText(const Status& s) { return s.ok() ? "<nil>" : s.message(); }

// `seconds` as a Duration, saturated at both ends instead of overflowing.
sync::Duration secondsDuration(int64_t seconds) {
  // Example: a timeout of INT64_MAX seconds returns Duration::max() instead of overflowing when
  // converted to the Duration's own unit.
  constexpr int64_t kMax =
      std::chrono::duration_cast<std::chrono::seconds>(sync::Duration::max()).count();
  constexpr int64_t kMin =
      std::chrono::duration_cast<std::chrono::seconds>(sync::Duration::min()).count();
  if (seconds >= kMax) return sync::Duration::max();
  if (seconds <= kMin) return sync::Duration::min();
  return std::chrono::seconds(seconds);
}

// Copies only the step's definition; ResolvedDepends adds the log content and error itself.
DependScript fromDependsTask(const model::DependsTask& t) {
  DependScript s;
  s.id = t.Id;
  s.taskEntityId = t.TaskEntityId;
  s.taskId = t.TaskId;
  s.dest = t.Dest;
  s.from = t.From;
  s.name = t.Name;
  s.command = t.Command;
  s.args = t.Args;
  s.argsMode = model::ArgsModeOf(t.QuotedArgs);
  s.timeout = t.Timeout;
  return s;
}

}  // namespace

model::DependsTask toDependsTask(const DependScript& s, bool with_result) {
  model::DependsTask t;
  t.Name = s.name;
  t.Dest = s.dest;
  t.From = s.from;
  t.TaskId = s.taskId;
  t.Id = s.id;
  t.TaskEntityId = s.taskEntityId;
  t.Command = s.command;
  t.Args = s.args;
  t.QuotedArgs = s.argsMode == ArgsMode::kQuoted;
  t.Timeout = s.timeout;
  // Results carry the error text and the log; outgoing steps are sent without them.
  if (with_result) {
    t.Err = s.err.ok() ? "" : s.err.message();
    t.LogContent = s.logContent;
  }
  return t;
}

DependQueue::DependQueue(size_t capacity, DependOptions options)
    : options_(std::move(options)),
      depends_(capacity, [this](DependScript step) { startExecutor(std::move(step)); }) {}

// The queue is closed and drained first, so no new executor can be counted once executors_ is
// waited on.
DependQueue::~DependQueue() {
  depends_.Close();
  depends_.Wait();
  executors_.Wait();
}

const std::string& DependQueue::addr() const {
  // An empty addr in the options falls back to the node's configured address, both for tests and
  // for the shipped program.
  return options_.addr.empty() ? globalConfig.addr : options_.addr;
}

Scheduler* DependQueue::scheduler() const {
  return options_.scheduler != nullptr ? options_.scheduler : globalCrontab;
}

void DependQueue::Add(DependScript step) { depends_.Send(std::move(step)); }

void DependQueue::run() { depends_.Start(); }

void DependQueue::startExecutor(DependScript s) {
  // Counted before the thread exists, so the destructor's wait cannot miss a step that is just
  // starting.
  executors_.Add(1);
  auto job = [this, s]() mutable {
    try {
      execute(std::move(s));
    } catch (const std::exception& e) {
      LOGLN("depend executor:", e.what());
    } catch (...) {
      LOGLN("depend executor:", "unknown failure");
    }
    executors_.Done();
  };
  try {
    std::thread(job).detach();
  } catch (const std::system_error& e) {
    // Without a thread of its own the step still runs, holding up the queue meanwhile.
    LOGLN("depend executor:", e.what());
    job();
  }
}

void DependQueue::execute(DependScript s) {
  // A timeout of 0 means the options' default step timeout.
  if (s.timeout == 0) s.timeout = options_.defaultStepTimeout;
  std::string output;
  Status err;
  const auto start = std::chrono::steady_clock::now();
  {
    const sync::Context ctx =
        sync::WithTimeout(sync::Context(), *options_.clock, secondsDuration(s.timeout));
    const std::string logdir =
        (std::filesystem::path(globalConfig.logPath) / "depend_task").lexically_normal().string();
    const std::string logname = fmt::format("{}-{}.log", s.taskId, s.id);
    if (s.argsMode == ArgsMode::kQuoted) {
      // The program is the command as written, like a task's own: quoting never changes it.
      err = wrapExecScript(ctx, {{s.command, s.args}}, s.argsMode, logdir, logname, output);
    } else {
      // Blank-split steps take their program from the command and the argument text together.
      const std::vector<std::string> pieces = SplitArgsAtBlanks(s.command + " " + s.args);
      std::string program;
      std::string rest;
      // Example: if the pieces are {"sh", "-c", "x"}, program becomes "sh" and rest becomes "-c
      // x".
      for (size_t k = 0; k < pieces.size(); k++) {
        if (k == 0) {
          program = pieces[k];
          continue;
        }
        if (!rest.empty()) rest += ' ';
        rest += pieces[k];
      }
      err = wrapExecScript(ctx, {{program, rest}}, s.argsMode, logdir, logname, output);
    }
    // Cancels the timeout context as soon as the run returns, before the logging and the RPC that
    // follow.
    ctx.Cancel();
  }
  const double cost =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  LOGF("exec {} {} {} cost {:.4f}s {}", s.name, s.command, s.args, cost, errorText(err));

  while (!output.empty() && output.back() == '\0') output.pop_back();
  s.logContent = std::move(output);
  s.done = true;
  s.err = err;
  // From here on dest names the node that waits for the step.
  std::swap(s.dest, s.from);
  // A result for this node is settled here, and no RPC is made.
  if (filterDepend(s)) return;

  bool reply = false;
  const Status call = rpcCall("Logic.DependDone", toDependsTask(s, true), &reply);
  if (!call.ok()) {
    LOGLN("Logic.DependDone error:", call.message(), "server addr:", globalConfig.rpcSrvAddr);
  }
  // A failed call leaves reply false, so it is logged a second time here.
  if (!reply) {
    LOGF("task {} {} {} call Logic.DependDone failed! err:{}", s.name, s.command, s.args,
         errorText(call));
  }
}

bool DependQueue::sendToServer(const model::DependsTasks& batch) {
  bool reply = false;
  const Status call = rpcCall("Logic.Depends", batch, &reply);
  // Success needs both a working call and a true reply.
  if (call.ok() && reply) return true;
  LOGLN("Logic.Depends error:", errorText(call), "server addr:", globalConfig.rpcSrvAddr);
  return false;
}

bool DependQueue::dispatch(const DependScript& step) {
  if (step.dest == addr()) {
    Add(step);
    return true;
  }
  return sendToServer({toDependsTask(step, false)});
}

bool DependQueue::pushDepends(const std::vector<DependScript>& steps) {
  model::DependsTasks batch;
  for (const DependScript& step : steps) {
    if (step.dest == addr()) {
      Add(step);
    } else {
      batch.push_back(toDependsTask(step, false));
    }
  }
  // Local steps are queued even when sending the batch fails; an empty batch needs no call and
  // counts as success.
  return batch.empty() || sendToServer(batch);
}

bool DependQueue::pushPipeDepend(const std::vector<DependScript>& steps, const std::string& id) {
  if (steps.empty()) return true;
  size_t next = 0;
  if (!id.empty()) {
    const auto it = std::find_if(steps.begin(), steps.end(),
                                 [&id](const DependScript& step) { return step.id == id; });
    // Example: with steps a, b, c, an empty id sends a, id "b" sends c, and "c" or an unknown id
    // returns false.
    if (it == steps.end() || it + 1 == steps.end()) return false;
    next = static_cast<size_t>(it - steps.begin()) + 1;
  }
  const DependScript& step = steps[next];
  LOGF("sync push {} <{} {}>", step.dest, step.command, step.args);
  return dispatch(step);
}

std::shared_ptr<TaskEntity> DependQueue::findRun(uint64_t task_id, const std::string& entity_id,
                                                 bool* task_found) const {
  *task_found = false;
  Scheduler* const cron = scheduler();
  if (cron == nullptr) return nullptr;
  // task_found is set as soon as the scheduler knows the task, even if no running entity matches
  // entity_id.
  const std::optional<std::vector<std::shared_ptr<TaskEntity>>> pool = cron->findTaskPool(task_id);
  if (!pool) return nullptr;
  *task_found = true;
  for (const std::shared_ptr<TaskEntity>& e : *pool) {
    if (e->id == entity_id) return e;
  }
  return nullptr;
}

bool DependQueue::filterDepend(const DependScript& s) {
  // Returns true for every result addressed to this node, even when the task or its entity is gone
  // (only logged); false means the result belongs elsewhere.
  if (s.dest != addr()) return false;
  bool task_found = false;
  const std::shared_ptr<TaskEntity> e = findRun(s.taskId, s.taskEntityId, &task_found);
  if (!task_found) {
    LOGF("cannot find task handle {} {} {}", s.name, s.command, s.args);
    return true;
  }
  if (e == nullptr) {
    LOGF("cannot find task entity {} {} {}", s.name, s.command, s.args);
    return true;
  }
  settle(*e, s);
  return true;
}

void DependQueue::settle(TaskEntity& e, const DependScript& s) {
  if (e.sync) {
    const std::vector<DependScript> chain = e.depends.recordResultInChain(s);
    // If the next step of the chain is pushed, the entity keeps waiting. After the last step
    // pushPipeDepend returns false, so control falls through to the wake.
    if (!chain.empty() && pushPipeDepend(chain, s.id)) return;
  } else {
    e.depends.recordResult(s);
  }

  if (!s.err.ok()) {
    LOGF("depend {} {} {} exec failed {} try to stop master task", s.name, s.command, s.args,
         s.err.message());
  }
  // kDropped means the entity had stopped waiting, so this result is only logged.
  if (e.depends.wakeIfSettled() == SettleResult::kDropped) {
    LOGF("{} no longer waits for its depends, result of {} dropped", e.name, s.name);
  }
}

// Always replies true; the step is run later by the queue.
Status DependQueue::ExecDepend(const model::DependsTask& t, bool* reply) {
  Add(fromDependsTask(t));
  *reply = true;
  LOGF("task {} {} {} add to execution queue ", t.Name, t.Command, t.Args);
  return Status::OK();
}

Status DependQueue::ResolvedDepends(const model::DependsTask& t, bool* reply) {
  DependScript s = fromDependsTask(t);
  s.logContent = t.LogContent;
  s.err = t.Err.empty() ? Status::OK() : Status::Error(t.Err);
  s.done = true;

  bool task_found = false;
  bool step_found = false;
  if (const std::shared_ptr<TaskEntity> e = findRun(t.TaskId, t.TaskEntityId, &task_found)) {
    // step_found is true only when the entity exists and recordResult accepts the step.
    step_found = e->depends.recordResult(s);
  }
  if (!step_found) {
    LOGF("resolvedDepends not exists taskId:{}", t.TaskId);
    *reply = false;
    return Status::OK();
  }
  *reply = filterDepend(s);
  return Status::OK();
}

}  // namespace halyard::client
