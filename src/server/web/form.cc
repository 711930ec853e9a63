/*
 * Parses and builds request parameter text: percent decoding, splitting URL-encoded forms into
 * ordered name/value pairs, finding one cookie in a Cookie header, escaping query values, and
 * strict readers for integers and form booleans. ParseUrlEncoded and ReadCookie both decode
 * through UrlDecode with "+" as a blank, and ReadCookie trims names with TrimSpace. The functions
 * keep no state between calls.
 */
#include "server/web/form.h"

namespace halyard::server::web {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Decodes only a "%" followed by two hex digits, e.g. "%41" gives 4*16+1 = 65, "A"; "%zz" or a "%"
// too near the end is copied as written.
std::string UrlDecode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == '+' && plus_is_space) {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
               hexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

Values ParseUrlEncoded(std::string_view text) {
  Values values;
  size_t start = 0;
  while (start <= text.size()) {
    size_t amp = text.find('&', start);
    std::string_view piece =
        text.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    // Empty pieces, as in "a=1&&b=2" or a trailing "&", add no entry.
    if (!piece.empty()) {
      // Splits at the first "=" only, so "a=b=c" gives name "a" and value "b=c"; each side is
      // decoded after the split, so an escaped "%3D" never splits.
      size_t eq = piece.find('=');
      if (eq == std::string_view::npos) {
        values.emplace_back(UrlDecode(piece, true), "");
      } else {
        values.emplace_back(UrlDecode(piece.substr(0, eq), true),
                            UrlDecode(piece.substr(eq + 1), true));
      }
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return values;
}

std::string ReadCookie(std::string_view header, std::string_view name) {
  std::string_view rest = header;
  while (!rest.empty()) {
    size_t semi = rest.find(';');
    std::string_view piece = TrimSpace(rest.substr(0, semi));
    size_t eq = piece.find('=');
    if (eq != std::string_view::npos && TrimSpace(piece.substr(0, eq)) == name) {
      std::string_view value = piece.substr(eq + 1);
      // Quotes are removed only when they close both ends; a lone quote stays in the value.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return UrlDecode(value, true);
    }
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return "";
}

std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned, so a byte such as 0xC3 gives in-range table indexes and becomes "%C3".
  for (unsigned char c : text) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::optional<int64_t> ParseDecimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool negative = text[0] == '-';
  size_t i = (text[0] == '+' || text[0] == '-') ? 1 : 0;
  if (i == text.size()) return std::nullopt;
  uint64_t value = 0;
  // A negative number may reach 2^63, one past INT64_MAX, so "-9223372036854775808" is accepted.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (; i < text.size(); i++) {
    char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Rejects before overflowing, e.g. "9223372036854775808": value 922337203685477580 >
    // (limit-8)/10 = 922337203685477579.
    if (value > (limit - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  // Negating 2^63 as int64_t would overflow, so that case returns INT64_MIN directly.
  if (negative) return value == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(value);
  return static_cast<int64_t>(value);
}

std::optional<bool> ParseFormBool(std::string_view text) {
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == no) return false;
  }
  return std::nullopt;
}

std::string_view TrimSpace(std::string_view text) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

bool HasControlChar(std::string_view text) {
  for (unsigned char c : text) {
    // Unsigned, so UTF-8 bytes from 0x80 up are not counted; tab and line breaks are.
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

}  // namespace halyard::server::web
