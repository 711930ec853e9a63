// The shared connection's kept statements and its checkpoints.
#include "model/db.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "model/schema.h"
#include "model/table.h"

namespace halyard::model {
namespace {

namespace fs = std::filesystem;

// A fresh database file in a throw-away directory, installed as the shared handle.
class DatabaseTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(testing::TempDir()) /
           ("model_db_" + std::to_string(::getpid()) + "_" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    path_ = (dir_ / "halyard.db").string();
    CreateDB("sqlite3", {path_});
    ASSERT_TRUE(CreateAndMigrate<Client>().ok());
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The number of client rows as another connection sees them: only committed rows.
  int64_t committedClients() {
    SQLite::Database other(path_);
    SQLite::Statement q(other, R"(SELECT count(*) FROM "clients")");
    q.executeStep();
    return q.getColumn(0).getInt64();
  }

  fs::path dir_;
  std::string path_;
};

Client client(const std::string& addr) {
  Client c;
  c.Name = "n";
  c.State = 1;
  c.Addr = addr;
  return c;
}

TEST_F(DatabaseTest, ReusedStatementsNeitherHoldTransactionsNorKeepErrors) {
  Client first = client("a");
  ASSERT_TRUE(Insert(&first).ok());
  // Count stops after one step; its kept statement must not hold the next write uncommitted.
  for (int round = 0; round < 2; round++) {
    ASSERT_TRUE(Count<Client>({}).ok());
    Client c = client("b" + std::to_string(round));
    ASSERT_TRUE(Insert(&c).ok());
    EXPECT_EQ(committedClients(), round + 2);
  }
  // A text that does not prepare fails every time with SQLite's own message.
  for (int round = 0; round < 2; round++) {
    Result<int64_t> bad = Exec("UPDATE nowhere SET x = 1", {});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.status().message(), "no such table: nowhere");
  }
}

// Commits no longer checkpoint: past 1,000 WAL pages the pages still reach the database file.
TEST_F(DatabaseTest, LargeWalReachesTheDatabaseFile) {
  const std::string mail(3000, 'm');  // about one page per row
  for (int i = 0; i < 1200; i++) {
    Client c = client(std::to_string(i));
    c.Mail = mail;
    ASSERT_TRUE(Insert(&c).ok());
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (fs::file_size(path_) < 1000 * 3000 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(fs::file_size(path_), 1000u * 3000u);
}

}  // namespace
}  // namespace halyard::model
