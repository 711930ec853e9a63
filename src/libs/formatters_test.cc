#include "libs/formatters.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace halyard {
namespace {

// Sets TZ for one test and restores the earlier value afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> old_;
};

TEST(Date, FormatsLocalTime) {
  struct Case {
    const char* zone;
    int64_t t;
    const char* want;
    const char* shows;
  } cases[] = {
      {"UTC", 0, "0", "zero is the text 0, not the epoch"},
      {"CST-8", 0, "0", "zero is 0 in every zone"},
      {"UTC", 1536216425, "2018-09-06 06:47:05", "zero padding, 24-hour clock"},
      {"CST-8", 1536216425, "2018-09-06 14:47:05", "the local zone is applied"},
      {"UTC", 1, "1970-01-01 00:00:01", "the first second"},
      {"UTC", -1, "1969-12-31 23:59:59", "negative values are before 1970"},
      {"UTC", -14182940, "1969-07-20 20:17:40", "a negative value in the same form"},
      {"CST-8", -1, "1970-01-01 07:59:59", "negative values in a local zone"},
      {"UTC", -62135596800, "0001-01-01 00:00:00", "four-digit year, zero padded"},
  };
  for (const Case& c : cases) {
    ScopedTimeZone zone(c.zone);
    EXPECT_EQ(Date(c.t), c.want) << c.shows << " (" << c.zone << ", " << c.t << ")";
  }
}

TEST(Date, YearBeyondTheCLibraryGivesTheNumber) {
  ScopedTimeZone zone("UTC");
  EXPECT_EQ(Date(INT64_MAX), "9223372036854775807");
}

TEST(Int2floatstr, FormatsTheQuotient) {
  struct Case {
    const char* f;
    int64_t n;
    int64_t l;
    const char* want;
    const char* shows;
  } cases[] = {
      {"%.3f", 1500, 1000, "1.500", "the example of the templates"},
      {"%.2f", 1, 3, "0.33", "a fraction"},
      {"%.2fms", 2500000, 1000000, "2.50ms", "literal text after the placeholder"},
      {"took %.1f%%", 5, 2, "took 2.5%", "%% is a literal percent sign"},
      {"%8.2f", -15, 10, "   -1.50", "width and negative quotients"},
      {"%-6.1f|", 1, 4, "0.2   |", "flags: left-justify; 0.25 rounds to even"},
      {"%+.0f", 7, 2, "+4", "flags: sign"},
      {"%e", 1, 1, "1.000000e+00", "exponent form"},
      {"%g", 1, 8, "0.125", "shortest of %e and %f"},
      {"%.f", 5, 2, "2", "an empty precision is 0"},
      {"%.2f", 1, 0, "+Inf", "division by zero gives +Inf"},
      {"%.2f", -1, 0, "-Inf", "and -Inf"},
      {"<%.2f>", 0, 0, "<NaN>", "and NaN, inside the literal text"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Int2floatstr(c.f, c.n, c.l), c.want) << c.shows << " (" << c.f << ")";
  }
}

TEST(Int2floatstr, RefusesUnsafeFormats) {
  const char* bad[] = {
      "%s",         // a text conversion would read a pointer
      "%n",         // would write through a pointer
      "%d",         // an integer conversion of a double
      "%.2f %.2f",  // two placeholders, one value
      "no placeholder",
      "%",       // truncated
      "%*.2f",   // '*' would read another argument
      "%.*f",    //
      "%Lf",     // a long double
      "%lf",     // length modifiers are not accepted at all
      "%123f",   // a width of more than two digits
      "%.100f",  // a precision of more than two digits
      "%x",      //
      "%.2f%s",  // a safe one followed by an unsafe one
  };
  for (const char* f : bad) {
    EXPECT_EQ(Int2floatstr(f, 1, 2), std::string(f) + "%!(BADFORMAT)") << f;
  }
  // A NUL inside the format would cut it short for printf.
  std::string with_nul("%.1f\0%s", 7);
  EXPECT_EQ(Int2floatstr(with_nul, 1, 2), with_nul + "%!(BADFORMAT)");
}

}  // namespace
}  // namespace halyard
