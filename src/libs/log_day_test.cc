/*
 * Checks CheckLogDate against a few accepted days and a table of rejected strings: embedded NUL
 * bytes, path parts, wrong separators or widths, impossible months and days, a sign in the year,
 * and an overlong input.
 */
#include "libs/log_day.h"

#include <gtest/gtest.h>

#include <string>

namespace halyard {
namespace {

TEST(LogDayTest, OnlyAWellFormedDayOrNothingPasses) {
  for (std::string_view good : {"", "2018/09/06", "2024/02/29", "0001/01/01", "9999/12/31"}) {
    EXPECT_TRUE(CheckLogDate(good).ok()) << good;
  }
  const std::string hostile[] = {
      std::string(1, '\0'),
      std::string("..\0", 3),
      std::string("2018/09/06\0", 11),
      std::string("2018/09\0/6", 10),
      "..",
      "../../x",
      "2018/../../../x",
      "/etc/passwd",
      "2018/9/6",
      "2018/09/6 ",
      "2018-09-06",
      "2018/13/01",
      "2018/00/10",
      "2023/02/29",
      "2018/04/31",
      "+018/09/06",
      "2018/09/06/..",
      std::string(5000, '9'),
  };
  for (const std::string& bad : hostile) {
    Status s = CheckLogDate(bad);
    EXPECT_FALSE(s.ok()) << bad;
    EXPECT_EQ(s.message().rfind("invalid log date \"", 0), 0u) << s.message();
    // The fixed text plus 40 bytes of date stays under 140 bytes, so the 5000-byte case passes
    // only if the date is cut short.
    EXPECT_LT(s.message().size(), 140u) << "the message shows at most 40 bytes of the date";
  }
}

}  // namespace
}  // namespace halyard
