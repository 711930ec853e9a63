// KCmd: a child process bound to a run context. It runs in a process group of its own (and in a
// cgroup of its own once UseCgroupParent installed one), and when the context is done its whole
// process tree is killed, descendants that left the group included.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "libs/status.h"
#include "libs/sync/clock.h"
#include "libs/sync/context.h"
#include "libs/unique_fd.h"

namespace halyard::kproc {

namespace internal {
class Child;
}

// Who watches the run context of a started command.
enum class ContextWatch {
  kShared,  // the process-wide watcher thread, from Start on
  kCaller,  // the caller polls the context and calls KillAll itself until it calls WatchContext
};

class KCmd {
 public:
  // See CommandContext.
  KCmd(const sync::Context& ctx, std::string program, std::vector<std::string> args);
  // A command that was started but not waited for is killed (KillAll) and reaped here.
  ~KCmd();
  KCmd(const KCmd&) = delete;
  KCmd& operator=(const KCmd&) = delete;

  // The program as given and the arguments that follow it.
  const std::string& Program() const { return program_; }
  const std::vector<std::string>& Args() const { return args_; }

  // Standard streams of the child, set before Start. `fd` is borrowed: it must stay open until
  // Start returns, and the caller closes it afterwards. -1 (the default) means /dev/null.
  void SetStdin(int fd) { stdin_fd_ = fd; }
  void SetStdout(int fd) { stdout_fd_ = fd; }
  void SetStderr(int fd) { stderr_fd_ = fd; }

  // A pipe whose writing end becomes the child's standard output (error): returns the reading
  // end, owned by the caller. The writing end is closed in this process once Start returns, so
  // the reader sees the end of the stream when the child and its descendants close theirs.
  // Replaces SetStdout (SetStderr). Error "pipe: ...".
  Result<UniqueFd> StdoutPipe();
  Result<UniqueFd> StderrPipe();

  // Starts the program: resolved through PATH unless it holds a '/', argv[0] as given, a new
  // process group, no blocked or caught signals, the working directory and the environment of
  // this process, and no descriptor but 0, 1 and 2. With a cgroup parent installed, it starts
  // inside a new cgroup of its own (see cgroup.h); without one, or when that cgroup can't be
  // made (logged), with posix_spawn. Errors: the context's error when it is already done,
  // "exec: \"x\": executable file not found in $PATH", "start /path: <errno text>",
  // "start /path: <step>: <errno text>" (a step before the exec, such as "clone3"),
  // "exec: already started". `watch`: who watches the context. Not thread-safe, like every
  // method but KillAll.
  Status Start(ContextWatch watch = ContextWatch::kShared);
  // Hands a command started with ContextWatch::kCaller to the shared watcher, which kills it at
  // once if the context is done already. Nothing when it is watched already or was waited for.
  void WatchContext();

  // Waits for the child to end (handing a still running child to the shared watcher first),
  // kills what is left of its cgroup (or of its process group), reaps it, removes its cgroup
  // and returns: ok for exit status 0,
  // "exit status N", "signal: killed" (the lower-case signal name, and " (core dumped)" when it
  // did). Errors also: "exec: not started", "exec: Wait was already called", "wait: ...".
  Status Wait();
  // Start, then Wait.
  Status Run();

  // A descriptor that polls readable once the child has ended (a pidfd), owned by the caller.
  // REQUIRES: started and not waited for. Error "pidfd_open: ..." (kernels before 5.3).
  Result<UniqueFd> ExitFd() const;

  // Kills the child's whole process tree with SIGKILL: every process of its cgroup, or the
  // process group and each descendant found through /proc; nothing when it is not started or
  // was reaped already. Thread-safe: may run while another thread is in Wait.
  void KillAll();

  // The child's process ID; 0 before Start.
  pid_t Pid() const;
  // After a Wait that reaped the child: its wait status (see waitpid(2)) and its peak memory in
  // bytes (see internal::ReapResult; 0 when not known). -1 and 0 otherwise.
  int WaitStatus() const { return wait_status_; }
  int64_t PeakRssBytes() const { return peak_rss_bytes_; }
  bool Started() const { return started_; }
  bool Waited() const { return waited_; }

 private:
  sync::Context ctx_;
  std::string program_;
  std::vector<std::string> args_;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  UniqueFd stdout_pipe_;  // writing ends made by StdoutPipe/StderrPipe, closed after Start
  UniqueFd stderr_pipe_;
  std::shared_ptr<internal::Child> child_;  // set by a successful Start
  uint64_t watch_id_ = 0;
  bool watched_ = false;
  bool started_ = false;
  bool waited_ = false;
  int wait_status_ = -1;
  int64_t peak_rss_bytes_ = 0;
};

// A command for `program` with `args` (argv[1...]) that is killed, whole process tree
// included, when `ctx` is done. Nothing is started yet.
std::unique_ptr<KCmd> CommandContext(const sync::Context& ctx, std::string program,
                                     std::vector<std::string> args);

// For the end of the process: kills the process tree of every command started and not yet
// reaped (and of those that start meanwhile; a Start under way is waited for), then waits, at
// most `limit`, until their owners have reaped them all and removed their cgroups. True when no
// command is left. Thread-safe.
bool KillAllCommands(sync::Duration limit);

// The number of commands started and not yet reaped. Thread-safe.
size_t LiveCommandCount();

// `file` found in the directories of $PATH: the first regular file there with an execute bit.
// A name holding '/' is returned unchanged. An empty entry of $PATH is the working directory.
// Error: "exec: \"file\": executable file not found in $PATH". Thread-safe.
Result<std::string> LookPath(const std::string& file);

// The text of a waitpid(2) status: "" for exit status 0, "exit status N", "signal: killed".
std::string WaitStatusText(int status);

}  // namespace halyard::kproc
