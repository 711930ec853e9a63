/*
 * Starts and reaps commands for KCmd. Start resolves the program through PATH and builds argv. It
 * spawns the child with posix_spawn or, when a run cgroup can be made, with CloneSpawn inside that
 * cgroup. The pid and cgroup then go to an internal::Child, which Wait, the shared context watcher
 * and KillAllCommands all reach. A KCmd is started once and waited for once; its destructor kills
 * and reaps a started command that was never waited for.
 */
#include "libs/kproc/kcmd.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "libs/errno_status.h"
#include "libs/kproc/cgroup.h"
#include "libs/kproc/child.h"
#include "libs/kproc/clone_spawn.h"
#include "libs/kproc/watcher.h"
#include "libs/log.h"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace halyard::kproc {
namespace {

// Both ends are close-on-exec; the child gets the write end only through a dup2 at spawn time,
// which leaves the copy on descriptor 1 or 2 without that flag.
Result<UniqueFd> makePipe(UniqueFd* write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return ErrnoStatus("pipe", errno);
  write_end->reset(fds[1]);
  return UniqueFd(fds[0]);
}

// Any of the three execute bits counts, e.g. mode 0100 passes and 0644 fails; stat follows
// symlinks.
bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// The attributes and file actions of one posix_spawn call, released on every way out.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawnattr_init(&attr_);
    ::posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Returns 0 or an errno value.
  int Prepare(int in, int out, int err) {
    // The node blocks its termination signals for a listener thread; a command must not
    // inherit that mask, nor any handler.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    // A process group of 0 makes the child lead a new group whose ID is its pid, which Child::Reap
    // relies on for kill(-pid).
    int rc = ::posix_spawnattr_setflags(
        &attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (rc == 0) rc = ::posix_spawnattr_setpgroup(&attr_, 0);
    if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attr_, &none);
    if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr_, &all);
    if (rc == 0) rc = redirect(in, STDIN_FILENO, O_RDONLY);
    if (rc == 0) rc = redirect(out, STDOUT_FILENO, O_WRONLY);
    if (rc == 0) rc = redirect(err, STDERR_FILENO, O_WRONLY);
    // Every descriptor of this process is opened O_CLOEXEC, but libraries may not be: the
    // command gets 0, 1 and 2 and nothing else.
    if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
    return rc;
  }

  const posix_spawnattr_t* attr() const { return &attr_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }

 private:
  int redirect(int fd, int target, int null_flags) {
    if (fd < 0) {
      return ::posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", null_flags, 0);
    }
    return ::posix_spawn_file_actions_adddup2(&actions_, fd, target);
  }

  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

// posix_spawn reports failure through its return value, not errno, so rc itself becomes the
// status.
Result<pid_t> posixSpawn(const std::string& path, char* const* argv, int in, int out, int err) {
  SpawnSetup setup;
  int rc = setup.Prepare(in, out, err);
  if (rc != 0) return ErrnoStatus("start " + path, rc);
  pid_t pid = 0;
  rc = ::posix_spawn(&pid, path.c_str(), setup.actions(), setup.attr(), argv, environ);
  if (rc != 0) return ErrnoStatus("start " + path, rc);
  return pid;
}

// The same start as posixSpawn, inside `cgroup`.
Result<pid_t> cloneIntoCgroup(const RunCgroup& cgroup, const std::string& path, char* const* argv,
                              int in, int out, int err) {
  internal::CloneSpawnRequest request;
  request.path = path.c_str();
  request.argv = argv;
  request.envp = environ;
  request.stdin_fd = in;
  request.stdout_fd = out;
  request.stderr_fd = err;
  request.entry = cgroup.Entry();
  request.cgroup_fd = cgroup.DirFd();
  request.procs_fd = cgroup.ProcsFd();
  const internal::CloneSpawnResult started = internal::CloneSpawn(request);
  if (started.pid != 0) return started.pid;
  // An exec failure reads like posixSpawn's, "start /path: <errno text>"; any earlier step is
  // named, e.g. "start /bin/x: setpgid: ...".
  const std::string_view step = started.step;
  return ErrnoStatus("start " + path + (step == "exec" ? "" : ": " + std::string(step)),
                     started.err);
}

// A cgroup for a command of `program` when a cgroup parent is installed; null otherwise, or
// when it can't be made (logged: the command then runs in its process group alone).
std::unique_ptr<RunCgroup> newRunCgroup(const std::string& program) {
  // A null parent means none is installed, which is not logged.
  std::shared_ptr<CgroupParent> cgroups = CurrentCgroupParent();
  if (cgroups == nullptr) return nullptr;
  Result<std::unique_ptr<RunCgroup>> made = cgroups->NewRun();
  if (made.ok()) return std::move(*made);
  LOGLN(made.status().message(), "(" + program + " runs in a process group only)");
  return nullptr;
}

}  // namespace

KCmd::KCmd(const sync::Context& ctx, std::string program, std::vector<std::string> args)
    : ctx_(ctx), program_(std::move(program)), args_(std::move(args)) {}

// KillAll comes first so that Wait doesn't block on a child still running; Wait's error has no
// caller to reach.
KCmd::~KCmd() {
  if (started_ && !waited_) {
    KillAll();
    Wait().IgnoreError();
  }
}

Result<UniqueFd> KCmd::StdoutPipe() { return makePipe(&stdout_pipe_); }
Result<UniqueFd> KCmd::StderrPipe() { return makePipe(&stderr_pipe_); }

