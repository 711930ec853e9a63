/*
 * Checks splitArgs against a table of texts and the argument lists they must give: single blanks
 * split, runs of blanks and white-space-only pieces leave nothing, and all other bytes pass
 * through unchanged.
 */
#include "client/runner/args.h"

#include <gtest/gtest.h>

namespace halyard::client {
namespace {

TEST(SplitArgsTest, Table) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"empty text", "", {}},
      {"blanks only", "   ", {}},
      {"one argument", "localhost", {"localhost"}},
      {"several arguments", "-n 2 localhost", {"-n", "2", "localhost"}},
      {"two blanks make no empty argument", "a  b", {"a", "b"}},
      {"leading and trailing blanks", " a b ", {"a", "b"}},
      {"quotes are passed through", "'a  b' \"c\"", {"'a", "b'", "\"c\""}},
      {"a tab is no separator", "a\tb", {"a\tb"}},
      {"a piece of white space only is dropped", "a \t\n b", {"a", "b"}},
      {"a tab next to text is kept", "a\t b", {"a\t", "b"}},
      {"unicode white space counts as blank", "a \xC2\xA0\xE3\x80\x80 b", {"a", "b"}},
      {"bytes that are not UTF-8 are kept", "a \xC2 b", {"a", "\xC2", "b"}},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so every failing case is reported, each named
  // by its `what`.
  for (const Case& c : cases) {
    EXPECT_EQ(splitArgs(c.text), c.want) << c.what;
  }
}

}  // namespace
}  // namespace halyard::client
