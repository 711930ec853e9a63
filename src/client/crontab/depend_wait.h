// The dependency steps of one task run (DependScript) and the run's wait for them (DependState).
// Dispatching steps to the node's dependency queue or to the console, and resolving them, belong
// to the dependency queue module, which plugs in as a DependDispatcher.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "libs/args.h"
#include "libs/status.h"
#include "libs/sync/chan.h"
#include "libs/sync/clock.h"
#include "libs/sync/context.h"
#include "libs/thread_annotations.h"
#include "model/records.h"

namespace halyard::client {

// One dependency step of one run. The run's copy lives in its DependState; the executor works
// on a copy of its own while it runs the step.
struct DependScript {
  uint64_t taskId = 0;       // the task that owns the step
  std::string taskEntityId;  // the run that waits for it
  std::string id;            // 32 lower-case hex digits, unique within the run
  std::string from;          // node that owns the task
  std::string command;
  std::string args;
  ArgsMode argsMode = ArgsMode::kBlanks;  // the owning task's
  std::string dest;                       // node that runs the step
  bool done = false;
  int64_t timeout = 0;  // seconds; 0 means the executor's default
  Status err;           // ok = the step succeeded (or has not finished)
  std::string name;     // "<position>-<base name>"
  std::string logContent;
};

// How far a run's wait for its steps has come. Only kWaiting accepts a wake-up; every other
// state drops it, so a late result never reaches a run that went on or gave up.
enum class DependWait {
  kIdle,     // steps not dispatched yet
  kWaiting,  // dispatched; the run waits (or is about to) for its outcome
  kWoken,    // the outcome was handed over
  kGaveUp,   // dispatch failed, the wait timed out or the run was cancelled
};

// What a woken run learns: whether it may run its command, and the collected output of its
// done steps in step order, which becomes the run's content buffer.
struct DependsOutcome {
  bool ok = false;
  std::string logContent;
};

// The node's dependency queue as seen from a run: dispatch of steps and the wait's limit.
class DependDispatcher {
 public:
  virtual ~DependDispatcher() = default;
  // Dispatches every step (local ones to the queue, the others in one batch to the console).
  // False when the batch could not be handed over. Thread-safe.
  virtual bool pushDepends(const std::vector<DependScript>& steps) = 0;
  // Dispatches the one step after the step `id` (the first when `id` is empty). True for an
  // empty list; false when nothing follows `id` or the dispatch failed. Thread-safe.
  virtual bool pushPipeDepend(const std::vector<DependScript>& steps, const std::string& id) = 0;
  // The clock and the time a run waits for its steps before it gives up (one hour shipped).
  virtual const sync::Clock& waitClock() const = 0;
  virtual sync::Duration waitLimit() const = 0;
};

// Installs the dispatcher that runs use; null (the start) means none, so that a run with steps
// can't dispatch them. The dispatcher must outlive every run that uses it. Thread-safe.
void SetDependDispatcher(DependDispatcher* dispatcher);

// Lower-case hexadecimal MD5 digest of `text`. Thread-safe.
std::string md5Hex(std::string_view text);

// The steps of a run `entity_id` of task `task_id`, one per entry of `depends`, in order, their
// arguments to be split as `args_mode` says (the task's choice). Step k is named "k-<Name>", or
// "k-<md5 of "<Command>-<Args>-k">" when the entry has no name; its id is the md5 of its name.
std::vector<DependScript> newDependScripts(const std::string& entity_id, uint64_t task_id,
                                           const model::DependsTasks& depends, ArgsMode args_mode);

// In which order a run dispatches its steps.
enum class StepOrder {
  kAllAtOnce,        // every step at once
  kOneAfterAnother,  // the first, then each one when the one before it succeeded
};

// What wakeIfSettled did.
enum class SettleResult {
  kPending,  // a step is still running and none failed: nothing to hand over yet
  kWoken,    // the outcome went to the waiting run
  kDropped,  // the run no longer waits (or was woken before): the outcome was dropped
};

// The dependency steps of one run and how far the run's wait for them has come. The run's thread
// waits (waitDone) while executors and RPC workers record the steps' results and wake it. Every
// method is thread-safe and takes the state's lock, which is never held while waiting or
// dispatching and is taken after the scheduler's lock, never before it.
class DependState {
 public:
  DependState() = default;
  DependState(const DependState&) = delete;
  DependState& operator=(const DependState&) = delete;

  // Replaces the steps. Call before the run waits.
  void setSteps(std::vector<DependScript> steps) EXCLUDES(mu_);
  // A copy of the steps with the results recorded so far.
  std::vector<DependScript> steps() const EXCLUDES(mu_);

  // Copies the result of `s` (err, output, from, dest) into the step with the same id and marks
  // it done: false when there is no such step.
  bool recordResult(const DependScript& s) EXCLUDES(mu_);
  // Records the result of `s` as recordResult does. Returns every step (the chain whose step
  // after `s` the caller dispatches) when `s` was found, succeeded and is not the last step and
  // the run still waits; empty otherwise.
  std::vector<DependScript> recordResultInChain(const DependScript& s) EXCLUDES(mu_);

  // Once every step is done or one failed, hands the outcome to the waiting run: ok unless a
  // step failed, with the output of the done steps in step order. Only the first outcome while
  // the run waits gets through. Never blocks.
  SettleResult wakeIfSettled() EXCLUDES(mu_);

  // Waits until run `run_name` may run its command. True at once when there are no steps
  // (logging "<run_name> depend length 0"); otherwise dispatches them in `order` and returns
  // true when all of them succeeded, false when they could not be dispatched (the push-error
  // line is appended to `log_content`), a step failed, the wait limit passed or `ctx` was
  // cancelled. When the steps finished, `log_content` (the run's content buffer) is replaced by
  // their collected output. Runs in the run's thread; call once per run.
  bool waitDone(const std::string& run_name, StepOrder order, const sync::Context& ctx,
                std::string& log_content) EXCLUDES(mu_);

 private:
  bool recordResultLocked(const DependScript& s) REQUIRES(mu_);
  // Hands `outcome` over if the run still waits, and then never again: false when dropped.
  bool wakeLocked(DependsOutcome outcome) REQUIRES(mu_);
  // Leaves the waiting state for good.
  void giveUp() EXCLUDES(mu_);

  mutable Mutex mu_;
  std::vector<DependScript> steps_ GUARDED_BY(mu_);
  DependWait wait_ GUARDED_BY(mu_) = DependWait::kIdle;
  // Carries the one outcome of the steps to the waiting run. A slot of one: the worker that
  // wakes the run never waits for it.
  sync::Chan<DependsOutcome> ready_{1};
};

}  // namespace halyard::client
