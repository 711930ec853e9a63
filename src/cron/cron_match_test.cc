/*
 * Table-driven tests of the five schedule matchers. Each case sets one field of a CrontabArgs,
 * runs that field's matcher over every value of its unit, and compares the matching values and the
 * log lines written meanwhile. Two further tests pin that a list stops at its first match before
 * later pieces are parsed, so they are not logged. They also pin that each matcher reads only its
 * own field.
 */
#include "cron/cron_match.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libs/log.h"

namespace halyard::cron {
namespace {

// Chooses which field matches() fills, which matcher it calls and which value range it walks.
enum class Unit { kMonth, kWeekday, kDay, kHour, kMinute };

// Every value that `field` matches within the unit's range, checked one by one.
std::vector<int> matches(Unit unit, const std::string& field) {
  // Only the chosen field is set; the other fields keep their defaults and are never read, since
  // only one matcher runs.
  model::CrontabArgs args;
  int first = 0;
  int last = 0;
  bool (*check)(const model::CrontabArgs&, int) = nullptr;
  // Month 1–12, weekday 0–6, day 1–31, hour 0–23, minute 0–59. A number outside these, like
  // weekday 7, simply yields an empty result.
  switch (unit) {
    case Unit::kMonth:
      args.Month = field, first = 1, last = 12, check = checkMonth;
      break;
    case Unit::kWeekday:
      args.Weekday = field, first = 0, last = 6, check = checkWeekday;
      break;
    case Unit::kDay:
      args.Day = field, first = 1, last = 31, check = checkDay;
      break;
    case Unit::kHour:
      args.Hour = field, first = 0, last = 23, check = checkHour;
      break;
    case Unit::kMinute:
      args.Minute = field, first = 0, last = 59, check = checkMinute;
      break;
  }
  std::vector<int> out;
  // Values are tried in ascending order, so `out` is sorted and compares directly with ascending
  // `want` lists.
  for (int value = first; value <= last; ++value) {
    if (check(args, value)) out.push_back(value);
  }
  return out;
}

// Inclusive of `first`; `last` appears only when the step lands on it: range(1, 31, 3) is 1, 4, …,
// 31 and range(2, 12, 2) is 2, 4, …, 12.
std::vector<int> range(int first, int last, int step = 1) {
  std::vector<int> out;
  for (int value = first; value <= last; value += step) out.push_back(value);
  return out;
}

TEST(CronMatchTest, Table) {
  struct Case {
    const char* what;
    Unit unit;
    std::string field;
    std::vector<int> want;
    std::string logged;  // a text some log line holds while the range is checked; "" for none
  } cases[] = {
      {"star matches all", Unit::kMinute, "*", range(0, 59), ""},
      {"two stars are no number", Unit::kHour, "**", {}, ""},
      {"a blank before the star", Unit::kHour, " *", {}, ""},
      {"star and comma is a list of two bad pieces",
       Unit::kHour,
       "*,",
       {},
       R"(parse number "*": invalid syntax)"},
      {"empty field never matches", Unit::kDay, "", {}, ""},

      {"minute step", Unit::kMinute, "*/15", {0, 15, 30, 45}, ""},
      {"what precedes the slash is ignored", Unit::kMinute, "5/15", {0, 15, 30, 45}, ""},
      {"a range before the slash is a plain step", Unit::kMinute, "10-20/5", range(0, 55, 5), ""},
      {"slash wins over comma", Unit::kHour, "1,*/5", {0, 5, 10, 15, 20}, ""},
      {"negative step acts like its absolute value", Unit::kMinute, "*/-15", {0, 15, 30, 45}, ""},
      {"day steps count from the first", Unit::kDay, "*/10", {1, 11, 21, 31}, ""},
      {"day step 2", Unit::kDay, "*/2", range(1, 31, 2), ""},
      {"day step 3", Unit::kDay, "*/3", range(1, 31, 3), ""},
      {"hour step", Unit::kHour, "*/10", {0, 10, 20}, ""},
      {"hour step 3", Unit::kHour, "*/3", range(0, 21, 3), ""},
      {"month step 2", Unit::kMonth, "*/2", range(2, 12, 2), ""},
      {"month step 3", Unit::kMonth, "*/3", {3, 6, 9, 12}, ""},
      {"month step 4", Unit::kMonth, "*/4", {4, 8, 12}, ""},
      {"weekday step 2", Unit::kWeekday, "*/2", {0, 2, 4, 6}, ""},
      {"weekday step 3", Unit::kWeekday, "*/3", {0, 3, 6}, ""},
      {"step 0 never matches", Unit::kMinute, "*/0", {}, ""},
      {"missing step is logged", Unit::kMinute, "*/", {}, R"(parse number "": invalid syntax)"},
      {"bad step is logged", Unit::kHour, "*/a", {}, R"(parse number "a": invalid syntax)"},
      {"only the piece after the first slash counts", Unit::kMinute, "*/20/7", {0, 20, 40}, ""},

      {"month list", Unit::kMonth, "1,6", {1, 6}, ""},
      {"weekday list", Unit::kWeekday, "0,6", {0, 6}, ""},
      {"out-of-range numbers never equal", Unit::kWeekday, "0,7", {0}, ""},
      {"a bad piece is skipped",
       Unit::kMinute,
       "1,x,3",
       {1, 3},
       R"(parse number "x": invalid syntax)"},
      {"comma wins over dash: a range piece is bad",
       Unit::kHour,
       "1-3,5",
       {5},
       R"(parse number "1-3": invalid syntax)"},
      {"a piece with a blank is bad", Unit::kHour, "1 ,2", {2}, R"(parse number "1 ")"},
      {"signs in a list", Unit::kMinute, "+5,-1", {5}, ""},
      {"a huge piece is out of range",
       Unit::kHour,
       "99999999999999999999,4",
       {4},
       R"(parse number "99999999999999999999": value out of range)"},

      {"month range", Unit::kMonth, "3-5", {3, 4, 5}, ""},
      {"weekday range", Unit::kWeekday, "1-5", range(1, 5), ""},
      {"both bounds included", Unit::kHour, "9-17", range(9, 17), ""},
      {"reversed range", Unit::kHour, "17-9", {}, ""},
      {"pieces after the second are ignored", Unit::kHour, "9-17-20", range(9, 17), ""},
      {"a leading dash leaves the lower bound empty",
       Unit::kDay,
       "-5",
       {},
       R"(parse number "": invalid syntax)"},
      {"a missing upper bound is logged",
       Unit::kDay,
       "5-",
       {},
       R"(parse number "": invalid syntax)"},

      {"plain month", Unit::kMonth, "12", {12}, ""},
      {"leading zeros", Unit::kMinute, "05", {5}, ""},
      {"plus sign", Unit::kMinute, "+5", {5}, ""},
      {"weekday 7 never matches", Unit::kWeekday, "7", {}, ""},
      {"plain garbage is not logged", Unit::kMinute, "x", {}, ""},
      {"plain overflow is not logged", Unit::kMinute, "99999999999999999999", {}, ""},
      {"the lowest 64-bit step reads", Unit::kMinute, "*/-9223372036854775808", {0}, ""},
      {"a step below it is out of range",
       Unit::kMinute,
       "*/-9223372036854775809",
       {},
       R"(parse number "-9223372036854775809": value out of range)"},
  };
  // A fresh capture per case keeps one case's log lines from counting for the next.
  for (const Case& c : cases) {
    log::Capture capture;
    EXPECT_EQ(matches(c.unit, c.field), c.want) << c.what << ": " << c.field;
    // An empty `logged` demands silence, which covers the plain-number form (unreadable text there
    // is never logged). The streamed front() is evaluated only when the check fails, that is, when
    // Messages() is non-empty.
    if (c.logged.empty()) {
      EXPECT_TRUE(capture.Messages().empty()) << c.what << ": " << capture.Messages().front();
    } else {
      // A substring check, so the blank-piece case needs only the prefix `parse number "1 "`.
      EXPECT_TRUE(capture.Contains(c.logged)) << c.what << ": " << c.field;
    }
  }
}

// A list is scanned in order and stops at the first match: a bad piece behind it is not read.
TEST(CronMatchTest, ListStopsAtTheFirstMatch) {
  model::CrontabArgs args;
  args.Minute = "1,x,3";
  {
    log::Capture capture;
    // Value 1 equals the first piece, so "x" is never parsed and nothing is logged.
    EXPECT_TRUE(checkMinute(args, 1));
    EXPECT_TRUE(capture.Messages().empty());
  }
  {
    log::Capture capture;
    // Value 2 equals no piece, so all three are parsed and only "x" fails, logged exactly once.
    EXPECT_FALSE(checkMinute(args, 2));
    EXPECT_EQ(capture.Count(R"(parse number "x": invalid syntax)"), 1);
  }
}

// Each matcher reads its own field only.
TEST(CronMatchTest, EachMatcherReadsItsOwnField) {
  // Every field holds a different number, so a matcher reading the wrong field would fail one of
  // the checks below.
  const model::CrontabArgs args{
      .Weekday = "1", .Month = "2", .Day = "3", .Hour = "4", .Minute = "5"};
  EXPECT_TRUE(checkWeekday(args, 1));
  EXPECT_TRUE(checkMonth(args, 2));
  EXPECT_TRUE(checkDay(args, 3));
  EXPECT_TRUE(checkHour(args, 4));
  EXPECT_TRUE(checkMinute(args, 5));
  // Weekday 5 fails although Minute holds "5", and minute 1 fails although Weekday holds "1".
  EXPECT_FALSE(checkWeekday(args, 5));
  EXPECT_FALSE(checkMinute(args, 1));
}

}  // namespace
}  // namespace halyard::cron
