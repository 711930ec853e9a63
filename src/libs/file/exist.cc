/*
 * Reports whether stat succeeds on a path, following symbolic links.
 */
#include "libs/file/exist.h"

#include <sys/stat.h>

namespace halyard::file {

bool Exist(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace halyard::file
