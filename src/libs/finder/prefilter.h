// Prefilter: finds the lines of a block that may match a search pattern, across the whole block
// in one pass, so that only those lines need the pattern itself. It may name lines that do not
// match; it never misses one that does.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace halyard::finder {

class Prefilter {
 public:
  // Per-thread working memory of a scan; one per reading thread.
  class Scratch;

  // A prefilter for `expr` (RE2 syntax, already known to compile), or null when this build has
  // no prefilter engine, `expr` uses anything whose prefilter form could miss a line, or the form
  // is longer than 512 bytes (then the caller tests lines with the pattern itself). The engine's
  // compile time grows much faster than the form: the caller keeps large patterns from it.
  static std::unique_ptr<Prefilter> Compile(std::string_view expr);
  ~Prefilter();
  Prefilter(const Prefilter&) = delete;
  Prefilter& operator=(const Prefilter&) = delete;

  // Working memory for Scan, for use by one thread at a time. Null if it cannot be had.
  std::unique_ptr<Scratch, void (*)(Scratch*)> NewScratch() const;

  enum class ScanEnd { kDone, kStopped, kFailed };

  // Scans `lines` (whole lines, each ended by "\n", the "\r" of a "\r\n" included; at most
  // 4 GiB) and calls `candidate(end)` with the end offset of each possible match, in increasing
  // order, until it returns false (kStopped). Every line that the pattern matches on its own
  // (without its line end) contains or ends at one of the offsets. kFailed: the engine failed
  // part way, and the lines after the last candidate are the caller's to test. Thread-safe
  // with a scratch of its own.
  ScanEnd Scan(std::string_view lines, Scratch& scratch,
               const std::function<bool(size_t end)>& candidate) const;

  // Whether every offset that Scan reports ends a match of the pattern that lies within one
  // line, so that the line matches without a second look.
  bool Exact() const;

  // The form of `expr` that the engine compiles: "" when there is none (see Compile). With
  // `exact`, whether the form's matches are the pattern's own. Exposed for tests.
  static std::string EngineForm(std::string_view expr, bool* exact = nullptr);

 private:
  struct Engine;
  explicit Prefilter(std::unique_ptr<Engine> engine);
  std::unique_ptr<Engine> engine_;
};

}  // namespace halyard::finder
