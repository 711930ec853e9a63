// Whole reads and writes on a file descriptor, retried across short transfers and EINTR.
#pragma once

#include <string>
#include <string_view>

#include "libs/status.h"

namespace halyard {

// Everything from the descriptor's position to its end. Errors: "read <path>: <reason>".
Result<std::string> ReadAll(int fd, std::string_view path);

// Writes all of `data` at the descriptor's position. Errors: "write <path>: <reason>".
Status WriteAll(int fd, std::string_view data, std::string_view path);

}  // namespace halyard
