// The day of a task log, as its directory under the log directory names it: "2026/12/15".
#pragma once

#include <string_view>

#include "libs/status.h"

namespace halyard {

// OK for an empty date (today) and for a well-formed day: four digits, "/", two digits of a
// month, "/", two digits of a day of that month. Otherwise "invalid log date ...", naming the
// date (at most 40 bytes of it) and the form wanted. Checked before any file system call, so
// that no date can name another path.
Status CheckLogDate(std::string_view date);

}  // namespace halyard
