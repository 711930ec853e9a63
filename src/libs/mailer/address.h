// Mail addresses as RFC 5322 writes them: a bare "user@example.com", or a display name (an
// atom phrase, a quoted string or RFC 2047 encoded words) with the address in angle brackets.
#pragma once

#include <string>
#include <string_view>

#include "libs/status.h"

namespace halyard::mailer {

struct Address {
  std::string name;     // decoded display name (UTF-8); empty when there is none
  std::string address;  // "local@domain"; a local part that needs it keeps its quotes
};

// Parses one address; comments and blanks around the parts are skipped. Errors (texts starting
// with "mail: ") for an empty text, a missing "@", an unclosed quote, comment or angle bracket,
// trailing text, invalid UTF-8, any CR or LF, a control character in a quoted local part and a
// domain literal of other than letters, digits, '.', ':' and '-' ("[IPv6:2001:db8::1]").
// Thread-safe.
Result<Address> ParseAddress(std::string_view text);

// The header form of `address`: the bare address without a name, else the name (as it is,
// quoted, or as Q-encoded words when it is not ASCII) and the address in angle brackets.
std::string FormatAddress(const Address& address);

}  // namespace halyard::mailer
