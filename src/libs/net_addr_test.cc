#include "libs/net_addr.h"

#include <gtest/gtest.h>

namespace halyard {
namespace {

TEST(SplitHostPort, Forms) {
  struct Case {
    const char* addr;
    bool ok;
    const char* host;
    int port;
  } cases[] = {
      {":20001", true, "", 20001},
      {"localhost:20002", true, "localhost", 20002},
      {"127.0.0.1:0", true, "127.0.0.1", 0},
      {"[::1]:80", true, "::1", 80},
      {"localhost", false, "", 0},
      {"host:", false, "", 0},
      {"host:http", false, "", 0},
      {"host:70000", false, "", 0},
      {"host:-1", false, "", 0},
  };
  for (const auto& c : cases) {
    Result<HostPort> got = SplitHostPort(c.addr);
    ASSERT_EQ(got.ok(), c.ok) << c.addr;
    if (!c.ok) continue;
    EXPECT_EQ(got->host, c.host) << c.addr;
    EXPECT_EQ(got->port, c.port) << c.addr;
  }
}

}  // namespace
}  // namespace halyard
