/*
 * Runs Finder searches over files written to a temporary directory. The cases cover the page
 * window and total, per-line RE2 matching, CRLF lines, lines longer than the read buffer, a
 * missing root, an invalid pattern, order by modification time, unopenable files, the row limit
 * and an empty filter. TaskLogFilter's exact name match is checked too, as are WalkTree's order,
 * its handling of link loops and NUL-bearing roots, and its depth bound.
 */
#include "libs/finder/finder.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "libs/finder/tree_walk.h"

namespace halyard::finder {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class FinderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = ::testing::TempDir() + "finder_XXXXXX";
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes `content` to `name` below the test directory, creating directories as needed.
  std::string write(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // Binary mode writes the content byte for byte, so the CRLF test really has CR bytes.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  static void setModTime(const std::string& path, time_t seconds) {
    // Sets access and modification times alike, to whole seconds; flag 0 follows links.
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  }

  struct Found {
    Status status;
    std::string data;
    uint64_t count = 0;
  };
  Found search(const std::string& expr, int64_t page = 1, int64_t pagesize = 1000,
               Filter filter = TaskLogFilter(12), uint64_t max_rows = 1000000) {
    std::unique_ptr<Finder> finder = NewFinder(max_rows, std::move(filter));
    Found found;
    found.status = finder->Search(dir_, expr, &found.data, page, pagesize);
    // Read after Search has joined its readers, so the count is final.
    found.count = finder->Count();
    return found;
  }

  std::string dir_;
};

// Lines "match i" for i in [first, last), as the page tests expect them back.
std::string numberedLines(int first, int last) {
  std::string text;
  for (int i = first; i < last; ++i) text += "match " + std::to_string(i) + "\n";
  return text;
}

TEST_F(FinderTest, ReturnsThePageWindowAndTheTotal) {
  std::string content;
  // Only the 120 "match" lines match, and the windows index them alone; the "other" lines never
  // count.
  for (int i = 0; i < 120; ++i) content += "match " + std::to_string(i) + "\nother\n";
  write("12.log", content);
  // Page 7 of size 1 is index 6, "match 6"; page 0, negative values and size 0 keep nothing but
  // still count all 120.
  const struct Case {
    const char* what;
    int64_t page, pagesize;
    std::string lines;
  } cases[] = {
      {"first page", 1, 50, numberedLines(0, 50)},
      {"middle page", 2, 50, numberedLines(50, 100)},
      {"last, partial page", 3, 50, numberedLines(100, 120)},
      {"past the end", 4, 50, ""},
      {"page 0 selects nothing", 0, 50, ""},
      {"a negative page selects nothing", -1, 50, ""},
      {"page size 0", 1, 0, ""},
      {"a negative page size selects nothing", 2, -5, ""},
      {"one line a page", 7, 1, numberedLines(6, 7)},
  };
  for (const Case& c : cases) {
    const Found found = search("match", c.page, c.pagesize);
    EXPECT_TRUE(found.status.ok()) << c.what;
    EXPECT_EQ(found.data, c.lines) << c.what;
    EXPECT_EQ(found.count, 120u) << c.what;
  }
}

TEST_F(FinderTest, MatchesEachLineOnItsOwn) {
  write("12.log", "alpha one\nbeta alpha\nalphabet\n  alpha\nomega\n\n");
  // Each line is matched alone, so ^ and $ anchor at its own ends, and the empty pattern takes
  // every line, the blank one included.
  const struct Case {
    const char* pattern;
    std::string lines;
  } cases[] = {
      {"", "alpha one\nbeta alpha\nalphabet\n  alpha\nomega\n\n"},
      {"alpha", "alpha one\nbeta alpha\nalphabet\n  alpha\n"},
      {"^alpha", "alpha one\nalphabet\n"},
      {"alpha$", "beta alpha\n  alpha\n"},
      {"\\balpha\\b", "alpha one\nbeta alpha\n  alpha\n"},
      {"(?i)ALPHA O", "alpha one\n"},
      {"^$", "\n"},
      {"gamma", ""},
  };
  for (const Case& c : cases) {
    const Found found = search(c.pattern);
    EXPECT_TRUE(found.status.ok()) << c.pattern;
    EXPECT_EQ(found.data, c.lines) << c.pattern;
    // The count equals the number of lines returned, since the window is larger than the file.
    EXPECT_EQ(static_cast<size_t>(found.count), std::count(c.lines.begin(), c.lines.end(), '\n'))
        << c.pattern;
  }
}

