// The one database handle of a program: opened by CreateDB at start-up, reached through DB().
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "libs/status.h"
#include "libs/thread_annotations.h"

namespace SQLite {
class Database;
class Statement;
}  // namespace SQLite

namespace halyard::model {

class Checkpointer;

// One SQLite connection shared by every worker of the program. A statement object is not
// thread-safe, so each use holds the connection's mutex for the statement's whole life. A WAL
// grown past 1,000 pages is copied back into the database file on a thread and connection of
// its own, so that no commit waits for the copy and its fsync.
class Database {
 public:
  explicit Database(std::unique_ptr<SQLite::Database> connection);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Runs `fn(SQLite::Database&)` with the connection held; returns what fn returns. SQLite
  // exceptions thrown by fn are the caller's to catch (the record layer turns them into Status).
  template <class Fn>
  auto WithConnection(Fn&& fn) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return fn(*connection_);
  }

  // Runs `fn(SQLite::Statement&, SQLite::Database&)` with the connection held, on the
  // statement prepared from `sql`; returns what fn returns. The statement is kept for the next
  // call with the same text, reset with its bindings cleared when fn returns. Throws
  // SQLite::Exception when `sql` does not prepare, and lets fn's exceptions through.
  template <class Fn>
  auto WithStatement(const std::string& sql, Fn&& fn) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    ResetOnExit statement(preparedLocked(sql));
    return fn(statement.get(), *connection_);
  }

 private:
  // Resets a kept statement at the end of its use: one left mid-step would keep its
  // transaction open.
  class ResetOnExit {
   public:
    explicit ResetOnExit(SQLite::Statement& statement) : statement_(statement) {}
    ~ResetOnExit();
    ResetOnExit(const ResetOnExit&) = delete;
    ResetOnExit& operator=(const ResetOnExit&) = delete;
    SQLite::Statement& get() const { return statement_; }

   private:
    SQLite::Statement& statement_;
  };

  // The kept statement for `sql`, prepared on first use. REQUIRES: mu_ held.
  SQLite::Statement& preparedLocked(const std::string& sql) REQUIRES(mu_);

  // Declared before connection_: the connection's WAL hook points at it until the connection
  // closes.
  std::unique_ptr<Checkpointer> checkpointer_;
  Mutex mu_;
  std::unique_ptr<SQLite::Database> connection_ PT_GUARDED_BY(mu_);
  // Declared after connection_: every statement is finalized before the connection closes.
  std::unordered_map<std::string, std::unique_ptr<SQLite::Statement>> statements_ GUARDED_BY(mu_);
};

// Opens the database for `dialect` "sqlite3" with the file path `args[0]`, creating its
// directory (0755) and the file, in WAL mode with synchronous=NORMAL and a 5 s busy time-out.
// Ends the process with "sqlite3:db file cannot empty" when no path is given, "sqlite3:<error>"
// when the directory can't be made, or the open error. Other dialects do nothing.
// Called once at start-up, before any worker runs (tests may call it again between cases).
void CreateDB(std::string_view dialect, const std::vector<std::string>& args);

// Opens a database at `path` the same way, returning errors instead of ending the process.
Result<std::unique_ptr<Database>> OpenDatabase(const std::string& path);

// The shared handle. Ends the process with "you must call CreateDb first" before CreateDB.
Database& DB();

}  // namespace halyard::model
