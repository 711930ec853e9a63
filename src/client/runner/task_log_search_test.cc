#include "client/runner/task_log_search.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "client/runner/task_log.h"
#include "libs/sync/clock.h"

namespace halyard::client {
namespace {

class TaskLogSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = ::testing::TempDir() + "/task_log_search_XXXXXX";
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = std::filesystem::path(templ).lexically_normal().string();
    kind_ = dir_ + "/logs/daemon_task";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void write(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
  }

  std::string dir_;
  std::string kind_;
};

TEST_F(TaskLogSearchTest, FindsThePageOfTheTasksFileOfTheDay) {
  write(kind_ + "/2018/09/06/7.log", "start a\nerror b\nstart c\nerror d\nstart e\n");
  write(kind_ + "/2018/09/06/8.log", "start other task\n");
  write(kind_ + "/2018/09/05/7.log", "start other day\n");

  struct Case {
    std::string pattern;
    int64_t page;
    int64_t pagesize;
    std::string content;
    int64_t total;
  } cases[] = {
      {"", 1, 10, "start a\nerror b\nstart c\nerror d\nstart e\n", 5},  // every line
      {"start", 1, 2, "start a\nstart c\n", 3},                         // first page
      {"start", 2, 2, "start e\n", 3},                                  // last page
      {"start", 3, 2, "", 3},                                           // past the end
      {"^err", 1, 10, "error b\nerror d\n", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern + " page " + std::to_string(c.page));
    proto::SearchLogResult reply;
    ASSERT_TRUE(
        SearchTaskLog(kind_, {7, c.page, c.pagesize, "2018/09/06", c.pattern}, &reply).ok());
    EXPECT_EQ(reply.Content.data, c.content);
    EXPECT_EQ(reply.Total, c.total);
  }
}

// Counted from the end, page 1 is the newest lines, still in file order.
TEST_F(TaskLogSearchTest, PagesCountedFromTheNewestLine) {
  write(kind_ + "/2018/09/06/7.log", "start a\nerror b\nstart c\nerror d\nstart e\n");
  struct Case {
    std::string pattern;
    int64_t page;
    int64_t pagesize;
    std::string content;
    int64_t total;
  } cases[] = {
      {"", 1, 2, "error d\nstart e\n", 5},  // the newest lines
      {"", 2, 2, "error b\nstart c\n", 5},  // the ones before
      {"", 3, 2, "start a\n", 5},           // the oldest page is the short one
      {"", 4, 2, "", 5},                    // before the first line
      {"", 1, 10, "start a\nerror b\nstart c\nerror d\nstart e\n", 5},  // all of it
      {"start", 1, 2, "start c\nstart e\n", 3},                         // the pattern counts
      {"nothing", 1, 2, "", 0},
      {"", 0, 2, "", 5},          // no page 0
      {"", INT64_MAX, 2, "", 5},  // no overflow
      {"", 1, 0, "", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern + " page " + std::to_string(c.page));
    proto::SearchLogResult reply;
    ASSERT_TRUE(SearchTaskLog(kind_,
                              {.TaskId = 7,
                               .Page = c.page,
                               .Pagesize = c.pagesize,
                               .Date = "2018/09/06",
                               .Pattern = c.pattern,
                               .FromEnd = true},
                              &reply)
                    .ok());
    EXPECT_EQ(reply.Content.data, c.content);
    EXPECT_EQ(reply.Total, c.total);
    EXPECT_TRUE(reply.FromEnd);
    EXPECT_EQ(reply.Date, "2018/09/06");
  }
}

// A run's range of the day's log: only its lines are read, and a range the file does not hold
// is refused.
TEST_F(TaskLogSearchTest, RangeReadsOnlyItsBytes) {
  // Bytes 0-13 "before\nrun 1\n", 13-25 "run 2\nrun 3\n", 25-31 "after\n".
  write(kind_ + "/2018/09/06/7.log", "before\nrun 1\nrun 2\nrun 3\nafter\n");
  // The range as plain values: a table of LogSpan (which holds a string) trips GCC's
  // maybe-uninitialized check at -O2.
  struct Span {
    const char* day;
    int64_t start;
    int64_t end;
  };
  struct Case {
    const char* what;
    Span span;
    std::string pattern;
    int64_t page;
    bool from_end;
    std::string content;  // or the error
    int64_t total;
  } cases[] = {
      {"the range", {"2018/09/06", 13, 25}, "", 1, true, "run 2\nrun 3\n", 2},
      {"newest page", {"2018/09/06", 0, 31}, "", 1, true, "run 3\nafter\n", 5},
      {"oldest page", {"2018/09/06", 0, 31}, "", 1, false, "before\nrun 1\n", 5},
      {"older page", {"2018/09/06", 0, 31}, "", 2, true, "run 1\nrun 2\n", 5},
      {"pattern", {"2018/09/06", 13, 31}, "^run", 1, true, "run 2\nrun 3\n", 2},
      {"ends inside a line", {"2018/09/06", 13, 20}, "", 1, true, "run 2\nr\n", 2},
      {"empty range", {"2018/09/06", 13, 13}, "", 1, true, "", 0},
      {"to the end of the file", {"2018/09/06", 25, 31}, "", 1, true, "after\n", 1},
      {"past the end",
       {"2018/09/06", 25, 32},
       "",
       1,
       true,
       "log range 25-32 lies past the end of " + kind_ + "/2018/09/06/7.log (31 bytes)",
       0},
      {"reversed", {"2018/09/06", 13, 12}, "", 1, true, "log range 13-12 is reversed", 0},
      {"before the start", {"2018/09/06", -1, 12}, "", 1, true, "log range -1-12 is reversed", 0},
      {"no range", {"", 0, 10}, "", 1, true, "the run has no log range", 0},
      {"a day that is no day", {"../../x", 0, 1}, "", 1, true, "invalid log date", 0},
      {"no file that day",
       {"2018/09/07", 0, 1},
       "",
       1,
       true,
       "open " + kind_ + "/2018/09/07/7.log: No such file or directory",
       0},
      {"bad pattern", {"2018/09/06", 0, 12}, "(", 1, true, "missing )", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    proto::SearchLogResult reply;
    const Status s = SearchTaskLogRange(
        kind_,
        {.TaskId = 7, .Page = c.page, .Pagesize = 2, .Pattern = c.pattern, .FromEnd = c.from_end},
        LogSpan{.day = c.span.day, .start = c.span.start, .end = c.span.end}, &reply);
    if (!s.ok()) {
      EXPECT_NE(s.message().find(c.content), std::string::npos) << s.message();
      EXPECT_EQ(c.total, 0) << s.message();
      EXPECT_TRUE(reply.Content.data.empty());
      continue;
    }
    EXPECT_EQ(reply.Content.data, c.content);
    EXPECT_EQ(reply.Total, c.total);
    EXPECT_EQ(reply.Date, c.span.day);
  }
}

TEST_F(TaskLogSearchTest, EmptyDateIsTodayOnTheClock) {
  const sync::FakeClock clock;
  write(dailyLogPath(kind_, "7.log", clock.Now()), "today\n");
  proto::SearchLogResult reply;
  ASSERT_TRUE(SearchTaskLog(kind_, {7, 1, 10, "", ""}, &reply, clock).ok());
  EXPECT_EQ(reply.Content.data, "today\n");
  EXPECT_EQ(reply.Total, 1);
}

TEST_F(TaskLogSearchTest, MissingDayAndBadPatternAreErrors) {
  write(kind_ + "/2018/09/06/7.log", "line\n");
  proto::SearchLogResult reply;
  EXPECT_EQ(SearchTaskLog(kind_, {7, 1, 10, "2018/09/07", ""}, &reply).message(),
            kind_ + "/2018/09/07 not exist");
  EXPECT_FALSE(SearchTaskLog(kind_, {7, 1, 10, "2018/09/06", "(unclosed"}, &reply).ok());
  EXPECT_TRUE(reply.Content.data.empty());
}

// A date leading out of the kind directory is refused before the disk is looked at: each of
// these dates names a directory that holds a file the search would find.
TEST_F(TaskLogSearchTest, DateOutsideTheKindDirectoryIsRefused) {
  write(dir_ + "/x/7.log", "secret\n");
  write(dir_ + "/logs/7.log", "secret\n");
  const std::string dates[] = {
      "../../x",           // relative way out
      dir_ + "/x",         // absolute path
      "2018/../../../x",   // way out behind a date
      "..",                // the parent alone
      "2018/09/../../..",  // up to the log directory
  };
  for (const std::string& date : dates) {
    SCOPED_TRACE(date);
    proto::SearchLogResult reply;
    const Status s = SearchTaskLog(kind_, {7, 1, 10, date, ""}, &reply);
    EXPECT_NE(s.message().find("invalid log date"), std::string::npos) << s.message();
    EXPECT_TRUE(reply.Content.data.empty());
    EXPECT_EQ(reply.Total, 0);
  }
  // Only a day as the directories name it is read: any other name is refused, even one that
  // names a directory there.
  write(kind_ + "/a..b/7.log", "other\n");
  write(kind_ + "/2018/09/06/7.log", "kept\n");
  proto::SearchLogResult reply;
  EXPECT_FALSE(SearchTaskLog(kind_, {7, 1, 10, "a..b", ""}, &reply).ok());
  EXPECT_TRUE(SearchTaskLog(kind_, {7, 1, 10, "2018/09/06", ""}, &reply).ok());
  EXPECT_EQ(reply.Content.data, "kept\n");
}

TEST_F(TaskLogSearchTest, TailReadsAppendedBytesOnceAndInOrder) {
  const std::string file = kind_ + "/2026/12/15/7.log";
  auto tail = [&](int64_t offset, bool running) {
    proto::TailResult reply;
    const Status s = TailTaskLog(kind_, {7, "2026/12/15", offset}, running, &reply);
    EXPECT_TRUE(s.ok()) << s.message();
    EXPECT_EQ(reply.Running, running);
    return reply;
  };
  proto::TailResult r = tail(0, true);  // not written yet
  EXPECT_EQ(r.Data.data, "");
  EXPECT_EQ(r.Offset, 0);

  write(file, "one\ntw");
  r = tail(0, true);  // a line still being written waits
  EXPECT_EQ(r.Data.data, "one\n");
  EXPECT_EQ(r.Offset, 4);
  std::ofstream(file, std::ios::app) << "o\nthree\n";
  r = tail(r.Offset, true);
  EXPECT_EQ(r.Data.data, "two\nthree\n");
  EXPECT_EQ(r.Offset, 14);
  r = tail(r.Offset, true);
  EXPECT_EQ(r.Data.data, "");
  EXPECT_EQ(r.Offset, 14);

  std::ofstream(file, std::ios::app) << "end";
  EXPECT_EQ(tail(14, false).Data.data, "end");  // the run is over: the rest as it is
  r = tail(1000, false);                        // past the end: start again from the end
  EXPECT_EQ(r.Data.data, "");
  EXPECT_EQ(r.Offset, 17);

  // Counted back from the end: whole lines only.
  r = tail(-9, false);  // at the start of a line
  EXPECT_EQ(r.Data.data, "three\nend");
  EXPECT_EQ(tail(-8, false).Data.data, "end");  // inside a line
  EXPECT_EQ(r.Offset, 17);
  EXPECT_EQ(tail(-1000, false).Data.data, "one\ntwo\nthree\nend");

  // A long line without a break comes in full pieces.
  write(file, std::string(kTailMaxBytes + 10, 'x'));
  r = tail(0, true);
  EXPECT_EQ(r.Data.data.size(), static_cast<size_t>(kTailMaxBytes));
  EXPECT_EQ(tail(r.Offset, false).Data.data, std::string(10, 'x'));

  proto::TailResult refused;
  EXPECT_FALSE(TailTaskLog(kind_, {7, "../x", 0}, false, &refused).ok());
}

}  // namespace
}  // namespace halyard::client
