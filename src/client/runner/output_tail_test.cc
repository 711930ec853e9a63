/*
 * Tests OutputTail with small limits: a table of held bytes and appended pieces checked against
 * the finished buffer, a long run of lines that wraps the ring many times, and the cut line's
 * round trip through proto::RunOutputEarlierBytes. Each test reads its buffer only after Finish,
 * as the tail requires.
 */
#include "client/runner/output_tail.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/run_output.h"

namespace halyard::client {
namespace {

// In "a line cut in its middle", the 18 bytes leave "2\nline3\n" with 10 dropped; the byte dropped
// just before them is 'e', so Finish drops "2\n" as well and the count becomes 12.
TEST(OutputTailTest, KeepsTheLastBytesFromALineStart) {
  struct Case {
    const char* what;
    std::string held;  // the buffer's bytes before the output
    std::vector<std::string> pieces;
    std::string want;  // with a limit of 8 bytes
  } cases[] = {
      {"under the limit: unchanged", "", {"abc\n", "de\n"}, "abc\nde\n"},
      {"exactly the limit: unchanged", "", {"abcdefg\n"}, "abcdefg\n"},
      {"a line cut in its middle is left out too",
       "",
       {"line1\n", "line2\n", "line3\n"},
       proto::RunOutputCutLine(12) + "line3\n"},
      {"cut where a line starts: every kept byte stays",
       "",
       {"1234567\n", "abcdefg\n"},
       proto::RunOutputCutLine(8) + "abcdefg\n"},
      {"one piece longer than the limit",
       "",
       {"0123456789\nab\n"},
       proto::RunOutputCutLine(11) + "ab\n"},
      {"the bytes held count as output",
       "dep1\ndep2\ndep3\n",
       {},
       proto::RunOutputCutLine(10) + "dep3\n"},
      {"no line start in the tail: cut in the line",
       "",
       {"aaaa\n", "bbbbbbbbbbbb"},
       proto::RunOutputCutLine(9) + "bbbbbbbb"},
      {"the only line break ends the tail: the line's end stays",
       "",
       {"aaaaaaaaaa\n"},
       proto::RunOutputCutLine(3) + "aaaaaaa\n"},
  };
  for (const Case& c : cases) {
    std::string buffer = c.held;
    OutputTail tail(buffer, 8);
    for (const std::string& piece : c.pieces) tail.Append(piece);
    tail.Finish();
    EXPECT_EQ(buffer, c.want) << c.what;
  }
}

// Small pieces wrap around the ring many times; the tail comes back in order.
TEST(OutputTailTest, ManyPiecesAroundTheRing) {
  std::string all;
  std::string buffer;
  OutputTail tail(buffer, 1000);
  for (int i = 0; i < 5000; ++i) {
    const std::string line = "line " + std::to_string(i) + std::string(i % 37, '.') + "\n";
    all += line;
    tail.Append(line);
  }
  tail.Finish();
  const std::optional<uint64_t> earlier = proto::RunOutputEarlierBytes(buffer);
  ASSERT_TRUE(earlier.has_value()) << buffer.substr(0, 100);
  const std::string kept = buffer.substr(proto::RunOutputCutLine(*earlier).size());
  EXPECT_EQ(*earlier + kept.size(), all.size());
  EXPECT_EQ(all.substr(*earlier), kept);
  EXPECT_LE(kept.size(), 1000u);
  EXPECT_GT(kept.size(), 900u);
  EXPECT_EQ(all[*earlier - 1], '\n') << "the tail starts at a line start";
}

// The cut line must give back every count up to the uint64 maximum, while texts without a
// complete, well-formed cut line, including one whose count is not a number, give no count.
TEST(OutputTailTest, CountLineReadsBack) {
  EXPECT_EQ(proto::RunOutputCutLine(199000000),
            "... 199,000,000 earlier bytes of output are only in the task's log file ...\n");
  for (uint64_t n : {0ull, 7ull, 1000ull, 123456789ull, 18446744073709551615ull}) {
    EXPECT_EQ(proto::RunOutputEarlierBytes(proto::RunOutputCutLine(n) + "tail\n"), n) << n;
  }
  for (const char* text : {"", "hello\n", "... 12 earlier bytes\n",
                           "... x earlier bytes of output "
                           "are only in the task's log file ...\n"}) {
    EXPECT_FALSE(proto::RunOutputEarlierBytes(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace halyard::client
