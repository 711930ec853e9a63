/*
 * Table tests of both functions. Each case gives an input and says whether it is accepted. For
 * accepted inputs it also gives the exact host and port, or the canonical text, expected.
 */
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
    // Refused inputs are only checked for failing, not for the text of their error.
    if (!c.ok) continue;
    EXPECT_EQ(got->host, c.host) << c.addr;
    EXPECT_EQ(got->port, c.port) << c.addr;
  }
}

// "2001:DB8:0:0::1" shows that the canonical form lowers hex digits and folds runs of zero groups.
TEST(CanonicalIp, Forms) {
  struct Case {
    const char* text;
    const char* canonical;  // nullptr: refused
  } cases[] = {
      {"10.0.0.1", "10.0.0.1"},
      {" 10.0.0.1\t", "10.0.0.1"},
      {"::1", "::1"},
      {"[::1]", "::1"},
      {"2001:DB8:0:0::1", "2001:db8::1"},
      {"::ffff:10.0.0.1", "10.0.0.1"},
      {"10.0.0.1:80", nullptr},
      {"localhost", nullptr},
      {"010.0.0.1", nullptr},
      {"", nullptr},
      {"10.0.0.1, 10.0.0.2", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Result<std::string> got = CanonicalIp(c.text);
    // On a mismatch the output shows whichever came back, the canonical text produced or the error
    // message.
    ASSERT_EQ(got.ok(), c.canonical != nullptr) << (got.ok() ? *got : got.status().message());
    if (c.canonical != nullptr) {
      EXPECT_EQ(*got, c.canonical);
    }
  }
}

}  // namespace
}  // namespace halyard