Status KCmd::Start(ContextWatch watch) {
  if (started_) return Status::Error("exec: already started");
  // The pipes' writing ends belong to the child alone once Start returns, whatever happens.
  UniqueFd stdout_pipe = std::move(stdout_pipe_);
  UniqueFd stderr_pipe = std::move(stderr_pipe_);
  // If the context ends after this check, KillAllLive still counts this start and waits for Make
  // to list the child, then kills it.
  internal::StartGuard start;  // before the context's last check, see KillAllCommands
  if (ctx_.Done()) return ctx_.Err();
  Result<std::string> path = LookPath(program_);
  if (!path.ok()) return path.status();

  // The pointers refer into program_ and args_, which must stay unchanged until the spawn returns;
  // argv[0] is the program as given, not the resolved path; the +2 is for it and the terminating
  // null.
  std::vector<char*> argv;
  argv.reserve(args_.size() + 2);
  argv.push_back(program_.data());
  for (std::string& arg : args_) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // A pipe from StdoutPipe or StderrPipe takes precedence over a descriptor set with SetStdout or
  // SetStderr.
  const int out = stdout_pipe ? stdout_pipe.get() : stdout_fd_;
  const int err = stderr_pipe ? stderr_pipe.get() : stderr_fd_;
  std::unique_ptr<RunCgroup> cgroup = newRunCgroup(program_);
  Result<pid_t> pid = cgroup != nullptr
                          ? cloneIntoCgroup(*cgroup, *path, argv.data(), stdin_fd_, out, err)
                          : posixSpawn(*path, argv.data(), stdin_fd_, out, err);
  // On failure started_ stays false, so neither Wait nor the destructor touches a child.
  if (!pid.ok()) return pid.status();
  started_ = true;
  // Make lists the child and marks the guard done, so the guard's destructor doesn't lower the
  // start count a second time.
  child_ = internal::Child::Make(*pid, std::move(cgroup), start);
  if (watch == ContextWatch::kShared) WatchContext();
  return Status::OK();
}

void KCmd::WatchContext() {
  if (!started_ || waited_ || watched_) return;
  watched_ = true;
  // watch_id_ is kept for the Unwatch in Wait.
  watch_id_ = internal::ContextWatcher::Shared().Watch(ctx_, child_);
}

Status KCmd::Wait() {
  if (!started_) return Status::Error("exec: not started");
  if (waited_) return Status::Error("exec: Wait was already called");
  // A child that has ended needs no watching; one that still runs is killed if the context ends.
  if (!watched_ && !child_->Ended()) WatchContext();
  // Set before Reap, so that a failed Reap is not retried by the destructor or by a second Wait.
  waited_ = true;
  Result<internal::ReapResult> reaped = child_->Reap();
  // Unwatch comes only after the reaping: until then the watcher may still kill the tree, and once
  // the child is reaped Child::KillAll does nothing.
  internal::ContextWatcher::Shared().Unwatch(watch_id_);
  if (!reaped.ok()) return reaped.status();
  wait_status_ = reaped->status;
  peak_rss_bytes_ = reaped->peakRssBytes;
  // Exit status 3, for example, sets wait_status_ and returns the error "exit status 3".
  std::string text = WaitStatusText(reaped->status);
  if (text.empty()) return Status::OK();
  return Status::Error(std::move(text));
}

Status KCmd::Run() {
  if (Status started = Start(); !started.ok()) return started;
  return Wait();
}

void KCmd::KillAll() {
  if (child_ != nullptr) child_->KillAll();
}

Result<UniqueFd> KCmd::ExitFd() const {
  if (!started_ || waited_) return Status::Error("pidfd_open: no child to watch");
  // The child is not reaped until Wait, so its ID can't name another process meanwhile.
  const long fd = ::syscall(SYS_pidfd_open, child_->pid(), 0);
  if (fd < 0) return ErrnoStatus("pidfd_open", errno);  // the descriptor is close-on-exec
  return UniqueFd(static_cast<int>(fd));
}

pid_t KCmd::Pid() const { return child_ != nullptr ? child_->pid() : 0; }

bool KillAllCommands(sync::Duration limit) { return internal::KillAllLive(limit); }

size_t LiveCommandCount() { return internal::LiveCount(); }

std::unique_ptr<KCmd> CommandContext(const sync::Context& ctx, std::string program,
                                     std::vector<std::string> args) {
  return std::make_unique<KCmd>(ctx, std::move(program), std::move(args));
}

Result<std::string> LookPath(const std::string& file) {
  // A name such as "./x" or "/bin/x" is returned without any check that it exists.
  if (file.find('/') != std::string::npos) return file;
  const char* path_env = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe): read-only use
  if (path_env != nullptr && !file.empty()) {
    std::string_view dirs(path_env);
    // With PATH "/usr/bin::/bin" and file "ls", the loop tries "/usr/bin/ls", then "./ls" for the
    // empty entry, then "/bin/ls". A trailing colon, as in "/bin:", also ends in a "." try,
    // because the last substr is empty.
    for (;;) {
      const size_t colon = dirs.find(':');
      std::string_view dir = dirs.substr(0, colon);
      if (dir.empty()) dir = ".";
      std::string candidate(dir);
      candidate += '/';
      candidate += file;
      if (isExecutableFile(candidate)) return candidate;
      if (colon == std::string_view::npos) break;
      dirs.remove_prefix(colon + 1);
    }
  }
  return Status::Error("exec: \"" + file + "\": executable file not found in $PATH");
}

std::string WaitStatusText(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return "";
    return "exit status " + std::to_string(WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    // sigdescr_np gives null for a number that has no description, hence the numeric fallback.
    const char* description = ::sigdescr_np(sig);
    std::string name = description != nullptr ? description : "signal " + std::to_string(sig);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string text = "signal: " + name;
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  // Any status that is neither an exit nor a termination by signal is shown as its raw number.
  return "wait status " + std::to_string(status);
}

}  // namespace halyard::kproc
