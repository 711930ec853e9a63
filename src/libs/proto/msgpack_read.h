// ReadMsgpack: one MessagePack value into a JSON document, with str, bin and ext payloads copied
// as whole blocks (the JSON library's own reader copies them a byte at a time).
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "libs/status.h"

namespace halyard::proto {

// Reads the one MessagePack value that makes up all of `bytes` into `out`, with the JSON
// library's mapping: positive ints as unsigned numbers, negative fixints and int8..int64 as
// integers, floats, str as strings, bin as binary, ext as binary with its type as subtype, maps
// (str keys only; a repeated key keeps its last value) as objects. Errors: "rpc: malformed
// MessagePack at byte N: <reason>" for a truncated value, an unused type byte, a key that is not
// a str or bytes after the value; nesting deeper than 512 levels is refused the same way.
Status ReadMsgpack(std::string_view bytes, nlohmann::json* out);

}  // namespace halyard::proto
