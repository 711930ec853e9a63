/*
 * A table test of ParseInt in which each case names what it shows. The cases cover signs, leading
 * zeros, blanks, other characters and both ends of the 64-bit range. They also cover saturation
 * beyond those ends and invalid text outranking overflow.
 */
#include "libs/parse_int.h"

#include <gtest/gtest.h>

#include <limits>

namespace halyard {
namespace {

TEST(ParseInt, IsLenient) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // kMin's magnitude is one more than kMax's, so "-9223372036854775808" is in range while
  // "9223372036854775808" saturates to kMax.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* i;
    int64_t want;
    // Printed next to the quoted input when a case fails, so the failing row can be found without
    // counting.
    const char* shows;
  } cases[] = {
      {"42", 42, "a plain number"},
      {"+7", 7, "a leading plus"},
      {"-7", -7, "a leading minus"},
      {"007", 7, "leading zeros"},
      {"0", 0, "zero"},
      {"-0", 0, "minus zero"},
      {" 42", 0, "a leading blank makes it invalid"},
      {"42 ", 0, "a trailing blank makes it invalid"},
      {"abc", 0, "not a number"},
      {"", 0, "empty text"},
      {"+", 0, "a sign alone"},
      {"-", 0, "a minus alone"},
      {"+-1", 0, "two signs"},
      {"4_2", 0, "no digit separators"},
      {"1e3", 0, "no exponents"},
      {"0x10", 0, "decimal only"},
      {"9223372036854775807", kMax, "the largest value"},
      {"9223372036854775808", kMax, "one past the largest is the largest"},
      {"99999999999999999999999999", kMax, "far past the largest"},
      {"-9223372036854775808", kMin, "the smallest value"},
      {"-9223372036854775809", kMin, "one past the smallest is the smallest"},
      {"-99999999999999999999999999", kMin, "far past the smallest"},
      {"99999999999999999999x", 0, "invalid text wins over range"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseInt(c.i), c.want) << c.shows << " (\"" << c.i << "\")";
  }
}

}  // namespace
}  // namespace halyard
