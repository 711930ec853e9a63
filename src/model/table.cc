/*
 * Runs generic row operations on SQLite for any table described by a TableInfo: creating and
 * widening tables, inserting, selecting, counting, updating and deleting, plus raw statements.
 * Every statement runs through the shared connection of DB() by way of run or runStatement, which
 * turn any thrown exception into an error Status. Values cross as SqlValue in both directions:
 * bindArgs binds placeholders in order and columnValue maps each result value back by its storage
 * class. Select, Count and live-scoped Update add a "deleted_at IS NULL" filter, while Delete
 * removes rows outright. Statements that may write bump a global counter that WriteVersion reads.
 */
#include "model/table.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <set>

#include "model/db.h"

namespace halyard::model {
namespace {

// Names are double-quoted so columns such as "create" and "trigger", which are SQL keywords, can
// be used as column names.
std::string quoteName(std::string_view name) { return fmt::format("\"{}\"", name); }

// One index per table, e.g. crontab_tasks gives idx_crontab_tasks_deleted_at; it is created with
// IF NOT EXISTS, so repeated calls reuse it.
std::string indexName(const TableInfo& table) {
  return fmt::format("idx_{}_deleted_at", table.name);
}

// SQLite numbers placeholders from 1, so args[0] binds to the first "?". SqlNull binds NULL and a
// blob is bound by pointer and byte count.
void bindArgs(SQLite::Statement& stmt, const Args& args) {
  int index = 1;
  for (const SqlValue& value : args) {
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, SqlNull>) {
            stmt.bind(index);
          } else if constexpr (std::is_same_v<V, int64_t>) {
            stmt.bind(index, v);
          } else if constexpr (std::is_same_v<V, double>) {
            stmt.bind(index, v);
          } else if constexpr (std::is_same_v<V, std::string>) {
            stmt.bind(index, v);
          } else {
            stmt.bind(index, v.bytes.data(), static_cast<int>(v.bytes.size()));
          }
        },
        value.variant());
    index++;
  }
}

// Chooses by the storage class of this row's value, not the declared column type: a bool column
// comes back as an integer 1 or 0 and a datetime column as text. SQLITE_NULL falls to the default
// and gives SqlNull.
SqlValue columnValue(const SQLite::Column& column) {
  switch (column.getType()) {
    case SQLITE_INTEGER:
      return column.getInt64();
    case SQLITE_FLOAT:
      return column.getDouble();
    case SQLITE_TEXT:
      return column.getString();
    case SQLITE_BLOB:
      return SqlBlob{std::string(static_cast<const char*>(column.getBlob()),
                                 static_cast<size_t>(column.getBytes()))};
    default:
      return SqlNull{};
  }
}

// Runs `fn(SQLite::Database&)` on the shared connection, turning SQLite's exceptions into errors.
template <class T, class Fn>
Result<T> run(Fn&& fn) {
  // Catches any std::exception, whether thrown by the connection or by fn itself, and returns its
  // text as the error.
  try {
    return DB().WithConnection([&](SQLite::Database& db) -> Result<T> { return fn(db); });
  } catch (const std::exception& e) {
    return Status::Error(e.what());
  }
}

// Runs `fn(SQLite::Statement&, SQLite::Database&)` on the connection's kept statement for
// `sql`, turning SQLite's exceptions into errors.
template <class T, class Fn>
Result<T> runStatement(const std::string& sql, Fn&& fn) {
  try {
    return DB().WithStatement(sql, [&](SQLite::Statement& stmt, SQLite::Database& db) -> Result<T> {
      return fn(stmt, db);
    });
  } catch (const std::exception& e) {
    return Status::Error(e.what());
  }
}

// Counts the statements that may have written, each once it has run (see WriteVersion).
std::atomic<uint64_t> g_write_version{0};

template <class T>
Result<T> counted(Result<T> result) {
  // Counts whether or not the statement succeeded; the release order pairs with the acquire load
  // in WriteVersion.
  g_write_version.fetch_add(1, std::memory_order_release);
  return result;
}

// Runs a statement that may write.
Result<int64_t> execute(const std::string& sql, const Args& args) {
  // Returns getChanges(), the number of rows this statement changed: an UPDATE that matches 3 rows
  // returns 3.
  return counted(runStatement<int64_t>(sql, [&](SQLite::Statement& stmt, SQLite::Database& db) {
    bindArgs(stmt, args);
    stmt.exec();
    return static_cast<int64_t>(db.getChanges());
  }));
}

