#include "libs/base/stat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "libs/base/interval.h"
#include "libs/base/stat_json.h"

namespace halyard::base {
namespace {

using Counts = std::map<std::string, uint64_t>;
using std::chrono::minutes;

// The test zone is 8 hours east of UTC (interval_test.cc), so the fake clock's start,
// 2020-01-01T00:00:00Z, reads as 08:00 local time.
TEST(Stat, FreshCollectorReportsItsStartAndNothingElse) {
  sync::FakeClock clock(sync::FakeClock::kDefaultStart + std::chrono::seconds(5));
  RequestStats s(StatOptions{.clock = &clock});
  const StatReport report = s.Collect();
  EXPECT_EQ(report.ServerStartTime, "2020-01-01 08:00:05");
  EXPECT_EQ(report.TotalRequestCount, 0u);
  EXPECT_EQ(report.TotalConcurrentCount, 0);
  EXPECT_EQ(report.TotalErrorCount, 0u);

  const nlohmann::json j = ToJSON(report);
  EXPECT_EQ(j.dump(),
            R"({"DetailErrorData":{},"DetailErrorPageData":{},"DetailHttpCodeData":{},)"
            R"("DetailRequestUrlData":{},"IntervalErrorData":{},"IntervalRequestData":{},)"
            R"("ServerStartTime":"2020-01-01 08:00:05","TotalConcurrentCount":0,)"
            R"("TotalErrorCount":0,"TotalRequestCount":0})");
}

TEST(Stat, RecordingCountsTotalsMinutesPagesMessagesAndCodes) {
  sync::FakeClock clock;
  RequestStats s(StatOptions{.clock = &clock});
  const std::string minute = MinuteKey(clock.Now());

  struct Call {
    const char* page;
    int code;
    uint64_t num;
    uint64_t total_after;
    int64_t concurrent_after;  // after 4 calls of AddConcurrentCount
  } calls[] = {
      {"/Crontab/List", 200, 2, 2, 3},
      {"/crontab/LIST", 200, 1, 3, 2},  // the same page in other letter case
      {"/nosuch", 404, 1, 4, 1},        // totals, minute and code, but no page
      {"/debug/stat", 200, 5, 4, 0},    // not counted; still one request fewer in progress
  };
  for (int i = 0; i < 4; ++i) s.AddConcurrentCount();
  for (const Call& c : calls) {
    EXPECT_EQ(s.AddRequestCount(c.page, c.code, c.num), c.total_after) << c.page;
    EXPECT_EQ(s.Collect().TotalConcurrentCount, c.concurrent_after) << c.page;
  }
  EXPECT_EQ(s.AddErrorCount("/Daemon/Edit", Status::Error("record not found"), 1), 1u);
  EXPECT_EQ(s.AddErrorCount("/daemon/edit", Status::Error("record not found"), 2), 3u);
  EXPECT_EQ(s.AddErrorCount("/", Status::Error("dial tcp: refused"), 1), 4u);

  s.Stop();  // aggregates everything queued
  const StatReport r = s.Collect();
  EXPECT_EQ(r.TotalRequestCount, 4u);
  EXPECT_EQ(r.TotalErrorCount, 4u);
  EXPECT_EQ(r.IntervalRequestData, (Counts{{minute, 4}}));
  EXPECT_EQ(r.DetailRequestUrlData, (Counts{{"/crontab/list", 3}}));
  EXPECT_EQ(r.DetailHttpCodeData, (Counts{{"200", 3}, {"404", 1}}));
  EXPECT_EQ(r.IntervalErrorData, (Counts{{minute, 4}}));
  EXPECT_EQ(r.DetailErrorPageData, (Counts{{"/daemon/edit", 3}, {"/", 1}}));
  EXPECT_EQ(r.DetailErrorData, (Counts{{"record not found", 3}, {"dial tcp: refused", 1}}));
  EXPECT_EQ(s.QueryIntervalRequstData(minute), 4u);
  EXPECT_EQ(s.QueryIntervalErrorData(minute), 4u);
  EXPECT_EQ(s.QueryIntervalRequstData("209901010000"), 0u);

  const nlohmann::json j = ToJSON(r);
  EXPECT_EQ(j["DetailHttpCodeData"], (nlohmann::json{{"200", 3}, {"404", 1}}));
  EXPECT_EQ(j["TotalConcurrentCount"], 0);
}

// More records than the queues hold, from several threads, while the page reads.
TEST(Stat, ConcurrentRecordingLosesNothing) {
  RequestStats s;
  constexpr uint64_t kThreads = 4;
  constexpr uint64_t kPerThread = 600;
  std::vector<std::thread> threads;
  for (uint64_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&s] {
      for (uint64_t i = 0; i < kPerThread; ++i) {
        s.AddConcurrentCount();
        s.AddErrorCount("/Page", Status::Error("e"), 1);
        s.AddRequestCount("/Page", 500, 1);
      }
    });
  }
  threads.emplace_back([&s] {
    for (int i = 0; i < 50; ++i) (void)ToJSON(s.Collect());
  });
  for (auto& t : threads) t.join();
  s.Stop();

