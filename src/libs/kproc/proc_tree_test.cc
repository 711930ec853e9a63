/*
 * Checks Descendants against small hand-made parent tables and ReadParentLinks against the live
 * /proc. The table cases cover a missing root, orphans, a self-parent entry and a loop; a second
 * test checks that every parent is listed before its children. The last test starts a real child
 * under an odd program name and looks up its entry.
 */
#include "libs/kproc/proc_tree.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "libs/kproc/kcmd.h"
#include "libs/kproc/test_util.h"

namespace halyard::kproc {
namespace {

TEST(DescendantsTest, Table) {
  struct Case {
    const char* what;
    ParentLinks links;
    pid_t root;
    std::vector<pid_t> want;  // parents before children; siblings in any order
  } cases[] = {
      {"no children", {{10, 1}, {11, 1}}, 10, {}},
      {"root absent from the table", {{11, 1}}, 99, {}},
      {"chain", {{10, 1}, {11, 10}, {12, 11}, {13, 12}}, 10, {11, 12, 13}},
      {"unrelated processes left out", {{10, 1}, {11, 10}, {20, 1}, {21, 20}}, 10, {11}},
      {"a child whose parent is gone is not found", {{10, 1}, {12, 1}}, 10, {}},
      {"a loop in a corrupt table ends", {{10, 11}, {11, 10}}, 10, {11}},
      {"a process listed as its own parent", {{10, 1}, {11, 11}}, 10, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Descendants(c.root, c.links), c.want) << c.what;
  }
}

TEST(DescendantsTest, ParentsComeBeforeChildren) {
  // Root 10 has children 11 and 12, and the chains 11→13 and 12→14→15 give five descendants in
  // all.
  ParentLinks links{{10, 1}, {11, 10}, {12, 10}, {13, 11}, {14, 12}, {15, 14}};
  std::vector<pid_t> got = Descendants(10, links);
  ASSERT_EQ(got.size(), 5u);
  auto position = [&](pid_t pid) { return std::find(got.begin(), got.end(), pid) - got.begin(); };
  for (const auto& [pid, ppid] : links) {
    // Neither 1 nor the root is in the output, so `position` would return got.size() for them and
    // the comparison would test nothing.
    if (ppid == 1 || ppid == 10) continue;
    EXPECT_LT(position(ppid), position(pid)) << pid;
  }
}

// A command name with blanks and parentheses must not shift the fields of /proc/<pid>/stat.
TEST(ReadParentLinksTest, ReadsOddCommandNames) {
  char dir_template[] = "/tmp/proc_tree_test.XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::filesystem::path dir(dir_template);
  // Counting fields from the first ')' would read the name's "9" as the state and "(x" as the
  // parent.
  const std::filesystem::path program = dir / "s) 9 (x";
  std::filesystem::copy_file("/bin/sleep", program);
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);

  KCmd cmd(sync::Context::Background(), program.string(), {"30"});
  ASSERT_TRUE(cmd.Start().ok());
  Result<ParentLinks> links = ReadParentLinks();
  ASSERT_TRUE(links.ok()) << links.status().message();
  auto it = links->find(cmd.Pid());
  ASSERT_NE(it, links->end());
  EXPECT_EQ(it->second, ::getpid());
  EXPECT_EQ(links->at(::getpid()), ::getppid());
  // The child is killed and reaped before its program's directory is removed.
  cmd.KillAll();
  EXPECT_EQ(cmd.Wait().message(), "signal: killed");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace halyard::kproc
