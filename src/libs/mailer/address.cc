/*
 * Parses and formats RFC 5322 mail addresses. ParseAddress first rejects CR, LF and invalid UTF-8
 * anywhere in the text, then drives a cursor-based Parser. It tries a bare addr-spec first, and if
 * that fails or leaves trailing text while a '<' exists, it rewinds and reads an optional
 * display-name phrase followed by an angle-addr. Encoded words in the phrase are decoded by
 * decodeEncodedWord. FormatAddress goes the other way and writes the name as it is, quoted, or as
 * Q-encoded words.
 */
#include "libs/mailer/address.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "libs/mailer/encoding.h"

namespace halyard::mailer {
namespace {

// Bytes from 0x80 count as atom text, so UTF-8 names and local parts pass. allow_dot is false only
// in FormatAddress, so a name containing a dot is quoted there.
bool isAtext(unsigned char c, bool allow_dot) {
  if (std::isalnum(c) != 0 || c >= 0x80) return true;
  if (c == '.') return allow_dot;
  static constexpr std::string_view kSpecials = "!#$%&'*+-/=?^_`{|}~";
  return kSpecials.find(static_cast<char>(c)) != std::string_view::npos;
}

bool isControl(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  return c < 0x20 || c == 0x7F;
}

// The inside of a domain literal: an IPv4 address, or a tagged one such as "IPv6:2001:db8::1".
// Blanks, angle brackets and commas would end the address early in an SMTP command or a header.
bool isAddressLiteral(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == ':' || c == '-';
  });
}

// Lead bytes 0xC2-0xDF, 0xE0-0xEF and 0xF0-0xF4 start 2-, 3- and 4-byte sequences, and each
// following byte must have the form 10xxxxxx. Stray continuation bytes, 0xC0, 0xC1 and leads above
// 0xF4 fail. For example "\xC3\xA9" passes, while a lone "\xC3" at the end fails the length check.
bool isValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t n = 1;
    if (c >= 0x80) {
      if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
      } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
      } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
      } else {
        return false;
      }
      if (i + n > text.size()) return false;
      for (size_t k = 1; k < n; ++k) {
        if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
      }
    }
    i += n;
  }
  return true;
}

bool isDotAtom(std::string_view text) {
  // With no dot at either end, a '.' is never the last byte, so text[i + 1] below stays in range;
  // "a..b" fails at its first dot.
  if (text.empty() || text.front() == '.' || text.back() == '.') return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!isAtext(c, true) || (c == '.' && text[i + 1] == '.')) return false;
  }
  return true;
}

