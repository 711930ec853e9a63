/*
 * Exercises TryOpen, MkdirAll and AbsolutePath inside a fresh temporary directory per test:
 * directories made before a create-mode open, the second not-found of a read-mode open, open
 * errors passed through unchanged, permission and symlink failures, and lexical cleaning of rooted
 * and relative paths. Expected messages are built with path(), so they depend on dir_ being the
 * string getcwd reports.
 */
#include "libs/try_open.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace halyard {
namespace {

namespace fs = std::filesystem;

// A throw-away directory, removed with its content afterwards.
class TryOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "try_open_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    // canonical resolves symbolic links in the temporary path, so after chdir(dir_) getcwd yields
    // this same string and messages built with path() match exactly.
    dir_ = fs::canonical(templ).string();  // as getcwd(3) will see it
  }
  void TearDown() override {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    fs::remove_all(dir_, ignored);
  }
  std::string path(const std::string& rel) const { return dir_ + "/" + rel; }

  std::string dir_;
};

TEST_F(TryOpenTest, CreateModeMakesMissingDirectoriesAndTheFile) {
  Result<UniqueFd> fd = TryOpen(path("a/b/c/task.log"), O_WRONLY | O_CREAT | O_APPEND);
  ASSERT_TRUE(fd.ok()) << fd.status().message();
  EXPECT_TRUE(fs::is_directory(path("a/b/c")));
  EXPECT_TRUE(fs::is_regular_file(path("a/b/c/task.log")));
  ASSERT_EQ(::write(fd->get(), "x", 1), 1);
  EXPECT_EQ(fs::file_size(path("a/b/c/task.log")), 1u);
  // Descriptors never leak into child processes.
  EXPECT_TRUE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC);
}

TEST_F(TryOpenTest, AppendModeKeepsWhatIsThere) {
  for (int i = 0; i < 2; ++i) {
    Result<UniqueFd> fd = TryOpen(path("d/log"), O_WRONLY | O_CREAT | O_APPEND);
    ASSERT_TRUE(fd.ok()) << fd.status().message();
    ASSERT_EQ(::write(fd->get(), "ab", 2), 2);
  }
  // Two opens each append 2 bytes to the same file; without O_TRUNC the second keeps the first's
  // bytes, giving 4.
  EXPECT_EQ(fs::file_size(path("d/log")), 4u);
}

TEST_F(TryOpenTest, ReadModeOnMissingFileMakesDirectoriesAndReturnsSecondNotFound) {
  Result<UniqueFd> fd = TryOpen(path("x/y/missing.log"), O_RDONLY);
  ASSERT_FALSE(fd.ok());
  // The first open fails with ENOENT, MkdirAll makes x/y, and the second open, lacking O_CREAT,
  // fails with ENOENT again, which is what is returned.
  EXPECT_EQ(fd.status().message(),
            "open " + path("x/y/missing.log") + ": No such file or directory");
  EXPECT_TRUE(fs::is_directory(path("x/y")));
  EXPECT_FALSE(fs::exists(path("x/y/missing.log")));
}

TEST_F(TryOpenTest, ReadModeOpensAnExistingFile) {
  ASSERT_TRUE(TryOpen(path("f"), O_WRONLY | O_CREAT).ok());
  Result<UniqueFd> fd = TryOpen(path("f"), O_RDONLY);
  ASSERT_TRUE(fd.ok()) << fd.status().message();
  EXPECT_TRUE(fd->valid());
}

TEST_F(TryOpenTest, OtherOpenErrorsReturnUnchanged) {
  ASSERT_TRUE(TryOpen(path("file"), O_WRONLY | O_CREAT).ok());
  // A file where a directory is expected: ENOTDIR, not ENOENT, so nothing is created.
  Result<UniqueFd> fd = TryOpen(path("file/sub.log"), O_WRONLY | O_CREAT);
  ASSERT_FALSE(fd.ok());
  EXPECT_EQ(fd.status().message(), "open " + path("file/sub.log") + ": Not a directory");
  // O_EXCL on an existing file.
  fd = TryOpen(path("file"), O_WRONLY | O_CREAT | O_EXCL);
  ASSERT_FALSE(fd.ok());
  EXPECT_EQ(fd.status().message(), "open " + path("file") + ": File exists");
}

