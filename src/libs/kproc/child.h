// Child: one spawned process until it is reaped, shared by the command that owns it and the
// context watcher that may kill it.
#pragma once

#include <sys/types.h>

#include "libs/status.h"
#include "libs/thread_annotations.h"

namespace halyard::kproc::internal {

class Child {
 public:
  // `pid`: a child of this process, leader of its own process group, not reaped yet.
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // Kills the child's whole process tree (KillTree) unless it has been reaped. Thread-safe.
  void KillAll() EXCLUDES(mu_);

  // Whether the child has ended (it may still await reaping). Doesn't block. Thread-safe.
  bool Ended() const;

  // Blocks until the child ends (no lock held meanwhile), then kills what is left of its process
  // group and reaps it. Returns the wait status (see waitpid(2)); error "wait: ...". Only the
  // owner calls it, once; it is the one place where this child is reaped.
  Result<int> Reap() EXCLUDES(mu_);

 private:
  const pid_t pid_;
  Mutex mu_;
  // Once true the ID may belong to another process: nothing is sent to it any more.
  bool reaped_ GUARDED_BY(mu_) = false;
};

}  // namespace halyard::kproc::internal
