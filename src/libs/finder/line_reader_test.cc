#include "libs/finder/line_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "libs/finder/line_matcher.h"
#include "libs/finder/prefilter.h"

namespace halyard::finder {
namespace {

using ::testing::ElementsAreArray;

class CollectingSink final : public LineSink {
 public:
  bool Take(std::string_view line) override {
    lines.emplace_back(line);
    return true;
  }
  bool Stopped() const override { return false; }
  std::vector<std::string> lines;
};

// Reads `text` through a pipe that a writer fills in pieces of 1 to `max_write` bytes, so that
// the reader sees reads of every size, and returns the lines `pattern` accepts.
std::vector<std::string> readThroughPipe(const std::string& text, const std::string& pattern,
                                         size_t max_write, unsigned seed,
                                         LineMatcher::Search search = LineMatcher::Search::kAuto,
                                         size_t block_size = kReadBlockSize) {
  Result<std::unique_ptr<LineMatcher>> matcher = LineMatcher::Compile(pattern, search);
  EXPECT_TRUE(matcher.ok()) << matcher.status().message();
  if (!matcher.ok()) return {};
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::thread writer([&text, max_write, seed, fd = fds[1]] {
    std::mt19937 random(seed);
    size_t at = 0;
    while (at < text.size()) {
      const size_t want = std::min<size_t>(text.size() - at, 1 + random() % max_write);
      const ssize_t n = ::write(fd, text.data() + at, want);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    ::close(fd);
  });
  CollectingSink sink;
  ReadMatchingLines(fds[0], **matcher, sink, block_size);
  writer.join();
  ::close(fds[0]);
  return sink.lines;
}

// The lines of `text` as a line buffer of kLineBufferSize bytes cuts them, written down as
// directly as possible: from each line's start, look for "\n" within the buffer's reach.
std::vector<std::string> expectedLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    const size_t reach = std::min(text.size() - at, kLineBufferSize);
    const size_t nl = text.substr(at, reach).find('\n');
    std::string line;
    if (nl != std::string::npos) {
      line = text.substr(at, nl);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      at += nl + 1;
    } else if (reach == kLineBufferSize) {
      const size_t size = text[at + reach - 1] == '\r' ? reach - 1 : reach;
      line = text.substr(at, size);
      at += size;
    } else {
      line = text.substr(at);
      at = text.size();
    }
    lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> expectedMatches(const std::string& text, const std::string& pattern) {
  std::vector<std::string> lines = expectedLines(text);
  if (pattern.empty()) return lines;
  const RE2 re(pattern, RE2::Quiet);
  std::erase_if(lines, [&](const std::string& line) { return !RE2::PartialMatch(line, re); });
  return lines;
}

std::string repeat(char c, size_t n) { return std::string(n, c); }

TEST(ReadMatchingLinesTest, CutsLinesAsTheLineBufferDoes) {
  const std::string x4095 = repeat('x', 4095);
  const std::string x4096 = repeat('x', 4096);
  const struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> lines;
  } cases[] = {
      {"empty file", "", {}},
      {"plain lines", "a\nb\n", {"a", "b"}},
      {"last line without a line end", "a\nb", {"a", "b"}},
      {"\\r\\n ends", "a\r\nb\r\n", {"a", "b"}},
      {"only the \\r right before \\n goes", "a\r\r\nb\rc\n", {"a\r", "b\rc"}},
      {"a \\r at the end of the file stays", "a\r", {"a\r"}},
      {"empty lines", "\n\n", {"", ""}},
      {"10000 bytes: three pieces", repeat('x', 10000) + "\n", {x4096, x4096, repeat('x', 1808)}},
      {"4096 bytes: a piece, then an empty line", x4096 + "\nz\n", {x4096, "", "z"}},
      {"4095 bytes then \\r\\n: the \\r moves to the next read",
       x4095 + "\r\nz\n",
       {x4095, "", "z"}},
      {"a piece ending in \\r that does not start a line end", x4095 + "\ryy\n", {x4095, "\ryy"}},
      {"a long last line without a line end", repeat('x', 8193), {x4096, x4096, "x"}},
  };
  for (const Case& c : cases) {
    for (const size_t max_write : {size_t{1} << 16, size_t{7}}) {
      for (const size_t block_size : {kLineBufferSize + 1, kReadBlockSize}) {
        EXPECT_THAT(
            readThroughPipe(c.text, "", max_write, 1, LineMatcher::Search::kAuto, block_size),
            ElementsAreArray(c.lines))
            << c.what << ", writes up to " << max_write << ", blocks of " << block_size;
      }
    }
    EXPECT_THAT(expectedLines(c.text), ElementsAreArray(c.lines)) << c.what << " (test model)";
  }
}

// A text that mixes short lines, "\r\n" and lone "\r", empty lines, non-ASCII text (the
// Kelvin sign and the long s, which fold to k and s), bytes that are not UTF-8, and lines around
// and far beyond the buffer's size, some with words across the cuts.
std::string mixedText(unsigned seed) {
  static const char* const kParts[] = {
      "alpha",    "beta ", "task_12 ", "task_(7)", "ERROR",   "error", " ",
      "\t",       "é",     "日志",     "x",        "$",       "a",     "b",
      "\r",       "\n",    "\n",       "\n",       "\r\n",    "\r\n",  "\xe2\x84\xaa",
      "\xc5\xbf", "\xff",  "\xc3",     "status=7", "timeout", "k",     "S",
      "{",        "\n",
  };
  std::mt19937 random(seed);
  std::string text;
  while (text.size() < 60000) {
    const unsigned roll = random() % 100;
    if (roll < 2) {
      text += repeat('x', 4090 + random() % 12);  // around the buffer's size
    } else if (roll < 3) {
      text += repeat('a', 9000 + random() % 3000);
    } else if (roll < 4) {
      while (random() % 1500 != 0) text += random() % 2 == 0 ? "alpha " : "ERROR\r";
    } else {
      text += kParts[random() % std::size(kParts)];
    }
  }
  return text;
}

// Every pattern is run both on whole blocks of lines and line by line, depending on its form
// and on the text; each path has to agree with matching the lines one at a time.
TEST(ReadMatchingLinesTest, AgreesWithMatchingEachLineOnItsOwn) {
  const char* const patterns[] = {
      "",
      "a",
      "alpha",
      "ERROR",
      "(?i)error",
      "^a",
      "^alpha",
      "a$",
      "^$",
      "^",
      "$",
      "x*",
      "\\bbeta\\b",
      "\\s$",
      "\\s",
      "[^a]",
      "^[^x]*$",
      "a.b",
      "(?s)a.b",
      "\\Ca",
      "a\\C",
      "\\n",
      "\\r",
      "\\r$",
      "(?-m)^a",
      "(?m)^a",
      "\\Aa",
      "a\\z",
      "^a|b$",
      "task_\\(7\\)",
      "é",
      "日志$",
      "^\\Qtask_(\\E",
      "x{1000}",
      "^x+$",
      "^a+$",
      "\\$",
      "(a|b)+$",
      "^(?:beta|a)",
      "\\Bx",
      "^\\s*$",
      "[[:space:]]b",
      "^[^a]",
      "^[^a]{0,3}b",
      "^.*é",
      "^a|b",
      "^beta|a",
      "^b|ERROR",
      "^(x|a)",
      "^a(l|b)",
      "^\\|a|b",
      "^[|(]a|b",
      "^[[:alpha:](]|x",
      "^(a)|b",
      "^[]|]|a",
      "^(?s)a.b",
      "^a\\Cb",
      // Forms a prefilter has to get right: folding beyond ASCII, "." and negated classes over
      // multi-byte and broken UTF-8, "$" before "\r\n", alternations, repeats and literals.
      "(?i)k",
      "(?i)ALPHA",
      "(?i)[a-z]s",
      "(?i:error)|K",
      "K$",
      "s",
      "a.a",
      "x.$",
      "é.",
      "[^a-z]b",
      "[^x]{2}$",
      "[^ab]",
      "\\w+$",
      "\\d",
      "timeout|ERROR",
      "^(timeout|ERROR)$",
      "status=[1-9]",
      "a{2,}b",
      "a{02}",
      "x{,2}",
      "a{",
      "\\{",
      "(?P<w>alpha) beta",
      "(?s:.)b",
      "[[:^alpha:]]a",
      "\\x{212A}",
      "\\xff",
      "\\pL$",
      "[\\]a]x",
      "\\bERROR\\b",
      "ERROR$",
      "^.*ERROR.*(alpha|timeout)",
      "(?U)a+b",
      "alpha \\r?$",
  };
  for (unsigned seed = 1; seed <= 4; ++seed) {
    const std::string text = mixedText(seed);
    for (const char* pattern : patterns) {
      const std::vector<std::string> expected = expectedMatches(text, pattern);
      for (const LineMatcher::Search search :
           {LineMatcher::Search::kAuto, LineMatcher::Search::kPatternOnly}) {
        for (const size_t block_size : {kLineBufferSize + 1, size_t{10007}, kReadBlockSize}) {
          EXPECT_THAT(readThroughPipe(text, pattern, 5000, seed, search, block_size),
                      ElementsAreArray(expected))
              << "pattern " << pattern << ", text " << seed << ", blocks of " << block_size
              << (search == LineMatcher::Search::kAuto ? "" : ", pattern only");
        }
      }
    }
  }
}

TEST(PrefilterTest, TheEngineLoadsAtTheFirstSearchAndFindsTheCandidateLines) {
#ifndef HALYARD_HAVE_HYPERSCAN
  GTEST_SKIP() << "built without the prefilter engine";
#endif
  const std::unique_ptr<Prefilter> prefilter = Prefilter::Compile("needle");
  ASSERT_NE(prefilter, nullptr);
  EXPECT_TRUE(prefilter->Exact());
  const auto scratch = prefilter->NewScratch();
  ASSERT_NE(scratch, nullptr);
  std::vector<size_t> ends;
  EXPECT_EQ(prefilter->Scan("hay\nneedle here\nhay needle\n", *scratch,
                            [&](size_t end) {
                              ends.push_back(end);
                              return true;
                            }),
            Prefilter::ScanEnd::kDone);
  EXPECT_EQ(ends, (std::vector<size_t>{10, 26}));
}

// The prefilter may name too many lines, never too few; whatever it cannot be sure of it
// leaves to the pattern. An exact form's lines take no second look, so it must not match a
// "\n", a "\r" or anything the pattern would not. These choices are worth pinning down.
TEST(PrefilterTest, RefusesFormsItCouldMissAndTrustsOnlyExactOnes) {
  enum Form { kNone, kCandidates, kExact };
  const struct Case {
    const char* pattern;
    Form form;
    const char* why;
  } cases[] = {
      {"timeout waiting", kExact, "a literal"},
      {"status=[1-9]", kExact, "a class"},
      {"\\bjob-\\d+ (done|failed)", kExact, "word boundaries, repeats and an alternation"},
      {"^2018.*(timeout|refused)$", kCandidates, "\".\" and \"$\" are widened"},
      {"[^a]", kCandidates, "a negated class is widened"},
      {"a\\sb", kCandidates, "\\s takes \"\\n\""},
      {"a[[:space:]]", kCandidates, "a POSIX class may take \"\\n\""},
      {"a\\r", kCandidates, "a \"\\r\" may be the line end's"},
      {"(?i)error", kCandidates, "folding that stays in ASCII, confirmed"},
      {"(?i)kill", kNone, "k folds to the Kelvin sign"},
      {"(?i)[a-c]", kNone, "a folded class"},
      {"(?-i:k)(?i)x", kNone, "folding anywhere with a k anywhere: the check is textual"},
      {"\\Aa", kNone, "\\A would see the block's start"},
      {"a\\z", kNone, "\\z would see the block's end"},
      {"\\xe9", kNone, "a code point the engine would read as a byte"},
      {"\\pL", kNone, "a Unicode class"},
      {"\\W", kNone, "a negated class taking multi-byte code points"},
      {"[[:^digit:]]", kNone, "a negated POSIX class"},
      {"é", kNone, "a non-ASCII pattern"},
      {"(?m)^a", kNone, "multi-line mode"},
      {"\\Qa.b\\E", kNone, "a quoted run"},
      {"\\Ca", kNone, "a single byte"},
      {"", kNone, "the empty pattern takes every line anyway"},
  };
  for (const Case& c : cases) {
    bool exact = false;
    const bool has_form = !Prefilter::EngineForm(c.pattern, &exact).empty();
    EXPECT_EQ(has_form ? (exact ? kExact : kCandidates) : kNone, c.form)
        << c.pattern << ": " << c.why;
  }
}

// The engine's compile time grows much faster than the pattern: a search pattern of a few KiB,
// or a short one with many repeats, took it seconds to minutes. Such patterns are left to RE2.
TEST(LineMatcherTest, LargePatternsGetNoPrefilter) {
#ifndef HALYARD_HAVE_HYPERSCAN
  GTEST_SKIP() << "built without the prefilter engine";
#endif
  const struct Case {
    const char* what;
    std::string pattern;
    bool prefilter;
  } cases[] = {
      {"a literal", "needle", true},
      {"literals around a folding switch", std::string(4000, 'x') + "(?i)" + std::string(4000, 'x'),
       false},
      {"\".\" between short literals: a form of 758 bytes, a program of 426",
       "ab.ab.ab.ab.ab.ab.ab.ab.ab.ab.ab.ab.ab.ab.ab.ab.ab.ab.ab.ab."
       "ab.ab.ab.ab.ab.ab.ab.ab.ab.ab.ab.ab.ab.ab.ab.ab.ab.ab.ab.ab.ab.ab",
       false},
      {"a program of 484 instructions", "(a|bc|def){60}", true},
      {"a program of 964 instructions", "(a|bc|def){120}", false},
  };
  for (const Case& c : cases) {
    Result<std::unique_ptr<LineMatcher>> matcher = LineMatcher::Compile(c.pattern);
    ASSERT_TRUE(matcher.ok()) << c.what;
    EXPECT_EQ((*matcher)->HasPrefilter(), c.prefilter) << c.what;
  }
  EXPECT_FALSE(Prefilter::EngineForm(std::string(512, 'x')).empty());
  EXPECT_TRUE(Prefilter::EngineForm(std::string(513, 'x')).empty());
}

// RE2 reads "{" as a repeat only before a count of one to nine digits without a leading zero;
// anything else is a literal, which the engine must see as one too, or it would miss "a{02}"
// and, exact, take "aa".
TEST(PrefilterTest, RepeatsAreReadAsRE2ReadsThem) {
  const struct Case {
    const char* pattern;
    const char* form;
  } cases[] = {
      {"a{2}", "a{2}"},     {"a{2,}", "a{2,}"},       {"a{2,3}", "a{2,3}"},
      {"a{0}", "a{0}"},     {"a{02}", "a\\{02}"},     {"a{2,03}", "a\\{2,03}"},
      {"a{,2}", "a\\{,2}"}, {"a{2,,3}", "a\\{2,,3}"}, {"a{1234567890}", "a\\{1234567890}"},
      {"a{2", "a\\{2"},     {"a{ 2}", "a\\{ 2}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Prefilter::EngineForm(c.pattern), c.form) << c.pattern;
  }
}

TEST(LineMatcherTest, InvalidPatternGivesTheCompilerText) {
  const struct Case {
    const char* pattern;
    const char* error;
  } cases[] = {
      {"task_(\\d+", "missing ): task_(\\d+"},
      {"a)", "unexpected ): a)"},
      {"*", "no argument for repetition operator: *"},
      {"\xff", "invalid UTF-8"},
  };
  for (const Case& c : cases) {
    Result<std::unique_ptr<LineMatcher>> matcher = LineMatcher::Compile(c.pattern);
    ASSERT_FALSE(matcher.ok()) << c.pattern;
    EXPECT_EQ(matcher.status().message(), c.error) << c.pattern;
  }
}

}  // namespace
}  // namespace halyard::finder