// Only '"' and '\\' get a backslash, so the text a"b becomes "a\"b", quotes included.
std::string quote(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The text of one RFC 2047 encoded word, or nullopt when `word` is not one.
Result<std::optional<std::string>> decodeEncodedWord(std::string_view word) {
  // 8 bytes is the shortest possible word: "=?", a one-byte charset, "?Q?", an empty payload and
  // "?=". Text of any other shape yields nullopt, and phrase() keeps it as a plain word.
  if (word.size() < 8 || !word.starts_with("=?") || !word.ends_with("?=")) {
    return std::optional<std::string>();
  }
  const std::string_view inner = word.substr(2, word.size() - 4);
  const size_t q1 = inner.find('?');
  // q1 is the '?' after the charset; the encoding letter follows it and must be followed by '?'.
  // For "=?utf-8?B?YQ==?=", inner is "utf-8?B?YQ==", q1 is 5, the letter is inner[6] and the
  // payload starts at 8.
  if (q1 == std::string_view::npos || q1 + 2 >= inner.size() || inner[q1 + 2] != '?') {
    return std::optional<std::string>();
  }
  std::string charset(inner.substr(0, q1));
  for (char& c : charset) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const char encoding = static_cast<char>(std::toupper(static_cast<unsigned char>(inner[q1 + 1])));
  const std::string_view payload = inner.substr(q1 + 3);
  // A word of the right shape with any other charset is an error, not a plain word.
  if (charset != "utf-8" && charset != "us-ascii") {
    return Status::Error("mail: unsupported charset " + charset);
  }
  std::string out;
  if (encoding == 'B') {
    Result<std::string> bytes = Base64Decode(payload);
    if (!bytes.ok()) return Status::Error("mail: invalid encoded word");
    out = std::move(*bytes);
  } else if (encoding == 'Q') {
    // '_' stands for a blank and "=XX" for one byte in either hex case; "=4" at the end of the
    // payload fails the length check.
    for (size_t i = 0; i < payload.size(); ++i) {
      if (payload[i] == '_') {
        out += ' ';
      } else if (payload[i] == '=') {
        if (i + 2 >= payload.size()) return Status::Error("mail: invalid encoded word");
        const int hi = hexValue(payload[i + 1]);
        const int lo = hexValue(payload[i + 2]);
        if (hi < 0 || lo < 0) return Status::Error("mail: invalid encoded word");
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
      } else {
        out += payload[i];
      }
    }
  } else {
    return std::optional<std::string>();
  }
  // The decoded bytes are checked as well, because the name is returned as UTF-8 text.
  if (!isValidUtf8(out)) return Status::Error("mail: invalid UTF-8 in encoded word");
  return std::optional<std::string>(std::move(out));
}

// Each reading method advances pos_, and reset() lets ParseAddress rewind to a saved position
// after a failed bare-address attempt.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  bool empty() const { return pos_ >= text_.size(); }
  size_t pos() const { return pos_; }
  void reset(size_t pos) { pos_ = pos; }
  bool consume(char c) {
    if (empty() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  bool peekIs(char c) const { return !empty() && text_[pos_] == c; }

  // Blanks and (nested) comments.
  Status skipCfws() {
    // Alternates runs of blanks and tabs with parenthesised comments until neither follows. depth
    // counts nesting, so "(a (b) c)" ends at its last ')'; a backslash skips the next byte, so
    // "\)" does not close a comment.
    for (;;) {
      while (!empty() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
      if (!peekIs('(')) return Status::OK();
      int depth = 0;
      do {
        if (empty()) return Status::Error("mail: unclosed comment");
        const char c = text_[pos_++];
        if (c == '\\') {
          if (empty()) return Status::Error("mail: unclosed comment");
          ++pos_;
        } else if (c == '(') {
          ++depth;
        } else if (c == ')') {
          --depth;
        }
      } while (depth > 0);
    }
  }

  std::string_view atom(bool allow_dot) {
    const size_t start = pos_;
    while (!empty() && isAtext(static_cast<unsigned char>(text_[pos_]), allow_dot)) ++pos_;
    return text_.substr(start, pos_ - start);
  }

  // The content of a quoted string; REQUIRES: peekIs('"').
  Result<std::string> quotedString() {
    ++pos_;
    std::string out;
    for (;;) {
      if (empty()) return Status::Error("mail: unclosed quoted-string");
      const char c = text_[pos_++];
      if (c == '"') return out;
      if (c == '\\') {
        if (empty()) return Status::Error("mail: unclosed quoted-string");
        out += text_[pos_++];
      } else {
        out += c;
      }
    }
  }

  Result<std::string> addrSpec() {
    std::string local;
    if (peekIs('"')) {
      Result<std::string> quoted = quotedString();
      if (!quoted.ok()) return quoted.status();
      // The local part goes into SMTP commands and header lines as it is, inside its quotes.
      if (std::ranges::any_of(*quoted, [](char c) { return isControl(c); })) {
        return Status::Error("mail: control character in address");
      }
      // A quoted local part that would be a valid dot-atom anyway is stored bare: "\"a.b\"@x"
      // becomes a.b@x. Any other quoted local part is quoted again, with only '"' and '\\'
      // escaped.
      local = isDotAtom(*quoted) ? *quoted : quote(*quoted);
    } else {
      local = std::string(atom(true));
      if (!isDotAtom(local)) return Status::Error("mail: invalid local part in address");
    }
    if (!consume('@')) return Status::Error("mail: missing @ in address");
    std::string domain;
    if (peekIs('[')) {
      // A domain literal keeps its brackets in the result; only the bytes between them are
      // checked.
      const size_t close = text_.find(']', pos_);
      if (close == std::string_view::npos) return Status::Error("mail: unclosed domain-literal");
      domain = std::string(text_.substr(pos_, close + 1 - pos_));
      if (!isAddressLiteral(std::string_view(domain).substr(1, domain.size() - 2))) {
        return Status::Error("mail: invalid domain-literal in address");
      }
      pos_ = close + 1;
    } else {
      domain = std::string(atom(true));
      if (domain.empty()) return Status::Error("mail: no domain in address");
      if (!isDotAtom(domain)) return Status::Error("mail: invalid domain in address");
    }
    return local + "@" + domain;
  }

  // A display name: words separated by blanks, encoded words decoded; adjacent encoded words are
  // joined without the blank between them.
  Result<std::string> phrase() {
    std::string out;
    bool previous_encoded = false;
    for (;;) {
      if (Status s = skipCfws(); !s.ok()) return s;
      std::string word;
      bool encoded = false;
      if (peekIs('"')) {
        Result<std::string> quoted = quotedString();
        if (!quoted.ok()) return quoted.status();
        word = std::move(*quoted);
      } else {
        const std::string_view raw = atom(true);
        // The phrase ends at the first byte that is neither a blank, a comment, a quote nor atom
        // text, normally the '<'.
        if (raw.empty()) break;
        auto decoded = decodeEncodedWord(raw);
        if (!decoded.ok()) return decoded.status();
        encoded = decoded->has_value();
        word = encoded ? std::move(**decoded) : std::string(raw);
      }
      // "=?utf-8?Q?a?= =?utf-8?Q?b?= c" yields "ab c": the blank is dropped only between two
      // encoded words.
      if (!out.empty() && !(encoded && previous_encoded)) out += ' ';
      out += word;
      previous_encoded = encoded;
    }
    if (out.empty()) return Status::Error("mail: no angle-addr");
    return out;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

Result<Address> ParseAddress(std::string_view text) {
  if (text.find_first_of("\r\n") != std::string_view::npos) {
    return Status::Error("mail: line break in address");
  }
  if (!isValidUtf8(text)) return Status::Error("mail: invalid UTF-8 in address");
  Parser p(text);
  if (Status s = p.skipCfws(); !s.ok()) return s;
  if (p.empty()) return Status::Error("mail: no address");

  // Saved after the leading blanks and comments, so the angle-addr attempt restarts at the first
  // real byte.
  const size_t start = p.pos();
  Result<std::string> bare = p.addrSpec();
  if (bare.ok()) {
    if (Status s = p.skipCfws(); !s.ok()) return s;
    if (p.empty()) return Address{"", std::move(*bare)};
  }
  // Without angle brackets only the bare form is possible: its error says most.
  if (text.find('<') == std::string_view::npos) {
    return bare.ok() ? Status::Error("mail: expected single address") : bare.status();
  }

  p.reset(start);
  Address out;
  if (!p.peekIs('<')) {
    Result<std::string> name = p.phrase();
    if (!name.ok()) return name.status();
    out.name = std::move(*name);
  }
  if (!p.consume('<')) return Status::Error("mail: no angle-addr");
  Result<std::string> address = p.addrSpec();
  if (!address.ok()) return address.status();
  if (!p.consume('>')) return Status::Error("mail: unclosed angle-addr");
  if (Status s = p.skipCfws(); !s.ok()) return s;
  if (!p.empty()) return Status::Error("mail: expected single address");
  out.address = std::move(*address);
  return out;
}

std::string FormatAddress(const Address& address) {
  if (address.name.empty()) return address.address;
  std::string name;
  if (!IsPlainHeaderText(address.name)) {
    name = EncodeQWords(address.name);
  } else {
    // A name is written bare only if it is atom text with single inner blanks and none at either
    // end: "Ann Lee" stays as it is, while "Ann  Lee" or "A. Lee" is quoted. Since the last byte
    // is not a blank, name[i + 1] is in range whenever c is a blank.
    bool atoms = address.name.front() != ' ' && address.name.back() != ' ';
    for (size_t i = 0; atoms && i < address.name.size(); ++i) {
      const auto c = static_cast<unsigned char>(address.name[i]);
      atoms = isAtext(c, false) || (c == ' ' && address.name[i + 1] != ' ');
    }
    name = atoms ? address.name : quote(address.name);
  }
  return name + " <" + address.address + ">";
}

}  // namespace halyard::mailer
