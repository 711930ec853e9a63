// Date and Int2floatstr: the value formatters of the console's templates ("date", "formatMs").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace halyard {

// "0" for `t` == 0; otherwise the moment `t` (Unix seconds, negative ones too) in the local time
// zone as "YYYY-MM-DD HH:MM:SS". A moment whose year the C library cannot represent comes back
// as the decimal number `t`. Reads the time zone as last set by tzset(); thread-safe.
std::string Date(int64_t t);

// `n` / `l` in floating point, formatted with the printf-style `f`, which must hold exactly one
// conversion of the kinds f F e E g G (flags "-+ #0", width and precision of at most two digits
// each; no '*', no length modifier) among literal text and "%%". Any other `f` is returned
// unchanged followed by "%!(BADFORMAT)", so a broken template shows itself without ever reaching
// printf. An infinite or undefined quotient (`l` == 0) prints as "+Inf", "-Inf" or "NaN".
// Thread-safe.
std::string Int2floatstr(std::string_view f, int64_t n, int64_t l);

}  // namespace halyard
