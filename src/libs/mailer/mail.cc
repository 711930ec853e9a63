/*
 * Builds and renders an email, and sends it through a send callback. Mail holds ordered header
 * fields, each with a list of values, plus a content type and a body. Render writes MIME-Version
 * when it is not set, then each header, then a UTF-8 Content-Type, a quoted-printable transfer
 * encoding, a blank line and the encoded body. Address fields are parsed, reformatted and folded;
 * other values stay as given or become Q encoded words. EnvelopeOf derives the SMTP sender and the
 * deduplicated recipients from From, To and Cc. SendWith renders the mail first, so errors from
 * rendering are reported before envelope errors.
 */
#include "libs/mailer/mail.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

#include "libs/mailer/address.h"
#include "libs/mailer/encoding.h"

namespace halyard::mailer {
namespace {

// Field names match exactly and case-sensitively, so "to" is treated as a plain header.
bool isAddressField(std::string_view field) {
  return field == "From" || field == "To" || field == "Cc" || field == "Reply-To" ||
         field == "Sender";
}

// Header lines are folded before they pass this length, where the values allow it.
constexpr size_t kFoldAt = 76;

// `used` is the length already on the line: the field name plus ": ". Each value must parse as one
// address; the first failure aborts the list.
Result<std::string> formatAddressList(const std::vector<std::string>& values, size_t used) {
  std::string out;
  size_t line = used;
  for (size_t i = 0; i < values.size(); ++i) {
    Result<Address> parsed = ParseAddress(values[i]);
    if (!parsed.ok()) return parsed.status();
    const std::string text = FormatAddress(*parsed);
    if (i > 0) {
      out += ',';
      // Example: "To: " gives used 4. After a 30-character address the line is at 34. Adding a
      // 45-character one would reach 34 + 2 + 45 = 81 > 76, so the list folds and the line
      // restarts at 1, the leading blank.
      if (line + 2 + text.size() > kFoldAt) {
        out += "\r\n ";
        line = 1;
      } else {
        out += ' ';
        line += 2;
      }
    }
    out += text;
    const size_t last_break = text.rfind('\n');
    // When the formatted address is itself folded, the line length becomes whatever follows its
    // last break.
    line = last_break == std::string::npos ? line + text.size() : text.size() - last_break - 1;
  }
  return out;
}

}  // namespace

// Setting a field that already exists replaces its values in place and keeps its position. New
// fields are appended. Matching is case-sensitive.
void Mail::SetHeader(std::string field, std::vector<std::string> values) {
  for (auto& [name, old] : headers_) {
    if (name == field) {
      old = std::move(values);
      return;
    }
  }
  headers_.emplace_back(std::move(field), std::move(values));
}

void Mail::SetAddressHeader(std::string field, std::string_view address, std::string_view name) {
  std::string value = FormatAddress(Address{std::string(name), std::string(address)});
  // A long encoded name comes folded, but Render parses the value, which must be one line: the
  // folds of the name are undone (Render folds again); the address part stays as given.
  if (!name.empty()) {
    // This relies on a named address formatting as the name followed by " <address>", which is 3
    // extra characters.
    const size_t name_end = value.size() - address.size() - 3;  // before " <address>"
    std::string one_line;
    for (size_t i = 0; i < name_end; ++i) {
      // Only CR LF pairs are removed; the blank after each fold stays, so "?=\r\n =?" becomes "?=
      // =?" and adjacent words remain separate.
      if (value.compare(i, 2, "\r\n") == 0) {
        ++i;
      } else {
        one_line += value[i];
      }
    }
    value = one_line + value.substr(name_end);
  }
  SetHeader(std::move(field), {std::move(value)});
}

void Mail::SetDateHeader(std::string field, std::chrono::system_clock::time_point time) {
  SetHeader(std::move(field), {FormatDate(time)});
}

void Mail::SetBody(std::string content_type, std::string body) {
  content_type_ = std::move(content_type);
  body_ = std::move(body);
}

// A missing field returns a reference to a shared empty vector, so callers always get a valid
// reference.
const std::vector<std::string>& Mail::GetHeader(std::string_view field) const {
  static const std::vector<std::string> kNone;
  for (const auto& [name, values] : headers_) {
    if (name == field) return values;
  }
  return kNone;
}

Result<std::string> Mail::Render() const {
  std::string out;
  // A caller-set MIME-Version is kept, and this default is not added.
  if (GetHeader("MIME-Version").empty()) out += "MIME-Version: 1.0\r\n";
  for (const auto& [field, values] : headers_) {
    // A field set with no values is left out of the output.
    if (values.empty()) continue;
    if (isAddressField(field)) {
      Result<std::string> list = formatAddressList(values, field.size() + 2);
      if (!list.ok()) return list.status();
      out += field + ": " + *list + "\r\n";
      continue;
    }
    // Non-address fields repeat the field name once per value.
    for (const std::string& value : values) {
      // A CR or LF in a value would begin a new header line, so it is rejected rather than
      // encoded.
      if (value.find_first_of("\r\n") != std::string::npos) {
        return Status::Error("mail: line break in header \"" + field + "\"");
      }
      out += field + ": " + (IsPlainHeaderText(value) ? value : EncodeQWords(value)) + "\r\n";
    }
  }
  // The charset parameter is always appended to the content type set by SetBody.
  out += "Content-Type: " + content_type_ + "; charset=UTF-8\r\n";
  out += "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
  out += EncodeQuotedPrintable(body_);
  return out;
}

// Formats an RFC 5322 date in local time with a numeric offset, e.g. "Mon, 02 Jan 2006 15:04:05
// -0530".
std::string FormatDate(std::chrono::system_clock::time_point time) {
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const time_t seconds = std::chrono::system_clock::to_time_t(time);
  tm local{};
  localtime_r(&seconds, &local);
  // tm_gmtoff is seconds east of UTC. E.g. -19800 gives -330 minutes, printed as "-0530" from the
  // absolute value and the sign.
  const long offset_minutes = local.tm_gmtoff / 60;
  const long abs_minutes = std::labs(offset_minutes);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld",
                kDays[static_cast<size_t>(local.tm_wday) % 7], local.tm_mday,
                kMonths[static_cast<size_t>(local.tm_mon) % 12], local.tm_year + 1900,
                local.tm_hour, local.tm_min, local.tm_sec, offset_minutes < 0 ? '-' : '+',
                abs_minutes / 60, abs_minutes % 60);
  return buf;
}

