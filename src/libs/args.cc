/*
 * Cuts a task's argument text into program arguments in one of two ways. SplitArgsAtBlanks cuts at
 * each space byte and drops pieces made of white space only, which isBlankPiece decides by
 * decoding UTF-8 with takeRune and testing each code point with isSpaceRune. SplitQuotedArgs walks
 * the bytes once, building the current word with a flag that one has begun, and hands
 * double-quoted pieces to takeDoubleQuoted.
 */
#include "libs/args.h"

#include <fmt/format.h>

#include <cstdint>

namespace halyard {
namespace {

// The code points of the Unicode White_Space property, U+2000 to U+200A included.
bool isSpaceRune(uint32_t rune) {
  switch (rune) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return rune >= 0x2000 && rune <= 0x200A;
  }
}

// Decodes the UTF-8 sequence at the front of `text` into `*rune` and drops it; false when the
// bytes are not valid UTF-8 (such a piece is not white space).
bool takeRune(std::string_view* text, uint32_t* rune) {
  const auto lead = static_cast<unsigned char>(text->front());
  size_t length;
  uint32_t value;
  // The lead byte gives the length and its payload bits; a continuation byte, or 0xF8 and above,
  // as lead fails. Example: C2 A0 gives length 2 and value 0x02, then (0x02 << 6) | 0x20 = 0xA0,
  // which isSpaceRune accepts.
  if (lead < 0x80) {
    length = 1;
    value = lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2;
    value = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    value = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    value = lead & 0x07;
  } else {
    return false;
  }
  // A sequence cut short by the end, such as a lone 0xC2, fails, so its piece is kept.
  if (text->size() < length) return false;
  for (size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>((*text)[i]);
    if ((next & 0xC0) != 0x80) return false;
    value = (value << 6) | (next & 0x3F);
  }
  text->remove_prefix(length);
  *rune = value;
  return true;
}

// An empty piece counts as blank, so the empty piece between two spaces is dropped.
bool isBlankPiece(std::string_view piece) {
  while (!piece.empty()) {
    uint32_t rune = 0;
    if (!takeRune(&piece, &rune) || !isSpaceRune(rune)) return false;
  }
  return true;
}

bool isSeparator(char ch) { return ch == ' ' || ch == '\t' || ch == '\n'; }

// Appends the text of the double-quoted piece whose opening quote is at `open` to `*word`;
// returns the position after its closing quote.
Result<size_t> takeDoubleQuoted(std::string_view text, size_t open, std::string* word) {
  size_t i = open + 1;
  while (i < text.size() && text[i] != '"') {
    // A backslash before any other character is not consumed here: it is appended as an ordinary
    // character and the next character is read on the next pass, so a final backslash leaves the
    // quote unterminated.
    if (text[i] == '\\' && i + 1 < text.size()) {
      const char next = text[i + 1];
      if (next == '\\' || next == '"' || next == '$' || next == '`') {
        *word += next;
        i += 2;
        continue;
      }
      if (next == '\n') {
        i += 2;
        continue;
      }
    }
    *word += text[i++];
  }
  if (i == text.size()) {
    // Positions count from 1: for x"y the quote at index 1 is byte 2.
    return Status::Error(fmt::format("unterminated double quote (opened at byte {})", open + 1));
  }
  return i + 1;
}

}  // namespace

std::vector<std::string> SplitArgsAtBlanks(std::string_view text) {
  std::vector<std::string> args;
  for (;;) {
    // Only the space byte cuts; tabs and newlines stay inside pieces.
    const size_t blank = text.find(' ');
    std::string_view piece = text.substr(0, blank);
    if (!isBlankPiece(piece)) args.emplace_back(piece);
    if (blank == std::string_view::npos) return args;
    text.remove_prefix(blank + 1);
  }
}

Result<std::vector<std::string>> SplitQuotedArgs(std::string_view text) {
  std::vector<std::string> args;
  std::string word;
  bool in_word = false;  // set by an empty quoted piece too: '' is an argument
  size_t i = 0;
  while (i < text.size()) {
    const char ch = text[i];
    if (isSeparator(ch)) {
      if (in_word) args.push_back(std::move(word));
      word.clear();
      in_word = false;
      ++i;
    } else if (ch == '\\') {
      if (i + 1 == text.size()) {
        return Status::Error("a backslash ends the arguments: it escapes nothing");
      }
      // Backslash-newline is dropped whole and begins no word.
      if (text[i + 1] != '\n') {
        word += text[i + 1];
        in_word = true;
      }
      i += 2;
    } else if (ch == '\'') {
      const size_t close = text.find('\'', i + 1);
      if (close == std::string_view::npos) {
        return Status::Error(fmt::format("unterminated single quote (opened at byte {})", i + 1));
      }
      word.append(text.substr(i + 1, close - i - 1));
      in_word = true;
      i = close + 1;
    } else if (ch == '"') {
      Result<size_t> after = takeDoubleQuoted(text, i, &word);
      if (!after.ok()) return after.status();
      in_word = true;
      i = *after;
    } else {
      word += ch;
      in_word = true;
      ++i;
    }
  }
  if (in_word) args.push_back(std::move(word));
  return args;
}

Result<std::vector<std::string>> SplitArgs(std::string_view text, ArgsMode mode) {
  if (mode == ArgsMode::kQuoted) return SplitQuotedArgs(text);
  return SplitArgsAtBlanks(text);
}

}  // namespace halyard
