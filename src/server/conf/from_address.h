// The bare mail address of the "from" setting, through the mail library's address parser.
#pragma once

#include <string>
#include <string_view>

#include "libs/status.h"

namespace halyard::server::conf {

// "ops@example.com" for "Ops <ops@example.com>" or "ops@example.com"; the parser's error for
// anything that is not one address.
Result<std::string> BareAddress(std::string_view from);

}  // namespace halyard::server::conf
