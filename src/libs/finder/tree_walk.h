// WalkTree: a pre-order walk over a directory tree that does not follow symbolic links below
// its root.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "libs/sync/waiter.h"

namespace halyard::finder {

enum class WalkStep {
  kContinue,  // go on; for a directory, descend into it
  kSkipDir,   // go on without descending (for a directory that is gone, for example)
  kStop,      // end the whole walk
};

// Called for each entry with its path (the root, or a parent's path, "/" and the name) and its
// status, or with null when the entry could not be examined.
using WalkVisitor = std::function<WalkStep(const std::string& path, const struct stat* st)>;

// Visits `root` first (its status follows a symbolic link), then the entries of each directory
// in byte order of their names, each with its own status (lstat: a link is not followed).
// A directory that cannot be read is passed over; an entry that vanishes between the listing of
// its directory and its own examination reaches `visit` with null. Each directory (by device and
// inode) is descended into once, and none deeper than kMaxWalkDepth below the root. A root with a
// NUL byte is not walked at all.
inline constexpr size_t kMaxWalkDepth = 64;
void WalkTree(const std::string& root, const WalkVisitor& visit);

// The modification time of a status.
inline sync::WallTime StatModTime(const struct stat& st) {
  return sync::WallTime(std::chrono::duration_cast<sync::WallTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace halyard::finder
