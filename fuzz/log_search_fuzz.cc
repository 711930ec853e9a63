// Task-log search against RE2 run on each line on its own. Input: one byte of options, then the
// pattern up to the first "\n" (with option bit 7: up to the first NUL, so that it may hold
// "\n"), then the text, written out as many times as the options say (so that short inputs reach
// the line buffer's cuts and several read blocks) and cut to a work budget; the small read block
// is the options' choice.
// Properties, for every pattern and text:
// - Finder::Search over a directory holding the text as a task's log file (the search the node
//   runs) fails exactly when RE2 refuses the pattern, with RE2's error text; otherwise it counts
//   and returns the same lines as RE2::PartialMatch on each line the line buffer delivers.
// - ReadMatchingLines over the same file with a small read block returns the same lines.
// - LineMatcher::ScanLines on the whole lines of the text, with the prefilter and with the
//   pattern only, takes exactly the lines (by line number) that RE2 takes.
// No hang: libFuzzer's time-out catches a pattern whose compilation or scan does not end.
// The file is the one temp file of the run, rewritten each run, in a temp directory made once.
#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "libs/finder/finder.h"
#include "libs/finder/line_matcher.h"
#include "libs/finder/line_reader.h"
#include "libs/unique_fd.h"

namespace {

using halyard::Result;
using halyard::finder::kLineBufferSize;
using halyard::finder::LineMatcher;
using halyard::finder::LineSink;

constexpr int64_t kTaskId = 7;

// A directory made once, holding the one log file every run rewrites; removed at exit.
class TempLog {
 public:
  TempLog() {
    const char* tmp = std::getenv("TMPDIR");
    dir_ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/fuzz_log_search_XXXXXX";
    FUZZ_CHECK(::mkdtemp(dir_.data()) != nullptr, "the temp directory can be made");
    file_ = dir_ + "/" + std::to_string(kTaskId) + ".log";
  }
  ~TempLog() {
    ::unlink(file_.c_str());
    ::rmdir(dir_.c_str());
  }

  void Write(std::string_view text) {
    std::ofstream out(file_, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    FUZZ_CHECK(out.good(), "the log file can be written");
  }
  const std::string& dir() const { return dir_; }
  const std::string& file() const { return file_; }

 private:
  std::string dir_;
  std::string file_;
};

// The reference: the lines as a line buffer of kLineBufferSize bytes delivers them. A line ends
// at "\n", and a "\r" right before that "\n" goes with it. A line that fills the buffer without
// a "\n" is handed on as it is, except that a "\r" in the buffer's last byte waits for the next
// piece. A last line without "\n" keeps everything.
std::vector<std::string> bufferLines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::string_view window = text.substr(0, kLineBufferSize);
    const size_t nl = window.find('\n');
    if (nl != std::string_view::npos) {
      std::string_view line = window.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      lines.emplace_back(line);
      text.remove_prefix(nl + 1);
    } else if (window.size() == kLineBufferSize) {
      const size_t size = window.back() == '\r' ? kLineBufferSize - 1 : kLineBufferSize;
      lines.emplace_back(window.substr(0, size));
      text.remove_prefix(size);
    } else {
      lines.emplace_back(window);
      text = {};
    }
  }
  return lines;
}

std::vector<std::string> matching(const std::vector<std::string>& lines, const RE2& re) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    if (RE2::PartialMatch(line, re)) out.push_back(line);
  }
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

class CollectingSink final : public LineSink {
 public:
  bool Take(std::string_view line) override {
    lines.emplace_back(line);
    return true;
  }
  bool Stopped() const override { return false; }
  std::vector<std::string> lines;
};

// The whole lines of a text (up to its last "\n"), each without its line end, and the numbers of
// those RE2 takes.
struct WholeLines {
  WholeLines(std::string_view text, const RE2& re) {
    const size_t last = text.rfind('\n');
    block = last == std::string_view::npos ? "" : text.substr(0, last + 1);
    for (size_t at = 0; at < block.size();) {
      const size_t nl = block.find('\n', at);
      std::string_view line = block.substr(at, nl - at);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (RE2::PartialMatch(line, re)) taken.push_back(lines.size());
      lines.push_back(line);
      at = nl + 1;
    }
  }
  std::string_view block;
  std::vector<std::string_view> lines;
  std::vector<size_t> taken;
};

