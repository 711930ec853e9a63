#include "libs/finder/tree_walk.h"

#include <dirent.h>

#include <algorithm>
#include <memory>
#include <set>
#include <utility>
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

}  // namespace

void WalkTree(const std::string& root, const WalkVisitor& visit) {
  // A path with a NUL byte names another file to the system than to the caller: the system
  // reads up to the NUL, and the walk would meet the same directory below itself for ever.
  if (root.find('\0') != std::string::npos) return;
  struct Entry {
    std::string path;
    bool examined;
    struct stat st;
    size_t depth;
  };
  // Pre-order without recursion: the stack holds the entries still to visit, the next on top.
  std::vector<Entry> stack;
  stack.push_back(Entry{root, false, {}, 0});
  stack.back().examined = ::stat(root.c_str(), &stack.back().st) == 0;
  // Each directory is descended into once, however it is reached again (a bind mount of a
  // parent, a directory replaced while the walk runs).
  std::set<std::pair<dev_t, ino_t>> descended;
  while (!stack.empty()) {
    Entry entry = std::move(stack.back());
    stack.pop_back();
    const WalkStep step = visit(entry.path, entry.examined ? &entry.st : nullptr);
    if (step == WalkStep::kStop) return;
    if (!entry.examined || !S_ISDIR(entry.st.st_mode) || step == WalkStep::kSkipDir) continue;
    if (entry.depth >= kMaxWalkDepth) continue;
    if (!descended.emplace(entry.st.st_dev, entry.st.st_ino).second) continue;
    std::vector<std::string> names = readNames(entry.path);
    for (auto name = names.rbegin(); name != names.rend(); ++name) {
      Entry child{join(entry.path, *name), false, {}, entry.depth + 1};
      child.examined = ::lstat(child.path.c_str(), &child.st) == 0;
      stack.push_back(std::move(child));
    }
  }
}

}  // namespace halyard::finder
