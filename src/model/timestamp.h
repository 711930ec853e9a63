// Time values of records and their two text forms: the database form
// "2018-09-06 06:47:05.123456789+08:00" and RFC 3339 "2018-09-06T06:47:05.123456789+08:00".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "libs/status.h"

namespace halyard::model {

// A point in time with nanosecond precision. The default value (the Unix epoch) stands for
// "no time"; it is written as 0001-01-01T00:00:00Z, the zero time peers expect.
using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

inline bool IsZero(Time t) { return t == Time{}; }

// The current time.
Time Now();

// Local time, up to nine fraction digits with trailing zeros dropped, and the zone offset:
// "2018-09-06 06:47:05.123456789+08:00".
std::string FormatDBTime(Time t);

// RFC 3339 in local time: "2018-09-06T06:47:05.123456789+08:00"; "Z" for a zero offset.
std::string FormatRFC3339(Time t);

// Reads either form (blank or "T" between date and time, "Z" or an offset, optional fraction;
// no zone means UTC). The zero time text gives the zero Time. Errors name the text.
Result<Time> ParseTime(std::string_view text);

}  // namespace halyard::model
