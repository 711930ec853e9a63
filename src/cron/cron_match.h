// The schedule matchers: whether a month, weekday, day, hour or minute matches the corresponding
// field of a task's schedule, whether a schedule is due at a local time, and which fields of a
// schedule hold a number the matchers cannot read.
#pragma once

#include <bitset>
#include <ctime>
#include <string_view>

#include "libs/status.h"
#include "model/records.h"

namespace halyard::cron {

// Each reads only its own field of `c` and returns whether `value` matches it. A field is "*"
// (everything), a step "x/N" (the value divisible by N; what precedes the first '/' is
// ignored), a list "a,b,c" of single numbers, a range "a-b" (bounds included; pieces after the
// second are ignored) or one number, tried in that order. A number is an optional sign and
// decimal digits. An unreadable number never matches; in the step, list and range forms it is
// logged. Pure and thread-safe.

// `month`: 1 (January) to 12.
bool checkMonth(const model::CrontabArgs& c, int month);
// `weekday`: 0 (Sunday) to 6.
bool checkWeekday(const model::CrontabArgs& c, int weekday);
// `day`: 1 to 31. A step counts from the first day: */10 matches days 1, 11, 21 and 31.
bool checkDay(const model::CrontabArgs& c, int day);
// `hour`: 0 to 23.
bool checkHour(const model::CrontabArgs& c, int hour);
// `minute`: 0 to 59.
bool checkMinute(const model::CrontabArgs& c, int minute);

// The node's rule: whether `c` is due at the local time `t`. Month, weekday, day, hour and
// minute must all match (weekday and day together, not either); the fields are tested in that
// order, stopping at the first that fails. Logs as the matchers do. Thread-safe.
bool IsDue(const model::CrontabArgs& c, const std::tm& t);

// Which values each field of a schedule matches, bit i standing for the value i (bit 0 of
// `month` and `day` is never set).
struct FieldMatches {
  std::bitset<13> month;
  std::bitset<7> weekday;
  std::bitset<32> day;
  std::bitset<24> hour;
  std::bitset<60> minute;
};

// The values the matchers above accept for each field of `c`, read once and without logging.
// Thread-safe.
FieldMatches MatchAll(const model::CrontabArgs& c);

// Ok when every number the matchers read in `c` is readable; otherwise the first field, in the
// order minute, hour, day, month, weekday, with its first unreadable piece:
// `minute: "6o" is not a number` or `hour: "99999999999999999999" is out of range`, or a step
// below 1: `minute: step "-1" must be 1 or more`. A number outside a field's values (minute 75,
// weekday 7) is readable: it only never matches. Logs nothing and changes nothing the matchers
// do. Thread-safe.
Status Validate(const model::CrontabArgs& c);
// Validate for one field: `text` read as the matchers read it, faults named `name`.
Status ValidateField(std::string_view name, std::string_view text);

}  // namespace halyard::cron