// " WHERE <live rows> AND (<where>)", or with only the parts that apply.
std::string whereClause(std::string_view where, bool live_only) {
  // With where "id = ?" and live_only it gives ` WHERE "deleted_at" IS NULL AND (id = ?)`; the
  // parentheses keep an OR in the caller's text from escaping the live filter. An empty where
  // without live_only gives "".
  std::vector<std::string> parts;
  if (live_only) parts.emplace_back("\"deleted_at\" IS NULL");
  if (!where.empty()) parts.push_back(fmt::format("({})", where));
  if (parts.empty()) return "";
  return " WHERE " + fmt::format("{}", fmt::join(parts, " AND "));
}

// Follows table.columns order, which is also the order of the values in every row Select returns.
std::string columnList(const TableInfo& table) {
  std::vector<std::string> names;
  for (const auto& c : table.columns) names.push_back(quoteName(c.name));
  return fmt::format("{}", fmt::join(names, ","));
}

}  // namespace

// SQLite treats these as type affinities, so varchar(255) does not cut longer text. The final
// return is reached only for a value outside the enumerators.
std::string_view SqlType(ColumnType type) {
  switch (type) {
    case ColumnType::kPrimaryKey:
      return "integer primary key autoincrement";
    case ColumnType::kTime:
      return "datetime";
    case ColumnType::kText:
      return "varchar(255)";
    case ColumnType::kUniqueText:
      return "varchar(255) NOT NULL UNIQUE";
    case ColumnType::kNotNullText:
      return "varchar(255) NOT NULL";
    case ColumnType::kJson:
      return "TEXT";
    case ColumnType::kBool:
      return "bool";
    case ColumnType::kInteger:
      return "integer";
    case ColumnType::kBigint:
      return "bigint";
  }
  return "";
}

