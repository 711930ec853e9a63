// The record layer: tables described by their columns, and the generic statements over them
// (create and migrate, insert, find, update, delete). Every value reaches SQLite through a
// placeholder; SQL text is built only from the table descriptions and from conditions written
// in code.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/status.h"
#include "model/sql_value.h"

namespace halyard::model {

enum class ColumnType {
  kPrimaryKey,   // integer primary key autoincrement
  kTime,         // datetime
  kText,         // varchar(255)
  kUniqueText,   // varchar(255) NOT NULL UNIQUE
  kNotNullText,  // varchar(255) NOT NULL
  kJson,         // TEXT
  kBool,         // bool
  kInteger,      // integer
  kBigint,       // bigint
};

// The declared SQL type of a column kind, e.g. "varchar(255) NOT NULL UNIQUE".
std::string_view SqlType(ColumnType type);

struct ColumnInfo {
  std::string name;
  ColumnType type;
};

// A table's name and columns in declaration order, the primary key first.
struct TableInfo {
  std::string name;
  std::vector<ColumnInfo> columns;
};

// Which rows an update by column map may touch.
enum class RowScope {
  kLive,  // only rows whose deleted_at is NULL (the usual rule)
  kAll,   // every matching row, whatever its deleted_at
};

// A read: `where` is an SQL condition with ? placeholders for `args` (empty: all rows),
// `order` an ORDER BY text such as "\"id\" desc"; a negative offset or limit means none.
struct Query {
  std::string where;
  Args args;
  std::string order;
  int64_t offset = -1;
  int64_t limit = -1;
};

// Column name -> new value, in the order written.
using Assignments = std::vector<std::pair<std::string, SqlValue>>;

// Untyped statements of the layer; the typed templates below are built on them. All use DB().
namespace rows {
// Creates the table and its deleted_at index when missing, then adds every column and index the
// table lacks. Never drops or changes a column. Returns the first error; later steps still run.
Status CreateAndMigrate(const TableInfo& table);
// Inserts one row (`values` in column order; a zero primary key is left to the database).
// Returns the assigned row ID.
Result<int64_t> Insert(const TableInfo& table, const std::vector<SqlValue>& values);
// The live rows matching `query`, each in column order.
Result<std::vector<std::vector<SqlValue>>> Select(const TableInfo& table, const Query& query);
// The number of live rows matching `query` (its offset, limit and order are ignored).
Result<int64_t> Count(const TableInfo& table, const Query& query);
// Writes `assignments` plus updated_at = now to the matching rows within `scope`. Unknown
// column names are refused. Returns the number of rows changed.
Result<int64_t> Update(const TableInfo& table, const Assignments& assignments,
                       std::string_view where, const Args& args, RowScope scope);
// Removes the matching rows for good, whatever their deleted_at. Returns the number removed.
Result<int64_t> Delete(const TableInfo& table, std::string_view where, const Args& args);
}  // namespace rows

// Runs one statement written in code with its placeholder values; returns the rows changed.
Result<int64_t> Exec(std::string_view sql, const Args& args);

// A number that grows with every statement of this layer that may write (insert, update,
// delete, Exec, migration), once the statement has run. A reader that takes it before a read
// and finds it unchanged afterwards read rows that no write has changed since. Thread-safe.
uint64_t WriteVersion();

// How a record type maps to its table: specialised for each record in schema.h.
template <class R>
struct Schema;

// One column of a record: its field, its name and kind, and how it converts.
template <class R>
struct FieldMapping {
  std::string field;
  ColumnInfo column;
  std::function<SqlValue(const R&)> get;
  std::function<Status(const SqlValue&, R&)> set;
  std::function<bool(const R&)> isZero;
};

template <class R>
const TableInfo& TableOf() {
  static const TableInfo info = [] {
    TableInfo t{Schema<R>::kTable, {}};
    for (const auto& f : Schema<R>::Fields()) t.columns.push_back(f.column);
    return t;
  }();
  return info;
}

template <class R>
Status CreateAndMigrate() {
  return rows::CreateAndMigrate(TableOf<R>());
}

// Inserts all columns of `record`; sets CreatedAt/UpdatedAt to now when zero and stores the
// assigned ID back. Fails (table unchanged) on a unique-constraint violation.
template <class R>
Status Insert(R* record) {
  Time now = Now();
  if (IsZero(record->CreatedAt)) record->CreatedAt = now;
  if (IsZero(record->UpdatedAt)) record->UpdatedAt = now;
  std::vector<SqlValue> values;
  for (const auto& f : Schema<R>::Fields()) values.push_back(f.get(*record));
  Result<int64_t> id = rows::Insert(TableOf<R>(), values);
  if (!id.ok()) return id.status();
  record->ID = static_cast<uint64_t>(*id);
  return Status::OK();
}

// Fills a record from one row in column order.
template <class R>
Result<R> FromRow(const std::vector<SqlValue>& row) {
  R record{};
  const auto& fields = Schema<R>::Fields();
  for (size_t i = 0; i < fields.size() && i < row.size(); i++) {
    if (Status s = fields[i].set(row[i], record); !s.ok()) return s;
  }
  return record;
}

// The live rows matching `query`; an empty list when none match.
template <class R>
Result<std::vector<R>> FindList(const Query& query) {
  auto selected = rows::Select(TableOf<R>(), query);
  if (!selected.ok()) return selected.status();
  std::vector<R> out;
  out.reserve(selected->size());
  for (const auto& row : *selected) {
    Result<R> record = FromRow<R>(row);
    if (!record.ok()) return record.status();
    out.push_back(std::move(*record));
  }
  return out;
}

// The first live row matching `query`; "record not found" when there is none.
template <class R>
Result<R> FindOne(Query query) {
  query.limit = 1;
  Result<std::vector<R>> found = FindList<R>(query);
  if (!found.ok()) return found.status();
  if (found->empty()) return Status::Error("record not found");
  return std::move(found->front());
}

template <class R>
Result<int64_t> Count(const Query& query) {
  return rows::Count(TableOf<R>(), query);
}

// Writes the named columns (plus updated_at) of the matching rows within `scope`.
template <class R>
Result<int64_t> UpdateColumns(const Assignments& assignments, std::string_view where,
                              const Args& args, RowScope scope = RowScope::kLive) {
  return rows::Update(TableOf<R>(), assignments, where, args, scope);
}

// Writes the fields of `values` that are not zero or empty (never the ID), plus updated_at, to
// the matching live rows.
template <class R>
Result<int64_t> UpdateNonZero(const R& values, std::string_view where, const Args& args) {
  Assignments assignments;
  for (const auto& f : Schema<R>::Fields()) {
    if (f.column.type == ColumnType::kPrimaryKey || f.column.name == "updated_at") continue;
    if (!f.isZero(values)) assignments.emplace_back(f.column.name, f.get(values));
  }
  return rows::Update(TableOf<R>(), assignments, where, args, RowScope::kLive);
}

template <class R>
Result<int64_t> Delete(std::string_view where, const Args& args) {
  return rows::Delete(TableOf<R>(), where, args);
}

}  // namespace halyard::model
