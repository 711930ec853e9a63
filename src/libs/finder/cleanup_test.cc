/*
 * Exercises CleanLogTree on a temporary log tree whose files get chosen sizes and modification
 * times relative to a fixed now_. Cases cover the age and size limits, removal of empty
 * directories one level per walk, and an empty or missing log directory. With a fake clock, the
 * worker tests check that SearchAndDeleteFileOnDisk walks only once each full period has passed,
 * and that with walk_logs false only the caller's hook runs.
 */
#include "libs/finder/cleanup.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "libs/log.h"
#include "libs/sync/context.h"

namespace halyard::finder {
namespace {

using std::chrono::days;
using std::chrono::seconds;
using ::testing::ElementsAre;

// One GiB, the size limit of most cases.
constexpr int64_t kGiB = int64_t{1} << 30;
// The age limit; a file exactly this old is kept, since deletion needs strictly more.
constexpr sync::Duration kMaxAge = days(30);

class CleanupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, giving each test its own directory.
    std::string templ = ::testing::TempDir() + "cleanup_XXXXXX";
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    base_ = templ;
    logs_ = base_ + "/logs";
    // The log directory sits below base_ so that a test can remove it and still find base_
    // afterwards.
    std::filesystem::create_directories(logs_);
  }
  void TearDown() override { std::filesystem::remove_all(base_); }

  // Creates `name` below the log directory with `size` bytes (sparse) and the modification
  // time `age` before `now_`.
  std::string file(const std::string& name, sync::Duration age, int64_t size = 10) {
    const std::string path = logs_ + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // ftruncate below only sets the length, so a 2 GiB file takes no data blocks.
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0) << path;
    EXPECT_EQ(::ftruncate(fd, size), 0);
    // The file time is now_ minus age, split into seconds and nanoseconds for futimens; access and
    // modification times both get it.
    const auto when =
        std::chrono::duration_cast<std::chrono::nanoseconds>((now_ - age).time_since_epoch());
    const timespec mtime = {static_cast<time_t>(when.count() / 1000000000),
                            static_cast<long>(when.count() % 1000000000)};
    const timespec times[2] = {mtime, mtime};
    EXPECT_EQ(::futimens(fd, times), 0);
    ::close(fd);
    return path;
  }
  std::string mkdir(const std::string& name) {
    std::filesystem::create_directories(logs_ + "/" + name);
    return logs_ + "/" + name;
  }
  // lstat does not follow links, so a link counts as present whatever its target.
  static bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }

  std::string base_;
  std::string logs_;
  // Whole seconds, so a time set from it loses nothing where only seconds are stored, and the
  // exact-age cases stay exact.
  sync::WallTime now_ = std::chrono::floor<seconds>(std::chrono::system_clock::now());
};

TEST_F(CleanupTest, DeletesFilesPastTheAgeOrOverTheSize) {
  // Exactly 30 days old or exactly 1 GiB is kept while anything more is deleted; a time in the
  // future gives a negative age and is kept.
  const struct Case {
    const char* what;
    sync::Duration age;
    int64_t size;
    bool kept;
  } cases[] = {
      {"31 days old", days(31), 10, false},
      {"29 days old, 2 GiB", days(29), 2 * kGiB, false},
      {"29 days old, exactly 1 GiB", days(29), kGiB, true},
      {"29 days old, small", days(29), 10, true},
      {"exactly 30 days old", days(30), 10, true},
      {"30 days and a second old", days(30) + seconds(1), 10, false},
      {"from the future", -days(1), 10, true},
  };
  std::vector<std::string> paths;
  for (size_t i = 0; i < std::size(cases); ++i) {
    // All files share one day directory, named by their case index.
    paths.push_back(
        file("crontab_task/2018/09/06/" + std::to_string(i) + ".log", cases[i].age, cases[i].size));
  }
  CleanLogTree(logs_, kMaxAge, kGiB, now_);
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(exists(paths[i]), cases[i].kept) << cases[i].what;
  }
}

TEST_F(CleanupTest, SizeZeroMeansNoSizeLimit) {
  const std::string big = file("1.log", days(29), 2 * kGiB);
  const std::string old = file("2.log", days(31));
  // With size 0 only age counts, so the 2 GiB file survives while the 31-day-old one goes.
  CleanLogTree(logs_, kMaxAge, 0, now_);
  EXPECT_TRUE(exists(big));
  EXPECT_FALSE(exists(old));
}