  constexpr uint64_t kAll = kThreads * kPerThread;
  const StatReport r = s.Collect();
  EXPECT_EQ(r.TotalRequestCount, kAll);
  EXPECT_EQ(r.TotalConcurrentCount, 0);
  EXPECT_EQ(r.DetailRequestUrlData, (Counts{{"/page", kAll}}));
  EXPECT_EQ(r.DetailHttpCodeData, (Counts{{"500", kAll}}));
  EXPECT_EQ(r.DetailErrorPageData, (Counts{{"/page", kAll}}));
  uint64_t per_minute = 0;  // a real clock: the records may span a minute boundary
  for (const auto& [key, n] : r.IntervalRequestData) per_minute += n;
  EXPECT_EQ(per_minute, kAll);
}

TEST(Stat, CleanupRunsAPeriodAfterStartAndAPeriodAfterEachRun) {
  sync::FakeClock clock;
  sync::Chan<int> runs(10);
  RequestStats s(StatOptions{.clock = &clock, .on_cleanup_done = [&runs] { runs.Send(1); }});
  const auto keyAt = [&](sync::WallTime t) { return MinuteKey(t); };

  // As of the first run: 56 minutes of the last hour and 5 older ones.
  const sync::WallTime first = clock.Now() + minutes(10);
  for (int i = 0; i < 56; ++i) s.IntervalRequestData().Store(keyAt(first - minutes(i)), 1);
  for (int i = 61; i <= 65; ++i) s.IntervalRequestData().Store(keyAt(first - minutes(i)), 1);
  // 60 keys two hours old: too few to prune.
  for (int i = 0; i < 60; ++i) s.IntervalErrorData().Store(keyAt(first - minutes(120 + i)), 1);

  clock.Advance(minutes(10));
  ASSERT_TRUE(runs.Recv());
  EXPECT_EQ(s.IntervalRequestData().Len(), 56u);
  EXPECT_FALSE(s.IntervalRequestData().Exists(keyAt(first - minutes(61))));
  EXPECT_TRUE(s.IntervalRequestData().Exists(keyAt(first - minutes(55))));
  EXPECT_EQ(s.IntervalErrorData().Len(), 60u);

  // One more old key makes the error map prunable at the next run.
  s.IntervalErrorData().Store("not a minute", 1);
  sync::FakeClock::AwaitParked(1);  // the timer is re-armed only once the run has ended
  clock.Advance(minutes(10));
  ASSERT_TRUE(runs.Recv());
  EXPECT_EQ(s.IntervalErrorData().Len(), 0u);
  EXPECT_EQ(s.IntervalRequestData().Len(), 56u);  // 10 minutes later, still within the hour
}

TEST(Stat, InitStatPublishesOneCollector) {
  ASSERT_EQ(Stat, nullptr);
  InitStat();
  RequestStats* const first = Stat;
  ASSERT_NE(first, nullptr);
  InitStat();
  EXPECT_EQ(Stat, first);
  EXPECT_EQ(Stat->Collect().TotalRequestCount, 0u);
}

}  // namespace
}  // namespace halyard::base
