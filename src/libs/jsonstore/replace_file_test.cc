/*
 * Exercises ReplaceFile in a fresh mkdtemp directory per test, with one table of cases per test.
 * Success cases check the written text, the resulting permission bits, that no ".tmp" file remains
 * and that a symbolic link stays a link. Failure cases put a directory where a file is needed,
 * then check that the old content survives and that the error names both the call and the path.
 * Each case wipes and recreates the directory first, so no case sees another's files.
 */
#include "libs/jsonstore/replace_file.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace halyard::jsonstore {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeFile(const fs::path& path, std::string_view content, mode_t mode) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  // The stream creates the file under the umask; chmod afterwards sets the exact bits the case
  // expects. A failed ASSERT returns only from this helper.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

mode_t modeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class ReplaceFileTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "replace_file_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The mode open(2) gives a new file asked for 0777, after the umask.
  mode_t newFileMode() {
    // The probe is created with 0777 just as ReplaceFile's new file is, so the expected mode
    // follows whatever umask the test runs under.
    const fs::path probe = dir_ / "probe";
    ::close(::open(probe.c_str(), O_WRONLY | O_CREAT, 0777));
    mode_t mode = modeOf(probe);
    fs::remove(probe);
    return mode;
  }

  fs::path dir_;
};

TEST_F(ReplaceFileTest, WritesWholeFileAndKeepsItsMode) {
  const std::string text = "{\n  \"Host\": \"new\"\n}";
  struct Case {
    const char* name;
    fs::path file;     // what ReplaceFile is given
    fs::path written;  // where the text lands
    std::function<void(const fs::path& dir)> before;
    mode_t mode;        // 0: that of a new file
    bool link = false;  // `file` is a symbolic link and stays one
  } cases[] = {
      {"new file in missing directories", dir_ / "a" / "b" / "data.json",
       dir_ / "a" / "b" / "data.json", [](const fs::path&) {}, 0},
      {"longer content, owner-only mode", dir_ / "data.json", dir_ / "data.json",
       [](const fs::path& d) {
         // The old content is longer than the new one, so a leftover tail would show if the file
         // were overwritten in place instead of replaced.
         writeFile(d / "data.json", "a much longer old content than the new one, in full", 0600);
       },
       0600},
      {"leftover temporary file", dir_ / "data.json", dir_ / "data.json",
       [](const fs::path& d) { writeFile(d / "data.json.tmp", "half-written", 0600); }, 0},
      {"symbolic link", dir_ / "link.json", dir_ / "real" / "data.json",
       [](const fs::path& d) {
         fs::create_directory(d / "real");
         writeFile(d / "real" / "data.json", "old", 0640);
         // The link target is relative and resolves against the link's directory. The text must
         // land in real/data.json with its 0640 bits.
         fs::create_symlink("real/data.json", d / "link.json");
       },
       0640, true},
      {"unclean path", dir_ / "x" / ".." / "y" / "data.json", dir_ / "y" / "data.json",
       [](const fs::path&) {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The directory is emptied between cases, so the leftover ".tmp" file or the link of one case
    // cannot affect the next.
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    c.before(dir_);
    // Computed after `before` runs, so the probe sees the same directory state the case does.
    const mode_t want_mode = c.mode != 0 ? c.mode : newFileMode();

    ASSERT_TRUE(ReplaceFile(c.file.string(), text).ok());
    EXPECT_EQ(readFile(c.written), text);
    EXPECT_EQ(modeOf(c.written), want_mode);
    EXPECT_FALSE(fs::exists(c.written.string() + ".tmp"));
    // is_symlink looks at `file` itself without following it, so the link case proves the link was
    // not replaced by a regular file.
    EXPECT_EQ(fs::is_symlink(c.file), c.link);
  }
}

TEST_F(ReplaceFileTest, FailureLeavesFileAsItWas) {
  struct Case {
    const char* name;
    fs::path in_the_way;  // a directory where the write needs a file
    const char* error;
    bool temporary_left;  // the directory in the way is the temporary name itself
  } cases[] = {
      {"temporary name taken", dir_ / "data.json.tmp" / "sub", "open ", true},
      {"file is a directory", dir_ / "dir.json", "rename ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    // In the first case the directory in the way is "data.json.tmp" itself. ReplaceFile's unlink
    // cannot remove a directory, so the exclusive open fails with "open ".
    fs::create_directories(c.in_the_way);
    writeFile(dir_ / "data.json", "old", 0644);
    // In the second case the target is the directory "dir.json". Its temporary file is written,
    // but the rename of a file over a directory fails and the temporary file is removed.
    const fs::path target = c.temporary_left ? dir_ / "data.json" : c.in_the_way;

    Status s = ReplaceFile(target.string(), "new");
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(s.message(), HasSubstr(c.error));
    EXPECT_THAT(s.message(), HasSubstr(target.string()));
    EXPECT_EQ(readFile(dir_ / "data.json"), "old");
    EXPECT_TRUE(fs::is_directory(c.in_the_way));
    // Only in the first case does a "<target>.tmp" exist afterwards, and there it is the directory
    // put in the way.
    EXPECT_EQ(fs::exists(target.string() + ".tmp"), c.temporary_left);
  }
}

}  // namespace
}  // namespace halyard::jsonstore
