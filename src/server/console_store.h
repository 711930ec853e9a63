// ConsoleStore: the console's key/value JSON store, the shared store over values that are none.
#pragma once

#include <any>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "libs/jsonstore/store.h"
#include "libs/status.h"

namespace halyard::server {

// The console keeps nothing in its store (a jsonstore::Codec): loading accepts any JSON object
// and changes nothing, the file it writes is an empty object, and it answers no key.
struct ConsoleData {
  std::string Encode() const { return "{}"; }
  Status Decode(const nlohmann::json& /*doc*/) { return Status::OK(); }
  std::any Lookup(const std::string& /*key*/) const { return {}; }
};

using ConsoleStore = jsonstore::Store<ConsoleData>;

}  // namespace halyard::server
