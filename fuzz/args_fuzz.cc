// Argument texts as a task holds them. Properties, for every input:
//   - quoted splitting fails only for an unterminated quote or a backslash at the very end;
//   - the words it gives, each written back in single quotes (a quote inside as '\''), split
//     back to the same words, an empty one included;
//   - no word of either mode is lost to a separator: blank splitting gives no piece that holds a
//     blank, quoted splitting gives no piece at all for a text of separators only.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "libs/args.h"

namespace {

std::string singleQuoted(const std::string& word) {
  std::string out = "'";
  for (const char ch : word) {
    if (ch == '\'') {
      out += "'\\''";
    } else {
      out += ch;
    }
  }
  return out + "'";
}

bool startsWith(const std::string& text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  for (const std::string& piece : halyard::SplitArgsAtBlanks(text)) {
    FUZZ_CHECK(!piece.empty() && piece.find(' ') == std::string::npos, "a blank-split piece");
  }

  halyard::Result<std::vector<std::string>> words = halyard::SplitQuotedArgs(text);
  if (!words.ok()) {
    const halyard::Status status = words.status();
    const std::string& error = status.message();
    FUZZ_CHECK(startsWith(error, "unterminated single quote (opened at byte ") ||
                   startsWith(error, "unterminated double quote (opened at byte ") ||
                   error == "a backslash ends the arguments: it escapes nothing",
               "a documented error");
    return 0;
  }
  if (text.find_first_not_of(" \t\n") == std::string_view::npos) {
    FUZZ_CHECK(words->empty(), "separators only make no word");
  }
  std::string quoted;
  for (const std::string& word : *words) {
    if (!quoted.empty()) quoted += ' ';
    quoted += singleQuoted(word);
  }
  halyard::Result<std::vector<std::string>> again = halyard::SplitQuotedArgs(quoted);
  FUZZ_CHECK(again.ok() && *again == *words, "quoted words split back to themselves");
  return 0;
}
