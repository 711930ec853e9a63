/*
 * Builds a temporary directory holding a file, a link to it and a dangling link, then checks Exist
 * on each kind of path, including one below a file and the empty path.
 */
#include "libs/file/exist.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace halyard::file {
namespace {

namespace fs = std::filesystem;

TEST(Exist, TellsWhetherSomethingIsThere) {
  std::string templ = (fs::temp_directory_path() / "exist_test.XXXXXX").string();
  ASSERT_NE(::mkdtemp(templ.data()), nullptr);
  const fs::path dir = templ;
  std::ofstream(dir / "file") << "x";
  fs::create_symlink(dir / "file", dir / "link");
  // The target is never created, so stat follows the link to nothing and fails.
  fs::create_symlink(dir / "gone", dir / "dangling");

  struct Case {
    fs::path path;
    bool want;
    const char* shows;
  } cases[] = {
      {dir, true, "a directory"},
      {dir / "file", true, "a file"},
      {dir / "link", true, "a link to a file"},
      {dir / "dangling", false, "a link to nothing: its target cannot be examined"},
      {dir / "missing", false, "nothing there"},
      {dir / "file" / "below", false, "below a file"},
      {"", false, "the empty path"},
  };
  for (const Case& c : cases) EXPECT_EQ(Exist(c.path.string()), c.want) << c.shows;

  // Root passes permission checks regardless of the mode bits, so the locked case runs only for
  // other users.
  if (::geteuid() != 0) {
    fs::create_directory(dir / "locked");
    std::ofstream(dir / "locked" / "inside") << "x";
    fs::permissions(dir / "locked", fs::perms::none);
    EXPECT_FALSE(Exist((dir / "locked" / "inside").string())) << "missing rights read as absent";
    // Rights are restored so that remove_all can enter and delete the locked directory.
    fs::permissions(dir / "locked", fs::perms::owner_all);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace halyard::file
