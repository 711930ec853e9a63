/*
 * Reads the host name into a zeroed buffer whose last byte gethostname is never allowed to write,
 * so the name always ends in a zero.
 */
#include "libs/hostname.h"

#include <unistd.h>

#include <cerrno>
#include <climits>

#include "libs/errno_status.h"

namespace halyard {

Result<std::string> MachineHostname() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return ErrnoStatus("gethostname", errno);
  return std::string(name);
}

}  // namespace halyard
