// Argument splitting: commands are started directly, so an argument text is cut into the
// separate arguments of the program; there is no quoting, redirection or expansion.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace halyard::client {

// `text` cut at every single blank; pieces that are empty or white space only are dropped, the
// others are kept unchanged (quotes and tabs included). "a  b" gives {"a", "b"}. Thread-safe.
std::vector<std::string> splitArgs(std::string_view text);

}  // namespace halyard::client
