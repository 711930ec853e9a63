/*
 * Checks error texts, Wrap's prefix and kept kind, comparison by text alone, and a Result holding
 * a value or an error.
 */
#include "libs/status.h"

#include <gtest/gtest.h>

#include <string>

namespace halyard {
namespace {

// Even input returns through Result's value constructor, odd input through its Status one.
Result<int> half(int n) {
  if (n % 2 != 0) return Status::Error("odd");
  return n / 2;
}

TEST(Status, OkAndErrorCarryTheirText) {
  EXPECT_TRUE(Status::OK().ok());
  EXPECT_EQ(Status::OK().message(), "");
  Status s = Status::Error("record not found");
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.message(), "record not found");
  EXPECT_EQ(s.Wrap("open x").message(), "open x: record not found");
  // Wrap on an ok Status adds no text and stays ok.
  EXPECT_TRUE(Status::OK().Wrap("ctx").ok());
}

TEST(Status, KindSurvivesWrapButNotComparison) {
  const Status remote = Status::Error("record not found", ErrorKind::kRemote);
  EXPECT_EQ(Status::Error("x").kind(), ErrorKind::kLocal);
  EXPECT_EQ(remote.Wrap("get").kind(), ErrorKind::kRemote);
  // Kinds differ, yet the two compare equal because operator== looks only at the text.
  EXPECT_EQ(remote, Status::Error("record not found"));
}

TEST(Result, HoldsValueOrError) {
  Result<int> good = half(4);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 2);
  Result<int> bad = half(3);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(), "odd");
  EXPECT_EQ(bad.valueOr(-1), -1);
  // An ok Status is never a valid error: it becomes one that says so.
  Result<std::string> odd{Status::OK()};
  EXPECT_FALSE(odd.ok());
}

}  // namespace
}  // namespace halyard
