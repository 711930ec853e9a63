// Child: one spawned process until it is reaped, shared by the command that owns it and the
// context watcher that may kill it; and the list of all such children, for the process's end.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>

#include "libs/kproc/cgroup.h"
#include "libs/status.h"
#include "libs/sync/clock.h"
#include "libs/thread_annotations.h"

namespace halyard::kproc::internal {

// Held across the start of a child, from before the start's last look at its context until the
// child is listed (Child::Make) or the start has failed: KillAllLive waits for starts under way,
// so a child can't slip out between its start and its listing. Not thread-safe.
class StartGuard {
 public:
  StartGuard();
  ~StartGuard();
  StartGuard(const StartGuard&) = delete;
  StartGuard& operator=(const StartGuard&) = delete;

 private:
  friend class Child;
  bool done_ = false;  // the child is listed
};

// How a child ended: its wait status (see waitpid(2)) and its peak memory in bytes: what its
// cgroup counted, else the peak resident size of the child and of the descendants it waited for
// (wait4(2)) when that exceeds this process's own peak, else 0 (not known).
struct ReapResult {
  int status = 0;
  int64_t peakRssBytes = 0;
};

class Child {
 public:
  // `pid`: a child of this process, leader of its own process group, not reaped yet; when
  // `cgroup` is given, the child runs in it from before its exec. Listed among the live
  // children (see KillAllLive) until Reap; `start` is done with.
  static std::shared_ptr<Child> Make(pid_t pid, std::unique_ptr<RunCgroup> cgroup,
                                     StartGuard& start);
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  uint64_t id() const { return id_; }

  // Kills the child's whole process tree unless it has been reaped: the processes of its cgroup
  // or, without one, KillTree. Thread-safe.
  void KillAll() EXCLUDES(mu_);

  // Whether the child has ended (it may still await reaping). Doesn't block. Thread-safe.
  bool Ended() const;

  // Blocks until the child ends (no lock held meanwhile), then kills what is left of its cgroup
  // (or of its process group), reaps it and removes its cgroup. Returns the wait status (see
  // waitpid(2)) and peak resident size; error "wait: ...". Only the owner calls it, once; it is the
  // one place where this child is reaped.
  Result<ReapResult> Reap() EXCLUDES(mu_);

 private:
  Child(pid_t pid, std::unique_ptr<RunCgroup> cgroup, uint64_t id)
      : pid_(pid), id_(id), cgroup_(std::move(cgroup)) {}

  const pid_t pid_;
  const uint64_t id_;  // its key among the live children
  // Used under mu_ until reaped_ is set, by the owner alone afterwards.
  const std::unique_ptr<RunCgroup> cgroup_;
  Mutex mu_;
  // Once true the ID may belong to another process: nothing is sent to it any more.
  bool reaped_ GUARDED_BY(mu_) = false;
};

// Kills the tree of every child that is not reaped yet, and of every child started meanwhile,
// then waits until their owners have reaped them all and no start is under way, at most
// `limit`. True when none is left. Thread-safe.
bool KillAllLive(sync::Duration limit);

// The number of children listed and not reaped yet. Thread-safe.
size_t LiveCount();

}  // namespace halyard::kproc::internal