TEST_F(FinderTest, CrLfLinesComeBackWithLfOnly) {
  write("12.log", "first alpha\r\nsecond\r\nthird alpha\r\n");
  EXPECT_EQ(search("").data, "first alpha\nsecond\nthird alpha\n");
  // "alpha$" matches only because the CR before each LF is dropped.
  EXPECT_EQ(search("alpha$").data, "first alpha\nthird alpha\n");
  EXPECT_EQ(search("^s").data, "second\n");
}

TEST_F(FinderTest, ALongLineCountsAsPiecesOfTheBufferSize) {
  // 10000 characters with a buffer of 4096 come back as 4096 + 4096 + 1808: three lines, each
  // counted.
  write("12.log", std::string(10000, 'x') + "\n");
  const Found found = search("");
  EXPECT_EQ(found.count, 3u);
  EXPECT_EQ(found.data, std::string(4096, 'x') + "\n" + std::string(4096, 'x') + "\n" +
                            std::string(1808, 'x') + "\n");
}

TEST_F(FinderTest, AMissingRootIsAnError) {
  // This root is never created.
  const std::string root = dir_ + "/crontab_task/2018/09/06";
  std::unique_ptr<Finder> finder = NewFinder(1000000, TaskLogFilter(12));
  std::string data = "kept";
  const Status status = finder->Search(root, "x", &data, 1, 50);
  EXPECT_EQ(status.message(), root + " not exist");
  // On error `data` is left as it was.
  EXPECT_EQ(data, "kept");
  EXPECT_EQ(finder->Count(), 0u);
}

TEST_F(FinderTest, AnInvalidPatternIsTheCompilerErrorAndNothingIsRead) {
  write("12.log", "task_1\n");
  // A dangling link that the filter accepts and that would fail to open.
  ASSERT_EQ(::symlink("missing", (dir_ + "/7.log").c_str()), 0);
  std::unique_ptr<Finder> finder = NewFinder(1000000, [](const FileInfo&) { return true; });
  std::string data;
  const Status status = finder->Search(dir_, "task_(\\d+", &data, 1, 50);
  // RE2's message for the unbalanced parenthesis, passed through unchanged.
  EXPECT_EQ(status.message(), "missing ): task_(\\d+");
  EXPECT_EQ(data, "");
  EXPECT_EQ(finder->Count(), 0u);
  EXPECT_THAT(finder->GetErrors(), IsEmpty());  // the unopenable file was not even tried
}

TEST_F(FinderTest, FilesComeInModificationTimeOrder) {
  const time_t base = 1536216425;  // 2018-09-06
  // Expected order by time: d (+5), b (+10), a (+20), c (+30); the subdirectory makes no
  // difference, and e.txt is older than all but rejected by the filter.
  setModTime(write("a.log", "hit a1\nmiss\nhit a2\n"), base + 20);
  setModTime(write("b.log", "hit b1\n"), base + 10);
  setModTime(write("c.log", "hit c1\nhit c2\n"), base + 30);
  setModTime(write("sub/d.log", "hit d1\n"), base + 5);
  setModTime(write("e.txt", "hit e1\n"), base);
  const Filter logs = [](const FileInfo& info) {
    // Directories are excluded explicitly, since the filter also sees them.
    return !info.IsDir() && info.name.ends_with(".log");
  };
  const Found found = search("hit", 1, 100, logs);
  EXPECT_TRUE(found.status.ok());
  EXPECT_EQ(found.data, "hit d1\nhit b1\nhit a1\nhit a2\nhit c1\nhit c2\n");
  EXPECT_EQ(found.count, 6u);

  // The files share one counter, so a page of 4 holds 4 lines whichever file they came from.
  const Found page = search("hit", 1, 4, logs);
  // Which four lines they are depends on how the threads interleave, so only the number is
  // checked.
  EXPECT_EQ(std::count(page.data.begin(), page.data.end(), '\n'), 4);
  EXPECT_EQ(page.count, 6u);
}