TEST_F(TryOpenTest, DirectoryCreationErrorIsReturned) {
  // A dangling symbolic link as the parent: open says ENOENT, and mkdir cannot make it.
  fs::create_symlink(path("nowhere"), path("link"));
  Result<UniqueFd> fd = TryOpen(path("link/f.log"), O_WRONLY | O_CREAT);
  ASSERT_FALSE(fd.ok());
  // stat follows the link and fails, so MkdirAll counts link as missing; mkdir then gets EEXIST,
  // and lstat sees a link rather than a directory, so that error is returned.
  EXPECT_EQ(fd.status().message(), "mkdir " + path("link") + ": File exists");
}

TEST_F(TryOpenTest, MkdirAllRefusesAFileOnThePath) {
  ASSERT_TRUE(TryOpen(path("file"), O_WRONLY | O_CREAT).ok());
  EXPECT_EQ(MkdirAll(path("file/dir"), 0777).message(),
            "mkdir " + path("file") + ": Not a directory");
  EXPECT_EQ(MkdirAll(path("file"), 0777).message(), "mkdir " + path("file") + ": Not a directory");
}

TEST_F(TryOpenTest, MkdirAllAcceptsExistingDirectories) {
  EXPECT_TRUE(MkdirAll(dir_, 0777).ok());
  // The root stats as a directory at once, so nothing is made; the second p/q call finds what the
  // first made.
  EXPECT_TRUE(MkdirAll("/", 0777).ok());
  EXPECT_TRUE(MkdirAll(path("p/q"), 0777).ok());
  EXPECT_TRUE(MkdirAll(path("p/q"), 0777).ok());
}

TEST_F(TryOpenTest, MissingRightsAreReported) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may write everywhere";
  // Read and search only: lookups work but mkdir of sub fails with EACCES; the mode is restored
  // before any assertion so an early return cannot stop TearDown from removing the directory.
  ASSERT_EQ(::chmod(dir_.c_str(), 0500), 0);
  Result<UniqueFd> fd = TryOpen(path("sub/f.log"), O_WRONLY | O_CREAT);
  ::chmod(dir_.c_str(), 0700);
  ASSERT_FALSE(fd.ok());
  EXPECT_EQ(fd.status().message(), "mkdir " + path("sub") + ": Permission denied");
}

TEST_F(TryOpenTest, RelativePathsAreMadeAbsolute) {
  std::string old_cwd = fs::current_path().string();
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  Result<UniqueFd> created = TryOpen("rel/dir/f.log", O_WRONLY | O_CREAT);
  // "./rel/../rel" cleans to "rel", so the error names dir_/rel/none.log.
  Result<UniqueFd> missing = TryOpen("./rel/../rel/none.log", O_RDONLY);
  ASSERT_EQ(::chdir(old_cwd.c_str()), 0);
  ASSERT_TRUE(created.ok()) << created.status().message();
  EXPECT_TRUE(fs::is_regular_file(path("rel/dir/f.log")));
  ASSERT_FALSE(missing.ok());
  // The error names the cleaned absolute path.
  EXPECT_EQ(missing.status().message(),
            "open " + path("rel/none.log") + ": No such file or directory");
}

TEST(AbsolutePath, CleansLikeGo) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"/", "/"},         {"/a/b", "/a/b"},        {"/a/b/", "/a/b"},
      {"//a//b", "/a/b"}, {"/a/./b/../c", "/a/c"}, {"/../x", "/x"},
      {"/a/..", "/"},
  };
  for (const Case& c : cases) {
    Result<std::string> abs = AbsolutePath(c.in);
    ASSERT_TRUE(abs.ok());
    EXPECT_EQ(*abs, c.want) << c.in;
  }
  std::string cwd = fs::current_path().string();
  // The empty path becomes cwd plus a trailing slash, which cleaning removes.
  EXPECT_EQ(*AbsolutePath(""), cwd);
  EXPECT_EQ(*AbsolutePath("."), cwd);
  // With the working directory at the root, joining gives "//x/y", which cleaning turns into
  // "/x/y".
  EXPECT_EQ(*AbsolutePath("x/y"), cwd == "/" ? "/x/y" : cwd + "/x/y");
}

}  // namespace
}  // namespace halyard
