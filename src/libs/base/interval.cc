/*
 * Turns an instant into its local-time minute key and back, and prunes per-minute maps. MinuteKey
 * formats the local broken-down time as 12 digits. ParseMinuteKey checks the digits and the
 * calendar and turns them back into an instant with mktime, and PruneIntervalData uses it to pick
 * the keys of a Storage to delete.
 */
#include "libs/base/interval.h"

#include <fmt/format.h>

#include <ctime>
#include <vector>

namespace halyard::base {
namespace {

// Gregorian rule: 2024 is leap, 2100 is not, 2000 is.
bool isLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int daysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Indexes kDays by month, so month must be 1 to 12; ParseMinuteKey checks that before calling.
  return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

// The number written by `digits` (all of them decimal digits).
int decimal(std::string_view digits) {
  // At most four digits arrive, so the int cannot overflow.
  int n = 0;
  for (char c : digits) n = n * 10 + (c - '0');
  return n;
}

}  // namespace

std::string MinuteKey(sync::WallTime t) {
  const std::time_t seconds =
      std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  std::tm local{};
  ::localtime_r(&seconds, &local);
  return fmt::format("{:04d}{:02d}{:02d}{:02d}{:02d}", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min);
}

std::optional<sync::WallTime> ParseMinuteKey(std::string_view key) {
  if (key.size() != 12) return std::nullopt;
  for (char c : key) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  const int year = decimal(key.substr(0, 4));
  const int month = decimal(key.substr(4, 2));
  const int day = decimal(key.substr(6, 2));
  const int hour = decimal(key.substr(8, 2));
  const int minute = decimal(key.substr(10, 2));
  // The month is checked before daysInMonth is reached, as || stops early.
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 ||
      minute > 59) {
    return std::nullopt;
  }
  std::tm local{};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_isdst = -1;  // let the zone rules decide
  const std::time_t seconds = std::mktime(&local);
  if (seconds == static_cast<std::time_t>(-1)) return std::nullopt;
  return sync::WallTime(std::chrono::seconds(seconds));
}

size_t PruneIntervalData(Storage& data, sync::WallTime now) {
  if (data.Len() <= kMaxIntervalEntries) return 0;
  // Collected first and deleted afterwards, so the walk never sees its own deletions.
  std::vector<std::string> stale;
  data.Range([&](const std::string& key, uint64_t) {
    const std::optional<sync::WallTime> minute = ParseMinuteKey(key);
    // A key exactly kIntervalKeep old stays; unreadable keys go as well.
    if (!minute || now - *minute > kIntervalKeep) stale.push_back(key);
    return true;
  });
  for (const std::string& key : stale) data.Delete(key);
  return stale.size();
}

}  // namespace halyard::base
