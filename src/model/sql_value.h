// A value bound to a statement placeholder or read from a result column.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "model/timestamp.h"

namespace halyard::model {

struct SqlNull {
  friend bool operator==(SqlNull, SqlNull) { return true; }
};
struct SqlBlob {
  std::string bytes;
  friend bool operator==(const SqlBlob&, const SqlBlob&) = default;
};

// Booleans are stored as 1 or 0, times in the database text form.
class SqlValue {
 public:
  using Variant = std::variant<SqlNull, int64_t, double, std::string, SqlBlob>;

  SqlValue() = default;
  SqlValue(std::nullptr_t) {}                                // NOLINT(google-explicit-constructor)
  SqlValue(bool b) : v_(static_cast<int64_t>(b ? 1 : 0)) {}  // NOLINT(google-explicit-constructor)
  template <std::integral I>
  requires(!std::same_as<I, bool>) SqlValue(I i)
      : v_(static_cast<int64_t>(i)) {}                  // NOLINT(google-explicit-constructor)
  SqlValue(double d) : v_(d) {}                         // NOLINT(google-explicit-constructor)
  SqlValue(std::string s) : v_(std::move(s)) {}         // NOLINT(google-explicit-constructor)
  SqlValue(std::string_view s) : v_(std::string(s)) {}  // NOLINT(google-explicit-constructor)
  SqlValue(const char* s) : v_(std::string(s)) {}       // NOLINT(google-explicit-constructor)
  SqlValue(Time t) : v_(FormatDBTime(t)) {}             // NOLINT(google-explicit-constructor)
  SqlValue(SqlNull) {}                                  // NOLINT(google-explicit-constructor)
  SqlValue(SqlBlob b) : v_(std::move(b)) {}             // NOLINT(google-explicit-constructor)

  const Variant& variant() const { return v_; }
  bool isNull() const { return std::holds_alternative<SqlNull>(v_); }

  friend bool operator==(const SqlValue&, const SqlValue&) = default;

 private:
  Variant v_;
};

// The values for the placeholders of one statement, in order.
using Args = std::vector<SqlValue>;

}  // namespace halyard::model
