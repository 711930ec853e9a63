/*
 * Moves a payload larger than one read buffer through a pipe with WriteAll and ReadAll and gets it
 * back whole, then checks that each error names the operation and the path before the system's
 * reason.
 */
#include "libs/fd_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace halyard {
namespace {

TEST(FdIo, WholeContentThroughAPipeAndErrorsNameThePath) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string data(20000, 'x');  // larger than one read buffer
  data += "end";
  // Closing the write end next lets ReadAll reach end of file instead of waiting for more.
  ASSERT_TRUE(WriteAll(fds[1], data, "pipe").ok());
  ::close(fds[1]);
  Result<std::string> back = ReadAll(fds[0], "pipe");
  ::close(fds[0]);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, data);

  EXPECT_EQ(ReadAll(-1, "/x").status().message(), "read /x: Bad file descriptor");
  EXPECT_EQ(WriteAll(-1, "a", "/x").message(), "write /x: Bad file descriptor");
}

}  // namespace
}  // namespace halyard