// Numbers the views it gets, which must be whole lines of `whole`.
class NumberingSink final : public LineSink {
 public:
  explicit NumberingSink(const WholeLines& whole) : whole_(whole) {}
  bool Take(std::string_view line) override {
    const auto found = std::lower_bound(
        whole_.lines.begin(), whole_.lines.end(), line.data(),
        [](std::string_view a, const char* b) { return std::less<>()(a.data(), b); });
    FUZZ_CHECK(
        found != whole_.lines.end() && found->data() == line.data() && found->size() == line.size(),
        "a taken line is a whole line without its line end");
    numbers.push_back(static_cast<size_t>(found - whole_.lines.begin()));
    return true;
  }
  bool Stopped() const override { return false; }
  std::vector<size_t> numbers;

 private:
  const WholeLines& whole_;
};

// ScanLines of `matcher` on the whole lines: the numbers of the lines it takes must be those of
// the lines RE2 takes.
void checkLineNumbers(const WholeLines& whole, const LineMatcher& matcher) {
  if (whole.block.empty()) return;
  const LineMatcher::Scratch scratch = matcher.NewScratch();
  NumberingSink sink(whole);
  FUZZ_CHECK(matcher.ScanLines(whole.block, scratch.get(), sink),
             "a scan that is never stopped ends");
  FUZZ_CHECK(sink.numbers == whole.taken, "the scan takes the lines RE2 takes, by number");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TempLog log;
  if (size == 0) return 0;
  const uint8_t options = data[0];
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t end = input.find((options & 0x80) != 0 ? '\0' : '\n');
  const std::string_view pattern = input.substr(0, end);
  const std::string_view once = end == std::string_view::npos ? "" : input.substr(end + 1);
  static constexpr size_t kCopies[] = {1, 1, 2, 3, 5, 16, 64, 257};
  constexpr size_t kMaxText = 64 * 1024;
  constexpr size_t kWorkBudget = size_t{2} << 20;
  std::string text;
  for (size_t i = 0; i < kCopies[options & 7] && text.size() < kMaxText; ++i) text += once;
  static constexpr size_t kBlocks[] = {kLineBufferSize + 1, kLineBufferSize + 7, 5000, 10007};
  const size_t block_size = kBlocks[(options >> 3) & 3];

  const RE2 re(re2::StringPiece(pattern.data(), pattern.size()), RE2::Quiet);
  // RE2 may take time in the program's size times the text's: the text is cut to keep each run
  // short under the sanitizers.
  if (re.ok()) {
    const size_t program = static_cast<size_t>(std::max(re.ProgramSize(), 1));
    text.resize(std::min(text.size(), kWorkBudget / program));
  }
  log.Write(text);

  std::unique_ptr<halyard::finder::Finder> finder =
      halyard::finder::NewFinder(UINT64_MAX, halyard::finder::TaskLogFilter(kTaskId));
  std::string found;
  const halyard::Status status = finder->Search(log.dir(), pattern, &found, 1, INT64_MAX);
  if (!re.ok()) {
    FUZZ_CHECK(!status.ok() && status.message() == re.error(),
               "a pattern RE2 refuses is refused with RE2's error");
    FUZZ_CHECK(found.empty() && finder->Count() == 0, "a refused pattern reads nothing");
    return 0;
  }
  FUZZ_CHECK(status.ok(), "a pattern RE2 takes is searched");
  FUZZ_CHECK(finder->GetErrors().empty(), "the log file opens");
  const std::vector<std::string> expected = matching(bufferLines(text), re);
  FUZZ_CHECK(finder->Count() == expected.size(), "the search counts the lines RE2 takes");
  FUZZ_CHECK(found == joined(expected), "the search returns the lines RE2 takes");

  Result<std::unique_ptr<LineMatcher>> matcher = LineMatcher::Compile(pattern);
  Result<std::unique_ptr<LineMatcher>> pattern_only =
      LineMatcher::Compile(pattern, LineMatcher::Search::kPatternOnly);
  FUZZ_CHECK(matcher.ok() && pattern_only.ok(), "a pattern RE2 takes compiles");
  halyard::UniqueFd fd(::open(log.file().c_str(), O_RDONLY | O_CLOEXEC));
  FUZZ_CHECK(fd.valid(), "the log file opens");
  CollectingSink sink;
  halyard::finder::ReadMatchingLines(fd.get(), **matcher, sink, block_size);
  FUZZ_CHECK(sink.lines == expected, "small read blocks give the lines RE2 takes");

  const WholeLines whole(text, re);
  checkLineNumbers(whole, **matcher);
  checkLineNumbers(whole, **pattern_only);
  return 0;
}
