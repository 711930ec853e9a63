// Struct2Map: a record turned into a map of its JSON fields, for display.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "libs/status.h"

namespace halyard {

// Puts the JSON-encoded `encoded` into `*o`: an object's fields are set (numbers, also nested
// ones, become doubles; entries of `*o` not named stay), null leaves `*o` as it is, anything else
// is an error. Invalid UTF-8 in texts becomes U+FFFD; a non-finite number is an error.
Status DecodeJsonInto(const nlohmann::json& encoded, std::map<std::string, nlohmann::json>* o);

// Encodes `i` with its nlohmann to_json (keys are its JSON field names; fields it leaves out are
// absent) and decodes that into `*o` as DecodeJsonInto says. Errors: "o not nil" when `o` is
// null; the encoding or decoding error otherwise. Never throws.
template <class T>
Status Struct2Map(const T& i, std::map<std::string, nlohmann::json>* o) {
  if (o == nullptr) return Status::Error("o not nil");
  nlohmann::json encoded;
  try {
    encoded = i;
  } catch (const std::exception& e) {
    return Status::Error(e.what());
  }
  return DecodeJsonInto(encoded, o);
}

}  // namespace halyard