TEST_F(CleanupTest, EmptyDirectoriesGoOneLevelAWalkAndAreLogged) {
  const std::string empty_day = mkdir("crontab_task/2018/09/05");
  const std::string recent = file("crontab_task/2018/09/06/12.log", days(1));
  const std::string old = file("daemon_task/2018/08/01/3.log", days(40));
  log::Capture capture;

  // The empty day directory goes at once; the directory holding the old file is tried before that
  // file is deleted, so it survives this walk.
  CleanLogTree(logs_, kMaxAge, kGiB, now_);
  EXPECT_FALSE(exists(empty_day));
  EXPECT_FALSE(exists(old));
  EXPECT_TRUE(exists(logs_ + "/daemon_task/2018/08/01"));  // emptied by this walk: next one
  EXPECT_TRUE(exists(recent));
  EXPECT_THAT(capture.Messages(), ElementsAre("delete  " + empty_day));

  // Each further walk removes one more level as it empties, while the day directory holding the
  // recent file keeps its parents in place.
  CleanLogTree(logs_, kMaxAge, kGiB, now_);
  CleanLogTree(logs_, kMaxAge, kGiB, now_);
  CleanLogTree(logs_, kMaxAge, kGiB, now_);
  EXPECT_THAT(capture.Messages(),
              ElementsAre("delete  " + empty_day, "delete  " + logs_ + "/daemon_task/2018/08/01",
                          "delete  " + logs_ + "/daemon_task/2018/08",
                          "delete  " + logs_ + "/daemon_task/2018"));
  EXPECT_TRUE(exists(recent));
  // The third walk tries daemon_task before removing its last child below it.
  EXPECT_TRUE(exists(logs_ + "/daemon_task"));  // its removal waits for the next walk
}

TEST_F(CleanupTest, AnEmptyLogDirectoryIsRemovedAndAMissingOneIsLeftAlone) {
  log::Capture capture;
  // The log directory is visited first and, being empty, is removed and logged itself.
  CleanLogTree(logs_, kMaxAge, kGiB, now_);
  EXPECT_FALSE(exists(logs_));
  EXPECT_THAT(capture.Messages(), ElementsAre("delete  " + logs_));

  CleanLogTree(logs_, kMaxAge, kGiB, now_);  // ends at once, quietly
  EXPECT_THAT(capture.Messages(), ElementsAre("delete  " + logs_));
  // The walk never reaches above the directory it was given.
  EXPECT_TRUE(exists(base_));
}

TEST_F(CleanupTest, TheWorkerWalksOncePerPeriodAfterTheFirstPeriod) {
  // The fake clock starts at now_, so the file ages below hold against it too.
  sync::FakeClock clock(now_);
  const std::string first = file("crontab_task/2018/09/06/1.log", days(31));
  std::atomic<int> walks{0};
  CleanupOptions options;
  options.clock = &clock;
  // A cancellable context lets the test end the worker at the close.
  options.ctx = sync::WithCancel(sync::Context());
  options.on_walk_done = [&walks] { ++walks; };
  std::thread worker([&] { SearchAndDeleteFileOnDisk(logs_, kMaxAge, kGiB, options); });
  // Polls for up to 10000 one-millisecond sleeps, about ten seconds, and returns the count it
  // reached.
  const auto awaitWalks = [&walks](int n) {
    for (int i = 0; i < 10000 && walks.load() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return walks.load();
  };

  sync::FakeClock::AwaitParked(1);
  // One second short of the first period: no walk yet.
  clock.Advance(seconds(59));
  EXPECT_EQ(walks.load(), 0);
  EXPECT_TRUE(exists(first));
  // The sixtieth second completes the period and triggers the first walk.
  clock.Advance(seconds(1));
  EXPECT_EQ(awaitWalks(1), 1);
  EXPECT_FALSE(exists(first));

  // A new old file shows that the second walk really ran.
  const std::string second = file("crontab_task/2018/09/06/2.log", days(31));
  sync::FakeClock::AwaitParked(1);
  clock.Advance(seconds(60));
  EXPECT_EQ(awaitWalks(2), 2);
  EXPECT_FALSE(exists(second));

  // Cancelling makes SearchAndDeleteFileOnDisk stop its loop and return, so join does not hang.
  options.ctx.Cancel();
  worker.join();
  // No further walk ran while the worker was shutting down.
  EXPECT_EQ(walks.load(), 2);
}

TEST_F(CleanupTest, WithoutTheLogWalkOnlyTheCallersCleanUpRuns) {
  sync::FakeClock clock(now_);
  const std::string old = file("crontab_task/2018/09/06/1.log", days(31));
  std::atomic<int> periods{0};
  CleanupOptions options;
  options.clock = &clock;
  options.ctx = sync::WithCancel(sync::Context());
  // Without the log walk the old file must outlive the period.
  options.walk_logs = false;
  options.each_period = [&periods] { ++periods; };
  std::thread worker([&] { SearchAndDeleteFileOnDisk(logs_, kMaxAge, kGiB, options); });
  sync::FakeClock::AwaitParked(1);
  clock.Advance(seconds(60));
  for (int i = 0; i < 10000 && periods.load() < 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(periods.load(), 1);
  // The hook ran, yet nothing below the log directory was touched.
  EXPECT_TRUE(exists(old));
  options.ctx.Cancel();
  worker.join();
}

}  // namespace
}  // namespace halyard::finder
