#include "libs/kproc/cgroup.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "libs/errno_status.h"
#include "libs/fd_io.h"
#include "libs/thread_annotations.h"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace halyard::kproc {
namespace {

using std::chrono::steady_clock;

// A frozen cgroup's member list is complete; one that doesn't freeze in this time (a member in
// an uninterruptible sleep) is killed by its list as it stands, round after round.
constexpr sync::Duration kFreezeLimit = std::chrono::seconds(1);
constexpr int kCreateAttempts = 100;

Result<UniqueFd> openAt(int dir, const std::string& name, int flags, const std::string& shown) {
  UniqueFd fd(::openat(dir, name.c_str(), flags | O_CLOEXEC));
  if (!fd) return ErrnoStatus("open " + shown, errno);
  return fd;
}

Status writeFileAt(int dir, const std::string& name, std::string_view text,
                   const std::string& shown) {
  Result<UniqueFd> fd = openAt(dir, name, O_WRONLY, shown);
  if (!fd.ok()) return fd.status();
  return WriteAll(fd->get(), text, shown);
}

Result<std::string> readFileAt(int dir, const std::string& name, const std::string& shown) {
  Result<UniqueFd> fd = openAt(dir, name, O_RDONLY, shown);
  if (!fd.ok()) return fd.status();
  return ReadAll(fd->get(), shown);
}

// Milliseconds left until `deadline`, at least 0 and at most `cap`.
int millisLeft(steady_clock::time_point deadline, int cap) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, cap));
}

// A cgroup's cgroup.events ("populated 0", "frozen 1"), read again whenever the kernel signals
// a change.
class EventsFile {
 public:
  explicit EventsFile(int dir) : fd_(::openat(dir, "cgroup.events", O_RDONLY | O_CLOEXEC)) {}

  // Whether the file holds the line `line`; false when it can't be read.
  bool Shows(std::string_view line) const {
    char buf[256];
    ssize_t n;
    do {
      n = ::pread(fd_.get(), buf, sizeof buf - 1, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    const std::string_view text(buf, static_cast<size_t>(n));
    for (size_t start = 0; start < text.size();) {
      const size_t end = std::min(text.find('\n', start), text.size());
      if (text.substr(start, end - start) == line) return true;
      start = end + 1;
    }
    return false;
  }

  // Waits up to `millis` for a change; a file that can't be watched waits the whole time.
  void WaitChange(int millis) const {
    pollfd p{fd_.get(), POLLPRI, 0};
    ::poll(&p, fd_ ? 1 : 0, millis);
  }

 private:
  UniqueFd fd_;
};

std::vector<pid_t> parsePids(std::string_view text) {
  std::vector<pid_t> pids;
  while (!text.empty()) {
    const size_t nl = std::min(text.find('\n'), text.size());
    pid_t pid = 0;
    const std::string_view line = text.substr(0, nl);
    auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), pid);
    if (ec == std::errc() && end == line.data() + line.size() && pid > 0) pids.push_back(pid);
    text.remove_prefix(std::min(nl + 1, text.size()));
  }
  return pids;
}

// The path of this process's cgroup below the v2 mount, from the "0::/path" line.
Result<std::string> ownCgroup(const std::string& self_cgroup_file) {
  Result<std::string> text = readFileAt(AT_FDCWD, self_cgroup_file, self_cgroup_file);
  if (!text.ok()) return text.status();
  std::string_view rest(*text);
  while (!rest.empty()) {
    const size_t nl = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, nl);
    if (line.starts_with("0::/")) return std::string(line.substr(3));
    rest.remove_prefix(std::min(nl + 1, rest.size()));
  }
  return Status::Error("no cgroup v2 line in " + self_cgroup_file);
}

// The directory of this process's own cgroup: the first cgroup v2 mount of `options` and the
// path of its "0::" line.
Result<std::string> ownCgroupDir(const CgroupOptions& options) {
  std::string mount;
  std::string tried;
  for (const std::string& candidate : options.mounts) {
    struct statfs fs {};
    if (::statfs(candidate.c_str(), &fs) == 0 && fs.f_type == CGROUP2_SUPER_MAGIC) {
      mount = candidate;
      break;
    }
    tried += (tried.empty() ? "" : " or ") + candidate;
  }
  if (mount.empty()) return Status::Error("no cgroup v2 file system at " + tried);
  Result<std::string> own = ownCgroup(options.selfCgroupFile);
  if (!own.ok()) return own.status();
  return *own == "/" ? mount : mount + *own;
}

