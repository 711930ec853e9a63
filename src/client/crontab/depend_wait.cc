#include "client/crontab/depend_wait.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <atomic>
#include <ctime>
#include <optional>
#include <utility>

#include "client/crontab/task_entity.h"
#include "client/node/globals.h"
#include "libs/formatters.h"
#include "libs/log.h"
#include "libs/sync/select.h"
#include "libs/sync/timer.h"

namespace halyard::client {

std::string md5Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr) != 1) {
    return std::string();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; i++) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0f];
  }
  return out;
}

std::vector<DependScript> newDependScripts(const std::string& entity_id, uint64_t task_id,
                                           const model::DependsTasks& depends) {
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
    step.timeout = v.Timeout;
    steps.push_back(std::move(step));
  }
  return steps;
}

namespace {

std::atomic<DependDispatcher*> dependDispatcher{nullptr};

// Leaves the waiting state for good; a wake-up that raced with the run's decision stays unread
// in `ready` and is dropped with it.
void stopWaiting(TaskEntity& e) {
  {
    MutexLock lock(e.dependsMu);
    e.dependState = DependWait::kGaveUp;
  }
  e.ready.TryRecv();
}

}  // namespace

void SetDependDispatcher(DependDispatcher* dispatcher) {
  dependDispatcher.store(dispatcher, std::memory_order_release);
}

bool wakeDependsWaiterLocked(TaskEntity& e, DependsOutcome outcome) {
  if (e.dependState != DependWait::kWaiting) return false;
  e.dependState = DependWait::kWoken;
  // The state lets exactly one outcome through, so the slot of `ready` is always free here.
  return e.ready.TrySend(std::move(outcome));
}

bool waitDependsDone(TaskEntity& e, const sync::Context& ctx) {
  std::vector<DependScript> steps;
  {
    MutexLock lock(e.dependsMu);
    steps = e.depends;
    // Waiting starts before the dispatch: a local step may finish before the select below.
    if (!steps.empty()) e.dependState = DependWait::kWaiting;
  }
  if (steps.empty()) {
    LOGF("{} depend length {}", e.name, 0);
    return true;
  }

  DependDispatcher* const dispatcher = dependDispatcher.load(std::memory_order_acquire);
  const bool pushed = dispatcher != nullptr && (e.sync ? dispatcher->pushPipeDepend(steps, "")
                                                       : dispatcher->pushDepends(steps));
  if (!pushed) {
    stopWaiting(e);
    e.logContent += fmt::format("[{} {}] ", Date(std::time(nullptr)), globalConfig.addr);
    e.logContent += "failed to exec depends push depends error!\n";
    return false;
  }

  sync::Timer limit(dispatcher->waitClock(), dispatcher->waitLimit());
  std::optional<DependsOutcome> outcome;
  const int ready = sync::Select(
      {sync::DoneCase(ctx), sync::TimerCase(limit), sync::RecvCase(e.ready, &outcome)});
  if (ready == 2 && outcome) {
    e.logContent = std::move(outcome->logContent);
    if (outcome->ok) {
      LOGF("{} exec all depends done", e.name);
      return true;
    }
    // A failed step stops the run: it does not go on with its command.
    LOGF("{} failed to exec depends step failed!", e.name);
    return false;
  }
  stopWaiting(e);
  if (ready == 1) LOGF("{} failed to exec depends wait timeout!", e.name);
  return false;
}

}  // namespace halyard::client
