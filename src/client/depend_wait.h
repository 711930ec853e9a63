// The dependency steps of one task run (dependScript) and the wait of a run for its steps
// (waitDependsDone). Dispatching steps to the node's dependency queue or to the console, and
// resolving them, belong to the dependency queue module; this file is the seam it plugs into.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "libs/status.h"
#include "libs/sync/context.h"
#include "model/records.h"

namespace halyard::client {

class taskEntity;

// One dependency step of one run. Built with the run; afterwards each step is written by one
// party at a time (the executor while it runs the step, then the worker that resolves it).
struct dependScript {
  uint64_t taskId = 0;       // the task that owns the step
  std::string taskEntityId;  // the run that waits for it
  std::string id;            // 32 lower-case hex digits, unique within the run
  std::string from;          // node that owns the task
  std::string command;
  std::string args;
  std::string dest;  // node that runs the step
  bool done = false;
  int64_t timeout = 0;  // seconds; 0 means the executor's default
  Status err;           // ok = the step succeeded (or has not finished)
  std::string name;     // "<position>-<base name>"
  std::string logContent;
};

// Lower-case hexadecimal MD5 digest of `text`. Thread-safe.
std::string md5Hex(std::string_view text);

// The steps of a run `entity_id` of task `task_id`, one per entry of `depends`, in order. Step k
// is named "k-<Name>", or "k-<md5 of "<Command>-<Args>-k">" when the entry has no name; its id
// is the md5 of its name.
std::vector<dependScript> newDependScripts(const std::string& entity_id, uint64_t task_id,
                                           const model::DependsTasks& depends);

// Waits until run `e` may run its command: true at once when it has no steps (logging
// "<name> depend length 0"). With steps it needs the dependency queue module to dispatch them;
// a run whose steps can't be dispatched gets the push-error line in its content buffer and
// false. Runs in the run's thread; `ctx` is the run's context.
bool waitDependsDone(taskEntity& e, const sync::Context& ctx);

}  // namespace halyard::client
