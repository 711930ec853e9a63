// The machine's host name, as gethostname(2) reads it.
#pragma once

#include <string>

#include "libs/status.h"

namespace halyard {

// The host name of this machine; "gethostname: <reason>" when it can't be read. Thread-safe.
Result<std::string> MachineHostname();

}  // namespace halyard
