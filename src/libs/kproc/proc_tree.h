// Process trees as the kernel shows them in /proc: who descends from whom, and killing a whole
// tree, including descendants that left the root's process group (a setsid daemon).
#pragma once

#include <sys/types.h>

#include <unordered_map>
#include <vector>

#include "libs/status.h"

namespace halyard::kproc {

// Process ID -> parent process ID.
using ParentLinks = std::unordered_map<pid_t, pid_t>;

// The parent link of every process in /proc/<pid>/stat; processes that end while the table is
// read are left out. Error: "open /proc: ...". Thread-safe.
Result<ParentLinks> ReadParentLinks();

// The descendants of `root` in `links` (not `root` itself), every parent before its children.
std::vector<pid_t> Descendants(pid_t root, const ParentLinks& links);

// Kills `root`, every member of the process group `root` leads and every descendant of `root`
// with SIGKILL. The group and then each descendant found is stopped (SIGSTOP) first, and /proc
// is read again until no new descendant shows up, so a process that forks while the tree is read
// can't hand a child to init unseen. Takes one full read of /proc plus a look at the processes
// that appeared since, for each further round.
// REQUIRES: `root` is a child of this process that has not been reaped (a zombie is fine), so
// neither its ID nor its group's ID can belong to someone else. Thread-safe.
void KillTree(pid_t root);

// Kills with SIGKILL every other process that holds an end of one of the pipes `pipe_fds` (this
// process's descriptors of them) open, and the descendants of each. Rounds repeat until one finds
// no holder, so a holder's child forked meanwhile is found too. For what a run left running
// outside its process group: the run's own pipes were handed to nobody else. Reads
// /proc/<pid>/fd of every process it may; a descriptor that is no pipe is ignored. Thread-safe.
void KillPipeHolders(const std::vector<int>& pipe_fds);

}  // namespace halyard::kproc
