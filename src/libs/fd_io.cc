#include "libs/fd_io.h"

#include <unistd.h>

#include <cerrno>

#include "libs/errno_status.h"

namespace halyard {

// Appends 8 KiB reads until end of file. An empty file yields an empty string.
Result<std::string> ReadAll(int fd, std::string_view path) {
  std::string content;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried, not reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoStatus("read " + std::string(path), errno);
    // A read of 0 means end of file, so the accumulated content is returned.
    if (n == 0) return content;
    content.append(buf, static_cast<size_t>(n));
  }
}

Status WriteAll(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoStatus("write " + std::string(path), errno);
    // Zero bytes written with data still pending would loop forever, so it is reported as an
    // error.
    if (n == 0) return Status::Error("write " + std::string(path) + ": nothing written");
    // A partial write drops the bytes already written, and the loop retries the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Status::OK();
}

}  // namespace halyard
