#include "model/db.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "libs/log.h"

namespace halyard::model {
namespace {

// Written by CreateDB at start-up, before workers start; read by every worker afterwards.
std::atomic<Database*> shared_db{nullptr};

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

Database::Database(std::unique_ptr<SQLite::Database> connection)
    : connection_(std::move(connection)) {}

Database::~Database() = default;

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
