/*
 * Checks that ErrnoStatus joins the context, ": " and the system text, using the C library's
 * English messages for ENOENT and EACCES.
 */
#include "libs/errno_status.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace halyard {
namespace {

TEST(ErrnoStatus, JoinsContextAndSystemText) {
  Status s = ErrnoStatus("open /a/b", ENOENT);
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.message(), "open /a/b: No such file or directory");
  EXPECT_EQ(ErrnoText(EACCES), "Permission denied");
}

}  // namespace
}  // namespace halyard
