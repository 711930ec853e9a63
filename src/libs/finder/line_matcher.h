// LineMatcher: a compiled search pattern that picks the matching lines out of a block of text.
// A line is matched on its own, without its line end, as if it were the whole text.
#pragma once

#include <memory>
#include <string_view>

#include "libs/finder/prefilter.h"
#include "libs/status.h"

namespace re2 {
class RE2;
}

namespace halyard::finder {

// Receives the matching lines of a reading, in file order.
class LineSink {
 public:
  virtual ~LineSink() = default;
  // One matching line, its line end removed; the view is valid during the call only. False
  // stops the reading.
  virtual bool Take(std::string_view line) = 0;
  // Polled before each read of the file: true stops the reading.
  virtual bool Stopped() const = 0;
};

class LineMatcher {
 public:
  // Whether blocks are searched with a prefilter where the pattern allows one (kAuto), or only
  // with the pattern itself (kPatternOnly). Both give the same lines.
  enum class Search { kAuto, kPatternOnly };

  // Compiles `expr` (RE2 syntax). The empty pattern matches every line. On a syntax error, the
  // error is RE2's text, e.g. "missing ): task_(\d+". Nothing is printed. A pattern whose RE2
  // program is larger than 500 instructions gets no prefilter, whose compile time would grow
  // much faster than RE2's.
  static Result<std::unique_ptr<LineMatcher>> Compile(std::string_view expr,
                                                      Search search = Search::kAuto);
  ~LineMatcher();
  LineMatcher(const LineMatcher&) = delete;
  LineMatcher& operator=(const LineMatcher&) = delete;

  // Whether blocks are scanned with a prefilter. Exposed for tests.
  bool HasPrefilter() const { return prefilter_ != nullptr; }

  // Whether `line` (without its line end) matches. Thread-safe.
  bool MatchLine(std::string_view line) const;

  // Per-thread working memory of ScanLines; null when the matcher needs none.
  using Scratch = std::unique_ptr<Prefilter::Scratch, void (*)(Prefilter::Scratch*)>;
  Scratch NewScratch() const;

  // Hands each matching line of `lines` to `sink`, in order. `lines` holds whole lines, each
  // ended by "\n" (a "\r" right before it belongs to the line end). Returns false when the sink
  // stopped the scan. Thread-safe, given a scratch from NewScratch() per thread.
  bool ScanLines(std::string_view lines, Prefilter::Scratch* scratch, LineSink& sink) const;

 private:
  LineMatcher() = default;
  bool scanWithPattern(std::string_view lines, LineSink& sink) const;
  bool scanEachLine(std::string_view lines, LineSink& sink) const;
  bool scanBlock(std::string_view lines, LineSink& sink) const;
  // Passes `line` (with its "\r" if any; a scanner match ends at `match_end`) on to `sink` if
  // it matches, confirming with `exact_` where the scanner match does not settle it. False when
  // the sink stops.
  bool takeCandidate(std::string_view line, const char* match_end, bool verify,
                     LineSink& sink) const;
  bool scanLineStarts(std::string_view lines, LineSink& sink) const;

  std::unique_ptr<re2::RE2> exact_;  // the pattern itself, run on one line; null: match all
  // Finds candidate lines in a whole block at once (null: test each line with `exact_`). Every
  // line that `exact_` matches holds the start of a match of it (with `at_line_start_`: the
  // "\n" right before the line does); see Compile for when the converse holds.
  std::unique_ptr<re2::RE2> scanner_;
  bool at_line_start_ = false;
  bool verify_ = false;      // the "^" was dropped: confirm each candidate with `exact_`
  bool has_dollar_ = false;  // the scanner's "$" misses a line end of "\r\n": scan lines one by one
  std::unique_ptr<Prefilter> prefilter_;  // null: no prefilter for this pattern
};

}  // namespace halyard::finder
