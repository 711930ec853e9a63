#include "libs/errno_status.h"

#include <cstring>
#include <string>
#include <utility>

namespace halyard {

std::string ErrnoText(int err) {
  char buf[256];
  // g++ defines _GNU_SOURCE, so this is the GNU strerror_r: it returns the text, which may or
  // may not be in buf.
  const char* text = ::strerror_r(err, buf, sizeof buf);
  return text;
}

Status ErrnoStatus(std::string_view context, int err) {
  std::string message(context);
  message += ": ";
  message += ErrnoText(err);
  return Status::Error(std::move(message));
}

}  // namespace halyard
