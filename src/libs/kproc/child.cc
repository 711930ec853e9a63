#include "libs/kproc/child.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <unordered_set>
#include <vector>

#include "libs/errno_status.h"
#include "libs/kproc/proc_tree.h"
#include "libs/log.h"

namespace halyard::kproc::internal {
namespace {

// How long the end of a run waits for the killed members of its cgroup to leave it.
constexpr sync::Duration kCgroupRemoveLimit = std::chrono::seconds(2);

// Every child between its start and the end of its Reap.
struct LiveChildren {
  Mutex mu;
  uint64_t nextId GUARDED_BY(mu) = 1;
  std::map<uint64_t, std::shared_ptr<Child>> children GUARDED_BY(mu);
  int starting GUARDED_BY(mu) = 0;  // StartGuards alive and not done
  std::condition_variable changed;  // notified under mu on every change of the two above
};

LiveChildren& live() {
  static LiveChildren* const instance = new LiveChildren();  // used until the process ends
  return *instance;
}

// The child's peak memory in bytes: its cgroup's count where the memory controller keeps one.
// Else the peak resident size that the kernel reports for it, which starts from this process's
// own peak (a child begins with its parent's memory, and an exec keeps the peak it had): only a
// figure above this process's peak is the child's own; below it the child's peak is unknown (0).
int64_t peakMemory(const struct rusage& usage, const RunCgroup* cgroup) {
  if (cgroup != nullptr) {
    if (const int64_t counted = cgroup->PeakMemoryBytes(); counted > 0) return counted;
  }
  struct rusage self {};
  ::getrusage(RUSAGE_SELF, &self);
  return usage.ru_maxrss > self.ru_maxrss ? static_cast<int64_t>(usage.ru_maxrss) * 1024 : 0;
}

}  // namespace

StartGuard::StartGuard() {
  LiveChildren& l = live();
  MutexLock lock(l.mu);
  ++l.starting;
}

StartGuard::~StartGuard() {
  if (done_) return;
  LiveChildren& l = live();
  MutexLock lock(l.mu);
  --l.starting;
  l.changed.notify_all();
}

std::shared_ptr<Child> Child::Make(pid_t pid, std::unique_ptr<RunCgroup> cgroup,
                                   StartGuard& start) {
  LiveChildren& l = live();
  MutexLock lock(l.mu);
  const uint64_t id = l.nextId++;
  std::shared_ptr<Child> child(new Child(pid, std::move(cgroup), id));
  l.children.emplace(id, child);
  if (!start.done_) {
    start.done_ = true;
    --l.starting;
  }
  l.changed.notify_all();
  return child;
}

void Child::KillAll() {
  MutexLock lock(mu_);
  if (reaped_) return;
  if (cgroup_ != nullptr) {
    cgroup_->Kill();
  } else {
    KillTree(pid_);
  }
}

bool Child::Ended() const {
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  // Without a state change waitid leaves si_pid 0; a failure means there is no child to wait for.
  return rc != 0 || info.si_pid != 0;
}

Result<ReapResult> Child::Reap() {
  // WNOWAIT leaves the child a zombie: until it is reaped below, its ID and its group's ID stay
  // ours, so the watcher may still signal them safely.
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  Result<ReapResult> result = ReapResult{};
  {
    MutexLock lock(mu_);
    if (rc != 0) {
      // Someone else reaped it (or never could): its ID is no longer ours to signal.
      reaped_ = true;
      result = ErrnoStatus("wait", errno);
    } else {
      // Members of the group that outlive the command are part of its run: end them with it.
      // A cgroup names no process by its ID, so its members are killed after the reaping, and
      // only when there are any.
      if (cgroup_ == nullptr) ::kill(-pid_, SIGKILL);
      int status = 0;
      struct rusage usage {};
      pid_t got;
      do {
        got = ::wait4(pid_, &status, 0, &usage);
      } while (got < 0 && errno == EINTR);
      reaped_ = true;
      if (got < 0) {
        result = ErrnoStatus("wait", errno);
      } else {
        result = ReapResult{status, peakMemory(usage, cgroup_.get())};
      }
    }
  }
  if (cgroup_ != nullptr) {
    Status removed = cgroup_->Remove(sync::Duration::zero());
    if (!removed.ok()) {
      cgroup_->Kill();
      removed = cgroup_->Remove(kCgroupRemoveLimit);
    }
    if (!removed.ok()) LOGLN(removed.message());
  }
  LiveChildren& l = live();
  MutexLock lock(l.mu);
  l.children.erase(id_);
  l.changed.notify_all();
  return result;
}

size_t LiveCount() {
  LiveChildren& l = live();
  MutexLock lock(l.mu);
  return l.children.size();
}

bool KillAllLive(sync::Duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  LiveChildren& l = live();
  std::unordered_set<uint64_t> killed;
  for (;;) {
    std::vector<std::shared_ptr<Child>> to_kill;
    {
      MutexLock lock(l.mu);
      for (;;) {
        if (l.children.empty() && l.starting == 0) return true;
        for (const auto& [id, child] : l.children) {
          if (!killed.contains(id)) to_kill.push_back(child);
        }
        if (!to_kill.empty()) break;
        if (!lock.WaitUntil(l.changed, deadline) && std::chrono::steady_clock::now() >= deadline) {
          return l.children.empty() && l.starting == 0;
        }
      }
    }
    // Kills take no list lock: a tree kill reads /proc, and reaping owners take the lock.
    for (const std::shared_ptr<Child>& child : to_kill) {
      child->KillAll();
      killed.insert(child->id());
    }
  }
}

}  // namespace halyard::kproc::internal
