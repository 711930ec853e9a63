/*
 * Encodes mail text in three forms: quoted-printable for bodies with CRLF lines and soft breaks,
 * RFC 2047 Q encoded words for headers, and base64 through OpenSSL with strict input checks on
 * decoding. The quoted-printable and Q encoders share the "=XX" byte escape. The Q encoder steps
 * through text one UTF-8 sequence at a time, using the sequence length so that a character never
 * spans two encoded words.
 */
#include "libs/mailer/encoding.h"

#include <openssl/evp.h>

#include <algorithm>

namespace halyard::mailer {
namespace {

// Upper-case hex digits, as quoted-printable and Q escapes use.
constexpr char kHex[] = "0123456789ABCDEF";

void appendHexByte(std::string& out, unsigned char c) {
  out += '=';
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

// True at the end of text, before "\n", or before "\r\n". A blank there would be lost by readers
// that strip trailing blanks, so it gets escaped.
bool isBreakAt(std::string_view text, size_t i) {
  return i >= text.size() || text[i] == '\n' ||
         (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n');
}

// Letters, digits and "!*+-/" are the only literals, so encoded words stay valid inside display
// names.
bool isQLiteral(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '!' ||
         c == '*' || c == '+' || c == '-' || c == '/';
}

// The length of the UTF-8 sequence that starts with `lead`; 1 for a stray byte, so that invalid
// input is still encoded byte by byte.
size_t utf8Length(unsigned char lead) {
  if (lead >= 0xF0 && lead < 0xF8) return 4;
  if (lead >= 0xE0) return lead < 0xF0 ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

}  // namespace

std::string EncodeQuotedPrintable(std::string_view text) {
  // A soft break adds "=" to the line, so the content of a line stays within 75 characters.
  constexpr size_t kMaxContent = 75;
  std::string out;
  out.reserve(text.size() * 3 / 2 + 8);
  size_t line_length = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // "\n" and "\r\n" both become CRLF. A lone '\r' is not a break and is escaped as "=0D".
    if (c == '\n' || (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
      if (c == '\r') ++i;
      out += "\r\n";
      line_length = 0;
      continue;
    }
    std::string token;
    const bool blank = c == ' ' || c == '\t';
    // Printable ASCII other than '=' stays literal. A blank stays literal only when no break or
    // end of text follows; e.g. "a \n" gives "a=20\r\n".
    if ((c >= 33 && c <= 126 && c != '=') || (blank && !isBreakAt(text, i + 1))) {
      token = static_cast<char>(c);
    } else {
      appendHexByte(token, c);
    }
    // The soft break comes before a whole token, so an "=XX" escape is never split. E.g. at length
    // 74 a 3-character token gives 77 > 75, so the line is broken first.
    if (line_length + token.size() > kMaxContent) {
      out += "=\r\n";
      line_length = 0;
    }
    out += token;
    line_length += token.size();
  }
  return out;
}

bool IsPlainHeaderText(std::string_view text) {
  // Any "=?" forces encoding, even inside otherwise plain text.
  if (text.find("=?") != std::string_view::npos) return false;
  return std::ranges::all_of(text, [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    // Tab is allowed; other control bytes, DEL and every byte from 0x80 require encoding.
    return (c >= 32 || c == '\t') && c <= 126;
  });
}

std::string EncodeQWords(std::string_view text) {
  static constexpr std::string_view kPrefix = "=?UTF-8?q?";
  static constexpr std::string_view kSuffix = "?=";
  constexpr size_t kMaxWord = 75;
  std::string out;
  std::string word(kPrefix);
  for (size_t i = 0; i < text.size();) {
    // min keeps a truncated sequence at the end of text inside bounds.
    const size_t n = std::min(utf8Length(static_cast<unsigned char>(text[i])), text.size() - i);
    std::string piece;
    for (size_t k = 0; k < n; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      // In Q encoding '_' stands for a space, which saves two characters against "=20".
      if (c == ' ') {
        piece += '_';
      } else if (isQLiteral(c)) {
        piece += static_cast<char>(c);
      } else {
        appendHexByte(piece, c);
      }
    }
    if (word.size() + piece.size() + kSuffix.size() > kMaxWord && word.size() > kPrefix.size()) {
      out += word;
      out += kSuffix;
      out += "\r\n ";
      word = kPrefix;
    }
    word += piece;
    i += n;
  }
  out += word;
  out += kSuffix;
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  // The room is 4 characters per 3 input bytes, rounded up, plus one for the NUL that
  // EVP_EncodeBlock writes. E.g. 5 bytes reserve 9 and resize to 8.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  const Status illegal = Status::Error("illegal base64 data");
  // Only padded base64 is accepted: the length must be a multiple of 4.
  if (text.size() % 4 != 0) return illegal;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '+' || c == '/';
    // '=' may appear only in the last two positions, and a first '=' must be followed by '='. E.g.
    // "QQ==" passes, while "Q=Q=" and "QQ=A" fail.
    const bool padding =
        c == '=' && i + 2 >= text.size() && (i + 1 == text.size() || text[i + 1] == '=');
    if (!alphabet && !padding) return illegal;
  }
  // The buffer holds 3 bytes per 4 characters plus one spare byte.
  std::string out(text.size() / 4 * 3 + 1, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return illegal;
  // EVP_DecodeBlock counts the padding as zero bytes.
  size_t length = static_cast<size_t>(n);
  // Each trailing '=' removes one byte; e.g. "QQ==" decodes to 3 bytes, trimmed to 1.
  if (!text.empty() && text.back() == '=') --length;
  if (text.size() >= 2 && text[text.size() - 2] == '=') --length;
  out.resize(length);
  return out;
}

}  // namespace halyard::mailer
