#include "libs/jsonstore/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "libs/errno_status.h"
#include "libs/fd_io.h"
#include "libs/try_open.h"
#include "libs/unique_fd.h"

namespace halyard::jsonstore {
namespace {

namespace fs = std::filesystem;

// One wrapper per system call.

Status sysFsync(int fd, const std::string& path) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return ErrnoStatus("fsync " + path, errno);
  }
  return Status::OK();
}

Status sysFchmod(int fd, mode_t mode, const std::string& path) {
  if (::fchmod(fd, mode) != 0) return ErrnoStatus("chmod " + path, errno);
  return Status::OK();
}

Status sysClose(UniqueFd fd, const std::string& path) {
  if (::close(fd.release()) != 0) return ErrnoStatus("close " + path, errno);
  return Status::OK();
}

Status sysRename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return ErrnoStatus("rename " + from + " " + to, errno);
  }
  return Status::OK();
}

// Ignores every error: the file may well not exist.
void sysUnlink(const std::string& path) { static_cast<void>(::unlink(path.c_str())); }

// The permission bits of the file at `path`; none when there is no file to ask.
std::optional<mode_t> permissionsOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_mode & 07777;
}

// `path`, or the file that a symbolic link at `path` leads to.
std::string followLink(const std::string& path) {
  std::error_code err;
  if (!fs::is_symlink(fs::symlink_status(path, err))) return path;
  fs::path target = fs::weakly_canonical(path, err);
  return err ? path : target.string();
}

// Gives the new file `mode` (when set), writes `text` into it, flushes it and closes it.
Status fillTemporary(UniqueFd fd, const std::string& temp, std::string_view text,
                     std::optional<mode_t> mode) {
  if (mode) {
    if (Status s = sysFchmod(fd.get(), *mode, temp); !s.ok()) return s;
  }
  if (Status s = WriteAll(fd.get(), text, temp); !s.ok()) return s;
  if (Status s = sysFsync(fd.get(), temp); !s.ok()) return s;
  return sysClose(std::move(fd), temp);
}

// The rename reaches the disk only with its directory.
Status syncDirectory(const std::string& dir) {
  Result<UniqueFd> fd = TryOpen(dir, O_RDONLY | O_DIRECTORY);
  if (!fd.ok()) return fd.status();
  return sysFsync(fd->get(), dir);
}

}  // namespace

Status ReplaceFile(const std::string& path, std::string_view text) {
  // Cleaned as TryOpen cleans it, so that the rename names the file that was opened.
  Result<std::string> absolute = AbsolutePath(path);
  if (!absolute.ok()) return absolute.status();
  const std::string target = followLink(*absolute);
  const std::string temp = target + ".tmp";
  // A leftover of a write cut short; O_EXCL below then also gives the new file a fresh mode.
  sysUnlink(temp);
  Result<UniqueFd> fd = TryOpen(temp, O_WRONLY | O_CREAT | O_EXCL);
  if (!fd.ok()) return fd.status();
  Status written = fillTemporary(std::move(*fd), temp, text, permissionsOf(target));
  if (written.ok()) written = sysRename(temp, target);
  if (!written.ok()) {
    sysUnlink(temp);
    return written;
  }
  return syncDirectory(fs::path(target).parent_path().string());
}

}  // namespace halyard::jsonstore
