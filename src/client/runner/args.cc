/*
 * Splits an argument text into words at ASCII spaces only. A piece that is empty or made entirely
 * of Unicode white space is dropped, so "a  b" gives {"a","b"}. Other white space inside a word
 * stays in it, so "a\tb" is one argument.
 */
#include "client/runner/args.h"

#include <cstdint>

namespace halyard::client {
namespace {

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
  // The lead byte gives the length: 0xxxxxxx means 1, 110xxxxx 2, 1110xxxx 3 and 11110xxx 4; a
  // lone continuation byte 10xxxxxx is invalid.
  const auto lead = static_cast<unsigned char>(text->front());
  size_t length;
  uint32_t value;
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
  if (text->size() < length) return false;
  for (size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>((*text)[i]);
    if ((next & 0xC0) != 0x80) return false;
    // Each continuation byte adds 6 bits: 0xC2 0xA0 gives (0x02 << 6) | 0x20 = 0xA0.
    value = (value << 6) | (next & 0x3F);
  }
  text->remove_prefix(length);
  *rune = value;
  return true;
}

bool isBlankPiece(std::string_view piece) {
  while (!piece.empty()) {
    uint32_t rune = 0;
    // Any invalid byte or any rune that isn't white space keeps the piece.
    if (!takeRune(&piece, &rune) || !isSpaceRune(rune)) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> splitArgs(std::string_view text) {
  std::vector<std::string> args;
  for (;;) {
    const size_t blank = text.find(' ');
    std::string_view piece = text.substr(0, blank);
    if (!isBlankPiece(piece)) args.emplace_back(piece);
    // Returning before remove_prefix is needed, because blank + 1 wraps to 0 when blank is npos.
    if (blank == std::string_view::npos) return args;
    text.remove_prefix(blank + 1);
  }
}

}  // namespace halyard::client
