#include "libs/finder/tree_walk.h"

#include <dirent.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace halyard::finder {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

std::vector<std::string> readNames(const std::string& path) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// False when the walk is to end.
bool walk(const std::string& path, const struct stat* st, const WalkVisitor& visit) {
  const WalkStep step = visit(path, st);
  if (step == WalkStep::kStop) return false;
  if (st == nullptr || !S_ISDIR(st->st_mode) || step == WalkStep::kSkipDir) return true;
  for (const std::string& name : readNames(path)) {
    const std::string child = join(path, name);
    struct stat child_st {};
    const bool examined = ::lstat(child.c_str(), &child_st) == 0;
    if (!walk(child, examined ? &child_st : nullptr, visit)) return false;
  }
  return true;
}

}  // namespace

void WalkTree(const std::string& root, const WalkVisitor& visit) {
  struct stat st {};
  const bool examined = ::stat(root.c_str(), &st) == 0;
  walk(root, examined ? &st : nullptr, visit);
}

}  // namespace halyard::finder
