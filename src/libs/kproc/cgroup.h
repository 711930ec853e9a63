// Cgroups of commands: one cgroup v2 directory per command, below a parent directory that this
// process makes in its own cgroup. A command starts inside its cgroup, a kill reaches every
// process in it (a daemon whose parent has exited included), and it is removed after the run.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libs/kproc/clone_spawn.h"
#include "libs/status.h"
#include "libs/sync/clock.h"
#include "libs/unique_fd.h"

namespace halyard::kproc {

// How every process of a cgroup is killed.
enum class CgroupKill {
  kKillFile,  // write cgroup.kill
  kFreeze,    // freeze the cgroup, then SIGKILL each member it lists
};

// Where and how the parent is made. The defaults are what the node uses; tests point them
// elsewhere or force the fallbacks.
struct CgroupOptions {
  // Where a cgroup v2 file system is looked for, in this order.
  std::vector<std::string> mounts = {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"};
  // This process's cgroups as the kernel lists them ("0::/path" is the v2 one).
  std::string selfCgroupFile = "/proc/self/cgroup";
  // The parent's name in this process's own cgroup; empty: "halyard-<pid>".
  std::string name;
  // Unset: the first way that works (clone3 into the cgroup, cgroup.kill); set: only that one.
  std::optional<CgroupEntry> entry;
  std::optional<CgroupKill> kill;
};

class RunCgroup;

class CgroupParent : public std::enable_shared_from_this<CgroupParent> {
 public:
  // Finds the cgroup v2 file system, this process's cgroup in it, makes the parent directory
  // there (an existing one is reused) and starts a probe child in a run cgroup below it, which
  // shows that this process may create cgroups there and move children into them. Errors:
  // "no cgroup v2 file system at /sys/fs/cgroup or ...", "no cgroup v2 line in
  // /proc/self/cgroup", "mkdir <path>: Permission denied", "probe in <path>: clone3: ...",
  // "no cgroup.kill or cgroup.freeze in <path>".
  static Result<std::shared_ptr<CgroupParent>> Create(const CgroupOptions& options = {});
  // Removes the directory, which works once every run cgroup below it is gone.
  ~CgroupParent();
  // The same, at once. Error: "rmdir <path>: ...".
  Status Remove() const;
  CgroupParent(const CgroupParent&) = delete;
  CgroupParent& operator=(const CgroupParent&) = delete;

  const std::string& Path() const { return path_; }
  int DirFd() const { return dir_.get(); }
  CgroupEntry Entry() const { return entry_; }
  CgroupKill KillWay() const { return kill_; }
  // "<path>, clone3 into the cgroup, cgroup.kill", for the start-up log.
  std::string Describe() const;

  // A new, empty cgroup for one command. Errors: "mkdir <path>/run-<n>: ...". Thread-safe.
  Result<std::unique_ptr<RunCgroup>> NewRun() const;

 private:
  CgroupParent(std::string path, UniqueFd dir) : path_(std::move(path)), dir_(std::move(dir)) {}
  Status probe(const std::vector<CgroupKill>& kills);

  const std::string path_;
  const UniqueFd dir_;
  CgroupEntry entry_ = CgroupEntry::kCloneInto;  // set by Create, constant afterwards
  CgroupKill kill_ = CgroupKill::kKillFile;      // set by Create, constant afterwards
  mutable std::atomic<uint64_t> nextRun_{1};
};

// The cgroup of one command. Kill may run on any thread; Remove is for the command's owner,
// once the command is reaped.
class RunCgroup {
 public:
  RunCgroup(std::shared_ptr<const CgroupParent> parent, std::string name, UniqueFd dir,
            UniqueFd procs);
  // Removes the directory if Remove did not (without waiting: it fails while it has members).
  ~RunCgroup();
  RunCgroup(const RunCgroup&) = delete;
  RunCgroup& operator=(const RunCgroup&) = delete;

  const std::string& Path() const { return path_; }
  CgroupEntry Entry() const { return parent_->Entry(); }
  int DirFd() const { return dir_.get(); }
  int ProcsFd() const { return procs_.get(); }

  // Sends SIGKILL to every process in the cgroup. Thread-safe.
  void Kill() const;
  // The most memory the cgroup's processes used at once (memory.peak), in bytes; 0 when the
  // memory controller does not count this cgroup. Thread-safe.
  int64_t PeakMemoryBytes() const;
  // Waits, at most `limit`, until the cgroup has no member left, then removes it. Error:
  // "rmdir <path>: Device or resource busy". Call once.
  Status Remove(sync::Duration limit);

 private:
  void killByFreezing() const;

  const std::shared_ptr<const CgroupParent> parent_;
  const std::string name_;
  const std::string path_;
  const UniqueFd dir_;
  const UniqueFd procs_;  // cgroup.procs for writing (CgroupEntry::kWriteProcs only)
  bool removed_ = false;  // touched by the owner only
};

// Commands started from now on run in cgroups below `parent`; null: in a process group of their
// own, killed through /proc. Commands already started keep their form. Thread-safe.
void UseCgroupParent(std::shared_ptr<CgroupParent> parent);
// The parent installed last (null for the process-group form). Thread-safe.
std::shared_ptr<CgroupParent> CurrentCgroupParent();

// For the end of the process, once every command is reaped: installs no parent any more and
// removes the directory of the one installed (its objects may live on in other threads for a
// while). Nothing when none is installed. Error: "rmdir <path>: ...". Thread-safe.
Status ReleaseCgroups();

// What RemoveStaleCgroups found.
struct StaleCgroups {
  std::vector<std::string> removed;  // the paths removed
  std::vector<std::string> kept;     // "<path>: <reason>" of those it could not remove
};

// Removes the parents "halyard-<pid>" that processes which no longer exist left in this
// process's own cgroup (a node killed with SIGKILL leaves its own), with the run cgroups below
// them. Never one whose process exists, nor one that still holds a process ("<path>: still has
// processes" in `kept`). Uses `mounts` and `selfCgroupFile` of `options`. Errors: as Create's
// when no cgroup v2 file system or line is found, "open <dir>: ..." when it can't be listed.
Result<StaleCgroups> RemoveStaleCgroups(const CgroupOptions& options = {});

// For a program's start: removes stale parents (RemoveStaleCgroups), installs a parent made
// with the default options when that works, and returns the lines to log: "removed stale cgroup
// <path>" and "stale cgroup <path>: <reason>" for each one found, then "kill form: cgroup
// <Describe()>" or "kill form: process group and /proc (no cgroup: <reason>)".
std::vector<std::string> UseCgroupsWherePossible();

}  // namespace halyard::kproc
