// The one database handle of a program: opened by CreateDB at start-up, reached through DB().
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/status.h"
#include "libs/thread_annotations.h"

namespace SQLite {
class Database;
}

namespace halyard::model {

// One SQLite connection shared by every worker of the program. A statement object is not
// thread-safe, so each use holds the connection's mutex for the statement's whole life.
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

 private:
  Mutex mu_;
  std::unique_ptr<SQLite::Database> connection_ PT_GUARDED_BY(mu_);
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
