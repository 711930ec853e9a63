// ParseInt: lenient decimal integer parsing that never fails.
#pragma once

#include <cstdint>
#include <string_view>

namespace halyard {

// `i` as a decimal integer with an optional leading '+' or '-'. Text that is not exactly that
// (empty, blanks anywhere, other characters, a sign alone) gives 0; a number beyond the signed
// 64-bit range gives the nearest limit. Thread-safe.
int64_t ParseInt(std::string_view i);

}  // namespace halyard
