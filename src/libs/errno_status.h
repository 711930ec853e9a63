// ErrnoStatus: a failed system call's errno as a Status, "open /a/b: No such file or directory".
#pragma once

#include <string>
#include <string_view>

#include "libs/status.h"

namespace halyard {

// The error "<context>: <strerror(err)>", e.g. context "open /a/b" and ENOENT give
// "open /a/b: No such file or directory". Thread-safe.
Status ErrnoStatus(std::string_view context, int err);

// strerror(err) without the context, thread-safe.
std::string ErrnoText(int err);

}  // namespace halyard
