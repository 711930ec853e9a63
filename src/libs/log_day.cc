/*
 * Validates the day of a task log before it is used to name a directory. The text must have the
 * fixed ten-byte "YYYY/MM/DD" shape, digits() reads each group of digits, and std::chrono decides
 * whether the day exists, so "2023/02/29" and "2018/04/31" fail even though they are well formed.
 */
#include "libs/log_day.h"

#include <fmt/format.h>

#include <chrono>

namespace halyard {
namespace {

// The value of the `count` digits at `at`, or -1 when one of them is not a digit.
int digits(std::string_view text, size_t at, size_t count) {
  int value = 0;
  // Callers pass at most four digits, so the value stays below 10000 and cannot overflow.
  for (size_t i = at; i < at + count; i++) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

Status CheckLogDate(std::string_view date) {
  if (date.empty()) return Status::OK();
  // Size and slash positions are checked first, so digits() never reads past the end of the text.
  if (date.size() == 10 && date[4] == '/' && date[7] == '/') {
    const int year = digits(date, 0, 4);
    const int month = digits(date, 5, 2);
    const int day = digits(date, 8, 2);
    if (year >= 0 && month >= 0 && day >= 0 &&
        std::chrono::year_month_day(std::chrono::year(year),
                                    std::chrono::month(static_cast<unsigned>(month)),
                                    std::chrono::day(static_cast<unsigned>(day)))
            .ok()) {
      return Status::OK();
    }
  }
  // A 5000-byte date shows only its first 40 bytes, followed by "...".
  constexpr size_t kShown = 40;
  return Status::Error(
      fmt::format("invalid log date \"{}{}\": want a day such as 2018/09/06, or nothing for today",
                  date.substr(0, kShown), date.size() > kShown ? "..." : ""));
}

}  // namespace halyard
