// Mail: an internet message being built (header fields and one body) and its RFC 5322 text
// with MIME: UTF-8, a quoted-printable body, Q-encoded header words where needed.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/status.h"

namespace halyard::mailer {

class Mail {
 public:
  // Replaces the values of `field` (a field keeps the place of its first setting). The values
  // of "From", "To", "Cc", "Reply-To" and "Sender" are addresses (see address.h).
  void SetHeader(std::string field, std::vector<std::string> values);
  // Sets `field` to the address `address` with the display name `name` (may be empty).
  void SetAddressHeader(std::string field, std::string_view address, std::string_view name);
  // Sets `field` to `time` as an RFC 5322 date in local time ("Mon, 02 Jan 2006 15:04:05 -0700").
  void SetDateHeader(std::string field, std::chrono::system_clock::time_point time);
  // The body and its type, for example "text/html"; it is sent as UTF-8 in quoted-printable.
  void SetBody(std::string content_type, std::string body);

  // The values of `field` (exact name); empty when it is not set.
  const std::vector<std::string>& GetHeader(std::string_view field) const;

  // The whole message with CRLF line ends. Errors: an address header value that does not parse
  // (the parser's text), or a CR or LF in another header value ("mail: line break in header
  // \"Subject\""); nothing is produced then.
  Result<std::string> Render() const;

 private:
  std::vector<std::pair<std::string, std::vector<std::string>>> headers_;
  std::string content_type_ = "text/plain";
  std::string body_;
};

// The RFC 5322 date form of `time` in local time. Thread-safe.
std::string FormatDate(std::chrono::system_clock::time_point time);

// The SMTP envelope of a mail: the sender's bare address and the recipients' ones.
struct Envelope {
  std::string from;
  std::vector<std::string> to;
};

// The envelope from "From" (its first value) and every value of "To" and "Cc". Errors: no
// "From", no recipient, or an address that does not parse.
Result<Envelope> EnvelopeOf(const Mail& mail);

// Delivers one rendered mail to the envelope's addresses, e.g. over SMTP.
using SendFunc = std::function<Status(const std::string& from, const std::vector<std::string>& to,
                                      std::string_view data)>;

// Renders `mail`, derives its envelope and hands both to `send`. Any error comes back as
// "could not send email: <error>"; `send` is not called when rendering or the envelope fails.
Status SendWith(const SendFunc& send, const Mail& mail);

}  // namespace halyard::mailer