namespace rows {

// Each step runs even after an earlier one failed; only the first error is returned. Existing
// tables are widened: a column in table.columns but absent from the table is added with ALTER
// TABLE, and existing rows then hold NULL there, which fromSql reads as the zero value. Columns
// are never dropped or retyped. The call is counted because it may write.
Status CreateAndMigrate(const TableInfo& table) {
  return counted(run<bool>([&](SQLite::Database& db) -> Result<bool> {
           Status first_error;
           auto remember = [&](const Status& s) {
             if (first_error.ok() && !s.ok()) first_error = s;
           };
           auto attempt = [&](const std::string& sql) {
             try {
               db.exec(sql);
             } catch (const std::exception& e) {
               remember(Status::Error(e.what()));
             }
           };
           std::vector<std::string> definitions;
           for (const auto& c : table.columns) {
             definitions.push_back(fmt::format("{} {}", quoteName(c.name), SqlType(c.type)));
           }
           attempt(fmt::format("CREATE TABLE IF NOT EXISTS {} ({})", quoteName(table.name),
                               fmt::join(definitions, ",")));

           std::set<std::string> present;
           SQLite::Statement info(db, fmt::format("PRAGMA table_info({})", quoteName(table.name)));
           while (info.executeStep()) present.insert(info.getColumn(1).getString());
           for (const auto& c : table.columns) {
             if (present.count(c.name) != 0) continue;
             attempt(fmt::format("ALTER TABLE {} ADD {} {}", quoteName(table.name),
                                 quoteName(c.name), SqlType(c.type)));
           }
           // The deleted_at index serves the live-row filter that Select, Count and Update add.
           attempt(fmt::format("CREATE INDEX IF NOT EXISTS {} ON {}({})",
                               quoteName(indexName(table)), quoteName(table.name),
                               quoteName("deleted_at")));
           if (!first_error.ok()) return first_error;
           return true;
         }))
      .status();
}

// Pairs columns with values by position and stops at the shorter list. A primary key holding 0 is
// left out so SQLite assigns a new id, which getLastInsertRowid then returns: ID 0 inserts with a
// new id, ID 7 inserts as id 7.
Result<int64_t> Insert(const TableInfo& table, const std::vector<SqlValue>& values) {
  std::vector<std::string> names;
  Args args;
  for (size_t i = 0; i < table.columns.size() && i < values.size(); i++) {
    const auto& c = table.columns[i];
    if (c.type == ColumnType::kPrimaryKey && values[i] == SqlValue(0)) continue;
    names.push_back(quoteName(c.name));
    args.push_back(values[i]);
  }
  std::vector<std::string> marks(names.size(), "?");
  std::string sql = fmt::format("INSERT INTO {} ({}) VALUES ({})", quoteName(table.name),
                                fmt::join(names, ","), fmt::join(marks, ","));
  return counted(runStatement<int64_t>(sql, [&](SQLite::Statement& stmt, SQLite::Database& db) {
    bindArgs(stmt, args);
    stmt.exec();
    return db.getLastInsertRowid();
  }));
}

// Always returns live rows only. LIMIT and OFFSET are appended after the caller's args so they
// bind last; SQLite reads LIMIT -1 as no limit, so limit -1 with offset 20 skips 20 rows and
// returns the rest. query.order is inserted verbatim.
Result<std::vector<std::vector<SqlValue>>> Select(const TableInfo& table, const Query& query) {
  std::string sql = fmt::format("SELECT {} FROM {}{}", columnList(table), quoteName(table.name),
                                whereClause(query.where, true));
  if (!query.order.empty()) sql += " ORDER BY " + query.order;
  Args args = query.args;
  if (query.limit >= 0 || query.offset >= 0) {
    sql += " LIMIT ? OFFSET ?";
    args.emplace_back(query.limit >= 0 ? query.limit : int64_t{-1});
    args.emplace_back(query.offset >= 0 ? query.offset : int64_t{0});
  }
  using Rows = std::vector<std::vector<SqlValue>>;
  return runStatement<Rows>(sql, [&](SQLite::Statement& stmt, SQLite::Database&) {
    bindArgs(stmt, args);
    Rows out;
    // The width is read from the prepared statement, so every row holds one value per selected
    // column, in columnList order.
    const int width = stmt.getColumnCount();
    while (stmt.executeStep()) {
      std::vector<SqlValue> row;
      row.reserve(static_cast<size_t>(width));
      for (int i = 0; i < width; i++) row.push_back(columnValue(stmt.getColumn(i)));
      out.push_back(std::move(row));
    }
    return out;
  });
}

Result<int64_t> Count(const TableInfo& table, const Query& query) {
  std::string sql = fmt::format("SELECT count(*) FROM {}{}", quoteName(table.name),
                                whereClause(query.where, true));
  return runStatement<int64_t>(sql, [&](SQLite::Statement& stmt, SQLite::Database&) {
    bindArgs(stmt, query.args);
    // count(*) always yields exactly one row, so a single step suffices.
    stmt.executeStep();
    return stmt.getColumn(0).getInt64();
  });
}

// Every assignment must name a column of the table, else the call fails before any SQL runs. A
// caller's updated_at is dropped and replaced with Now(), so each update stamps the time. SET
// values bind before the where args, matching placeholder order: {name: "x"} with "id = ?" and {7}
// in live scope runs UPDATE "t" SET "name" = ?, "updated_at" = ? WHERE "deleted_at" IS NULL AND
// (id = ?) with ["x", now, 7].
Result<int64_t> Update(const TableInfo& table, const Assignments& assignments,
                       std::string_view where, const Args& args, RowScope scope) {
  std::vector<std::string> sets;
  Args all;
  for (const auto& [name, value] : assignments) {
    bool known = std::any_of(table.columns.begin(), table.columns.end(),
                             [&column = name](const ColumnInfo& c) { return c.name == column; });
    if (!known) return Status::Error(fmt::format("no such column: {}", name));
    if (name == "updated_at") continue;
    sets.push_back(fmt::format("{} = ?", quoteName(name)));
    all.push_back(value);
  }
  sets.push_back(fmt::format("{} = ?", quoteName("updated_at")));
  all.emplace_back(Now());
  all.insert(all.end(), args.begin(), args.end());
  std::string sql = fmt::format("UPDATE {} SET {}{}", quoteName(table.name), fmt::join(sets, ", "),
                                whereClause(where, scope == RowScope::kLive));
  return execute(sql, all);
}

// No live-row filter: rows are removed whatever their deleted_at, and an empty where removes every
// row.
Result<int64_t> Delete(const TableInfo& table, std::string_view where, const Args& args) {
  std::string sql =
      fmt::format("DELETE FROM {}{}", quoteName(table.name), whereClause(where, false));
  return execute(sql, args);
}

}  // namespace rows

// Two readings that are equal mean no counted statement finished between them; Select and Count
// never change it.
uint64_t WriteVersion() { return g_write_version.load(std::memory_order_acquire); }

// Any statement given here is counted as a possible write, even a read-only one.
Result<int64_t> Exec(std::string_view sql, const Args& args) {
  std::string text(sql);
  return execute(text, args);
}

}  // namespace halyard::model
