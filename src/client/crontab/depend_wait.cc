/*
 * Builds a run's dependency steps, records their results under one lock and hands the run a single
 * outcome. newDependScripts makes the steps and setSteps stores them. waitDone then marks the run
 * as waiting, dispatches a copy of the steps through the installed dispatcher, and selects on
 * cancellation, the wait limit and `ready_`. Workers call recordResult or recordResultInChain,
 * then wakeIfSettled, whose wakeLocked sends at most one outcome. giveUp moves the state out of
 * waiting and drains `ready_`, so a late outcome is dropped.
 */
#include "client/crontab/depend_wait.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <atomic>
#include <ctime>
#include <optional>
#include <utility>

#include "client/node/globals.h"
#include "libs/formatters.h"
#include "libs/log.h"
#include "libs/sync/select.h"
#include "libs/sync/timer.h"

namespace halyard::client {

std::string md5Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // On digest failure the result is an empty string, not a partial one.
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr) != 1) {
    return std::string();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  // Each digest byte becomes two hex digits, high nibble first, so MD5's 16 bytes give 32
  // characters.
  for (unsigned int i = 0; i < length; i++) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0f];
  }
  return out;
}

std::vector<DependScript> newDependScripts(const std::string& entity_id, uint64_t task_id,
                                           const model::DependsTasks& depends, ArgsMode args_mode) {
  std::vector<DependScript> steps;
  steps.reserve(depends.size());
  for (size_t k = 0; k < depends.size(); k++) {
    const model::DependsTask& v = depends[k];
    const std::string base =
        v.Name.empty() ? md5Hex(fmt::format("{}-{}-{}", v.Command, v.Args, k)) : v.Name;
    DependScript step;
    step.taskId = task_id;
    step.taskEntityId = entity_id;
    step.name = fmt::format("{}-{}", k, base);
    step.id = md5Hex(step.name);
    step.from = v.From;
    step.dest = v.Dest;
    step.command = v.Command;
    step.args = v.Args;
    step.argsMode = args_mode;
    step.timeout = v.Timeout;
    steps.push_back(std::move(step));
  }
  return steps;
}

namespace {

// An atomic pointer lets SetDependDispatcher and waitDone run on different threads without a lock;
// release/acquire makes the dispatcher's setup visible to the waiting run.
std::atomic<DependDispatcher*> dependDispatcher{nullptr};

}  // namespace

void SetDependDispatcher(DependDispatcher* dispatcher) {
  dependDispatcher.store(dispatcher, std::memory_order_release);
}

void DependState::setSteps(std::vector<DependScript> steps) {
  MutexLock lock(mu_);
  steps_ = std::move(steps);
}

std::vector<DependScript> DependState::steps() const {
  MutexLock lock(mu_);
  return steps_;
}

bool DependState::recordResultLocked(const DependScript& s) {
  // Only the first step with the same id is updated, and only its result fields; command, args and
  // timeout stay as built.
  for (DependScript& step : steps_) {
    if (step.id != s.id) continue;
    step.dest = s.dest;
    step.from = s.from;
    step.logContent = s.logContent;
    step.err = s.err;
    step.done = true;
    return true;
  }
  return false;
}

bool DependState::recordResult(const DependScript& s) {
  MutexLock lock(mu_);
  return recordResultLocked(s);
}

std::vector<DependScript> DependState::recordResultInChain(const DependScript& s) {
  MutexLock lock(mu_);
  const bool found = recordResultLocked(s);
  // A failed step ends a chain: the run will not run its command, so its successors are not
  // dispatched. Neither are they for a run that no longer waits.
  if (found && s.err.ok() && wait_ == DependWait::kWaiting && steps_.back().id != s.id) {
    return steps_;
  }
  return {};
}

bool DependState::wakeLocked(DependsOutcome outcome) {
  if (wait_ != DependWait::kWaiting) return false;
  wait_ = DependWait::kWoken;
  // The state lets exactly one outcome through, so the slot of `ready_` is always free here.
  return ready_.TrySend(std::move(outcome));
}

SettleResult DependState::wakeIfSettled() {
  MutexLock lock(mu_);
  bool all_done = true;
  bool failed = false;
  std::string collected;
  for (const DependScript& step : steps_) {
    if (!step.done) {
      all_done = false;
      continue;
    }
    collected += step.logContent;
    if (!step.err.ok()) failed = true;
  }
  // A failure settles at once: with three steps where step 0 failed and the others are still
  // pending, the outcome is not ok and carries only step 0's output.
  if (!all_done && !failed) return SettleResult::kPending;
  return wakeLocked(DependsOutcome{.ok = !failed, .logContent = std::move(collected)})
             ? SettleResult::kWoken
             : SettleResult::kDropped;
}

void DependState::giveUp() {
  {
    MutexLock lock(mu_);
    wait_ = DependWait::kGaveUp;
  }
  // A wake-up that raced with the run's decision stays unread in `ready_` and is dropped here.
  ready_.TryRecv();
}

bool DependState::waitDone(const std::string& run_name, StepOrder order, const sync::Context& ctx,
                           std::string& log_content) {
  std::vector<DependScript> steps;
  {
    MutexLock lock(mu_);
    // The copy lets the dispatch happen after the lock is released, since the lock is never held
    // while dispatching.
    steps = steps_;
    // Waiting starts before the dispatch: a local step may finish before the select below.
    if (!steps.empty()) wait_ = DependWait::kWaiting;
  }
  if (steps.empty()) {
    LOGF("{} depend length {}", run_name, 0);
    return true;
  }

  DependDispatcher* const dispatcher = dependDispatcher.load(std::memory_order_acquire);
  const bool pushed = dispatcher != nullptr &&
                      (order == StepOrder::kOneAfterAnother ? dispatcher->pushPipeDepend(steps, "")
                                                            : dispatcher->pushDepends(steps));
  if (!pushed) {
    giveUp();
    log_content += fmt::format("[{} {}] ", Date(std::time(nullptr)), globalConfig.addr);
    log_content += "failed to exec depends push depends error!\n";
    return false;
  }

  sync::Timer limit(dispatcher->waitClock(), dispatcher->waitLimit());
  std::optional<DependsOutcome> outcome;
  // Select returns the index of the ready case: 0 for cancellation, 1 for the timer, 2 for an
  // outcome on `ready_`.
  const int ready =
      sync::Select({sync::DoneCase(ctx), sync::TimerCase(limit), sync::RecvCase(ready_, &outcome)});
  if (ready == 2 && outcome) {
    log_content = std::move(outcome->logContent);
    if (outcome->ok) {
      LOGF("{} exec all depends done", run_name);
      return true;
    }
    // A failed step stops the run: it does not go on with its command.
    LOGF("{} failed to exec depends step failed!", run_name);
    return false;
  }
  // Reached on cancellation, on timeout, or when the receive case fired without an outcome. Giving
  // up makes any later wake-up a drop.
  giveUp();
  if (ready == 1) LOGF("{} failed to exec depends wait timeout!", run_name);
  return false;
}

}  // namespace halyard::client
