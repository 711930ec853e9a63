/*
 * Checks LimitRanges against a table of inputs and the ranges expected after merging and applying
 * the kMaxRanges limit.
 */
#include "server/web/ranges.h"

#include <gtest/gtest.h>

namespace halyard::server::web {
namespace {

using Ranges = std::vector<std::pair<ssize_t, ssize_t>>;

TEST(LimitRangesTest, MergesOverlapsAndDropsTooMany) {
  // Six single bytes with a gap between each, so none merge: five of them fit kMaxRanges, while
  // all six exceed it.
  const Ranges six_apart = {{0, 0}, {2, 2}, {4, 4}, {6, 6}, {8, 8}, {10, 10}};
  struct Case {
    const char* what;
    Ranges ranges;
    Ranges want;
  } cases[] = {
      {"none", {}, {}},
      {"one closed range stays", {{5, 9}}, {{5, 9}}},
      {"ordered by first byte", {{20, 29}, {0, 9}}, {{0, 9}, {20, 29}}},
      {"overlapping ones merge", {{0, 499}, {100, 999}}, {{0, 999}}},
      {"adjacent ones merge", {{0, 9}, {10, 19}}, {{0, 19}}},
      {"one inside another", {{0, 99}, {10, 19}}, {{0, 99}}},
      {"an open range swallows what follows", {{10, -1}, {50, 60}, {0, 10}}, {{0, -1}}},
      {"repeats of 0- are one", Ranges(2700, {0, -1}), {{0, -1}}},
      {"the longest suffix stands for all", {{-1, 10}, {-1, 500}, {0, 0}}, {{0, 0}, {-1, 500}}},
      {"five apart stay", Ranges(six_apart.begin(), six_apart.end() - 1),
       Ranges(six_apart.begin(), six_apart.end() - 1)},
      {"six apart: none, the whole body", six_apart, {}},
  };
  for (const Case& c : cases) {
    // Names the failing case in each assertion's output.
    SCOPED_TRACE(c.what);
    Ranges ranges = c.ranges;
    // Works on a copy, since LimitRanges rewrites its argument in place and the table is const.
    LimitRanges(ranges, kMaxRanges);
    EXPECT_EQ(ranges, c.want);
  }
}

}  // namespace
}  // namespace halyard::server::web
