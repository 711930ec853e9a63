/*
 * Checks FileSize against a table of byte counts and at each power of 1024, then humanateBytes'
 * clamping to the last unit and other bases, and logn's exactness at powers.
 */
#include "libs/file/file_size.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace halyard::file {
namespace {

TEST(FileSize, TableOfPart13) {
  struct Case {
    int64_t bytes;
    const char* want;
    const char* shows;
  } cases[] = {
      {0, "0 B", "zero"},
      {9, "9 B", "below ten: a whole number of bytes"},
      {10, "10 B", "ten and up: the %.0f form"},
      {1023, "1023 B", "just below a kilobyte"},
      {1024, "1.0 KB", "exactly a kilobyte"},
      {1536, "1.5 KB", "one decimal below ten"},
      {10239, "10.0 KB", "9.999 rounds up but keeps the decimal"},
      {10240, "10 KB", "ten and up: no decimal"},
      {1048575, "1024 KB", "rounded, not promoted to the next unit"},
      {1048576, "1.0 MB", "exactly a megabyte"},
      {int64_t{1} << 30, "1.0 GB", "exactly a gigabyte"},
      {int64_t{1} << 40, "1.0 TB", "exactly a terabyte"},
      {int64_t{1} << 50, "1.0 PB", "exactly a petabyte"},
      {int64_t{1} << 60, "1.0 EB", "exactly an exabyte"},
      {INT64_MAX, "8.0 EB", "the largest count"},
      {-1, "16 EB", "negative counts read as unsigned"},
  };
  for (const Case& c : cases) EXPECT_EQ(FileSize(c.bytes), c.want) << c.shows;
}

TEST(FileSize, EveryPowerOf1024HasItsUnit) {
  const char* units[] = {"B", "KB", "MB", "GB", "TB", "PB", "EB"};
  for (int e = 1; e < 7; ++e) {
    // Shifting by 10 * e gives 1024^e, from 2^10 for KB up to 2^60 for EB.
    int64_t power = int64_t{1} << (10 * e);
    EXPECT_EQ(FileSize(power), std::string("1.0 ") + units[e]) << e;
    // 1023 stays "1023 B"; below 2^53 the count is exact as a double, 2^60 - 1 rounds to 2^60.
    if (e >= 2 && e <= 5) {
      // One byte below a power keeps the smaller unit, and its value rounds to 1024 with no
      // decimal rather than moving to the next unit.
      EXPECT_EQ(FileSize(power - 1), std::string("1024 ") + units[e - 1]) << e;
    }
  }
  EXPECT_EQ(FileSize((int64_t{1} << 60) - 1), "1.0 EB") << "the double nearest 2^60 - 1 is 2^60";
}

TEST(HumanateBytes, ClampsToTheLastUnit) {
  EXPECT_EQ(humanateBytes(1u << 20, 1024, {"B", "KB"}), "1024 KB");
  // With one unit e is clamped to 0; UINT64_MAX as a double is 2^64, which "{:.0f}" prints in
  // full.
  EXPECT_EQ(humanateBytes(UINT64_MAX, 1024, {"B"}), "18446744073709551616 B");
  EXPECT_EQ(humanateBytes(12345, 1024, {}), "12345 B");
}

TEST(HumanateBytes, OtherBases) {
  std::vector<std::string> si = {"B", "kB", "MB", "GB"};
  EXPECT_EQ(humanateBytes(1000, 1000, si), "1.0 kB");
  // 999999 / 1000 is 999.999, shown without a decimal as 1000 and still in kB.
  EXPECT_EQ(humanateBytes(999999, 1000, si), "1000 kB");
  EXPECT_EQ(humanateBytes(1000000, 1000, si), "1.0 MB");
  EXPECT_EQ(humanateBytes(1000000000, 1000, si), "1.0 GB");
}

TEST(Logn, IsExactAtPowers) {
  EXPECT_EQ(logn(1024, 1024), 1.0);
  EXPECT_EQ(logn(1048576, 1024), 2.0);
  // 1048575 is just below 1024^2, so the floor stays at 1.
  EXPECT_EQ(std::floor(logn(1048575, 1024)), 1.0);
  EXPECT_EQ(logn(std::ldexp(1.0, 60), 1024), 6.0);
  // Base 10 is not a power of two, so only closeness is required.
  EXPECT_NEAR(logn(1000, 10), 3.0, 1e-12);
}

}  // namespace
}  // namespace halyard::file
