/*
 * Checks that ReplaceEmpty swaps in "*" only for empty or Unicode-blank text, keeping any other
 * text unchanged, including UTF-8 that does not decode.
 */
#include "libs/replace_empty.h"

#include <gtest/gtest.h>

#include <string>

namespace halyard {
namespace {

// The last three cases are near-misses: U+200B lacks the White_Space property, and bytes that fail
// decoding always count as text.
TEST(ReplaceEmpty, ReplacesOnlyBlankText) {
  struct Case {
    std::string str;
    const char* want;
    const char* shows;
  } cases[] = {
      {"", "*", "empty text is replaced"},
      {"   ", "*", "blanks are replaced"},
      {"\t\n\v\f\r ", "*", "every ASCII white space"},
      {"\u00a0\u3000\u2003\u0085", "*", "Unicode white space"},
      {" x ", " x ", "other text stays untrimmed"},
      {"x", "x", "plain text stays"},
      {"\u200b", "\u200b", "a zero-width space is not white space"},
      {"\xc2", "\xc2", "truncated UTF-8 is not white space"},
      {"\xc0\xa0", "\xc0\xa0", "an overlong blank is not white space"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReplaceEmpty(c.str, "*"), c.want) << c.shows;
  }
}

}  // namespace
}  // namespace halyard
