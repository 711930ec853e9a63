#include "libs/try_open.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "libs/errno_status.h"
#include "libs/log.h"

namespace halyard {
namespace {

// One wrapper per system call; each returns 0 or the errno of the failure.

int sysGetcwd(std::string* out) {
  std::string buf(PATH_MAX, '\0');
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return errno;
    buf.resize(buf.size() * 2);
  }
  buf.resize(std::strlen(buf.data()));
  *out = std::move(buf);
  return 0;
}

int sysOpen(const std::string& path, int flags, UniqueFd* out) {
  for (;;) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0777);
    if (fd >= 0) {
      out->reset(fd);
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

// Follows symbolic links.
int sysStat(const std::string& path, bool* is_dir) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  *is_dir = S_ISDIR(st.st_mode);
  return 0;
}

int sysLstat(const std::string& path, bool* is_dir) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno;
  *is_dir = S_ISDIR(st.st_mode);
  return 0;
}

int sysMkdir(const std::string& path, unsigned mode) {
  return ::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0 ? 0 : errno;
}

// Lexical clean-up of a rooted path: ".", ".." and repeated slashes resolved.
std::string cleanRooted(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
      // nothing
    } else if (part == "..") {
      if (!parts.empty()) parts.pop_back();  // ".." of the root is the root
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (std::string_view part : parts) {
    out += '/';
    out += part;
  }
  return out.empty() ? "/" : out;
}

// The directory part of a cleaned rooted path.
std::string parentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

}  // namespace

Result<std::string> AbsolutePath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return cleanRooted(path);
  std::string cwd;
  if (int err = sysGetcwd(&cwd); err != 0) return ErrnoStatus("getwd", err);
  cwd += '/';
  cwd += path;
  return cleanRooted(cwd);
}

Status MkdirAll(const std::string& dir, unsigned mode) {
  // Walk up to the deepest ancestor that exists, then create the rest top-down. A directory
  // made concurrently by someone else between the two steps counts as made.
  std::vector<std::string> missing;
  std::string current = dir;
  for (;;) {
    bool is_dir = false;
    if (sysStat(current, &is_dir) == 0) {
      if (!is_dir) return ErrnoStatus("mkdir " + current, ENOTDIR);
      break;
    }
    missing.push_back(current);
    if (current == "/") break;
    current = parentOf(current);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    int err = sysMkdir(*it, mode);
    if (err == 0) continue;
    bool is_dir = false;
    if (sysLstat(*it, &is_dir) == 0 && is_dir) continue;
    return ErrnoStatus("mkdir " + *it, err);
  }
  return Status::OK();
}

Result<UniqueFd> TryOpen(std::string_view path, int flags) {
  Result<std::string> abs = AbsolutePath(path);
  if (!abs.ok()) {
    LOGLN(abs.status().message());
    return abs.status();
  }
  UniqueFd fd;
  int err = sysOpen(*abs, flags, &fd);
  if (err == ENOENT) {
    if (Status made = MkdirAll(parentOf(*abs), 0777); !made.ok()) return made;
    err = sysOpen(*abs, flags, &fd);
  }
  if (err != 0) return ErrnoStatus("open " + *abs, err);
  return fd;
}

}  // namespace halyard
