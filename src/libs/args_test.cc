/*
 * Table tests of argument splitting. They cover the blank mode through both SplitArgsAtBlanks and
 * SplitArgs, which must agree, the quoted mode's words, and the quoted mode's errors with their
 * exact messages. Each case carries a description that is printed when it fails.
 */
#include "libs/args.h"

#include <gtest/gtest.h>

namespace halyard {
namespace {

using Args = std::vector<std::string>;

// In the blank mode only the space byte cuts: quotes are kept, a tab beside text stays in its
// piece, a piece of white space only vanishes, and bytes that are not valid UTF-8 make a piece
// that is kept.
TEST(SplitArgsAtBlanksTest, Table) {
  struct Case {
    const char* what;
    std::string text;
    Args want;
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
  for (const Case& c : cases) {
    EXPECT_EQ(SplitArgsAtBlanks(c.text), c.want) << c.what;
    // The blank mode never fails, so value() can be read here.
    EXPECT_EQ(SplitArgs(c.text, ArgsMode::kBlanks).value(), c.want) << c.what;
  }
}

// Each case shows one rule of the quoted mode; raw strings keep backslashes as written, while the
// newline cases use ordinary literals so that \n is a real newline.
TEST(SplitQuotedArgsTest, Words) {
  struct Case {
    const char* what;
    std::string text;
    Args want;
  } cases[] = {
      {"empty text", "", {}},
      {"separators only", " \t\n ", {}},
      {"blanks, tabs and newlines separate; runs make no empty word",
       " a \t b\n\nc ",
       {"a", "b", "c"}},
      {"single quotes keep blanks", "-c 'echo a && echo b'", {"-c", "echo a && echo b"}},
      {"single quotes keep backslashes and double quotes", R"('a\"b\\')", {R"(a\"b\\)"}},
      {"double quotes keep blanks and single quotes", R"("it's  here")", {"it's  here"}},
      {"double quotes: \\ \" \\$ \\` are escaped", R"("\\ \" \$ \`")", {R"(\ " $ `)"}},
      {"double quotes: other backslashes stay", R"("a\nb\'")", {R"(a\nb\')"}},
      {"double quotes: backslash newline is dropped", "\"a\\\nb\"", {"ab"}},
      {"double quotes keep a newline", "\"a\nb\"", {"a\nb"}},
      {"backslash keeps a blank inside a word", R"(a\ b c)", {"a b", "c"}},
      {"backslash keeps quotes and itself", R"(\'\"\\)", {R"('"\)"}},
      {"backslash newline joins the word", "a\\\nb", {"ab"}},
      {"backslash newline alone makes no word", "a \\\n b", {"a", "b"}},
      {"touching pieces form one word", R"('a'"b"c)", {"abc"}},
      {"empty quoted arguments", R"('' "" x)", {"", "", "x"}},
      {"an empty quoted piece inside a word adds nothing", R"(a''b)", {"ab"}},
      {"no expansion, no operators",
       R"($HOME ~ * ?.txt [a] `id` $(id) # a|b;c&d<e>f)",
       {"$HOME", "~", "*", "?.txt", "[a]", "`id`", "$(id)", "#", "a|b;c&d<e>f"}},
      {"$ stays literal in double quotes", R"("$HOME/*")", {"$HOME/*"}},
      {"UTF-8 passes through, non-ASCII space does not separate",
       "'h\xC3\xA9llo w\xC3\xB6rld' \xE6\x97\xA5\xE6\x9C\xAC\xC2\xA0x",
       {"h\xC3\xA9llo w\xC3\xB6rld", "\xE6\x97\xA5\xE6\x9C\xAC\xC2\xA0x"}},
  };
  for (const Case& c : cases) {
    Result<Args> got = SplitArgs(c.text, ArgsMode::kQuoted);
    // ASSERT ends the whole test at the first case that fails, since no value can be read from an
    // error.
    ASSERT_TRUE(got.ok()) << c.what << ": " << got.status().message();
    EXPECT_EQ(*got, c.want) << c.what;
  }
}

TEST(SplitQuotedArgsTest, Errors) {
  struct Case {
    const char* what;
    std::string text;
    std::string want;
  } cases[] = {
      {"unterminated single quote", "a 'b c", "unterminated single quote (opened at byte 3)"},
      {"a double quote inside single quotes does not close them", "'a\"",
       "unterminated single quote (opened at byte 1)"},
      {"unterminated double quote", "x\"y", "unterminated double quote (opened at byte 2)"},
      {"an escaped double quote does not close", R"("a\")",
       "unterminated double quote (opened at byte 1)"},
      {"trailing lone backslash", "a b\\", "a backslash ends the arguments: it escapes nothing"},
      {"an escaped backslash at the end is fine, the lone one is not", R"(a\\\)",
       "a backslash ends the arguments: it escapes nothing"},
  };
  for (const Case& c : cases) {
    // Called directly rather than through SplitArgs, which passes kQuoted text to it.
    Result<Args> got = SplitQuotedArgs(c.text);
    ASSERT_FALSE(got.ok()) << c.what;
    EXPECT_EQ(got.status().message(), c.want) << c.what;
  }
}

}  // namespace
}  // namespace halyard
