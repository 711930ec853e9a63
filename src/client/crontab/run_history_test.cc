// The run history table: runs left "running" by a node that ended, retention by count and by
// age, and pages newest first.
#include "client/crontab/run_history.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "model/db.h"
#include "model/schema.h"

namespace halyard::client {
namespace {

using namespace std::chrono_literals;

// A fixed wall time makes every start and end time in these tests an exact offset from it.
const sync::WallTime kNow = sync::WallTime(std::chrono::seconds(1765800000));

class RunHistoryTest : public testing::Test {
 protected:
  // Each test gets its own database file, and OpenRunHistory then resets the process-wide pruning
  // and held-run state, which would otherwise carry over from the previous test.
  void SetUp() override {
    std::string templ = testing::TempDir() + "/run_history_XXXXXX";
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    model::CreateDB("sqlite3", {dir_ + "/client.db"});
    ASSERT_TRUE(OpenRunHistory(kNow).ok());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A finished run of `task` that started `ago` before kNow.
  uint64_t addRun(uint64_t task, sync::Duration ago, const std::string& status = "success") {
    // Row IDs follow the order of these calls, and PageRuns orders by ID, not by start time.
    const uint64_t row = BeginRunRow(
        {.TaskId = task, .Trigger = kTriggerSchedule, .StartTime = UnixMillis(kNow - ago)});
    EXPECT_NE(row, 0u);
    if (status != kRunRunning) {
      // The run ends 5 ms after it starts; a "running" status leaves the row as BeginRunRow wrote
      // it.
      EndRunRow(row, {.EndTime = UnixMillis(kNow - ago) + 5, .Status = status});
    }
    return row;
  }

  std::vector<uint64_t> ids(uint64_t task) {
    // A page size of 1000 is the maximum, and it is more than any test here adds for one task.
    Result<model::TaskRuns> page = PageRuns(task, 1, 1000);
    EXPECT_TRUE(page.ok()) << page.status().message();
    std::vector<uint64_t> out;
    if (page.ok()) {
      for (const model::TaskRun& r : page->Runs) out.push_back(r.ID);
    }
    return out;
  }

  std::string dir_;
};

TEST_F(RunHistoryTest, RunsLeftRunningAreInterruptedAtTheNextStart) {
  const uint64_t done = addRun(1, 1h);
  // This run is left "running", as if the node had ended during the run.
  const uint64_t cut = addRun(1, 1min, kRunRunning);
  const sync::WallTime restart = kNow + 10s;
  Result<int64_t> marked = OpenRunHistory(restart);  // the node starts again
  ASSERT_TRUE(marked.ok()) << marked.status().message();
  // Only `cut` was still running, because `done` had already ended.
  EXPECT_EQ(*marked, 1);
  Result<model::TaskRuns> page = PageRuns(1, 1, 10);
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->Runs.size(), 2u);
  // Runs come newest first by ID, and `cut` was inserted after `done`.
  EXPECT_EQ(page->Runs[0].ID, cut);
  EXPECT_EQ(page->Runs[0].Status, "interrupted");
  EXPECT_EQ(page->Runs[0].EndTime, UnixMillis(restart));
  EXPECT_EQ(page->Runs[1].ID, done);
  EXPECT_EQ(page->Runs[1].Status, "success");
}

TEST_F(RunHistoryTest, RetentionByCountPerTaskAndByAge) {
  std::vector<uint64_t> task1;
  // The runs start 60 down to 55 minutes ago, so task1[5] is the newest.
  for (int i = 0; i < 6; i++) task1.push_back(addRun(1, std::chrono::minutes(60 - i)));
  const uint64_t other = addRun(2, 1h);
  const uint64_t old_running = addRun(3, 24h * 40, kRunRunning);
  // This run is 31 days old and ended, so it is removed by age, while old_running, at 40 days old,
  // stays because it is still running.
  addRun(3, 24h * 31);  // too old

  // The first pruning looks at every task.
  ASSERT_TRUE(PruneRuns(4, 24h * 30, kNow).ok());
  // Keeping 4 runs drops task1[0] and task1[1].
  EXPECT_EQ(ids(1), (std::vector<uint64_t>{task1[5], task1[4], task1[3], task1[2]}));
  EXPECT_EQ(ids(2), std::vector<uint64_t>{other});
  EXPECT_EQ(ids(3), std::vector<uint64_t>{old_running});  // a run that goes on stays

  // Later prunings cut the tasks that ran since.
  const uint64_t newest = addRun(1, 0s);
  ASSERT_TRUE(PruneRuns(4, 24h * 30, kNow).ok());
  // task1[2] is now the fifth newest, so it goes.
  EXPECT_EQ(ids(1), (std::vector<uint64_t>{newest, task1[5], task1[4], task1[3]}));

  // No count limit: only age counts.
  for (int i = 0; i < 3; i++) addRun(2, 1min);
  ASSERT_TRUE(PruneRuns(0, 24h * 30, kNow).ok());
  EXPECT_EQ(ids(2).size(), 4u);
}

TEST_F(RunHistoryTest, PagesNewestFirstWithTheTotal) {
  std::vector<uint64_t> rows;
  // rows[4] is the newest run of task 7; task 8's run shows that pages and the total count one
  // task only.
  for (int i = 0; i < 5; i++) rows.push_back(addRun(7, std::chrono::minutes(10 - i)));
  addRun(8, 1min);
  struct Case {
    int64_t page, size;
    std::vector<uint64_t> want;
  } cases[] = {
      {1, 2, {rows[4], rows[3]}},
      {3, 2, {rows[0]}},
      {4, 2, {}},
      {0, 2, {rows[4], rows[3]}},                             // below 1: the first page
      {1, 0, {rows[4], rows[3], rows[2], rows[1], rows[0]}},  // size below 1: the default
      {INT64_MAX, 1000, {}},                                  // no overflow
  };
  // Case {3, 2} reads offset 4, the oldest run. Case {4, 2} is past the end yet still reports the
  // total of 5. Case {INT64_MAX, 1000} has its page cut to INT64_MAX / 1000, so the offset does
  // not overflow.
  for (const Case& c : cases) {
    Result<model::TaskRuns> page = PageRuns(7, c.page, c.size);
    ASSERT_TRUE(page.ok()) << page.status().message();
    EXPECT_EQ(page->Total, 5);
    std::vector<uint64_t> got;
    for (const model::TaskRun& r : page->Runs) got.push_back(r.ID);
    EXPECT_EQ(got, c.want) << c.page << " " << c.size;
  }
}

TEST_F(RunHistoryTest, AnEndedRunKeepsItsLogRange) {
  // No log fields are given at the begin, so the row holds their defaults until EndRunRow.
  const uint64_t row = BeginRunRow({.TaskId = 4, .StartTime = UnixMillis(kNow)});
  Result<model::TaskRun> found = FindRun(row);
  ASSERT_TRUE(found.ok()) << found.status().message();
  EXPECT_EQ(found->LogDate, "") << "no range while the run goes on";
  EndRunRow(row, {.EndTime = UnixMillis(kNow) + 5,
                  .Status = "success",
                  .LogDate = "2025/12/15",
                  .LogStart = 120,
                  .LogEnd = 180});
  found = FindRun(row);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->LogDate, "2025/12/15");
  EXPECT_EQ(found->LogStart, 120);
  EXPECT_EQ(found->LogEnd, 180);
  // The ID 100 above the only row in this fresh database names no row.
  EXPECT_EQ(FindRun(row + 100).status().message(), "record not found");
}

// Whether another run of the task ran while this one did, ended or still going.
TEST_F(RunHistoryTest, OverlapsAnotherRunOfTheSameTask) {
  const int64_t t0 = UnixMillis(kNow);
  // An `end` of 0 leaves the run going. The row is read back so that its ID is set, which
  // OverlapsAnotherRun needs to leave the run itself out.
  const auto run = [&](uint64_t task, int64_t start, int64_t end) {
    const uint64_t row = BeginRunRow({.TaskId = task, .StartTime = t0 + start});
    if (end != 0) EndRunRow(row, {.EndTime = t0 + end, .Status = "success"});
    Result<model::TaskRun> found = FindRun(row);
    EXPECT_TRUE(found.ok());
    return found.ok() ? *found : model::TaskRun{};
  };
  const model::TaskRun alone = run(1, 0, 100);
  // Touching ends do not overlap, because the comparisons are strict.
  const model::TaskRun next = run(1, 100, 200);   // starts as the first ends
  const model::TaskRun other = run(2, 150, 300);  // another task's
  const model::TaskRun inside = run(3, 10, 20);
  const model::TaskRun around = run(3, 0, 50);
  // The end of this run reads as INT64_MAX, so `before`, started at 0 and ended at 600, overlaps
  // it.
  const model::TaskRun going = run(4, 500, 0);   // still running
  const model::TaskRun before = run(4, 0, 600);  // ran while it began
  // `later_going` starts at 200, after `earlier` ended at 100, so neither run overlaps the other.
  const model::TaskRun earlier = run(5, 0, 100);
  const model::TaskRun later_going = run(5, 200, 0);
  struct Case {
    const char* what;
    const model::TaskRun& run;
    bool want;
  } cases[] = {
      {"sequential runs", alone, false},
      {"the run after", next, false},
      {"a run inside", inside, true},
      {"a run around", around, true},
      {"still going", going, true},
      {"ended while another went on", before, true},
      {"a later run still going", earlier, false},
      {"still going after an ended one", later_going, false},
      {"another task's run", other, false},
  };
  for (const Case& c : cases) {
    Result<bool> overlaps = OverlapsAnotherRun(c.run);
    ASSERT_TRUE(overlaps.ok()) << overlaps.status().message();
    EXPECT_EQ(*overlaps, c.want) << c.what;
  }
}

}  // namespace
}  // namespace halyard::client
