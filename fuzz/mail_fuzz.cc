// Mail headers: the input is a list of texts, each ended by a backslash and another byte (a
// doubled backslash is one backslash): the sender as [mailer] from gives it, the subject, the
// body, a Reply-To display name and its address, then the recipients as a node's mail request
// lists them. Each address goes through ParseAddress; the mail is built as the console's
// NewMessageFrom builds it (From, To, Subject, Date, an HTML body; Reply-To through
// SetAddressHeader when its address is not empty) and rendered and handed over by SendWith.
//
// Properties: an address ParseAddress accepts is a bare mail address (no CR, LF, NUL or other
// control byte, no unquoted blank, and no comma or angle bracket outside its quotes); rendering
// succeeds exactly when every address value parses and the subject holds no CR or LF; then every
// header line ends in CRLF, the header block holds no other CR or LF and no NUL, a line starting
// with a blank continues a folded header, the header names are exactly the expected ones, the body
// starts right after the blank line, address headers split back into the given addresses (names
// included), a display name given to SetAddressHeader parses back, a plain subject stays as it is
// and any other is encoded words of at most 75 characters that decode back to the subject, the body
// decodes back to the given text, and the envelope holds the sender and the distinct recipients.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "libs/mailer/address.h"
#include "libs/mailer/encoding.h"
#include "libs/mailer/mail.h"

namespace {

using halyard::Result;
using halyard::Status;
using halyard::mailer::Address;
using halyard::mailer::ParseAddress;

constexpr size_t kMaxRecipients = 16;

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

bool isAtext(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80) {
    return true;
  }
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

bool isDotAtom(std::string_view text) {
  if (text.empty() || text.front() == '.' || text.back() == '.') return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '.') {
      if (text[i + 1] == '.') return false;
    } else if (!isAtext(static_cast<unsigned char>(text[i]))) {
      return false;
    }
  }
  return true;
}

// The length of the quoted string at the start of `text` (printable ASCII, UTF-8, the blank and
// quoted pairs of those), or nothing.
std::optional<size_t> quotedLength(std::string_view text) {
  if (text.empty() || text[0] != '"') return std::nullopt;
  for (size_t i = 1; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"') return i + 1;
    if (isControl(c)) return std::nullopt;
    if (c == '\\') {
      if (++i == text.size() || isControl(static_cast<unsigned char>(text[i]))) return std::nullopt;
    }
  }
  return std::nullopt;
}

