// ContextWatcher: kills a command's process tree as soon as the context of its run is done.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "libs/kproc/child.h"
#include "libs/sync/chan.h"
#include "libs/sync/context.h"
#include "libs/thread_annotations.h"

namespace halyard::kproc::internal {

// One thread watches the contexts of all running commands: a Select over the done case of
// every watched context plus a wake-up channel for changes to the set. A thread per command
// would add a thread start and a stack to every run, and a context offers no descriptor that a
// reader's poll() could wait on; one Select over N contexts costs O(N) per change, which is
// small next to starting a process.
class ContextWatcher {
 public:
  // The process-wide watcher; its thread starts with the first call and is never stopped.
  static ContextWatcher& Shared();

  // Calls child->KillAll() once `ctx` is done (at once if it already is), unless Unwatch(id)
  // came first. Returns the id; 0 for a context that can never be done (nothing is watched).
  // Thread-safe.
  uint64_t Watch(const sync::Context& ctx, std::shared_ptr<Child> child) EXCLUDES(mu_);
  // Stops watching `id` (0 is ignored). A kill already under way may still finish; it is
  // harmless because Child::KillAll does nothing once the child is reaped. Thread-safe.
  void Unwatch(uint64_t id) EXCLUDES(mu_);

  ContextWatcher(const ContextWatcher&) = delete;
  ContextWatcher& operator=(const ContextWatcher&) = delete;

 private:
  struct Entry {
    sync::Context ctx;
    std::shared_ptr<Child> child;
  };

  ContextWatcher();
  void run() EXCLUDES(mu_);

  Mutex mu_;
  uint64_t next_id_ GUARDED_BY(mu_) = 1;
  std::map<uint64_t, Entry> entries_ GUARDED_BY(mu_);
  // Capacity 1: a pending wake-up already covers every later change.
  sync::Chan<bool> wake_{1};
};

}  // namespace halyard::kproc::internal
