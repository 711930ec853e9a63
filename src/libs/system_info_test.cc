/*
 * Checks FormatUptime on fixed durations and SystemInfo on the live process: that the map has the
 * 19 entries with the variant kinds each key promises, that the process figures move when the
 * process opens a descriptor, spends CPU time or starts a thread, and that the garbage-collector
 * and malloc entries keep their fixed forms.
 */
#include "libs/system_info.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace halyard {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

TEST(FormatUptime, SplitsWholeSeconds) {
  struct Case {
    std::chrono::system_clock::duration elapsed;
    const char* want;
    const char* shows;
  } cases[] = {
      {hours(24) + hours(1) + minutes(1) + seconds(1), "1天1小时1分1秒", "every unit"},
      {milliseconds(59900), "0天0小时0分59秒", "fractions are cut off, not rounded"},
      {seconds(0), "0天0小时0分0秒", "zero"},
      {hours(23) + minutes(59) + seconds(59), "0天23小时59分59秒", "just below a day"},
      {hours(24 * 400), "400天0小时0分0秒", "days do not wrap"},
      {seconds(-5), "0天0小时0分0秒", "a clock set back reads as zero"},
  };
  // Each case carries what it shows, so a failure names the broken rule; for example 59.9 s is
  // cast down to 59 whole seconds, and 400 days stay 400 because only hours, minutes and seconds
  // are taken modulo.
  for (const Case& c : cases) EXPECT_EQ(FormatUptime(c.elapsed), c.want) << c.shows;
}

TEST(SystemInfo, HasTheLabelledEntriesAndTheProcessFiguresOfTheRightKinds) {
  // Started 1 day 1 hour 1 minute 1.2 seconds ago; the call takes far less than 0.8 s.
  auto start = std::chrono::system_clock::now() - (hours(25) + minutes(1) + milliseconds(1200));
  SystemInfoMap info = SystemInfo(start);
  // The 13 labelled entries plus six process figures; RunningCommands is added by the node, not by
  // SystemInfo, so it is absent here.
  EXPECT_EQ(info.size(), 19u);
  struct Case {
    const char* key;
    size_t kind;  // index in SystemInfoValue: 0 text, 1 int64, 2 uint64
  } cases[] = {
      {"服务运行时间", 0},           {"线程数量", 1},          {"cpu核心数", 1},
      {"当前内存使用量", 0},         {"所有被分配的内存", 0},  {"内存占用量", 0},
      {"指针查找次数", 2},           {"内存分配次数", 2},      {"内存释放次数", 2},
      {"距离上次GC时间", 0},         {"下次GC内存回收量", 0},  {"GC暂停时间总量", 0},
      {"上次GC暂停时间", 0},         {kUptimeSecondsKey, 1},   {kResidentBytesKey, 2},
      {kPeakResidentBytesKey, 2},    {kOpenDescriptorsKey, 1}, {kCpuUserNanosecondsKey, 1},
      {kCpuSystemNanosecondsKey, 1},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(info.count(c.key), 1u) << c.key;
    EXPECT_EQ(info[c.key].index(), c.kind) << c.key;
  }
  EXPECT_EQ(std::get<std::string>(info["服务运行时间"]), "1天1小时1分1秒");
  // 25 h 1 min 1.2 s cut to whole seconds is 25 × 3600 + 60 + 1 = 90061; a call slower than 0.8 s
  // would read 90062.
  EXPECT_EQ(std::get<int64_t>(info[kUptimeSecondsKey]), 90061);
}

TEST(SystemInfo, ProcessFiguresFollowTheProcess) {
  auto figures = [] { return SystemInfo(std::chrono::system_clock::now()); };
  SystemInfoMap before = figures();
  const uint64_t resident = std::get<uint64_t>(before[kResidentBytesKey]);
  EXPECT_GT(resident, 0u);
  // VmHWM is the peak of VmRSS, and both come from the same read of /proc/self/status, so the peak
  // cannot be below the resident size.
  EXPECT_GE(std::get<uint64_t>(before[kPeakResidentBytesKey]), resident);

  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The count leaves out the descriptor opened to list /proc/self/fd, so the only difference
  // between the two calls is this /dev/null descriptor.
  EXPECT_EQ(std::get<int64_t>(figures()[kOpenDescriptorsKey]),
            std::get<int64_t>(before[kOpenDescriptorsKey]) + 1);
  ::close(fd);

  // Spins until the user CPU time has grown: it counts this process's work.
  const int64_t user = std::get<int64_t>(before[kCpuUserNanosecondsKey]);
  // volatile keeps the compiler from dropping the loop, which would leave the user time unchanged
  // and spin forever.
  volatile uint64_t sink = 0;
  while (std::get<int64_t>(figures()[kCpuUserNanosecondsKey]) <= user) {
    for (int i = 0; i < 1'000'000; i++) sink = sink + i;
  }
}

TEST(SystemInfo, GarbageCollectorEntriesHaveTheirZeroForms) {
  SystemInfoMap info = SystemInfo(std::chrono::system_clock::now());
  EXPECT_EQ(std::get<std::string>(info["距离上次GC时间"]), "0");
  EXPECT_EQ(std::get<std::string>(info["下次GC内存回收量"]), "0.000MB");
  EXPECT_EQ(std::get<std::string>(info["GC暂停时间总量"]), "0.000s");
  EXPECT_EQ(std::get<std::string>(info["上次GC暂停时间"]), "0.000s");
  EXPECT_EQ(std::get<uint64_t>(info["指针查找次数"]), 0u);
}

TEST(SystemInfo, CountsThreadsAndProcessors) {
  int64_t before = std::get<int64_t>(SystemInfo(std::chrono::system_clock::now())["线程数量"]);
  EXPECT_GE(before, 1);
  int64_t during = 0;
  std::thread worker([&] {
    during = std::get<int64_t>(SystemInfo(std::chrono::system_clock::now())["线程数量"]);
  });
  worker.join();
  // The worker is alive while it calls SystemInfo, so the Threads line counts one more thread than
  // before; join also makes `during` visible here.
  EXPECT_EQ(during, before + 1);
  EXPECT_GE(std::get<int64_t>(SystemInfo(std::chrono::system_clock::now())["cpu核心数"]), 1);
}

TEST(SystemInfo, MemoryFiguresAreByteSizeTexts) {
  // mallinfo2 reads 0 under AddressSanitizer, so only the form is checked.
  SystemInfoMap info = SystemInfo(std::chrono::system_clock::now());
  for (const char* key : {"当前内存使用量", "所有被分配的内存", "内存占用量"}) {
    const std::string& text = std::get<std::string>(info[key]);
    EXPECT_NE(text.find(' '), std::string::npos) << key << ": " << text;
    EXPECT_EQ(text.back(), 'B') << key << ": " << text;
  }
}

}  // namespace
}  // namespace halyard
