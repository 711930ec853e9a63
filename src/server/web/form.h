// Request parameters: URL-encoded text parsed into an ordered list, cookie values, strict decimal
// reading, and the URL escaping the pages use to build links.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halyard::server::web {

// Parameters in the order they were sent; a name may repeat.
using Values = std::vector<std::pair<std::string, std::string>>;

// Parses "a=1&b=%20x+y" (plus is a blank, percent escapes decoded, a piece without "=" has an
// empty value). Malformed escapes are kept as written.
Values ParseUrlEncoded(std::string_view text);

// Decodes percent escapes; `plus_is_space` also turns "+" into a blank.
std::string UrlDecode(std::string_view text, bool plus_is_space);

// The value of cookie `name` in a Cookie header ("a=1; b=2"): the first piece whose trimmed name
// is `name`, without surrounding double quotes, URL-decoded ("+" is a blank); empty when absent.
std::string ReadCookie(std::string_view header, std::string_view name);

// Escapes for a query value: everything but A-Z a-z 0-9 - _ . ~ becomes %XX (blank too).
std::string QueryEscape(std::string_view text);

// A decimal integer with an optional sign, as a whole and within 64 bits; nullopt otherwise.
std::optional<int64_t> ParseDecimal(std::string_view text);

// A form's boolean: 1 t T TRUE true True are true, 0 f F FALSE false False false; nullopt for
// anything else.
std::optional<bool> ParseFormBool(std::string_view text);

// The text without leading and trailing blanks, tabs, and line breaks (ASCII white space).
std::string_view TrimSpace(std::string_view text);

// Whether `text` holds a control character (below 0x20, or 0x7F).
bool HasControlChar(std::string_view text);

}  // namespace halyard::server::web