// The process ID of a parent's name "halyard-<pid>"; 0 for any other name.
pid_t parentOwner(std::string_view name) {
  constexpr std::string_view kPrefix = "halyard-";
  if (!name.starts_with(kPrefix)) return 0;
  const std::string_view digits = name.substr(kPrefix.size());
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 0) return 0;
  return pid;
}

bool processExists(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// The names of the directories in `path`, which are the cgroups below it.
Result<std::vector<std::string>> childCgroups(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return ErrnoStatus("open " + path, errno);
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (entry->d_type == DT_DIR && name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

// Removes the empty cgroup `path` and every cgroup below it, deepest first.
Status removeCgroupTree(const std::string& path, int depth) {
  if (depth > 16) return Status::Error(path + ": nested too deep");
  Result<std::vector<std::string>> children = childCgroups(path);
  if (!children.ok()) return children.status();
  for (const std::string& child : *children) {
    if (Status s = removeCgroupTree(path + "/" + child, depth + 1); !s.ok()) return s;
  }
  if (::rmdir(path.c_str()) != 0) return ErrnoStatus("rmdir " + path, errno);
  return Status::OK();
}

struct Installed {
  Mutex mu;
  std::shared_ptr<CgroupParent> parent GUARDED_BY(mu);
};

Installed& installed() {
  static Installed* const instance = new Installed();  // never destroyed: read until the end
  return *instance;
}

}  // namespace

Result<std::shared_ptr<CgroupParent>> CgroupParent::Create(const CgroupOptions& options) {
  if (!internal::CloneSpawnSupported()) {
    return Status::Error("no way to start a child inside a cgroup on this architecture");
  }
  Result<std::string> own = ownCgroupDir(options);
  if (!own.ok()) return own.status();

  // Below this process's own cgroup: that is where a delegation lets it write, and where
  // moving its children stays inside what it may change.
  const std::string path =
      *own + "/" + (options.name.empty() ? "halyard-" + std::to_string(::getpid()) : options.name);
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
    return ErrnoStatus("mkdir " + path, errno);
  Result<UniqueFd> dir = openAt(AT_FDCWD, path, O_RDONLY | O_DIRECTORY, path);
  if (!dir.ok()) {
    ::rmdir(path.c_str());
    return dir.status();
  }
  std::shared_ptr<CgroupParent> parent(new CgroupParent(path, std::move(*dir)));

  std::vector<CgroupEntry> entries = {CgroupEntry::kCloneInto, CgroupEntry::kWriteProcs};
  if (options.entry) entries = {*options.entry};
  std::vector<CgroupKill> kills = {CgroupKill::kKillFile, CgroupKill::kFreeze};
  if (options.kill) kills = {*options.kill};
  std::string errors;
  for (CgroupEntry entry : entries) {
    parent->entry_ = entry;
    Status probed = parent->probe(kills);
    if (probed.ok()) return parent;
    errors += (errors.empty() ? "" : "; ") + probed.message();
  }
  return Status::Error(errors);
}

// A child that ends where it would exec, started the way commands will be, into a run cgroup
// that is then killed the first way of `kills` that works, and removed.
Status CgroupParent::probe(const std::vector<CgroupKill>& kills) {
  Result<std::unique_ptr<RunCgroup>> run = NewRun();
  if (!run.ok()) return run.status();
  const std::string where = "probe in " + (*run)->Path();
  char* const argv[] = {nullptr};
  internal::CloneSpawnRequest request;
  request.path = "/";
  request.argv = argv;
  request.envp = environ;
  request.entry = entry_;
  request.cgroup_fd = (*run)->DirFd();
  request.procs_fd = (*run)->ProcsFd();
  request.probe = true;
  const internal::CloneSpawnResult started = internal::CloneSpawn(request);
  if (started.pid == 0) return ErrnoStatus(where + ": " + started.step, started.err);
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(started.pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return ErrnoStatus(where + ": wait", errno);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Status::Error(where + ": the probe child ended with status " + std::to_string(status));
  }
  Status written = Status::Error(where + ": no way to kill a cgroup");
  for (CgroupKill kill : kills) {
    // Writing "0" to cgroup.freeze shows the file is there and writable, and changes nothing.
    const std::string file = kill == CgroupKill::kKillFile ? "cgroup.kill" : "cgroup.freeze";
    written = writeFileAt((*run)->DirFd(), file, kill == CgroupKill::kKillFile ? "1" : "0",
                          (*run)->Path() + "/" + file);
    if (written.ok()) {
      kill_ = kill;
      break;
    }
  }
  if (!written.ok()) return Status::Error(where + ": " + written.message());
  return (*run)->Remove(std::chrono::seconds(1));
}

CgroupParent::~CgroupParent() { ::rmdir(path_.c_str()); }

Status CgroupParent::Remove() const {
  if (::rmdir(path_.c_str()) != 0) return ErrnoStatus("rmdir " + path_, errno);
  return Status::OK();
}

std::string CgroupParent::Describe() const {
  return path_ +
         (entry_ == CgroupEntry::kCloneInto ? ", clone3 into the cgroup"
                                            : ", written into cgroup.procs before exec") +
         (kill_ == CgroupKill::kKillFile ? ", cgroup.kill" : ", freeze and kill");
}

Result<std::unique_ptr<RunCgroup>> CgroupParent::NewRun() const {
  std::string name;
  for (int attempt = 1;; ++attempt) {
    name = "run-" + std::to_string(nextRun_.fetch_add(1, std::memory_order_relaxed));
    if (::mkdirat(dir_.get(), name.c_str(), 0755) == 0) break;
    // A leftover of an earlier process with this ID may hold the name.
    if (errno != EEXIST || attempt == kCreateAttempts) {
      return ErrnoStatus("mkdir " + path_ + "/" + name, errno);
    }
  }
  const std::string path = path_ + "/" + name;
  Result<UniqueFd> dir = openAt(dir_.get(), name, O_RDONLY | O_DIRECTORY, path);
  Result<UniqueFd> procs = UniqueFd();
  if (dir.ok() && entry_ == CgroupEntry::kWriteProcs) {
    procs = openAt(dir->get(), "cgroup.procs", O_WRONLY, path + "/cgroup.procs");
  }
  if (!dir.ok() || !procs.ok()) {
    ::unlinkat(dir_.get(), name.c_str(), AT_REMOVEDIR);
    return !dir.ok() ? dir.status() : procs.status();
  }
  return std::make_unique<RunCgroup>(shared_from_this(), std::move(name), std::move(*dir),
                                     std::move(*procs));
}

RunCgroup::RunCgroup(std::shared_ptr<const CgroupParent> parent, std::string name, UniqueFd dir,
                     UniqueFd procs)
    : parent_(std::move(parent)),
      name_(std::move(name)),
      path_(parent_->Path() + "/" + name_),
      dir_(std::move(dir)),
      procs_(std::move(procs)) {}

RunCgroup::~RunCgroup() {
  if (!removed_) ::unlinkat(parent_->DirFd(), name_.c_str(), AT_REMOVEDIR);
}

void RunCgroup::Kill() const {
  if (parent_->KillWay() == CgroupKill::kFreeze) {
    killByFreezing();
    return;
  }
  writeFileAt(dir_.get(), "cgroup.kill", "1", path_ + "/cgroup.kill").IgnoreError();
}

void RunCgroup::killByFreezing() const {
  writeFileAt(dir_.get(), "cgroup.freeze", "1", path_ + "/cgroup.freeze").IgnoreError();
  const EventsFile events(dir_.get());
  const auto give_up = steady_clock::now() + kFreezeLimit;
  // Members can't fork once the cgroup is frozen, and killing a frozen member ends it, so the
  // list read after the freeze is the last one needed. The cgroup stays frozen: it is removed.
  bool frozen = events.Shows("frozen 1");
  while (!frozen && steady_clock::now() < give_up) {
    events.WaitChange(millisLeft(give_up, 10));
    frozen = events.Shows("frozen 1");
  }
  for (;;) {
    Result<std::string> listed = readFileAt(dir_.get(), "cgroup.procs", path_ + "/cgroup.procs");
    const std::vector<pid_t> pids = listed.ok() ? parsePids(*listed) : std::vector<pid_t>();
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
    if (frozen || pids.empty() || steady_clock::now() >= give_up) return;
    events.WaitChange(millisLeft(give_up, 1));
    frozen = events.Shows("frozen 1");
  }
}

int64_t RunCgroup::PeakMemoryBytes() const {
  UniqueFd file(::openat(dir_.get(), "memory.peak", O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return 0;
  char text[32] = {};
  const ssize_t n = ::read(file.get(), text, sizeof text - 1);
  return n > 0 ? std::strtoll(text, nullptr, 10) : 0;
}

Status RunCgroup::Remove(sync::Duration limit) {
  const auto deadline = steady_clock::now() + limit;
  std::optional<EventsFile> events;
  for (;;) {
    if (::unlinkat(parent_->DirFd(), name_.c_str(), AT_REMOVEDIR) == 0) {
      removed_ = true;
      return Status::OK();
    }
    // Members that were killed leave it a moment later.
    if (errno != EBUSY || steady_clock::now() >= deadline) {
      return ErrnoStatus("rmdir " + path_, errno);
    }
    if (!events) events.emplace(dir_.get());
    if (!events->Shows("populated 0")) events->WaitChange(millisLeft(deadline, 10));
  }
}

void UseCgroupParent(std::shared_ptr<CgroupParent> parent) {
  Installed& in = installed();
  std::shared_ptr<CgroupParent> old;
  MutexLock lock(in.mu);
  old = std::exchange(in.parent, std::move(parent));
}

std::shared_ptr<CgroupParent> CurrentCgroupParent() {
  Installed& in = installed();
  MutexLock lock(in.mu);
  return in.parent;
}

Status ReleaseCgroups() {
  Installed& in = installed();
  std::shared_ptr<CgroupParent> parent;
  {
    MutexLock lock(in.mu);
    parent = std::exchange(in.parent, nullptr);
  }
  return parent != nullptr ? parent->Remove() : Status::OK();
}

Result<StaleCgroups> RemoveStaleCgroups(const CgroupOptions& options) {
  Result<std::string> own = ownCgroupDir(options);
  if (!own.ok()) return own.status();
  Result<std::vector<std::string>> names = childCgroups(*own);
  if (!names.ok()) return names.status();
  StaleCgroups found;
  for (const std::string& name : *names) {
    const pid_t owner = parentOwner(name);
    if (owner == 0 || processExists(owner)) continue;
    const std::string path = *own + "/" + name;
    // The kernel refuses to remove a cgroup with processes anyway; asking first gives the reason.
    Result<UniqueFd> dir = openAt(AT_FDCWD, path, O_RDONLY | O_DIRECTORY, path);
    if (dir.ok() && EventsFile(dir->get()).Shows("populated 1")) {
      found.kept.push_back(path + ": still has processes");
      continue;
    }
    if (Status removed = removeCgroupTree(path, 0); !removed.ok()) {
      found.kept.push_back(path + ": " + removed.message());
      continue;
    }
    found.removed.push_back(path);
  }
  return found;
}

std::vector<std::string> UseCgroupsWherePossible() {
  std::vector<std::string> lines;
  // Where no cgroup can be found, the kill form's line below says why.
  if (Result<StaleCgroups> stale = RemoveStaleCgroups(); stale.ok()) {
    for (const std::string& path : stale->removed) lines.push_back("removed stale cgroup " + path);
    for (const std::string& why : stale->kept) lines.push_back("stale cgroup " + why);
  }
  Result<std::shared_ptr<CgroupParent>> parent = CgroupParent::Create();
  if (!parent.ok()) {
    lines.push_back("kill form: process group and /proc (no cgroup: " + parent.status().message() +
                    ")");
    return lines;
  }
  lines.push_back("kill form: cgroup " + (*parent)->Describe());
  UseCgroupParent(std::move(*parent));
  return lines;
}

}  // namespace halyard::kproc
