// The schedule matchers: whether the current month, weekday, day, hour or minute matches the
// corresponding field of a task's schedule.
#pragma once

#include "model/records.h"

namespace halyard::client {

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

}  // namespace halyard::client
