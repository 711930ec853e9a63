/*
 * Tests the task log helpers against real files in a temporary directory: the path of a day's log
 * for local dates, appending through writeLog and openDailyLog with the byte span each opening
 * reports, and LineCopier's copy of output into both a log file and an OutputTail buffer. The
 * fixture keeps a copy of globalConfig in SetUp and puts it back in TearDown, so tests that switch
 * debugScript or addr on leave nothing behind for later tests. Expected directories come from
 * local moments built with mktime, so they follow the machine's time zone without fixing one.
 */
#include "client/runner/task_log.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>

#include "client/node/globals.h"
#include "libs/log.h"

namespace halyard::client {
namespace {

// The moment of a local calendar time.
std::chrono::system_clock::time_point localTime(int year, int month, int day, int hour, int min,
                                                int sec) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  // A tm_isdst of -1 lets mktime decide whether daylight saving applies, so a wall-clock time maps
  // to its moment on either side of a switch.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  // The extra parentheses around the first iterator keep this from parsing as a function
  // declaration; a file that can't be opened reads as "".
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(DailyLogPathTest, Table) {
  struct Case {
    const char* what;
    std::string logdir;
    std::chrono::system_clock::time_point when;
    std::string want;
  } cases[] = {
      {"date as three directories", "./logs/crontab_task", localTime(2018, 9, 6, 6, 47, 5),
       "./logs/crontab_task/2018/09/06/12.log"},
      {"last second of a day", "logs", localTime(2018, 9, 6, 23, 59, 59), "logs/2018/09/06/12.log"},
      {"after midnight the next day's directory", "logs", localTime(2018, 9, 7, 0, 0, 0),
       "logs/2018/09/07/12.log"},
      {"new year", "logs", localTime(2019, 1, 1, 0, 0, 1), "logs/2019/01/01/12.log"},
      {"no doubled slash", "/var/log/", localTime(2018, 9, 6, 12, 0, 0),
       "/var/log/2018/09/06/12.log"},
      {"empty log directory", "", localTime(2018, 9, 6, 12, 0, 0), "2018/09/06/12.log"},
  };
  for (const Case& c : cases) {
    // Every case uses the logname "12.log"; `what` names the failing case.
    EXPECT_EQ(dailyLogPath(c.logdir, "12.log", c.when), c.want) << c.what;
  }
}

class TaskLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/task_log_test.XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    // mkdtemp replaces the XXXXXX in `name` in place, so dir_ gets the created directory.
    dir_ = name;
    saved_ = globalConfig;
  }
  void TearDown() override {
    globalConfig = saved_;
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
  NodeConfig saved_;
};

TEST_F(TaskLogTest, WriteLogAppendsAndCreatesDirectories) {
  const std::string kind = dir_ + "/crontab_task";
  const LogSpan first = writeLog(kind, "7.log", "first\n");
  const LogSpan second = writeLog(kind, "7.log", "second\n");
  EXPECT_EQ(readFile(dailyLogPath(kind, "7.log", std::chrono::system_clock::now())),
            "first\nsecond\n");
  // Each span takes its day from the other, so both writes must have named the same day without
  // the test fixing which; 6 and 13 are the running lengths of "first\n" (6 bytes) and "second\n"
  // (7).
  EXPECT_EQ(first, (LogSpan{second.day, 0, 6}));
  EXPECT_EQ(second, (LogSpan{first.day, 6, 13}));
}

// Each opening of a day's log spans the bytes written through it: runs one after the other get
// ranges that meet, a run keeps the file of the day it opened past midnight, and a run that
// overlaps another also spans the lines the other wrote meanwhile.
TEST_F(TaskLogTest, EachOpeningSpansWhatItWrote) {
  const auto open = [&](std::chrono::system_clock::time_point when) {
    Result<DailyLog> log = openDailyLog(dir_, "7.log", when);
    EXPECT_TRUE(log.ok()) << log.status().message();
    return std::move(log).value();
  };
  const std::string day_path = dir_ + "/2018/09/06/7.log";
  DailyLog first = open(localTime(2018, 9, 6, 23, 58, 0));
  // An opening with no writes spans from its start to its start.
  EXPECT_EQ(first.Span(), (LogSpan{"2018/09/06", 0, 0})) << "nothing written yet";
  writeAll(first.fd.get(), "a1\na2\n");
  EXPECT_EQ(first.Span(), (LogSpan{"2018/09/06", 0, 6}));

  // Opened a second before midnight, written after it: still the file of its opening.
  DailyLog second = open(localTime(2018, 9, 6, 23, 59, 59));
  writeAll(second.fd.get(), "b1\n");
  writeAll(second.fd.get(), "b2 after midnight\n");
  const LogSpan second_span = second.Span();
  // The file held 6 bytes at this opening; "b1\n" (3) and "b2 after midnight\n" (18) end it at 27.
  EXPECT_EQ(second_span, (LogSpan{"2018/09/06", 6, 27}));
  EXPECT_EQ(readFile(day_path).substr(6, 21), "b1\nb2 after midnight\n");
  // The first descriptor's offset still sits at the end of its own last write, 6, so the second
  // run's bytes stay outside its span.
  EXPECT_EQ(first.Span(), (LogSpan{"2018/09/06", 0, 6})) << "later writes of others are not its";

  DailyLog next_day = open(localTime(2018, 9, 7, 0, 0, 1));
  writeAll(next_day.fd.get(), "c1\n");
  EXPECT_EQ(next_day.Span(), (LogSpan{"2018/09/07", 0, 3}));

  // Interleaved: each range runs from its opening to its own last write.
  DailyLog left = open(localTime(2018, 9, 6, 23, 59, 59));
  DailyLog right = open(localTime(2018, 9, 6, 23, 59, 59));
  writeAll(left.fd.get(), "L1\n");
  writeAll(right.fd.get(), "R1\n");
  writeAll(left.fd.get(), "L2\n");
  // Both open at 27; L1 takes 27-30, R1 30-33, L2 33-36, so left spans R1 too, while right ends at
  // 33 where its own last write ended.
  EXPECT_EQ(left.Span(), (LogSpan{"2018/09/06", 27, 36}));
  EXPECT_EQ(right.Span(), (LogSpan{"2018/09/06", 27, 33}));
  EXPECT_EQ(readFile(day_path).substr(27), "L1\nR1\nL2\n");
}

TEST_F(TaskLogTest, WriteLogReportsAnUnopenableFile) {
  { std::ofstream(dir_ + "/file") << "x"; }
  log::Capture capture;
  // An empty day in the span means no file was opened.
  EXPECT_EQ(writeLog(dir_ + "/file", "7.log", "lost\n"), LogSpan{}) << "no file, no range";
  ASSERT_EQ(capture.Messages().size(), 1u);
  EXPECT_THAT(capture.Messages()[0],
              ::testing::MatchesRegex("write log open .*/file/.*/7\\.log: Not a directory"));
}

TEST_F(TaskLogTest, LineCopierCopiesWholeLines) {
  const std::string path = dir_ + "/copy.log";
  std::ofstream(path).close();
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  std::string content = "before\n";
  // The tail appends after the buffer's "before\n"; the log file gets only the copied lines.
  OutputTail tail(content);
  LineCopier copier(fd.get(), tail, "prog args");
  copier.Add("one\ntw");
  EXPECT_EQ(content, "before\none\n") << "an unfinished line waits";
  // "o\n\nthr" completes "two", copies an empty line and holds "thr" until more comes.
  copier.Add("o\n\nthr");
  copier.Add("ee");
  EXPECT_EQ(content, "before\none\ntwo\n\n");
  copier.Finish();
  EXPECT_EQ(content, "before\none\ntwo\n\nthree\n") << "a last piece gets a line break";
  // With nothing pending, a second Finish adds no extra line break.
  copier.Finish();
  tail.Finish();
  EXPECT_EQ(content, "before\none\ntwo\n\nthree\n");
  EXPECT_EQ(readFile(path), "one\ntwo\n\nthree\n");
}

TEST_F(TaskLogTest, DebugPrefixOnEveryLine) {
  globalConfig.debugScript = true;
  globalConfig.addr = "10.1.2.3:20002";
  const std::string path = dir_ + "/copy.log";
  std::ofstream(path).close();
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  std::string content;
  OutputTail tail(content);
  LineCopier copier(fd.get(), tail, "ping -n 2 localhost");
  copier.Add("a\nb\nc");
  copier.Finish();
  tail.Finish();
  // Three prefixes: the unfinished "c" that Finish completes gets one too; the time is matched by
  // shape only, as it is the current local time.
  const std::regex want(
      R"((\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d 10\.1\.2\.3:20002 ping -n 2 localhost\] [abc]\n){3})");
  EXPECT_TRUE(std::regex_match(content, want)) << content;
  EXPECT_EQ(readFile(path), content);

  globalConfig.debugScript = false;
  // With debugScript off the prefix is empty.
  EXPECT_EQ(debugPrefix("x"), "");
}

// A line that goes on and on reaches the log before it ends, in pieces, with one prefix.
TEST_F(TaskLogTest, LongLineIsCopiedBeforeItEnds) {
  globalConfig.debugScript = true;
  globalConfig.addr = "10.1.2.3:20002";
  const std::string path = dir_ + "/long.log";
  std::ofstream(path).close();
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  std::string content;
  OutputTail tail(content);
  LineCopier copier(fd.get(), tail, "yes");
  const std::string piece(50'000, 'x');
  // 200,000 bytes with no line break, well past the 64 KiB limit, so Add copies pieces before the
  // line ends; only the held remainder may be missing, hence the check for at least 150,000.
  for (int i = 0; i < 4; ++i) copier.Add(piece);
  EXPECT_GE(readFile(path).size(), 150'000u) << "most of the unfinished line is in the log";
  copier.Add("\nb");
  copier.Finish();
  tail.Finish();
  const std::string log = readFile(path);
  const size_t first = log.find("yes] ");
  const size_t second = log.find("yes] ", first + 1);
  ASSERT_NE(second, std::string::npos);
  EXPECT_EQ(log.find("yes] ", second + 1), std::string::npos) << "two prefixes, one per line";
  // 200,001 is the 200,000 x's plus the break from "\nb": one unbroken run shows no prefix was put
  // between the pieces.
  EXPECT_EQ(log.substr(first + 5, 200'001), std::string(200'000, 'x') + "\n");
  EXPECT_TRUE(log.ends_with("yes] b\n"));
  EXPECT_EQ(content, readFile(path));
}

// Output well past the first read, fed in uneven pieces behind content the buffer already held:
// the buffer gets every line once, after what it held, and the log only the new lines.
TEST_F(TaskLogTest, LargeOutputKeepsTheLinesAndTheBytesBefore) {
  std::string output;
  for (int i = 0; output.size() < 300 * 1024; ++i) {
    // i % 150 varies the line lengths from 7 bytes to about 160, and the loop stops once the text
    // passes 300 KiB.
    output += "line " + std::to_string(i) + std::string(i % 150, '.') + "\n";
  }
  for (const bool debug : {false, true}) {
    globalConfig.debugScript = debug;
    globalConfig.addr = "10.1.2.3:20002";
    const std::string path = dir_ + (debug ? "/debug.log" : "/plain.log");
    std::ofstream(path).close();
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    std::string content = "dependency output\n";
    OutputTail tail(content);
    LineCopier copier(fd.get(), tail, "cat big");
    // Piece sizes run 1, 7, 49, 343, 2401, 16807, then 117649 mod 70001 = 47648 and on, so cuts
    // fall at uneven places inside lines, some pieces tiny and some tens of KiB.
    for (size_t at = 0, piece = 1; at < output.size(); at += piece, piece = piece * 7 % 70001) {
      copier.Add(std::string_view(output).substr(at, piece));
    }
    copier.Finish();
    tail.Finish();
    ASSERT_EQ(content.rfind("dependency output\n", 0), 0u) << debug;
    const std::string copied = content.substr(std::strlen("dependency output\n"));
    EXPECT_EQ(readFile(path), copied) << debug;
    // Without debug the copy is byte for byte the input; with it, each line must be checked behind
    // its prefix.
    if (!debug) {
      EXPECT_EQ(copied, output);
      continue;
    }
    // Every line behind its prefix, in order.
    std::string stripped;
    for (size_t at = 0; at < copied.size();) {
      // The prefix text ("...cat big] ") and the line texts ("line N...") contain no "] " of their
      // own, so the first "] " after a line's start ends its prefix.
      const size_t prefix_end = copied.find("] ", at);
      const size_t nl = copied.find('\n', at);
      ASSERT_NE(prefix_end, std::string::npos);
      ASSERT_LT(prefix_end, nl);
      stripped += copied.substr(prefix_end + 2, nl + 1 - (prefix_end + 2));
      at = nl + 1;
    }
    EXPECT_EQ(stripped, output);
  }
}

}  // namespace
}  // namespace halyard::client