// local part "@" domain, with a dot-atom or quoted local part and a dot-atom or bracketed domain
// whose text holds no angle bracket or comma.
bool isBareAddress(std::string_view text) {
  size_t at = 0;
  if (std::optional<size_t> quoted = quotedLength(text)) {
    at = *quoted;
  } else {
    at = text.find('@');
    if (at == std::string_view::npos || !isDotAtom(text.substr(0, at))) return false;
  }
  if (at >= text.size() || text[at] != '@') return false;
  const std::string_view domain = text.substr(at + 1);
  if (isDotAtom(domain)) return true;
  if (domain.size() < 2 || domain.front() != '[' || domain.back() != ']') return false;
  for (const char ch : domain.substr(1, domain.size() - 2)) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 33 || c > 126 || std::string_view("[]\\<>,").find(ch) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

void checkParsedAddress(const Address& a) {
  for (const char c : a.address) {
    FUZZ_CHECK(c != '\r' && c != '\n' && c != '\0', "an accepted address holds CR, LF or NUL");
  }
  if (!isBareAddress(a.address)) std::fprintf(stderr, "address: [%s]\n", a.address.c_str());
  FUZZ_CHECK(isBareAddress(a.address), "an accepted address is a bare mail address");
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The text of header value `value` made of encoded words "=?UTF-8?q?...?=" separated by a fold
// (CRLF and a blank); nothing when it is not exactly that. Each word decodes on its own.
std::optional<std::string> decodeQWords(std::string_view value, std::vector<std::string>* words) {
  static constexpr std::string_view kPrefix = "=?UTF-8?q?";
  std::string out;
  for (;;) {
    const size_t fold = value.find("\r\n ");
    const std::string_view word = value.substr(0, fold);
    if (word.size() > 75 || !word.starts_with(kPrefix) || !word.ends_with("?=") ||
        word.size() < kPrefix.size() + 2) {
      return std::nullopt;
    }
    const std::string_view payload = word.substr(kPrefix.size(), word.size() - kPrefix.size() - 2);
    std::string text;
    for (size_t i = 0; i < payload.size(); ++i) {
      const char c = payload[i];
      if (c == '_') {
        text += ' ';
      } else if (c == '=') {
        if (i + 2 >= payload.size()) return std::nullopt;
        const int hi = hexValue(payload[i + 1]);
        const int lo = hexValue(payload[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        text += static_cast<char>(hi * 16 + lo);
        i += 2;
      } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("!*+-/").find(c) != std::string_view::npos) {
        text += c;
      } else {
        return std::nullopt;
      }
    }
    out += text;
    words->push_back(std::move(text));
    if (fold == std::string_view::npos) return out;
    value.remove_prefix(fold + 3);
  }
}

bool isValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t n = 1;
    if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
    } else if (c >= 0x80) {
      return false;
    }
    if (i + n > text.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

// Quoted-printable back to bytes: soft breaks removed, "=XX" decoded, CRLF kept.
std::optional<std::string> decodeQuotedPrintable(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '=') {
      out += text[i];
      continue;
    }
    if (text.substr(i + 1, 2) == "\r\n") {
      i += 2;
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hexValue(text[i + 1]);
    const int lo = hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// An address list split at the commas outside quoted strings and domain literals.
std::vector<std::string> splitList(std::string_view value) {
  std::vector<std::string> out(1);
  bool quoted = false;
  bool literal = false;
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (quoted) {
      if (c == '\\' && i + 1 < value.size()) {
        out.back() += c;
        out.back() += value[++i];
        continue;
      }
      quoted = c != '"';
    } else if (literal) {
      literal = c != ']';
    } else if (c == '"') {
      quoted = true;
    } else if (c == '[') {
      literal = true;
    } else if (c == ',') {
      out.emplace_back();
      continue;
    }
    out.back() += c;
  }
  return out;
}

std::string unfold(std::string_view value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value.substr(i, 2) == "\r\n") {
      ++i;
    } else {
      out += value[i];
    }
  }
  return out;
}

// Whether header value `value` lists exactly the addresses `want`, in order.
bool listsAddresses(std::string_view value, const std::vector<Address>& want) {
  const std::vector<std::string> pieces = splitList(unfold(value));
  if (pieces.size() != want.size()) return false;
  for (size_t i = 0; i < pieces.size(); ++i) {
    Result<Address> back = ParseAddress(pieces[i]);
    if (!back.ok() || back->name != want[i].name || back->address != want[i].address) {
      std::fprintf(stderr, "listed [%s] as [%s] <%s>, given [%s] <%s>\n", pieces[i].c_str(),
                   back.ok() ? back->name.c_str() : "-", back.ok() ? back->address.c_str() : "-",
                   want[i].name.c_str(), want[i].address.c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", "UTC0", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider provider(data, size);
  const std::string from = provider.ConsumeRandomLengthString();
  const std::string subject = provider.ConsumeRandomLengthString();
  const std::string body = provider.ConsumeRandomLengthString();
  const std::string reply_name = provider.ConsumeRandomLengthString();
  const std::string reply_address = provider.ConsumeRandomLengthString();
  std::vector<std::string> to;
  while (provider.remaining_bytes() > 0 && to.size() < kMaxRecipients) {
    to.push_back(provider.ConsumeRandomLengthString());
  }

  halyard::mailer::Mail mail;
  mail.SetHeader("From", {from});
  mail.SetHeader("To", to);
  mail.SetHeader("Subject", {subject});
  mail.SetDateHeader("Date", std::chrono::system_clock::from_time_t(1536216425));
  if (!reply_address.empty()) mail.SetAddressHeader("Reply-To", reply_address, reply_name);
  mail.SetBody("text/html", body);

  // What rendering must make of each address header.
  std::map<std::string, std::vector<Address>> lists;
  bool parses = true;
  auto parseAll = [&](const std::string& field, const std::vector<std::string>& values) {
    for (const std::string& value : values) {
      Result<Address> a = ParseAddress(value);
      if (!a.ok()) {
        parses = false;
        continue;
      }
      checkParsedAddress(*a);
      lists[field].push_back(*a);
    }
  };
  parseAll("From", {from});
  parseAll("To", to);
  if (!reply_address.empty()) {
    const std::vector<std::string>& reply = mail.GetHeader("Reply-To");
    parseAll("Reply-To", reply);
    // A display name given with an address that is already in its plain form comes back.
    Result<Address> bare = ParseAddress(reply_address);
    if (bare.ok() && bare->name.empty() && bare->address == reply_address &&
        isValidUtf8(reply_name)) {
      Result<Address> back = ParseAddress(reply.front());
      if (!back.ok() || back->name != reply_name) {
        std::fprintf(stderr, "name [%s] formatted as [%s]\n", reply_name.c_str(),
                     reply.front().c_str());
      }
      FUZZ_CHECK(back.ok() && back->name == reply_name && back->address == reply_address,
                 "SetAddressHeader's name and address do not parse back");
    }
  }

  std::string sent_from;
  std::vector<std::string> sent_to;
  std::string sent_data;
  const Status sent = halyard::mailer::SendWith(
      [&](const std::string& envelope_from, const std::vector<std::string>& envelope_to,
          std::string_view text) {
        sent_from = envelope_from;
        sent_to = envelope_to;
        sent_data = std::string(text);
        return Status::OK();
      },
      mail);
  const Result<std::string> rendered = mail.Render();
  const bool subject_breaks = subject.find_first_of("\r\n") != std::string::npos;
  FUZZ_CHECK(rendered.ok() == (parses && !subject_breaks),
             "Render fails for another reason than an unparsed address or a broken subject");
  if (!rendered.ok()) {
    FUZZ_CHECK(!sent.ok() && sent_data.empty(), "a mail that does not render is sent");
    return 0;
  }
  FUZZ_CHECK(sent.ok() == !to.empty(), "SendWith fails with recipients, or sends without");
  if (sent.ok()) FUZZ_CHECK(sent_data == *rendered, "SendWith sends another text");

  const std::string& text = *rendered;
  const size_t blank_line = text.find("\r\n\r\n");
  FUZZ_CHECK(blank_line != std::string::npos, "no blank line after the header");
  const std::string_view header(text.data(), blank_line + 2);
  const std::string_view encoded_body = std::string_view(text).substr(blank_line + 4);
  FUZZ_CHECK(encoded_body == halyard::mailer::EncodeQuotedPrintable(body),
             "the body does not start right after the first blank line");

  // Each header line ends in CRLF; a line that starts with a blank continues the one above.
  std::map<std::string, std::string> values;
  std::vector<std::string> order;
  for (size_t start = 0; start < header.size();) {
    const size_t end = header.find("\r\n", start);
    FUZZ_CHECK(end != std::string_view::npos, "a header line without CRLF");
    const std::string_view line = header.substr(start, end - start);
    start = end + 2;
    for (const char c : line) {
      FUZZ_CHECK(c != '\r' && c != '\n', "a bare CR or LF in the header");
      FUZZ_CHECK(c != '\0', "a NUL in the header");
    }
    if (line.starts_with(' ') || line.starts_with('\t')) {
      FUZZ_CHECK(!order.empty(), "the header starts with a continuation line");
      FUZZ_CHECK(line.find_first_not_of(" \t") != std::string_view::npos,
                 "a folded line holds only blanks");
      values[order.back()] += "\r\n" + std::string(line);
      continue;
    }
    const size_t colon = line.find(": ");
    FUZZ_CHECK(colon != std::string_view::npos && colon > 0, "a header line without a name");
    const std::string name(line.substr(0, colon));
    FUZZ_CHECK(!values.contains(name), "a header field appears twice");
    values[name] = std::string(line.substr(colon + 2));
    order.push_back(name);
  }
  std::vector<std::string> want_names = {
      "MIME-Version", "From", "Subject", "Date", "Content-Type", "Content-Transfer-Encoding"};
  if (!to.empty()) want_names.push_back("To");
  if (!reply_address.empty()) want_names.push_back("Reply-To");
  std::sort(want_names.begin(), want_names.end());
  std::vector<std::string> names = order;
  std::sort(names.begin(), names.end());
  FUZZ_CHECK(names == want_names, "the header names are not the expected ones");

  for (const auto& [field, addresses] : lists) {
    FUZZ_CHECK(listsAddresses(values[field], addresses),
               "an address header does not split back into its addresses");
  }

  // A subject of printable ASCII and blanks that holds nothing a reader would decode ("=?")
  // stays as it is; any other is encoded.
  const std::string& subject_value = values["Subject"];
  const bool plain =
      subject.find("=?") == std::string::npos &&
      std::ranges::all_of(subject, [](char c) { return (c >= 32 && c <= 126) || c == '\t'; });
  if (plain) {
    FUZZ_CHECK(subject_value == subject, "a plain subject is changed");
  } else {
    std::vector<std::string> words;
    const std::optional<std::string> decoded = decodeQWords(subject_value, &words);
    FUZZ_CHECK(decoded.has_value(), "the subject is not a folded list of encoded words");
    FUZZ_CHECK(*decoded == subject, "the subject's encoded words do not decode back");
    if (isValidUtf8(subject)) {
      for (const std::string& word : words) {
        FUZZ_CHECK(isValidUtf8(word), "an encoded word splits a UTF-8 character");
      }
    }
  }

  // The body: every line within 76 characters of printable ASCII, decoding back to the text
  // with its line breaks as CRLF.
  for (size_t start = 0; start <= encoded_body.size();) {
    size_t end = encoded_body.find("\r\n", start);
    if (end == std::string_view::npos) end = encoded_body.size();
    FUZZ_CHECK(end - start <= 76, "a body line longer than 76 characters");
    FUZZ_CHECK(end == start || (encoded_body[end - 1] != ' ' && encoded_body[end - 1] != '\t'),
               "a body line ends in a blank");
    for (const char ch : encoded_body.substr(start, end - start)) {
      const auto c = static_cast<unsigned char>(ch);
      FUZZ_CHECK((c >= 33 && c <= 126) || c == ' ' || c == '\t', "a raw byte in the body");
    }
    start = end + 2;
  }
  std::string want_body;
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\n' && (i == 0 || body[i - 1] != '\r')) want_body += '\r';
    want_body += body[i];
  }
  const std::optional<std::string> decoded_body = decodeQuotedPrintable(encoded_body);
  FUZZ_CHECK(decoded_body.has_value() && *decoded_body == want_body,
             "the body does not decode back");

  if (sent.ok()) {
    FUZZ_CHECK(sent_from == lists["From"].front().address, "the envelope sender");
    std::vector<std::string> want_to;
    for (const Address& a : lists["To"]) {
      if (std::find(want_to.begin(), want_to.end(), a.address) == want_to.end()) {
        want_to.push_back(a.address);
      }
    }
    FUZZ_CHECK(sent_to == want_to, "the envelope recipients");
  }
  return 0;
}
