// Exist: whether something is at a path.
#pragma once

#include <string>

namespace halyard::file {

// True when stat(2) of `path` succeeds (a file, directory or other object is there, symbolic
// links followed); false otherwise, also when it fails for another reason such as missing rights.
bool Exist(const std::string& path);

}  // namespace halyard::file
