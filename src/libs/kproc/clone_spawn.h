// CloneSpawn: starts a program the way KCmd's posix_spawn does (own process group, default
// signal handlers, empty signal mask, descriptors 0 to 2 only), but inside a given cgroup, with
// clone3 sharing this process's memory until the exec, so it costs no more than posix_spawn.
#pragma once

#include <sys/types.h>

namespace halyard::kproc {

// How a child enters its cgroup.
enum class CgroupEntry {
  kCloneInto,   // clone3 with CLONE_INTO_CGROUP: a member from its first instruction
  kWriteProcs,  // the child writes itself into cgroup.procs before it execs
};

namespace internal {

struct CloneSpawnRequest {
  const char* path = nullptr;  // the program, used as is
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int stdin_fd = -1;  // -1: /dev/null
  int stdout_fd = -1;
  int stderr_fd = -1;
  CgroupEntry entry = CgroupEntry::kCloneInto;
  int cgroup_fd = -1;  // the cgroup's directory (kCloneInto)
  int procs_fd = -1;   // its cgroup.procs opened for writing (kWriteProcs)
  bool probe = false;  // the child ends with status 0 where it would exec
};

struct CloneSpawnResult {
  pid_t pid = 0;               // the started child; 0 on failure
  int err = 0;                 // errno of the failed step; 0 on success
  const char* step = nullptr;  // "clone3", "setpgid", "cgroup.procs", "open /dev/null", "dup2",
                               // "close_range", "exec"
};

// Whether this build can start children this way (x86-64 only).
bool CloneSpawnSupported();

// Starts the child. On success the child has exec'd (or, for a probe, is ending) and is the
// caller's to reap; on failure nothing is left to reap. Thread-safe; async-signal-unsafe.
CloneSpawnResult CloneSpawn(const CloneSpawnRequest& request);

}  // namespace internal
}  // namespace halyard::kproc
