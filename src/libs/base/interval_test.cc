#include "libs/base/interval.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace halyard::base {
namespace {

// Every test of this program runs in a fixed zone 8 hours east of UTC, so that a key written
// in UTC instead of local time shows. Set before any test starts a thread.
class FixedLocalZone : public testing::Environment {
 public:
  void SetUp() override {
    ::setenv("TZ", "CST-8", 1);
    ::tzset();
  }
};
const testing::Environment* const kZone = testing::AddGlobalTestEnvironment(new FixedLocalZone);

using std::chrono::minutes;

TEST(MinuteKey, IsLocalTimeAndReadsBack) {
  // 2020-01-01T00:00:59Z is 08:00 in the test zone.
  const sync::WallTime t = sync::FakeClock::kDefaultStart + std::chrono::seconds(59);
  EXPECT_EQ(MinuteKey(t), "202001010800");
  EXPECT_EQ(ParseMinuteKey("202001010800"), sync::FakeClock::kDefaultStart);
  EXPECT_EQ(ParseMinuteKey("202402291359"),
            ParseMinuteKey("202402291300").value() + minutes(59));  // a leap day
}

TEST(MinuteKey, UnreadableKeys) {
  for (const char* key : {
           "",
           "20200101080",    // 11 digits
           "2020010108000",  // 13 digits
           "2020-1010800",   // not a digit
           "+02001010800",   // a sign is not a digit
           "202000010800",   // month 0
           "202013010800",   // month 13
           "202001000800",   // day 0
           "202002300800",   // 30 February
           "202102290800",   // 29 February of a common year
           "202004310800",   // 31 April
           "202001012400",   // hour 24
           "202001010860",   // minute 60
       }) {
    EXPECT_EQ(ParseMinuteKey(key), std::nullopt) << key;
  }
}

TEST(PruneIntervalData, DeletesOnlyFromAFullMap) {
  const sync::WallTime now = ParseMinuteKey("202001011200").value();
  const auto keyAt = [&](int minutes_before) { return MinuteKey(now - minutes(minutes_before)); };
  struct Case {
    const char* what;
    int recent;  // keys 0, 1, ... minutes before now
    int old_from;
    int old_count;  // keys old_from, old_from + 1, ... minutes before now
    std::vector<std::string> unreadable;
    bool doomed_deleted;  // whether the old and unreadable keys go
  } cases[] = {
      {"61 keys, 5 older than an hour", 56, 61, 5, {}, true},
      {"60 keys, however old", 0, 120, 60, {}, false},
      {"exactly an hour before now stays", 60, 60, 1, {}, false},
      {"61 minutes before now goes", 60, 61, 1, {}, true},
      {"unreadable keys go", 59, 0, 0, {"total", "202013010800"}, true},
      {"unreadable keys stay while 60 or fewer", 58, 0, 0, {"total", "202013010800"}, false},
      {"later minutes stay", 55, -6, 6, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Storage data;
    std::vector<std::string> kept;
    std::vector<std::string> doomed = c.unreadable;
    for (int i = 0; i < c.recent; ++i) kept.push_back(keyAt(i));
    for (int i = 0; i < c.old_count; ++i) {
      (c.old_from > 60 ? doomed : kept).push_back(keyAt(c.old_from + i));
    }
    for (const auto& key : kept) data.Store(key, 1);
    for (const auto& key : doomed) data.Store(key, 1);

    const size_t deleted = PruneIntervalData(data, now);

    EXPECT_EQ(deleted, c.doomed_deleted ? doomed.size() : 0);
    for (const auto& key : kept) EXPECT_TRUE(data.Exists(key)) << key;
    for (const auto& key : doomed) EXPECT_EQ(data.Exists(key), !c.doomed_deleted) << key;
  }
}

}  // namespace
}  // namespace halyard::base
