/*
 * Tests the record layer against a real SQLite file. The fixture installs a fresh database per
 * test under a directory named by process ID and test name, and two helpers read schema text and
 * raw column values on a second connection, so checks see what is stored rather than what the
 * layer reads back. The tests cover the exact created schema and an idempotent second migration,
 * upgrading an older table, the insert, find, update and delete cycle with its JSON columns, which
 * calls move the write version, paging and deleted_at visibility, and the fatal exits of CreateDB
 * and DB.
 */
#include "model/table.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "model/db.h"
#include "model/json_text.h"
#include "model/schema.h"

namespace halyard::model {
namespace {

namespace fs = std::filesystem;

// A fresh database file in a throw-away directory, installed as the shared handle.
class TableTest : public testing::Test {
 protected:
  void SetUp() override {
    // The test name in the path keeps each test's file apart, and remove_all clears a directory
    // left by an earlier run with the same process ID.
    dir_ = fs::path(testing::TempDir()) /
           ("model_" + std::to_string(::getpid()) + "_" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    // The data directory does not exist yet; CreatesDirectoryAndExactSchema checks that CreateDB
    // made it.
    path_ = (dir_ / "data" / "halyard_client.db").string();
    CreateDB("sqlite3", {path_});
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The schema text of `name` as SQLite keeps it, read on a connection of its own.
  std::string schemaOf(const std::string& name) {
    // SQLiteCpp opens read-only by default, which is enough here; this connection is separate from
    // the shared handle.
    SQLite::Database db(path_);
    SQLite::Statement q(db, "SELECT sql FROM sqlite_master WHERE name = ?");
    q.bind(1, name);
    // An empty string means no object of that name exists, which the migration test uses to check
    // that the index was made.
    return q.executeStep() ? q.getColumn(0).getString() : "";
  }

  std::string rawColumn(const std::string& sql) {
    SQLite::Database db(path_);
    SQLite::Statement q(db, sql);
    // The markers tell a missing row and an SQL NULL apart from a stored empty text.
    if (!q.executeStep()) return "<no row>";
    return q.getColumn(0).isNull() ? "<NULL>" : q.getColumn(0).getString();
  }

  fs::path dir_;
  std::string path_;
};

// Fills fields of every kind, with shell and JSON-sensitive characters ('>', '&') to check
// escaping, and a dependency whose run-time fields (Id, TaskEntityId, Err, LogContent) are set
// only to show they are not stored.
CrontabTask sampleTask(std::string name) {
  CrontabTask t;
  t.Name = std::move(name);
  t.Command = "echo";
  t.Args = "hello > /dev/null && true";
  t.PipeCommands = {{"grep", "a&b"}, {"wc", "-l"}};
  t.Depends = {DependsTask{.Name = "",
                           .Dest = "127.0.0.1:20001",
                           .From = "127.0.0.1:20001",
                           .TaskId = 1,
                           .Id = "run-only",
                           .TaskEntityId = "1_2",
                           .Command = "sh>",
                           .Args = "",
                           .Timeout = 5,
                           .Err = "e",
                           .LogContent = "l"}};
  t.State = 1;
  t.Timeout = 30;
  t.UnexpectedExitMail = true;
  t.MaxConcurrent = 2;
  t.OpTimeout = "kill";
  t.C = {"*", "*", "*", "2", "30"};
  return t;
}

TEST_F(TableTest, CreatesDirectoryAndExactSchema) {
  // Checked before any migration: CreateDB in SetUp alone must have made the directory.
  EXPECT_TRUE(fs::is_directory(dir_ / "data"));
  ASSERT_TRUE(CreateAndMigrate<DaemonTask>().ok());
  ASSERT_TRUE(CreateAndMigrate<CrontabTask>().ok());
  ASSERT_TRUE(CreateAndMigrate<Client>().ok());
  // The whole text is compared, so column order, quoting and declared types must follow the
  // schema's field order exactly; "create" is quoted like every other name.
  EXPECT_EQ(
      schemaOf("crontab_tasks"),
      R"(CREATE TABLE "crontab_tasks" ("id" integer primary key autoincrement,"created_at" datetime,)"
      R"("updated_at" datetime,"deleted_at" datetime,"name" varchar(255) NOT NULL UNIQUE,)"
      R"("command" varchar(255),"depends" TEXT,"pipe_commands" TEXT,"state" integer,)"
      R"("args" varchar(255),"create" bigint,"last_cost_time" bigint,"last_exec_time" bigint,)"
      R"("last_exit_status" varchar(255),"timeout" bigint,"number_process" integer,)"
      R"("timer_counter" integer,"unexpected_exit_mail" bool,"unexpected_exit_api" bool,)"
      R"("sync" bool,"mail_to" varchar(255),"api_to" varchar(255),"max_concurrent" integer,)"
      R"("op_timeout" varchar(255),"c" TEXT,"quoted_args" bool))");
  EXPECT_EQ(
      schemaOf("daemon_tasks"),
      R"(CREATE TABLE "daemon_tasks" ("id" integer primary key autoincrement,"created_at" datetime,)"
      R"("updated_at" datetime,"deleted_at" datetime,"name" varchar(255) NOT NULL UNIQUE,)"
      R"("mail_notify" bool,"api_notify" bool,"status" integer,"mail_to" varchar(255),)"
      R"("api_to" varchar(255),"failed_restart" bool,"process_num" integer,"start_at" datetime,)"
      R"("command" varchar(255),"args" varchar(255),"quoted_args" bool))");
  // Unlike the task tables, clients' name is NOT NULL without UNIQUE, and addr carries the
  // uniqueness.
  EXPECT_EQ(
      schemaOf("clients"),
      R"(CREATE TABLE "clients" ("id" integer primary key autoincrement,"created_at" datetime,)"
      R"("updated_at" datetime,"deleted_at" datetime,"name" varchar(255) NOT NULL,"state" integer,)"
      R"("daemon_task_num" integer,"crontab_task_num" integer,"addr" varchar(255) NOT NULL UNIQUE,)"
      R"("mail" varchar(255),"hostname" varchar(255)))");
  // Each table gets one index named idx_<table>_deleted_at on its deleted_at column.
  for (const char* table : {"crontab_tasks", "daemon_tasks", "clients"}) {
    std::string index = std::string("idx_") + table + "_deleted_at";
    EXPECT_EQ(schemaOf(index),
              "CREATE INDEX \"" + index + "\" ON \"" + table + "\"(\"deleted_at\")");
  }
  // A second start changes nothing.
  std::string before = schemaOf("crontab_tasks");
  // Migrating a table that already has every column must leave its schema text unchanged.
  ASSERT_TRUE(CreateAndMigrate<CrontabTask>().ok());
  EXPECT_EQ(schemaOf("crontab_tasks"), before);
}

TEST_F(TableTest, MigrationAddsMissingColumnsAndIndexOnly) {
  {
    // The inner scope closes this connection before the shared handle migrates the table; "legacy"
    // is a column the schema does not know.
    SQLite::Database db(path_, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec(R"(CREATE TABLE "crontab_tasks" ("id" integer primary key autoincrement,)"
            R"("created_at" datetime,"updated_at" datetime,"deleted_at" datetime,)"
            R"("name" varchar(255) NOT NULL UNIQUE,"command" varchar(255),"legacy" integer))");
    db.exec(R"(INSERT INTO "crontab_tasks" ("name","command","legacy") VALUES ('old','ls',9))");
  }
  ASSERT_TRUE(CreateAndMigrate<CrontabTask>().ok());
  std::string sql = schemaOf("crontab_tasks");
  EXPECT_THAT(sql, testing::HasSubstr(R"("legacy" integer)"));  // never dropped
  EXPECT_THAT(sql, testing::HasSubstr(R"("depends" TEXT)"));
  EXPECT_THAT(sql, testing::HasSubstr(R"("c" TEXT)"));
  EXPECT_NE(schemaOf("idx_crontab_tasks_deleted_at"), "");
  // Columns added to a table that already has rows leave those rows NULL; no default is written.
  EXPECT_EQ(rawColumn(R"(SELECT "depends" FROM "crontab_tasks")"), "<NULL>");
  EXPECT_EQ(rawColumn(R"(SELECT "quoted_args" FROM "crontab_tasks")"), "<NULL>");

  // The older row stays readable: its new columns hold NULL and read as empty, and its
  // arguments are still split at blanks.
  Result<CrontabTask> old = FindOne<CrontabTask>({.where = R"("name" = ?)", .args = {"old"}});
  ASSERT_TRUE(old.ok()) << old.status().message();
  // Only the columns the old table had carry values; every added column reads as its zero or empty
  // value.
  EXPECT_EQ(old->Command, "ls");
  EXPECT_TRUE(old->Depends.empty());
  EXPECT_EQ(old->C, CrontabArgs{});
  EXPECT_EQ(old->State, 0);
  EXPECT_FALSE(old->QuotedArgs);
}

TEST_F(TableTest, InsertFindUpdateDelete) {
  ASSERT_TRUE(CreateAndMigrate<CrontabTask>().ok());
  CrontabTask task = sampleTask("backup");
  ASSERT_TRUE(Insert(&task).ok());
  // The first row of a fresh autoincrement table is assigned ID 1, which Insert stores back into
  // the record.
  EXPECT_EQ(task.ID, 1u);
  EXPECT_FALSE(IsZero(task.CreatedAt));
  // Both timestamps were zero, so Insert set them from the same Now() value.
  EXPECT_EQ(task.CreatedAt, task.UpdatedAt);

  // Stored column texts: no steps -> null is covered in json_text_test; here escapes and the
  // run-time fields left out.
  std::string depends = rawColumn(R"(SELECT "depends" FROM "crontab_tasks")");
  EXPECT_THAT(depends, testing::HasSubstr(R"("Command":"sh\u003e")"));
  // "Id" and "Err" are searched with their quotes so that keys such as TaskId or other text do not
  // match by accident.
  for (const char* absent : {"\"Id\"", "TaskEntityId", "\"Err\"", "LogContent"}) {
    EXPECT_THAT(depends, testing::Not(testing::HasSubstr(absent)));
  }
  EXPECT_EQ(rawColumn(R"(SELECT "pipe_commands" FROM "crontab_tasks")"),
            R"([["grep","a\u0026b"],["wc","-l"]])");
  // A true bool column is stored as the integer 1.
  EXPECT_EQ(rawColumn(R"(SELECT "unexpected_exit_mail" FROM "crontab_tasks")"), "1");

  Result<CrontabTask> found = FindOne<CrontabTask>({.where = R"("id" = ?)", .args = {task.ID}});
  ASSERT_TRUE(found.ok()) << found.status().message();
  CrontabTask want = task;
  // The run-time fields were never stored, so the row read back has them empty; the rest must
  // match the inserted record.
  want.Depends[0].Id = want.Depends[0].TaskEntityId = want.Depends[0].Err = "";
  want.Depends[0].LogContent = "";
  EXPECT_EQ(*found, want);

  // FindOne reports a missing row as an error, while FindList below answers OK with an empty list.
  EXPECT_EQ(FindOne<CrontabTask>({.where = R"("id" = ?)", .args = {99}}).status().message(),
            "record not found");
  Result<std::vector<CrontabTask>> none =
      FindList<CrontabTask>({.where = R"("name" = ?)", .args = {"nobody"}});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  Result<int64_t> changed = UpdateColumns<CrontabTask>(
      {{"number_process", 0}, {"last_exit_status", "success"}}, R"("id" = ?)", {task.ID});
  ASSERT_TRUE(changed.ok()) << changed.status().message();
  EXPECT_EQ(*changed, 1);
  found = FindOne<CrontabTask>({.where = R"("id" = ?)", .args = {task.ID}});
  EXPECT_EQ(found->LastExitStatus, "success");
  // GE rather than GT, since the update may land within the same clock tick as the insert.
  EXPECT_GE(found->UpdatedAt, task.UpdatedAt);
  // Columns left out of the assignments keep their values.
  EXPECT_EQ(found->Command, "echo");

  // Column names are checked against the table, never spliced in blindly.
  EXPECT_FALSE(UpdateColumns<CrontabTask>({{"name\" = 'x' --", 1}}, "", {}).ok());

  // A one-row delete reports 1, and the table then has no live rows.
  EXPECT_EQ(*Delete<CrontabTask>(R"("id" = ?)", {task.ID}), 1);
  EXPECT_TRUE(FindList<CrontabTask>({})->empty());
}

// Readers that keep rows use the write version to know they are still current.
TEST_F(TableTest, WritesAndOnlyWritesMoveTheWriteVersion) {
  ASSERT_TRUE(CreateAndMigrate<CrontabTask>().ok());
  CrontabTask task = sampleTask("versioned");
  // Each step names an operation and whether it must raise the write version; the lambdas share
  // the task so the update, exec and delete act on the inserted row.
  struct Step {
    const char* what;
    std::function<void()> run;
    bool writes;
  } steps[] = {
      {"insert", [&] { ASSERT_TRUE(Insert(&task).ok()); }, true},
      {"find", [&] { ASSERT_TRUE(FindList<CrontabTask>({}).ok()); }, false},
      {"count", [&] { ASSERT_TRUE(Count<CrontabTask>({}).ok()); }, false},
      {"update",
       [&] {
         // An empty where applies the assignment to every live row.
         ASSERT_TRUE(UpdateColumns<CrontabTask>({{"state", 1}}, "", {}).ok());
       },
       true},
      {"exec", [&] { ASSERT_TRUE(Exec(R"(UPDATE "crontab_tasks" SET "state" = 2)", {}).ok()); },
       true},
      {"failed statement", [&] { EXPECT_FALSE(Exec("UPDATE nosuch SET x = 1", {}).ok()); }, true},
      {"delete", [&] { ASSERT_TRUE(Delete<CrontabTask>("", {}).ok()); }, true},
  };
  for (const Step& step : steps) {
    const uint64_t before = WriteVersion();
    step.run();
    // Only a rise is required, not a step of exactly one; a failed Exec is listed as a write, so
    // the version must move even when the statement fails.
    EXPECT_EQ(WriteVersion() > before, step.writes) << step.what;
  }
}

TEST_F(TableTest, ListPagingOrderAndDeletedRows) {
  ASSERT_TRUE(CreateAndMigrate<DaemonTask>().ok());
  // Five daemon tasks get IDs 1 to 5 with names d1 to d5.
  for (int i = 1; i <= 5; i++) {
    DaemonTask d;
    d.Name = "d" + std::to_string(i);
    d.Command = "sleep";
    ASSERT_TRUE(Insert(&d).ok());
  }
  // A row marked deleted outside the program is invisible to reads and to usual updates.
  ASSERT_TRUE(
      Exec(R"(UPDATE "daemon_tasks" SET "deleted_at" = ? WHERE "name" = 'd5')", {Now()}).ok());

  // Live rows by id descending are d4, d3, d2, d1; offset 1 skips d4 and limit 2 keeps d3 and d2.
  auto page = FindList<DaemonTask>({.order = R"("id" desc)", .offset = 1, .limit = 2});
  ASSERT_TRUE(page.ok()) << page.status().message();
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ((*page)[0].Name, "d3");
  EXPECT_EQ((*page)[1].Name, "d2");
  // Four rows are live; d5's deleted_at excludes it from the count.
  EXPECT_EQ(*Count<DaemonTask>({}), 4);
  // An offset with no limit: 4 live rows minus 3 skipped leaves 1.
  EXPECT_EQ(FindList<DaemonTask>({.offset = 3})->size(), 1u);

  // kLive touches the four live rows, kAll also d5 (5), and Delete removes all 5 whatever their
  // deleted_at.
  EXPECT_EQ(*UpdateColumns<DaemonTask>({{"status", 1}}, "", {}), 4);
  EXPECT_EQ(*UpdateColumns<DaemonTask>({{"status", 2}}, "", {}, RowScope::kAll), 5);
  EXPECT_EQ(*Delete<DaemonTask>("", {}), 5);  // deletion ignores the marker
}

TEST_F(TableTest, UpdateNonZeroWritesOnlyFilledFields) {
  ASSERT_TRUE(CreateAndMigrate<Client>().ok());
  Client c{.Name = "20180906064705",
           .State = 1,
           .CrontabTaskNum = 3,
           .Addr = "10.0.0.1:20001",
           .Mail = "ops@example.com"};
  ASSERT_TRUE(Insert(&c).ok());
  // State 0, Mail "" and the unset Name and Addr are zero, so only DaemonTaskNum = 4 is written.
  Client update{.State = 0, .DaemonTaskNum = 4, .Mail = ""};
  // The row is picked by its unique addr; exactly one row changes.
  ASSERT_EQ(*UpdateNonZero(update, R"("addr" = ?)", {"10.0.0.1:20001"}), 1);
  Client back = *FindOne<Client>({.where = R"("id" = ?)", .args = {c.ID}});
  EXPECT_EQ(back.State, 1);  // zero: untouched
  EXPECT_EQ(back.DaemonTaskNum, 4);
  EXPECT_EQ(back.CrontabTaskNum, 3);
  EXPECT_EQ(back.Mail, "ops@example.com");
  EXPECT_EQ(back.Name, c.Name);
}

TEST_F(TableTest, DuplicateNameFailsAndLeavesTableUnchanged) {
  ASSERT_TRUE(CreateAndMigrate<CrontabTask>().ok());
  CrontabTask first = sampleTask("nightly");
  ASSERT_TRUE(Insert(&first).ok());
  CrontabTask second = sampleTask("nightly");
  second.Command = "other";
  Status s = Insert(&second);
  // SQLite's own constraint message is passed through in the status.
  EXPECT_THAT(s.message(), testing::HasSubstr("UNIQUE constraint failed: crontab_tasks.name"));
  // Insert returns on the error before storing an ID, so the record keeps 0.
  EXPECT_EQ(second.ID, 0u);
  auto all = FindList<CrontabTask>({});
  ASSERT_EQ(all->size(), 1u);
  // The surviving row is the first task; the refused insert left no partial change.
  EXPECT_EQ((*all)[0].Command, "echo");
}

TEST_F(TableTest, JsonColumnWithBadContentFailsTheRead) {
  ASSERT_TRUE(CreateAndMigrate<CrontabTask>().ok());
  CrontabTask task = sampleTask("t");
  // An empty dependency list is stored as the JSON text null and reads back as empty.
  task.Depends.clear();
  ASSERT_TRUE(Insert(&task).ok());
  EXPECT_EQ(rawColumn(R"(SELECT "depends" FROM "crontab_tasks")"), "null");
  EXPECT_TRUE(FindOne<CrontabTask>({})->Depends.empty());

  // The TEXT column keeps a number as the text "5", which is JSON of the wrong kind.
  ASSERT_TRUE(Exec(R"(UPDATE "crontab_tasks" SET "depends" = 5)", {}).ok());
  // The whole list read fails on one bad row; it does not skip it.
  EXPECT_FALSE(FindList<CrontabTask>({}).ok());
  // Truncated JSON fails the read the same way as JSON of the wrong kind.
  ASSERT_TRUE(Exec(R"(UPDATE "crontab_tasks" SET "depends" = '[{')", {}).ok());
  EXPECT_FALSE(FindOne<CrontabTask>({}).ok());
}

using TableDeathTest = TableTest;

TEST_F(TableDeathTest, CreateDBFatalMessages) {
  // The threadsafe style re-runs the test binary for each child, so the dying CreateDB calls
  // cannot disturb this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // An empty path list is fatal with exit code 1.
  EXPECT_EXIT(CreateDB("sqlite3", {}), testing::ExitedWithCode(1), "sqlite3:db file cannot empty");
  fs::create_directories(dir_);
  // A regular file where a directory is needed makes the directory creation for the database path
  // fail.
  std::ofstream(dir_ / "file") << "x";
  EXPECT_EXIT(CreateDB("sqlite3", {(dir_ / "file" / "sub" / "x.db").string()}),
              testing::ExitedWithCode(1), "sqlite3:mkdir .*");
}

// Without a handle installed, DB() exits with code 1 instead of returning.
TEST(DBDeathTest, DBBeforeCreateDB) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A fresh process image: the child re-runs the program up to this test, so no handle exists.
  EXPECT_EXIT(
      {
        CreateDB("mysql", {"ignored"});  // another dialect does nothing
        DB();
      },
      testing::ExitedWithCode(1), "you must call CreateDb first");
}

}  // namespace
}  // namespace halyard::model
