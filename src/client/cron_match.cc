#include "client/cron_match.h"

#include <cstdint>
#include <limits>
#include <string_view>

#include "libs/log.h"
#include "libs/status.h"

namespace halyard::client {
namespace {

// `text` as an optional sign followed by decimal digits; leading zeros are fine.
// Errors: `parse number "x": invalid syntax`, `parse number "x": value out of range`.
Result<int64_t> parseNumber(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  auto failure = [&](std::string_view why) {
    return Status::Error("parse number \"" + std::string(text) + "\": " + std::string(why));
  };
  if (digits.empty()) return failure("invalid syntax");
  // Accumulated as a negative number, which reaches the minimum of int64_t as well.
  int64_t value = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return failure("invalid syntax");
    const int digit = c - '0';
    if (value < (std::numeric_limits<int64_t>::min() + digit) / 10) overflow = true;
    if (!overflow) value = value * 10 - digit;
  }
  if (overflow || (!negative && value == std::numeric_limits<int64_t>::min())) {
    return failure("value out of range");
  }
  return negative ? value : -value;
}

// Like parseNumber, but a failure is logged (it names the text).
Result<int64_t> parseLogged(std::string_view text) {
  Result<int64_t> number = parseNumber(text);
  if (!number.ok()) LOGLN(number.status().message());
  return number;
}

// The piece of `text` after the `index`-th `sep` (0: before the first), or nothing.
bool pieceAt(std::string_view text, char sep, int index, std::string_view* piece) {
  for (int i = 0; i < index; ++i) {
    const size_t at = text.find(sep);
    if (at == std::string_view::npos) return false;
    text.remove_prefix(at + 1);
  }
  *piece = text.substr(0, text.find(sep));
  return true;
}

// `step_origin`: the first value of a step sequence (1 for days of the month, else 0).
bool matchField(std::string_view field, int value, int step_origin) {
  if (field == "*") return true;

  if (field.find('/') != std::string_view::npos) {
    std::string_view step_text;
    pieceAt(field, '/', 1, &step_text);
    Result<int64_t> step = parseLogged(step_text);
    if (!step.ok() || *step == 0) return false;
    // The remainder is zero for a negative step exactly when it is for its absolute value.
    return (static_cast<int64_t>(value) - step_origin) % *step == 0;
  }

  if (field.find(',') != std::string_view::npos) {
    for (std::string_view rest = field;;) {
      const size_t comma = rest.find(',');
      Result<int64_t> number = parseLogged(rest.substr(0, comma));
      if (number.ok() && *number == value) return true;
      if (comma == std::string_view::npos) return false;
      rest.remove_prefix(comma + 1);
    }
  }

  if (field.find('-') != std::string_view::npos) {
    std::string_view low_text;
    std::string_view high_text;
    pieceAt(field, '-', 0, &low_text);
    pieceAt(field, '-', 1, &high_text);
    Result<int64_t> low = parseLogged(low_text);
    if (!low.ok()) return false;
    Result<int64_t> high = parseLogged(high_text);
    if (!high.ok()) return false;
    return *low <= value && value <= *high;
  }

  Result<int64_t> number = parseNumber(field);
  return number.ok() && *number == value;
}

}  // namespace

bool checkMonth(const model::CrontabArgs& c, int month) { return matchField(c.Month, month, 0); }

bool checkWeekday(const model::CrontabArgs& c, int weekday) {
  return matchField(c.Weekday, weekday, 0);
}

bool checkDay(const model::CrontabArgs& c, int day) { return matchField(c.Day, day, 1); }

bool checkHour(const model::CrontabArgs& c, int hour) { return matchField(c.Hour, hour, 0); }

bool checkMinute(const model::CrontabArgs& c, int minute) {
  return matchField(c.Minute, minute, 0);
}

}  // namespace halyard::client
