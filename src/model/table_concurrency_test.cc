/*
 * Runs the record layer from six threads at once against one database made by CreateDB: each
 * thread inserts forty crontab tasks, updates each new row's number_process by its ID and reads it
 * back. Every refused or mis-sized step adds to an atomic counter. After the threads join, no
 * failure may be counted and the live row count must equal 6 × 40 = 240, so no insert was lost.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "model/db.h"
#include "model/schema.h"

namespace halyard::model {
namespace {

// Writers and readers on many threads share the one handle; every insert and update lands.
TEST(TableConcurrency, SharedHandleServesConcurrentWriters) {
  // The process ID keeps this directory apart from other runs sharing the temp directory, and
  // removing it first clears what an earlier run left behind.
  auto dir = std::filesystem::path(testing::TempDir()) /
             (std::string("model_conc_").append(std::to_string(::getpid())));
  std::filesystem::remove_all(dir);
  CreateDB("sqlite3", {(dir / "c.db").string()});
  ASSERT_TRUE(CreateAndMigrate<CrontabTask>().ok());

  constexpr int kThreads = 6;
  constexpr int kPerThread = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kPerThread; i++) {
        CrontabTask task;
        // Appended piece by piece: GCC 12 at -O3 misreports "literal" + std::string as overlapping.
        task.Name =
            std::string("t").append(std::to_string(t)).append("_").append(std::to_string(i));
        task.C = {"*", "*", "*", "*", "*"};
        if (!Insert(&task).ok()) failures++;
        auto updated =
            UpdateColumns<CrontabTask>({{"number_process", i}}, R"("id" = ?)", {task.ID});
        // The filter names only the row this thread just inserted, so any count other than 1 is a
        // failure.
        if (!updated.ok() || *updated != 1) failures++;
        if (!FindOne<CrontabTask>({.where = R"("id" = ?)", .args = {task.ID}}).ok()) failures++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Names such as t0_0 through t5_39 never repeat, so the unique name never refuses an insert and
  // all 240 rows must be there.
  EXPECT_EQ(*Count<CrontabTask>({}), kThreads * kPerThread);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace halyard::model
