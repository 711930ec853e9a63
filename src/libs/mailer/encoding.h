// Transfer encodings of mail: quoted-printable bodies, Q-encoded header words, base64 (for the
// SMTP authentication exchange).
#pragma once

#include <string>
#include <string_view>

#include "libs/status.h"

namespace halyard::mailer {

// The quoted-printable form of `text`: every encoded line ends in CRLF and holds at most 76
// characters (a soft break "=" included). "\n" and "\r\n" in `text` become hard breaks; '=',
// control bytes, bytes from 0x80 and blanks before a break are written as "=XX". Thread-safe.
std::string EncodeQuotedPrintable(std::string_view text);

// Whether `text` can stand in a header as it is: printable ASCII and blanks only, and no "=?",
// which a reader could take for the start of an encoded word and decode.
bool IsPlainHeaderText(std::string_view text);

// `text` as RFC 2047 encoded words ("=?UTF-8?q?...?="), each at most 75 characters and never
// splitting a UTF-8 character, joined by CRLF and a blank (a folded header line). Only letters,
// digits and "!*+-/" stay literal, so the words are also valid inside a display name.
std::string EncodeQWords(std::string_view text);

// Standard base64 with padding.
std::string Base64Encode(std::string_view bytes);
// The bytes of standard base64 `text`. Error "illegal base64 data" when it is malformed.
Result<std::string> Base64Decode(std::string_view text);

}  // namespace halyard::mailer
