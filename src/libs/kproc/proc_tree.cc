#include "libs/kproc/proc_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_set>

#include "libs/errno_status.h"
#include "libs/unique_fd.h"

namespace halyard::kproc {
namespace {

// A tree keeps growing only while some member forks between two reads; a member that forks
// for ever is still stopped at its next fork, so a few rounds always suffice.
constexpr int kMaxRounds = 16;

bool parsePid(std::string_view text, pid_t* out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

// The parent ID from the text of /proc/<pid>/stat: "pid (comm) state ppid ...". The command
// name may hold blanks and parentheses, so the fields are counted from the last ')'.
bool parseParent(std::string_view stat, pid_t* ppid) {
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return false;
  std::string_view rest = stat.substr(close + 1);  // " S 123 ..."
  if (rest.size() < 4 || rest[0] != ' ' || rest[2] != ' ') return false;
  rest.remove_prefix(3);
  return parsePid(rest.substr(0, rest.find(' ')), ppid);
}

// Reads the start of /proc/<pid>/stat relative to the open /proc directory.
bool readParent(int proc_fd, const char* pid_name, pid_t* ppid) {
  const std::string path = std::string(pid_name) + "/stat";  // short enough for no allocation
  UniqueFd fd(::openat(proc_fd, path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  // The command name holds at most 15 bytes, so the parent ID lies well inside 256 bytes.
  char buf[256];
  ssize_t n;
  do {
    n = ::read(fd.get(), buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  return parseParent(std::string_view(buf, static_cast<size_t>(n)), ppid);
}

void sendSignal(pid_t pid, int sig) { ::kill(pid, sig); }

// Adds the parent link of every process in /proc that `links` does not hold yet. Entries of
// processes that ended stay: IDs are handed out cyclically, so one that ended during the few
// milliseconds of a kill is not handed out again within them. Error: "open /proc: ...".
Status addNewLinks(ParentLinks* links) {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return ErrnoStatus("open /proc", errno);
  const int proc_fd = ::dirfd(dir);
  while (struct dirent* entry = ::readdir(dir)) {
    pid_t pid = 0;
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    if (!parsePid(entry->d_name, &pid) || links->contains(pid)) continue;
    pid_t ppid = 0;
    if (readParent(proc_fd, entry->d_name, &ppid)) links->emplace(pid, ppid);
  }
  ::closedir(dir);
  return Status::OK();
}

// "pipe:[<inode>]", the link text of a descriptor of the pipe that `fd` is an end of; "" when
// `fd` is no pipe.
std::string pipeLinkText(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return "";
  return "pipe:[" + std::to_string(st.st_ino) + "]";
}

// Whether a descriptor in /proc/<pid>/fd (the open `fd_dir`) links to one of `links`.
bool holdsOneOf(int fd_dir, const std::vector<std::string>& links) {
  DIR* dir = ::fdopendir(fd_dir);
  if (dir == nullptr) {
    ::close(fd_dir);
    return false;
  }
  bool holds = false;
  char target[64];
  while (struct dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const ssize_t n = ::readlinkat(::dirfd(dir), entry->d_name, target, sizeof target);
    if (n <= 0) continue;
    const std::string_view text(target, static_cast<size_t>(n));
    for (const std::string& link : links) holds = holds || text == link;
    if (holds) break;
  }
  ::closedir(dir);
  return holds;
}

}  // namespace

Result<ParentLinks> ReadParentLinks() {
  ParentLinks links;
  if (Status read = addNewLinks(&links); !read.ok()) return read;
  return links;
}

std::vector<pid_t> Descendants(pid_t root, const ParentLinks& links) {
  std::unordered_map<pid_t, std::vector<pid_t>> children;
  for (const auto& [pid, ppid] : links) {
    if (pid != ppid) children[ppid].push_back(pid);
  }
  std::vector<pid_t> out;
  std::unordered_set<pid_t> seen{root};
  std::deque<pid_t> queue{root};
  while (!queue.empty()) {
    pid_t parent = queue.front();
    queue.pop_front();
    auto it = children.find(parent);
    if (it == children.end()) continue;
    for (pid_t child : it->second) {
      if (!seen.insert(child).second) continue;  // a corrupt table must not loop
      out.push_back(child);
      queue.push_back(child);
    }
  }
  return out;
}

void KillPipeHolders(const std::vector<int>& pipe_fds) {
  std::vector<std::string> links;
  for (int fd : pipe_fds) {
    std::string link = pipeLinkText(fd);
    if (!link.empty()) links.push_back(std::move(link));
  }
  if (links.empty()) return;
  const pid_t self = ::getpid();
  for (int round = 0; round < kMaxRounds; ++round) {
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return;
    const int proc_fd = ::dirfd(dir);
    std::vector<pid_t> holders;
    ParentLinks parents;
    while (struct dirent* entry = ::readdir(dir)) {
      pid_t pid = 0;
      if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
      if (!parsePid(entry->d_name, &pid) || pid == self) continue;
      pid_t ppid = 0;
      if (!readParent(proc_fd, entry->d_name, &ppid)) continue;
      parents.emplace(pid, ppid);
      // A child of this process holds every descriptor of it between its clone and its exec:
      // that is another command being started, not a leftover of the run.
      if (ppid == self) continue;
      const std::string fd_path = std::string(entry->d_name) + "/fd";
      const int fd_dir = ::openat(proc_fd, fd_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd_dir >= 0 && holdsOneOf(fd_dir, links)) holders.push_back(pid);
    }
    ::closedir(dir);
    if (holders.empty()) return;
    // Stopped first, so that none of them forks or reaps while its descendants are collected.
    for (pid_t pid : holders) sendSignal(pid, SIGSTOP);
    std::vector<pid_t> doomed = holders;
    for (pid_t pid : holders) {
      for (pid_t descendant : Descendants(pid, parents)) doomed.push_back(descendant);
    }
    for (pid_t pid : doomed) sendSignal(pid, SIGKILL);
  }
}

void KillTree(pid_t root) {
  // A stopped process can neither fork nor reap, so the parent links read below stay true, and
  // a fork under way when the stop arrives is undone by the kernel. The group goes first: its
  // members' children are then all in the first read of /proc.
  sendSignal(-root, SIGSTOP);
  sendSignal(root, SIGSTOP);
  ParentLinks links;
  std::vector<pid_t> stopped;
  std::unordered_set<pid_t> seen;
  for (int round = 0; round < kMaxRounds; ++round) {
    if (!addNewLinks(&links).ok()) break;
    bool found_new = false;
    for (pid_t pid : Descendants(root, links)) {
      if (!seen.insert(pid).second) continue;
      sendSignal(pid, SIGSTOP);
      stopped.push_back(pid);
      found_new = true;
    }
    // Every child of the group is known and stopped now: the group's members are no longer
    // needed as links, and later rounds only look for children forked by the stragglers
    // while they were being stopped.
    if (round == 0) sendSignal(-root, SIGKILL);
    if (!found_new) break;
  }
  sendSignal(-root, SIGKILL);
  sendSignal(root, SIGKILL);
  for (pid_t pid : stopped) sendSignal(pid, SIGKILL);
}

}  // namespace halyard::kproc
