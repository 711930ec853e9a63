/*
 * Tests the cron run preview and its checks. NextRuns lists the runs strictly after a start, gives
 * at most a count of them and stays within a horizon. Validate names the first field it cannot
 * read, and FindScheduleFault names the field that keeps a schedule from ever firing. Table cases
 * set TZ with ZoneScope, read the start as local time with localTime, and compare runs as local
 * minute text from texts. Another test checks NextRuns against IsDue minute by minute across clock
 * changes.
 */
#include "cron/next_runs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "cron/cron_match.h"
#include "libs/log.h"

namespace halyard::cron {
namespace {

using std::chrono::minutes;
using std::chrono::sys_seconds;

// 366 days, so one kYear covers every date of a year, 29 February included.
constexpr minutes kYear = std::chrono::days(366);

// Runs the test body in the time zone `tz`; the process's zone is put back afterwards.
class ZoneScope {
 public:
  explicit ZoneScope(const char* tz) {
    // The value is copied before setenv runs, because setenv may overwrite the storage that
    // getenv's pointer refers to.
    if (const char* old = std::getenv("TZ"); old != nullptr) old_ = old;
    setenv("TZ", tz, 1);
    // tzset makes mktime and localtime_r read the new TZ; localtime_r is not required to do so
    // itself.
    tzset();
  }
  ~ZoneScope() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      // TZ had no value before, so it is removed again rather than left at the test's zone.
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was unset at construction.
  std::optional<std::string> old_;
};

// "2026-12-15 09:14:30" in the local zone.
sys_seconds localTime(const std::string& text) {
  std::tm t{};
  const char* end = strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &t);
  // Fails unless the whole text was read, and names the malformed start.
  EXPECT_TRUE(end != nullptr && *end == '\0') << text;
  // -1 has mktime decide from the zone rules whether summer time holds at that date.
  t.tm_isdst = -1;
  // The seconds are kept: 09:14:30 stays 30 seconds past the minute, which the first table case
  // needs.
  return sys_seconds(std::chrono::seconds(std::mktime(&t)));
}

// Renders `t` in the current zone to the minute and drops the seconds, so runs compare as readable
// local minutes.
std::string localText(sys_seconds t) {
  const std::time_t seconds = t.time_since_epoch().count();
  std::tm local{};
  localtime_r(&seconds, &local);
  char buffer[32];
  std::strftime(buffer, sizeof(buffer), "%Y-%m-%d %H:%M", &local);
  return buffer;
}

// Keeps order and duplicates, so a local time that fires twice at a clock change shows twice.
std::vector<std::string> texts(const std::vector<sys_seconds>& runs) {
  std::vector<std::string> out;
  for (sys_seconds t : runs) out.push_back(localText(t));
  return out;
}

// Fields in the order of a crontab line: minute hour day month weekday.
model::CrontabArgs schedule(const char* minute, const char* hour, const char* day,
                            const char* month, const char* weekday) {
  // Designated initializers must follow the declaration order of CrontabArgs, hence the reverse of
  // the parameters' crontab order.
  return model::CrontabArgs{
      .Weekday = weekday, .Month = month, .Day = day, .Hour = hour, .Minute = minute};
}

TEST(NextRunsTest, Table) {
  struct Case {
    const char* what;
    model::CrontabArgs args;
    const char* tz;
    std::string from;
    size_t count;
    minutes horizon;
    std::vector<std::string> want;
  } cases[] = {
      {"strictly after from; its seconds are dropped",
       schedule("*", "*", "*", "*", "*"),
       "UTC",
       "2026-12-15 09:14:30",
       3,
       kYear,
       {"2026-12-15 09:15", "2026-12-15 09:16", "2026-12-15 09:17"}},
      {"a from on a whole minute is not a run",
       schedule("*", "*", "*", "*", "*"),
       "UTC",
       "2026-12-15 09:15:00",
       1,
       kYear,
       {"2026-12-15 09:16"}},
      {"minute step across an hour",
       schedule("*/15", "*", "*", "*", "*"),
       "UTC",
       "2026-12-15 09:14:00",
       4,
       kYear,
       {"2026-12-15 09:15", "2026-12-15 09:30", "2026-12-15 09:45", "2026-12-15 10:00"}},
      {"what precedes the slash is ignored: 10-20/5 is */5",
       schedule("10-20/5", "*", "*", "*", "*"),
       "UTC",
       "2026-12-15 09:01:00",
       3,
       kYear,
       {"2026-12-15 09:05", "2026-12-15 09:10", "2026-12-15 09:15"}},
      {"day steps count from day 1, again in each month",
       schedule("0", "0", "*/10", "*", "*"),
       "UTC",
       "2026-01-05 00:00:00",
       4,
       kYear,
       {"2026-01-11 00:00", "2026-01-21 00:00", "2026-01-31 00:00", "2026-02-01 00:00"}},
      {"a list piece that does not parse is skipped",
       schedule("1,x,3", "*", "*", "*", "*"),
       "UTC",
       "2026-12-15 09:00:00",
       3,
       kYear,
       {"2026-12-15 09:01", "2026-12-15 09:03", "2026-12-15 10:01"}},
      {"a list piece holding a range never matches",
       schedule("0", "1-3,5", "*", "*", "*"),
       "UTC",
       "2026-12-15 00:00:00",
       2,
       kYear,
       {"2026-12-15 05:00", "2026-12-16 05:00"}},
      {"day and weekday must both match: Friday the 13th",
       schedule("0", "12", "13", "*", "5"),
       "UTC",
       "2026-01-01 00:00:00",
       4,
       kYear * 2,
       {"2026-02-13 12:00", "2026-03-13 12:00", "2026-11-13 12:00", "2027-08-13 12:00"}},
      {"hours that fail are skipped to the next day",
       schedule("30", "2", "*", "*", "*"),
       "UTC",
       "2026-12-15 03:00:00",
       2,
       kYear,
       {"2026-12-16 02:30", "2026-12-17 02:30"}},
      {"across the end of a year",
       schedule("0", "0", "1", "1", "*"),
       "UTC",
       "2026-06-01 00:00:00",
       2,
       kYear * 2,
       {"2027-01-01 00:00", "2028-01-01 00:00"}},
      {"29 February comes in leap years only",
       schedule("0", "0", "29", "2", "*"),
       "UTC",
       "2026-01-01 00:00:00",
       2,
       kYear * 8,
       {"2028-02-29 00:00", "2032-02-29 00:00"}},
      {"the horizon ends the search",
       schedule("0", "0", "29", "2", "*"),
       "UTC",
       "2026-01-01 00:00:00",
       2,
       kYear,
       {}},
      {"fewer runs than asked inside the horizon",
       schedule("0", "0", "1", "*", "*"),
       "UTC",
       "2026-12-15 00:00:00",
       5,
       std::chrono::days(40),
       {"2027-01-01 00:00"}},
      {"never: day 31 of month 2",
       schedule("0", "0", "31", "2", "*"),
       "UTC",
       "2026-01-01 00:00:00",
       5,
       kYear * 400,
       {}},
      {"never: weekday 7",
       schedule("*", "*", "*", "*", "7"),
       "UTC",
       "2026-01-01 00:00:00",
       5,
       kYear,
       {}},
      {"never: step 0",
       schedule("*/0", "*", "*", "*", "*"),
       "UTC",
       "2026-01-01 00:00:00",
       5,
       kYear,
       {}},
      {"never: an unreadable hour",
       schedule("0", "6o", "*", "*", "*"),
       "UTC",
       "2026-01-01 00:00:00",
       5,
       kYear,
       {}},
      {"count 0 asks for nothing",
       schedule("*", "*", "*", "*", "*"),
       "UTC",
       "2026-01-01 00:00:00",
       0,
       kYear,
       {}},
      {"a local time skipped by the clock change never fires",
       schedule("30", "2", "*", "*", "*"),
       "Europe/Berlin",
       "2026-03-28 00:00:00",
       2,
       kYear,
       {"2026-03-28 02:30", "2026-03-30 02:30"}},
      {"a local time repeated by the clock change fires twice",
       schedule("30", "2", "*", "*", "*"),
       "Europe/Berlin",
       "2026-10-24 12:00:00",
       3,
       kYear,
       {"2026-10-25 02:30", "2026-10-25 02:30", "2026-10-26 02:30"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Set before localTime reads `from`, so the start and the expected texts share the case's
    // zone; the old zone is restored at the end of each iteration.
    ZoneScope zone(c.tz);
    log::Capture capture;
    EXPECT_EQ(texts(NextRuns(c.args, localTime(c.from), c.count, c.horizon)), c.want);
    // NextRuns must log nothing, even for schedules that never fire; gtest evaluates the streamed
    // front() only once the check has failed, when the list is not empty.
    EXPECT_TRUE(capture.Messages().empty()) << capture.Messages().front();
  }
}

// Every minute of a span checked with the node's rule gives the same times as the search, which
// skips hours and days: a wrong skip shows as a missing or extra run.
TEST(NextRunsTest, AgreesWithTheNodeRuleMinuteByMinute) {
  // Berlin time, so both spans cross a change between summer and standard time.
  ZoneScope zone("Europe/Berlin");
  const model::CrontabArgs schedules[] = {
      schedule("*/7", "*/5", "*", "*", "*"),    schedule("59", "23", "*", "*", "*"),
      schedule("0,30", "1-3", "*/3", "*", "*"), schedule("15", "2", "*", "*", "0"),
      schedule("*", "0", "1", "*", "1-5"),      schedule("5-10", "22", "28-31", "2,3,10", "*"),
  };
  // Spans holding the clock changes of 2026 and the ends of February, March and October.
  const std::pair<const char*, const char*> spans[] = {
      {"2026-02-20 00:00:00", "2026-04-03 00:00:00"},
      {"2026-10-20 00:00:00", "2026-11-03 00:00:00"},
  };
  auto check = [](const model::CrontabArgs& args, sys_seconds from, sys_seconds to) {
    std::vector<sys_seconds> want;
    // Starts one minute after `from`, as runs are strictly after it, and stops before `to`, so no
    // run is expected at the horizon's end.
    for (sys_seconds t = from + minutes(1); t < to; t += minutes(1)) {
      const std::time_t seconds = t.time_since_epoch().count();
      std::tm local{};
      // In the repeated autumn hour two instants give the same local fields, so both are tested,
      // matching a run that fires twice.
      localtime_r(&seconds, &local);
      if (IsDue(args, local)) want.push_back(t);
    }
    // This is real elapsed time, an hour off the calendar span because each span crosses a clock
    // change; the spans are whole minutes, so the cast loses nothing.
    const auto span = std::chrono::duration_cast<minutes>(to - from);
    // The count far exceeds the minutes in either span, so only the horizon ends the search.
    EXPECT_EQ(texts(NextRuns(args, from, 1000000, span)), texts(want));
  };
  for (const auto& [from, to] : spans) {
    for (const model::CrontabArgs& args : schedules) {
      SCOPED_TRACE(std::string(from) + ": " + args.Minute + " " + args.Hour + " " + args.Day + " " +
                   args.Month + " " + args.Weekday);
      check(args, localTime(from), localTime(to));
    }
  }
}

// Validate reports only the first field it cannot read, in the order minute, hour, day, month,
// weekday. Readable values that no time has, such as minute 75, pass, while a number too large to
// hold is out of range.
TEST(ValidateTest, NamesTheFirstFieldNotUnderstood) {
  struct Case {
    const char* what;
    model::CrontabArgs args;
    std::string want;  // "" for ok
  } cases[] = {
      {"every field a star", schedule("*", "*", "*", "*", "*"), ""},
      {"every form read", schedule("*/15", "9-17", "1,15", "+3", "1-5"), ""},
      {"a plain number that is no number", schedule("6o", "*", "*", "*", "*"),
       R"(minute: "6o" is not a number)"},
      {"a list piece", schedule("1,x,3", "*", "*", "*", "*"), R"(minute: "x" is not a number)"},
      {"a list piece holding a range", schedule("*", "1-3,5", "*", "*", "*"),
       R"(hour: "1-3" is not a number)"},
      {"a range without its upper bound", schedule("*", "9-", "*", "*", "*"),
       R"(hour: "" is not a number)"},
      {"a step that is no number", schedule("*", "*", "*/a", "*", "*"),
       R"(day: "a" is not a number)"},
      {"only the piece after the first slash is read", schedule("*", "*", "*", "x/2/y", "*"), ""},
      {"a number too large", schedule("*", "*", "*", "*", "99999999999999999999"),
       R"(weekday: "99999999999999999999" is out of range)"},
      {"readable but outside the values: only never matches", schedule("75", "*", "*", "*", "7"),
       ""},
      {"the first field in form order", schedule("a", "*", "*", "*", "b"),
       R"(minute: "a" is not a number)"},
      {"weekday reported when alone", schedule("*", "*", "*", "*", "mon"),
       R"(weekday: "mon" is not a number)"},
      {"a negative step", schedule("*/-1", "*", "*", "*", "*"),
       R"(minute: step "-1" must be 1 or more)"},
      {"a zero step", schedule("*", "*/0", "*", "*", "*"), R"(hour: step "0" must be 1 or more)"},
      {"the lowest step", schedule("*", "*", "*", "*/-9223372036854775808", "*"),
       R"(month: step "-9223372036854775808" must be 1 or more)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log::Capture capture;
    const Status s = Validate(c.args);
    EXPECT_EQ(s.message(), c.want);
    EXPECT_TRUE(capture.Messages().empty()) << "Validate logs nothing";
  }
}

// An unreadable field is reported before any field that reads but never matches. Otherwise the
// message is kNeverFires, and a day that no listed month has, such as 31 in month 2, is charged to
// the day.
TEST(FindScheduleFaultTest, NamesTheFieldThatKeepsATaskFromRunning) {
  struct Case {
    const char* what;
    model::CrontabArgs args;
    std::string field;  // "" for none
    std::string message;
  } cases[] = {
      {"every minute", schedule("*", "*", "*", "*", "*"), "", ""},
      {"a leap day fires in leap years", schedule("0", "0", "29", "2", "*"), "", ""},
      {"the 31st in some month of the list", schedule("0", "0", "31", "2,3", "*"), "", ""},
      {"Friday the 13th", schedule("0", "12", "13", "*", "5"), "", ""},
      {"minute 61", schedule("61", "*", "*", "*", "*"), "minute", std::string(kNeverFires)},
      {"a word", schedule("abc", "*", "*", "*", "*"), "minute", R"(minute: "abc" is not a number)"},
      {"unreadable wins over never, in field order", schedule("60", "x", "*", "*", "*"), "hour",
       R"(hour: "x" is not a number)"},
      {"hour 24", schedule("0", "24", "*", "*", "*"), "hour", std::string(kNeverFires)},
      {"day 0", schedule("0", "0", "0", "*", "*"), "day", std::string(kNeverFires)},
      {"month 13", schedule("0", "0", "1", "13", "*"), "month", std::string(kNeverFires)},
      {"weekday 7", schedule("0", "0", "*", "*", "7"), "weekday", std::string(kNeverFires)},
      {"a range that runs backwards", schedule("0", "17-9", "*", "*", "*"), "hour",
       std::string(kNeverFires)},
      {"day 31 of February", schedule("0", "0", "31", "2", "*"), "day", std::string(kNeverFires)},
      {"day 30 or 31 of February", schedule("0", "0", "30,31", "2", "*"), "day",
       std::string(kNeverFires)},
      {"a blank field", schedule("", "*", "*", "*", "*"), "minute",
       R"(minute: "" is not a number)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<ScheduleFault> fault = FindScheduleFault(c.args);
    // The field is compared as text, empty when there is no fault.
    EXPECT_EQ(fault ? std::string(fault->field) : "", c.field);
    EXPECT_EQ(fault ? fault->message : "", c.message);
    // A fault exactly when the preview finds no run in a whole cycle of the calendar.
    const bool never =
        NextRuns(c.args, std::chrono::sys_seconds(std::chrono::seconds(1'700'000'000)), 1,
                 std::chrono::days(146097))
            .empty();
    EXPECT_EQ(fault.has_value(), never);
  }
}

}  // namespace
}  // namespace halyard::cron
