#include "model/timestamp.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace halyard::model {
namespace {

// Runs the test body in a fixed zone (UTC+8, no daylight saving) and restores the old one.
class TimestampTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TZ");
    if (old != nullptr) saved_ = old;
    had_tz_ = old != nullptr;
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
  }
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string saved_;
  bool had_tz_ = false;
};

// 2018-09-05T22:47:05Z plus a fraction.
Time at(int64_t nanos) {
  return Time{std::chrono::seconds{1536187625} + std::chrono::nanoseconds{nanos}};
}

TEST_F(TimestampTest, FormsAndRoundTrips) {
  struct Case {
    Time t;
    std::string db, rfc;
  } cases[] = {
      {at(123456789), "2018-09-06 06:47:05.123456789+08:00", "2018-09-06T06:47:05.123456789+08:00"},
      {at(120000000), "2018-09-06 06:47:05.12+08:00", "2018-09-06T06:47:05.12+08:00"},
      {at(0), "2018-09-06 06:47:05+08:00", "2018-09-06T06:47:05+08:00"},
      {Time{}, "0001-01-01 00:00:00+00:00", "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDBTime(c.t), c.db);
    EXPECT_EQ(FormatRFC3339(c.t), c.rfc);
    ASSERT_TRUE(ParseTime(c.db).ok()) << c.db;
    EXPECT_EQ(*ParseTime(c.db), c.t) << c.db;
    EXPECT_EQ(*ParseTime(c.rfc), c.t) << c.rfc;
  }
}

// A local offset with seconds (local mean time) cannot be written: the text shows the offset cut
// to whole minutes and still names the same instant.
TEST_F(TimestampTest, OffsetsWithSecondsRoundTrip) {
  struct Case {
    const char* zone;  // POSIX form: the offset west of UTC
    std::string db, rfc;
  } cases[] = {
      {"LMT-0:19:32", "2018-09-05 23:06:05+00:19", "2018-09-05T23:06:05+00:19"},
      {"LMT+0:44:30", "2018-09-05 22:03:05-00:44", "2018-09-05T22:03:05-00:44"},
  };
  for (const auto& c : cases) {
    setenv("TZ", c.zone, 1);
    tzset();
    EXPECT_EQ(FormatDBTime(at(0)), c.db) << c.zone;
    EXPECT_EQ(FormatRFC3339(at(0)), c.rfc) << c.zone;
    EXPECT_EQ(*ParseTime(FormatDBTime(at(0))), at(0)) << c.zone;
    EXPECT_EQ(*ParseTime(FormatRFC3339(at(0))), at(0)) << c.zone;
  }
}

TEST_F(TimestampTest, ParseAcceptsOtherZonesAndRefusesJunk) {
  EXPECT_EQ(*ParseTime("2018-09-05T22:47:05Z"), at(0));
  EXPECT_EQ(*ParseTime("2018-09-05 17:47:05.5-05:00"), at(500000000));
  EXPECT_EQ(*ParseTime("2018-09-05 22:47:05"), at(0));  // no zone: UTC
  for (const char* junk :
       {"", "yesterday", "2018-09-06", "2018-13-01 00:00:00", "2018-09-06 06:47:05+8",
        "2018-09-06 06:47:05.+08:00", "2018-09-06 06:47:05 extra"}) {
    EXPECT_FALSE(ParseTime(junk).ok()) << junk;
  }
}

}  // namespace
}  // namespace halyard::model