TEST_F(FinderTest, AnUnopenableFileIsSkippedAndItsErrorKept) {
  write("12.log", "hit\n");
  const std::string dangling = dir_ + "/sub/12.log";
  std::filesystem::create_directories(dir_ + "/sub");
  // lstat sees the link itself, not a directory, so a link named 12.log passes the filter and then
  // fails to open.
  ASSERT_EQ(::symlink("nowhere", dangling.c_str()), 0);
  std::unique_ptr<Finder> finder = NewFinder(1000000, TaskLogFilter(12));
  std::string data;
  EXPECT_TRUE(finder->Search(dir_, "hit", &data, 1, 50).ok());
  EXPECT_EQ(data, "hit\n");
  EXPECT_THAT(finder->GetErrors(),
              ElementsAre(Status::Error("open " + dangling + ": No such file or directory")));
}

TEST_F(FinderTest, CountingStopsAtTheRowLimit) {
  write("12.log", numberedLines(0, 20));
  // With a single reader the limit is exact: counting stops at 5, and the page of 10 holds only
  // those 5.
  const Found found = search("match", 1, 10, TaskLogFilter(12), 5);
  EXPECT_EQ(found.count, 5u);
  EXPECT_EQ(found.data, numberedLines(0, 5));
  // A limit of 0 stops the reader before its first line.
  EXPECT_EQ(search("", 1, 10, TaskLogFilter(12), 0).count, 0u);
}

TEST_F(FinderTest, WithoutAFilterNothingIsSearched) {
  write("12.log", "hit\n");
  // An empty Filter accepts no file, so the search succeeds with nothing found.
  const Found found = search("hit", 1, 50, Filter());
  EXPECT_TRUE(found.status.ok());
  EXPECT_EQ(found.data, "");
  EXPECT_EQ(found.count, 0u);
}

TEST(TaskLogFilterTest, AcceptsOnlyTheTaskIdWithTheLogExtension) {
  const struct Case {
    const char* name;
    bool accepted;
  } cases[] = {
      {"12.log", true},    {"12.log.1", false}, {"12.txt", false}, {"012.log", false},
      {"a.12.log", false}, {"12", false},       {"2.log", false},  {"12.LOG", false},
  };
  // The accepted name must equal "12.log" exactly: no prefix, no suffix, no leading zero, same
  // case.
  const Filter filter = TaskLogFilter(12);
  for (const Case& c : cases) {
    FileInfo info;
    info.name = c.name;
    EXPECT_EQ(filter(info), c.accepted) << c.name;
  }
}

TEST_F(FinderTest, TheWalkVisitsEachDirectoryOnceInOrderAndNeverLoops) {
  write("b/2.log", "");
  write("b/1.log", "");
  write("a.log", "");
  // The link points back at the root; it is reported as an entry but never entered.
  std::filesystem::create_directory_symlink(dir_, dir_ + "/b/up");  // a loop, not followed
  std::vector<std::string> seen;
  WalkTree(dir_, [&](const std::string& path, const struct stat*) {
    seen.push_back(path.substr(dir_.size()));
    return WalkStep::kContinue;
  });
  // Pre-order with the root first and entries in name order, not creation order: b/1.log comes
  // before b/2.log though it was written later.
  EXPECT_THAT(seen, ElementsAre("", "/a.log", "/b", "/b/1.log", "/b/2.log", "/b/up"));

  // A NUL cuts the path short for the system: such a root would name the directory itself,
  // below itself, for ever.
  size_t visits = 0;
  // The second root is five bytes, the NUL included.
  for (const std::string& root : {dir_ + std::string(1, '\0'), dir_ + std::string("/\0/..", 5)}) {
    WalkTree(root, [&](const std::string&, const struct stat*) {
      ++visits;
      return WalkStep::kContinue;
    });
  }
  // Neither root is visited at all, not even as itself.
  EXPECT_EQ(visits, 0u);

  // Depth is bounded: a chain deeper than the bound is cut, not recursed into.
  std::string deep = dir_ + "/deep";
  // The chain is five levels deeper than the walk will go.
  for (size_t i = 0; i < kMaxWalkDepth + 5; i++) deep += "/d";
  std::filesystem::create_directories(deep);
  size_t deepest = 0;
  WalkTree(dir_ + "/deep", [&](const std::string& path, const struct stat*) {
    deepest = std::max(deepest, static_cast<size_t>(std::count(path.begin(), path.end(), '/')));
    return WalkStep::kContinue;
  });
  // The deepest entry seen lies kMaxWalkDepth levels below dir_/deep, and none lies further.
  EXPECT_EQ(deepest, std::count(dir_.begin(), dir_.end(), '/') + 1 + kMaxWalkDepth);
}

}  // namespace
}  // namespace halyard::finder
