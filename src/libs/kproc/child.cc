#include "libs/kproc/child.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

#include "libs/errno_status.h"
#include "libs/kproc/proc_tree.h"

namespace halyard::kproc::internal {

void Child::KillAll() {
  MutexLock lock(mu_);
  if (reaped_) return;
  KillTree(pid_);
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

Result<int> Child::Reap() {
  // WNOWAIT leaves the child a zombie: until it is reaped below, its ID and its group's ID stay
  // ours, so the watcher may still signal them safely.
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  MutexLock lock(mu_);
  if (rc != 0) {
    // Someone else reaped it (or never could): its ID is no longer ours to signal.
    reaped_ = true;
    return ErrnoStatus("wait", errno);
  }
  // Members of the group that outlive the command are part of its run: end them with it.
  ::kill(-pid_, SIGKILL);
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, 0);
  } while (got < 0 && errno == EINTR);
  reaped_ = true;
  if (got < 0) return ErrnoStatus("wait", errno);
  return status;
}

}  // namespace halyard::kproc::internal
