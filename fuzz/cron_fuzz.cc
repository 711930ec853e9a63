// Schedules: the input is up to six lines, the five fields minute, hour, day, month and weekday
// as a node receives them (a missing line is a blank field), then "start offset count horizon"
// (Unix seconds, the fixed zone's offset in minutes east of UTC, how many runs, the horizon in
// minutes; missing or unreadable numbers take defaults). The schedule goes through the real
// ScheduleAsRead, Validate, the matchers, IsDue, MatchAll and NextRuns in that fixed zone.
//
// A reference matcher written here from the documented grammar (cron_match.h) decides each field:
// Validate accepts exactly what it accepts and names the first field it rejects; for an accepted
// schedule each matcher and MatchAll agree with it on every value of every field, IsDue agrees
// for every minute of the two hours after the start and at and before each run, and NextRuns gives
// exactly the reference's first matching minutes after the start and before the horizon. A rejected
// schedule still goes through MatchAll and NextRuns, which must not fail.
#include <array>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cron/cron_match.h"
#include "cron/next_runs.h"
#include "fuzz/check.h"
#include "model/task_limits.h"

namespace {

using halyard::model::CrontabArgs;
using std::chrono::sys_seconds;

// The reference's reading of one field: whether a schedule with it is valid, and if so which
// values of the field it matches (index = value).
struct RefField {
  bool valid = false;
  std::array<bool, 60> matches{};
};

// A decimal number with an optional sign that fits in 64 bits.
std::optional<int64_t> refNumber(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  while (text.size() > 1 && text[0] == '0') text.remove_prefix(1);
  if (text.size() > 19) return std::nullopt;
  uint64_t magnitude = 0;
  for (char c : text) magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
  constexpr uint64_t kMax = 9223372036854775807ULL;
  if (magnitude > kMax + (negative ? 1 : 0)) return std::nullopt;
  if (negative) return magnitude == kMax + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
  return static_cast<int64_t>(magnitude);
}

std::vector<std::string_view> splitAt(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t at = text.find(sep);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// The documented grammar: blank or "*" (all), "x/N" (x ignored, as is anything after a second
// '/'; N >= 1 steps from `origin`), "a,b,c" (numbers), "a-b" (numbers; pieces after the second
// ignored), a number; in that order of precedence. Numbers outside [lo, hi] never match.
RefField refField(std::string_view text, int lo, int hi, int origin) {
  RefField out;
  auto mark = [&](int64_t value) {
    if (value >= lo && value <= hi) out.matches[static_cast<size_t>(value)] = true;
  };
  if (text.empty() || text == "*") {
    for (int v = lo; v <= hi; ++v) mark(v);
    out.valid = true;
  } else if (text.find('/') != std::string_view::npos) {
    const std::optional<int64_t> step = refNumber(splitAt(text, '/')[1]);
    if (!step || *step < 1) return out;
    for (int64_t v = origin; v <= hi; v += *step) {
      mark(v);
      if (hi - v < *step) break;
    }
    out.valid = true;
  } else if (text.find(',') != std::string_view::npos) {
    std::vector<int64_t> numbers;
    for (std::string_view piece : splitAt(text, ',')) {
      const std::optional<int64_t> n = refNumber(piece);
      if (!n) return out;
      numbers.push_back(*n);
    }
    for (int64_t n : numbers) mark(n);
    out.valid = true;
  } else if (text.find('-') != std::string_view::npos) {
    const std::vector<std::string_view> bounds = splitAt(text, '-');
    const std::optional<int64_t> low = refNumber(bounds[0]);
    const std::optional<int64_t> high = refNumber(bounds[1]);
    if (!low || !high) return out;
    for (int v = lo; v <= hi; ++v) {
      if (*low <= v && v <= *high) mark(v);
    }
    out.valid = true;
  } else {
    const std::optional<int64_t> n = refNumber(text);
    if (!n) return out;
    mark(*n);
    out.valid = true;
  }
  return out;
}

struct RefSchedule {
  RefField minute, hour, day, month, weekday;
};

// One local minute as the reference reads it.
struct LocalMinute {
  int year, month, day, weekday, hour, minute;
};

constexpr int64_t kDay = 86400;

int64_t floorDiv(int64_t a, int64_t b) {
  return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0);
}

LocalMinute localMinute(int64_t utc, int64_t offset_seconds) {
  const int64_t local = utc + offset_seconds;
  const int64_t day_number = floorDiv(local, kDay);
  const std::chrono::sys_days date{std::chrono::days(day_number)};
  const std::chrono::year_month_day ymd(date);
  const int64_t second_of_day = local - day_number * kDay;
  return LocalMinute{static_cast<int>(ymd.year()),
                     static_cast<int>(static_cast<unsigned>(ymd.month())),
                     static_cast<int>(static_cast<unsigned>(ymd.day())),
                     static_cast<int>(std::chrono::weekday(date).c_encoding()),
                     static_cast<int>(second_of_day / 3600),
                     static_cast<int>(second_of_day / 60 % 60)};
}

bool refDateMatches(const RefSchedule& s, const LocalMinute& m) {
  return s.month.matches[m.month] && s.weekday.matches[m.weekday] && s.day.matches[m.day];
}

bool refMatches(const RefSchedule& s, const LocalMinute& m) {
  return refDateMatches(s, m) && s.hour.matches[m.hour] && s.minute.matches[m.minute];
}

bool anyOf(const std::array<bool, 60>& values) {
  for (bool v : values) {
    if (v) return true;
  }
  return false;
}

// The first `count` whole minutes after `start` and before `end` (Unix seconds) that match,
// found minute by minute; a day whose date fails is passed in one step.
std::vector<int64_t> refRuns(const RefSchedule& s, int64_t start, int64_t end, size_t count,
                             int64_t offset_seconds) {
  std::vector<int64_t> runs;
  // A day that matches holds a matching minute, so the search below ends after `count` of them.
  if (!anyOf(s.hour.matches) || !anyOf(s.minute.matches)) return runs;
  for (int64_t t = floorDiv(start, 60) * 60 + 60; t < end && runs.size() < count;) {
    const LocalMinute m = localMinute(t, offset_seconds);
    if (!refDateMatches(s, m)) {
      t = (floorDiv(t + offset_seconds, kDay) + 1) * kDay - offset_seconds;
      continue;
    }
    if (refMatches(s, m)) runs.push_back(t);
    t += 60;
  }
  return runs;
}

// Reads "start offset count horizon"; what is missing or unreadable keeps its default.
void readParameters(std::string_view line, int64_t* values, size_t n) {
  size_t i = 0;
  for (std::string_view word : splitAt(line, ' ')) {
    if (i == n) break;
    int64_t value = 0;
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (error == std::errc() && end == word.data() + word.size()) values[i] = value;
    ++i;
  }
}

int64_t clampTo(int64_t value, int64_t lo, int64_t hi) {
  return value < lo ? lo : value > hi ? hi : value;
}

void useZone(int64_t offset_minutes) {
  static int64_t current = -1;  // no zone offset is -1 minute; the first call always sets TZ
  if (offset_minutes == current) return;
  const int64_t magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  char tz[32];
  // POSIX zones count hours west of UTC.
  std::snprintf(tz, sizeof tz, "FUZ%c%d:%02d", offset_minutes < 0 ? '+' : '-',
                static_cast<int>(magnitude / 60), static_cast<int>(magnitude % 60));
  setenv("TZ", tz, 1);
  tzset();
  current = offset_minutes;
}

void printRuns(const char* what, const std::vector<int64_t>& runs) {
  std::fprintf(stderr, "%s:", what);
  for (int64_t t : runs) std::fprintf(stderr, " %lld", static_cast<long long>(t));
  std::fprintf(stderr, "\n");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string_view> lines =
      splitAt(std::string_view(reinterpret_cast<const char*>(data), size), '\n');
  auto line = [&lines](size_t i) { return i < lines.size() ? lines[i] : std::string_view(); };
  const CrontabArgs raw{.Weekday = std::string(line(4)),
                        .Month = std::string(line(3)),
                        .Day = std::string(line(2)),
                        .Hour = std::string(line(1)),
                        .Minute = std::string(line(0))};
  // 2026-01-01 00:00:00 UTC, UTC, five runs, a year.
  int64_t parameters[4] = {1767225600, 0, 5, 366 * 1440};
  readParameters(line(5), parameters, 4);
  const int64_t start = clampTo(parameters[0], -2208988800, 7258118400);  // 1900 to 2200
  const int64_t offset_minutes = clampTo(parameters[1], -12 * 60, 14 * 60);
  const auto count = static_cast<size_t>(clampTo(parameters[2], 0, 12));
  const int64_t horizon = clampTo(parameters[3], 0, 100 * 36525 / 100 * 1440);  // 100 years
  const int64_t offset_seconds = offset_minutes * 60;
  useZone(offset_minutes);

  const CrontabArgs args = halyard::model::ScheduleAsRead(raw);
  const RefSchedule ref{
      .minute = refField(raw.Minute, 0, 59, 0),
      .hour = refField(raw.Hour, 0, 23, 0),
      .day = refField(raw.Day, 1, 31, 1),
      .month = refField(raw.Month, 1, 12, 0),
      .weekday = refField(raw.Weekday, 0, 6, 0),
  };
  const std::pair<const char*, const RefField*> fields[] = {
      {"minute: ", &ref.minute}, {"hour: ", &ref.hour},       {"day: ", &ref.day},
      {"month: ", &ref.month},   {"weekday: ", &ref.weekday},
  };
  const char* rejected = nullptr;
  for (const auto& [name, field] : fields) {
    if (!field->valid) {
      rejected = name;
      break;
    }
  }

  const halyard::Status valid = halyard::cron::Validate(args);
  const halyard::cron::FieldMatches tables = halyard::cron::MatchAll(args);
  const std::vector<sys_seconds> runs = halyard::cron::NextRuns(
      args, sys_seconds(std::chrono::seconds(start)), count, std::chrono::minutes(horizon));
  if (rejected != nullptr) {
    FUZZ_CHECK(!valid.ok(), "Validate accepts a schedule the reference rejects");
    FUZZ_CHECK(valid.message().starts_with(rejected),
               "Validate names another field than the first the reference rejects");
    return 0;
  }
  FUZZ_CHECK(valid.ok(), "Validate rejects a schedule the reference accepts");

  for (int v = 0; v <= 59; ++v) {
    FUZZ_CHECK(halyard::cron::checkMinute(args, v) == ref.minute.matches[v], "checkMinute");
    FUZZ_CHECK(tables.minute[v] == ref.minute.matches[v], "MatchAll minute");
  }
  for (int v = 0; v <= 23; ++v) {
    FUZZ_CHECK(halyard::cron::checkHour(args, v) == ref.hour.matches[v], "checkHour");
    FUZZ_CHECK(tables.hour[v] == ref.hour.matches[v], "MatchAll hour");
  }
  for (int v = 1; v <= 31; ++v) {
    FUZZ_CHECK(halyard::cron::checkDay(args, v) == ref.day.matches[v], "checkDay");
    FUZZ_CHECK(tables.day[v] == ref.day.matches[v], "MatchAll day");
  }
  for (int v = 1; v <= 12; ++v) {
    FUZZ_CHECK(halyard::cron::checkMonth(args, v) == ref.month.matches[v], "checkMonth");
    FUZZ_CHECK(tables.month[v] == ref.month.matches[v], "MatchAll month");
  }
  for (int v = 0; v <= 6; ++v) {
    FUZZ_CHECK(halyard::cron::checkWeekday(args, v) == ref.weekday.matches[v], "checkWeekday");
    FUZZ_CHECK(tables.weekday[v] == ref.weekday.matches[v], "MatchAll weekday");
  }
  FUZZ_CHECK(!tables.month[0] && !tables.day[0], "MatchAll sets bit 0 of month or day");

  const std::vector<int64_t> want =
      refRuns(ref, start, start + horizon * 60, count, offset_seconds);

  // The node's rule, minute by minute through the two hours after the start, at each run and
  // the minute before it.
  std::vector<int64_t> minutes;
  const int64_t first_minute = floorDiv(start, 60) * 60 + 60;
  for (int64_t t = first_minute; t < first_minute + 120 * 60; t += 60) minutes.push_back(t);
  for (int64_t t : want) {
    minutes.push_back(t - 60);
    minutes.push_back(t);
  }
  for (int64_t t : minutes) {
    const LocalMinute m = localMinute(t, offset_seconds);
    std::tm local{};
    local.tm_year = m.year - 1900;
    local.tm_mon = m.month - 1;
    local.tm_mday = m.day;
    local.tm_wday = m.weekday;
    local.tm_hour = m.hour;
    local.tm_min = m.minute;
    FUZZ_CHECK(halyard::cron::IsDue(args, local) == refMatches(ref, m), "IsDue");
  }

  std::vector<int64_t> got;
  for (sys_seconds t : runs) got.push_back(t.time_since_epoch().count());
  if (got != want) {
    printRuns("NextRuns", got);
    printRuns("reference", want);
  }
  FUZZ_CHECK(got == want, "NextRuns differs from the reference's first matching minutes");
  return 0;
}
