#include "model/db.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <thread>

#include "libs/log.h"

namespace halyard::model {
namespace {

// Written by CreateDB at start-up, before workers start; read by every worker afterwards.
std::atomic<Database*> shared_db{nullptr};

// Past this many texts the kept statements are finalized: texts are built from table
// descriptions and conditions written in code, so a full cache means an unusual caller.
constexpr size_t kMaxCachedStatements = 256;

// The WAL size in pages that asks for a checkpoint: SQLite's own default threshold.
constexpr int kCheckpointPages = 1000;

// Creates `dir` and its missing parents with `mode`, like `mkdir -p`.
Status makeDirectories(const std::string& dir, mode_t mode) {
  if (dir.empty() || dir == "." || dir == "/") return Status::OK();
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    partial = dir.substr(0, pos);
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) {
      return Status::Error("mkdir " + partial + ": " + std::strerror(errno));
    }
  }
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return Status::Error("mkdir " + dir + ": not a directory");
  }
  return Status::OK();
}

}  // namespace

// Runs passive checkpoints of one database file on a thread of its own, started by the first
// request. When its connection cannot be opened, the committing thread checkpoints instead,
// as SQLite does by default.
class Checkpointer {
 public:
  explicit Checkpointer(std::string path) : path_(std::move(path)) {}
  ~Checkpointer() {
    std::thread worker;
    {
      MutexLock lock(mu_);
      stopping_ = true;
      cv_.notify_one();
      worker = std::move(thread_);
    }
    if (worker.joinable()) worker.join();
  }
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // The WAL hook of the shared connection: called after each commit with the WAL's size.
  static int OnCommit(void* self, sqlite3* db, const char* /*schema*/, int pages) {
    if (pages >= kCheckpointPages) static_cast<Checkpointer*>(self)->request(db);
    return SQLITE_OK;
  }

 private:
  void request(sqlite3* db) EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      if (!failed_) {
        wanted_ = true;
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        cv_.notify_one();
        return;
      }
    }
    (void)sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }

  void run() EXCLUDES(mu_) {
    std::unique_ptr<SQLite::Database> own;
    try {
      own = std::make_unique<SQLite::Database>(path_, SQLite::OPEN_READWRITE);
      // Reads the schema once, which opens the WAL on this connection.
      own->exec("SELECT count(*) FROM sqlite_master");
    } catch (const std::exception& e) {
      LOGF("sqlite3 checkpoint connection {}: {}", path_, e.what());
      MutexLock lock(mu_);
      failed_ = true;
      return;
    }
    for (;;) {
      {
        MutexLock lock(mu_);
        while (!wanted_ && !stopping_) lock.Wait(cv_);
        if (stopping_) return;
        wanted_ = false;
      }
      // Passive: copies what no reader still needs and never blocks a writer. A busy result
      // (another process checkpointing) is retried at the next request.
      int rc = sqlite3_wal_checkpoint_v2(own->getHandle(), nullptr, SQLITE_CHECKPOINT_PASSIVE,
                                         nullptr, nullptr);
      if (rc != SQLITE_OK && rc != SQLITE_BUSY) {
        LOGF("sqlite3 checkpoint {}: {}", path_, sqlite3_errstr(rc));
      }
    }
  }

  const std::string path_;
  Mutex mu_;
  std::condition_variable cv_;  // a checkpoint wanted, or stopping
  bool wanted_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  bool failed_ GUARDED_BY(mu_) = false;  // no own connection: commits checkpoint themselves
  std::thread thread_ GUARDED_BY(mu_);
};

Database::ResetOnExit::~ResetOnExit() {
  (void)statement_.tryReset();
  try {
    statement_.clearBindings();
  } catch (const std::exception&) {
    // sqlite3_clear_bindings has no failure; the next use binds every placeholder anyway.
  }
}

Database::Database(std::unique_ptr<SQLite::Database> connection)
    : connection_(std::move(connection)) {
  const std::string& path = connection_->getFilename();
  if (path.empty()) return;  // in memory: no WAL
  checkpointer_ = std::make_unique<Checkpointer>(path);
  // Replaces SQLite's own checkpoint after commit, which would run on the committing thread.
  sqlite3_wal_hook(connection_->getHandle(), &Checkpointer::OnCommit, checkpointer_.get());
}

Database::~Database() = default;

SQLite::Statement& Database::preparedLocked(const std::string& sql) {
  auto found = statements_.find(sql);
  if (found != statements_.end()) return *found->second;
  // Throws before the cache changes when `sql` does not prepare.
  auto statement = std::make_unique<SQLite::Statement>(*connection_, sql);
  if (statements_.size() >= kMaxCachedStatements) statements_.clear();
  return *statements_.emplace(sql, std::move(statement)).first->second;
}

Result<std::unique_ptr<Database>> OpenDatabase(const std::string& path) {
  std::string clean = std::filesystem::path(path).lexically_normal().string();
  std::string dir = std::filesystem::path(clean).parent_path().string();
  if (Status made = makeDirectories(dir, 0755); !made.ok()) {
    return Status::Error("sqlite3:" + made.message());
  }
  try {
    auto connection = std::make_unique<SQLite::Database>(
        clean, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_FULLMUTEX, 5000);
    connection->exec("PRAGMA journal_mode=WAL");
    connection->exec("PRAGMA synchronous=NORMAL");
    return std::make_unique<Database>(std::move(connection));
  } catch (const SQLite::Exception& e) {
    return Status::Error(e.what());
  }
}

void CreateDB(std::string_view dialect, const std::vector<std::string>& args) {
  if (dialect != "sqlite3") return;
  if (args.empty() || args[0].empty()) LOGF_FATAL("sqlite3:db file cannot empty");
  Result<std::unique_ptr<Database>> opened = OpenDatabase(args[0]);
  if (!opened.ok()) LOGF_FATAL("{}", opened.status().message());
  // A replaced handle is kept alive: a caller may still hold a reference to it.
  static std::vector<std::unique_ptr<Database>> retired;
  if (Database* old = shared_db.exchange(opened->release()); old != nullptr) {
    retired.emplace_back(old);
  }
}

Database& DB() {
  Database* db = shared_db.load(std::memory_order_acquire);
  if (db == nullptr) LOGF_FATAL("you must call CreateDb first");
  return *db;
}

}  // namespace halyard::model
