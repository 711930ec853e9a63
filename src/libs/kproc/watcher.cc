#include "libs/kproc/watcher.h"

#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace halyard::kproc::internal {

ContextWatcher& ContextWatcher::Shared() {
  // Never destroyed: its thread runs until the process ends.
  static ContextWatcher* const watcher = new ContextWatcher();
  return *watcher;
}

ContextWatcher::ContextWatcher() {
  std::thread([this] { run(); }).detach();
}

uint64_t ContextWatcher::Watch(const sync::Context& ctx, std::shared_ptr<Child> child) {
  // A context that can never be done (Background) needs no watching.
  if (sync::DoneCase(ctx).ops == &sync::internal::kNeverOps) return 0;
  uint64_t id;
  {
    MutexLock lock(mu_);
    id = next_id_++;
    entries_.emplace(id, Entry{ctx, std::move(child)});
  }
  wake_.TrySend(true);
  return id;
}

void ContextWatcher::Unwatch(uint64_t id) {
  if (id == 0) return;
  {
    MutexLock lock(mu_);
    if (entries_.erase(id) == 0) return;
  }
  wake_.TrySend(true);
}

void ContextWatcher::run() {
  std::vector<std::pair<uint64_t, Entry>> watched;
  std::vector<sync::Case> cases;
  std::optional<bool> woken;
  for (;;) {
    {
      MutexLock lock(mu_);
      watched.assign(entries_.begin(), entries_.end());
    }
    cases.clear();
    cases.push_back(sync::RecvCase(wake_, &woken));
    for (const auto& [id, entry] : watched) cases.push_back(sync::DoneCase(entry.ctx));
    const int ready = sync::Select(cases);
    if (ready <= 0) continue;
    auto& [id, entry] = watched[static_cast<size_t>(ready - 1)];
    bool still_watched;
    {
      MutexLock lock(mu_);
      still_watched = entries_.erase(id) > 0;
    }
    // The kill runs without mu_ held, so Watch and Unwatch never wait for a /proc scan.
    if (still_watched) entry.child->KillAll();
  }
}

}  // namespace halyard::kproc::internal
