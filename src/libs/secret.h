// Comparing secrets (passwords, tokens) without leaking where they differ.
#pragma once

#include <string>
#include <string_view>

namespace halyard {

// Whether the two texts are equal, in time that does not depend on where they differ (both are
// hashed and the digests compared in constant time). Thread-safe.
bool EqualSecret(std::string_view a, std::string_view b);

// HMAC-SHA256 of `text` keyed with `key`, as 64 lower-case hex digits. Thread-safe.
std::string HmacSha256Hex(std::string_view key, std::string_view text);

}  // namespace halyard
