#include "libs/finder/line_matcher.h"

#include <re2/re2.h>

#include <cctype>
#include <cstring>
#include <string>

namespace halyard::finder {
namespace {

re2::StringPiece piece(std::string_view text) { return re2::StringPiece(text.data(), text.size()); }

// A line followed by "\r\n" loses the "\r" too.
std::string_view withoutCr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Whether running the pattern over a block of lines in multi-line mode can stand in for running
// it on each line. "\A" and "\z" would only see the block's ends, and a flag group that clears
// "m" would do the same for "^" and "$". The test is textual, so an escaped look-alike (such as
// "\\A") also sends the pattern down the line-by-line path: slower, never wrong.
bool blockScanFits(std::string_view expr) {
  if (expr.find("\\A") != std::string_view::npos) return false;
  if (expr.find("\\z") != std::string_view::npos) return false;
  for (size_t i = expr.find("(?"); i != std::string_view::npos; i = expr.find("(?", i + 2)) {
    bool cleared = false;
    for (size_t j = i + 2; j < expr.size(); ++j) {
      const char c = expr[j];
      if (c == '-') {
        cleared = true;
      } else if (c == 'm' && cleared) {
        return false;
      } else if (std::isalpha(static_cast<unsigned char>(c)) == 0) {
        break;
      }
    }
  }
  return true;
}

// The position of the first "\n" of `lines` at or after `from`, or `last` (the final one).
size_t lineEnd(std::string_view lines, size_t from, size_t last) {
  const void* nl = std::memchr(lines.data() + from, '\n', last - from);
  return nl == nullptr ? last : static_cast<size_t>(static_cast<const char*>(nl) - lines.data());
}

// Whether `expr` may have a "|" outside every group, erring towards yes: the scan knows escapes
// and character classes, and gives up on "\Q" quotes.
bool mayAlternateAtTop(std::string_view expr) {
  int depth = 0;
  for (size_t i = 0; i < expr.size(); ++i) {
    const char c = expr[i];
    if (c == '\\') {
      if (i + 1 < expr.size() && expr[i + 1] == 'Q') return true;
      ++i;
    } else if (c == '[') {
      // A "]" right after "[" or "[^" belongs to the class; so do "[:name:]" and escapes.
      size_t j = i + 1;
      if (j < expr.size() && expr[j] == '^') ++j;
      if (j < expr.size() && expr[j] == ']') ++j;
      for (; j < expr.size() && expr[j] != ']'; ++j) {
        if (expr[j] == '\\') {
          ++j;
        } else if (expr[j] == '[' && j + 1 < expr.size() && expr[j + 1] == ':') {
          const size_t close = expr.find(":]", j + 2);
          if (close == std::string_view::npos) return true;
          j = close + 1;
        }
      }
      i = j;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (c == '|' && depth <= 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

LineMatcher::~LineMatcher() = default;

Result<std::unique_ptr<LineMatcher>> LineMatcher::Compile(std::string_view expr, Search search) {
  RE2::Options options(RE2::Quiet);
  auto exact = std::make_unique<RE2>(piece(expr), options);
  if (!exact->ok()) return Status::Error(exact->error());

  std::unique_ptr<LineMatcher> matcher(new LineMatcher);
  if (expr.empty()) return matcher;
  matcher->exact_ = std::move(exact);
  // The engine's compile time grows much faster than the program (repeated alternations take it
  // seconds at a few thousand instructions), RE2's linearly: a larger program is left to RE2.
  constexpr int kMaxPrefilterProgram = 500;
  if (search == Search::kAuto && matcher->exact_->ProgramSize() <= kMaxPrefilterProgram) {
    matcher->prefilter_ = Prefilter::Compile(expr);
  }
  if (!blockScanFits(expr)) return matcher;

  // The scanner is the pattern in multi-line mode, so that one search covers a whole block and
  // RE2 can skip ahead to a literal prefix. It is kept from matching a line end, so its matches
  // stay within a line ("\C" aside). An anchored pattern has no prefix to skip to, so its
  // leading "^" goes: if there is no "|" outside a group, it becomes the "\n" that ends the line
  // before, and the line after a match's "\n" is the candidate (such matches may run on into later
  // lines); otherwise it is simply dropped (which only ever adds matches) and every candidate is
  // confirmed with the pattern itself.
  std::string_view body = expr;
  const bool anchored =
      body.front() == '^' && (body.size() == 1 || std::strchr("*+?{", body[1]) == nullptr);
  if (anchored) body.remove_prefix(1);
  matcher->at_line_start_ = anchored && !mayAlternateAtTop(body);
  options.set_never_nl(!matcher->at_line_start_);
  auto scanner = std::make_unique<RE2>(
      (matcher->at_line_start_ ? "(?m)\\n" : "(?m)") + std::string(body), options);
  if (!scanner->ok()) {  // not expected; each line is tested then
    matcher->at_line_start_ = false;
    return matcher;
  }
  matcher->scanner_ = std::move(scanner);
  matcher->verify_ = anchored && !matcher->at_line_start_;
  matcher->has_dollar_ = expr.find('$') != std::string_view::npos;
  return matcher;
}

bool LineMatcher::MatchLine(std::string_view line) const {
  return exact_ == nullptr || RE2::PartialMatch(piece(line), *exact_);
}

bool LineMatcher::scanEachLine(std::string_view lines, LineSink& sink) const {
  const char* at = lines.data();
  const char* const end = at + lines.size();
  while (at < end) {
    const char* nl = static_cast<const char*>(std::memchr(at, '\n', end - at));
    const std::string_view line = withoutCr(std::string_view(at, nl - at));
    if (MatchLine(line) && !sink.Take(line)) return false;
    at = nl + 1;
  }
  return true;
}

LineMatcher::Scratch LineMatcher::NewScratch() const {
  if (prefilter_ == nullptr) return Scratch(nullptr, [](Prefilter::Scratch*) {});
  return prefilter_->NewScratch();
}

bool LineMatcher::ScanLines(std::string_view lines, Prefilter::Scratch* scratch,
                            LineSink& sink) const {
  if (lines.empty()) return true;
  if (prefilter_ == nullptr || scratch == nullptr) return scanWithPattern(lines, sink);
  const char* const base = lines.data();
  const size_t size = lines.size();
  size_t pos = 0;  // the start of the first line not yet settled
  const bool exact = prefilter_->Exact();
  const Prefilter::ScanEnd end = prefilter_->Scan(lines, *scratch, [&](size_t at) {
    // A candidate ends at `at`: the line holding that byte may match. One that ends past the
    // last "\n" belongs to no line here.
    if (at < pos || at >= size) return true;
    size_t begin = pos;
    if (const void* nl = ::memrchr(base + pos, '\n', at - pos)) {
      begin = static_cast<size_t>(static_cast<const char*>(nl) - base) + 1;
    }
    const size_t stop = lineEnd(lines, at, size - 1);
    pos = stop + 1;
    const std::string_view line = withoutCr(std::string_view(base + begin, stop - begin));
    return (!exact && !MatchLine(line)) || sink.Take(line);
  });
  switch (end) {
    case Prefilter::ScanEnd::kDone:
      return true;
    case Prefilter::ScanEnd::kStopped:
      return false;
    case Prefilter::ScanEnd::kFailed:
      break;
  }
  return scanWithPattern(lines.substr(pos), sink);
}

bool LineMatcher::scanWithPattern(std::string_view lines, LineSink& sink) const {
  if (lines.empty()) return true;
  // The scanner's "$" does not match before the "\r" of a "\r\n".
  if (exact_ == nullptr || scanner_ == nullptr ||
      (has_dollar_ && std::memchr(lines.data(), '\r', lines.size()) != nullptr)) {
    return scanEachLine(lines, sink);
  }
  return at_line_start_ ? scanLineStarts(lines, sink) : scanBlock(lines, sink);
}

bool LineMatcher::takeCandidate(std::string_view line, const char* match_end, bool verify,
                                LineSink& sink) const {
  // A scanner match that stays within a line without a "\r" at its end saw the same bytes and
  // the same boundaries as the pattern run on that line alone: it needs no second look.
  const bool in_line = match_end <= line.data() + line.size();
  const bool cr_end = !line.empty() && line.back() == '\r';
  line = withoutCr(line);
  if ((verify || !in_line || cr_end) && !MatchLine(line)) return true;
  return sink.Take(line);
}

bool LineMatcher::scanBlock(std::string_view lines, LineSink& sink) const {
  const char* const base = lines.data();
  const size_t last = lines.size() - 1;  // the final "\n", left out of the searched text so
                                         // that "$" matches before it and "^" not after it
  size_t pos = 0;
  while (pos <= last) {
    const re2::StringPiece text(base + pos, last - pos);
    re2::StringPiece found;
    if (!scanner_->Match(text, 0, text.size(), RE2::UNANCHORED, &found, 1)) break;
    const size_t at = static_cast<size_t>(found.data() - base);
    size_t begin = pos;
    if (const void* nl = ::memrchr(base + pos, '\n', at - pos)) {
      begin = static_cast<size_t>(static_cast<const char*>(nl) - base) + 1;
    }
    const size_t end = lineEnd(lines, at, last);
    if (!takeCandidate(std::string_view(base + begin, end - begin), found.data() + found.size(),
                       verify_, sink)) {
      return false;
    }
    pos = end + 1;
  }
  return true;
}

bool LineMatcher::scanLineStarts(std::string_view lines, LineSink& sink) const {
  const char* const base = lines.data();
  const size_t last = lines.size() - 1;
  // The first line has no "\n" before it in the block.
  size_t end = lineEnd(lines, 0, last);
  const std::string_view first = withoutCr(std::string_view(base, end));
  if (MatchLine(first) && !sink.Take(first)) return false;
  // Each search starts at the "\n" before the next line and stops short of the final one.
  while (end < last) {
    const re2::StringPiece text(base + end, last - end);
    re2::StringPiece found;
    if (!scanner_->Match(text, 0, text.size(), RE2::UNANCHORED, &found, 1)) break;
    const size_t begin = static_cast<size_t>(found.data() - base) + 1;
    end = lineEnd(lines, begin, last);
    if (!takeCandidate(std::string_view(base + begin, end - begin), found.data() + found.size(),
                       false, sink)) {
      return false;
    }
  }
  return true;
}

}  // namespace halyard::finder
