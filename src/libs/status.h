// Status (ok or an error text) and Result<T> (a value or an error Status): errors as values.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace halyard {

// Where an error arose, for the few callers that act differently on a peer's answer and on a
// failure to reach the peer. Most errors are kLocal.
enum class ErrorKind : uint8_t {
  kLocal,            // this process failed (a call's transport included): the default
  kRemote,           // a peer's method answered with this error text
  kUnauthenticated,  // the peer refused this side's key, or this side refused the peer's
};

class [[nodiscard]] Status {
 public:
  Status() = default;  // ok
  static Status OK() { return Status(); }
  static Status Error(std::string message, ErrorKind kind = ErrorKind::kLocal) {
    return Status(std::move(message), kind);
  }

  bool ok() const { return !message_.has_value(); }
  // kLocal for ok.
  ErrorKind kind() const { return kind_; }
  // The error text; empty for ok.
  const std::string& message() const {
    static const std::string kEmpty;
    return message_ ? *message_ : kEmpty;
  }
  // The error text prefixed with `context` and ": ", for adding where an error happened; the
  // kind stays.
  Status Wrap(std::string_view context) const {
    if (ok()) return *this;
    return Error(std::string(context) + ": " + *message_, kind_);
  }
  void IgnoreError() const {}

  // Compares the texts only: the kind tells where an error came from, not what it says.
  friend bool operator==(const Status& a, const Status& b) { return a.message_ == b.message_; }

 private:
  Status(std::string message, ErrorKind kind) : message_(std::move(message)), kind_(kind) {}
  std::optional<std::string> message_;
  ErrorKind kind_ = ErrorKind::kLocal;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::move(value)) {}        // NOLINT(google-explicit-constructor)
  Result(Status status) : state_(std::move(status)) {  // NOLINT(google-explicit-constructor)
    if (std::get<Status>(state_).ok()) state_ = Status::Error("Result built from an ok Status");
  }

  bool ok() const { return std::holds_alternative<T>(state_); }
  // Ok when a value is held.
  Status status() const { return ok() ? Status::OK() : std::get<Status>(state_); }

  // REQUIRES: ok().
  T& value() & { return std::get<T>(state_); }
  const T& value() const& { return std::get<T>(state_); }
  T&& value() && { return std::get<T>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  T valueOr(T fallback) const { return ok() ? value() : fallback; }

 private:
  std::variant<T, Status> state_;
};

}  // namespace halyard