Result<Envelope> EnvelopeOf(const Mail& mail) {
  // Only the first From value is used, and its address (not its name) becomes the envelope sender.
  const std::vector<std::string>& from = mail.GetHeader("From");
  if (from.empty()) return Status::Error("mail: no From header");
  Result<Address> sender = ParseAddress(from.front());
  if (!sender.ok()) return sender.status();
  Envelope out{sender->address, {}};
  // Recipients come from To and then Cc, in order. A repeated address is dropped by exact string
  // comparison, keeping its first occurrence.
  for (const char* field : {"To", "Cc"}) {
    for (const std::string& value : mail.GetHeader(field)) {
      Result<Address> recipient = ParseAddress(value);
      if (!recipient.ok()) return recipient.status();
      if (std::find(out.to.begin(), out.to.end(), recipient->address) == out.to.end()) {
        out.to.push_back(recipient->address);
      }
    }
  }
  if (out.to.empty()) return Status::Error("mail: no recipient");
  return out;
}

Status SendWith(const SendFunc& send, const Mail& mail) {
  Result<std::string> data = mail.Render();
  if (!data.ok()) return data.status().Wrap("could not send email");
  Result<Envelope> envelope = EnvelopeOf(mail);
  if (!envelope.ok()) return envelope.status().Wrap("could not send email");
  return send(envelope->from, envelope->to, *data).Wrap("could not send email");
}

}  // namespace halyard::mailer
