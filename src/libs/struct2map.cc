#include "libs/struct2map.h"

#include <cmath>
#include <string>
#include <utility>

namespace halyard {
namespace {

// JSON has no NaN or infinities; refuse them instead of writing them as null.
Status checkFinite(const nlohmann::json& value) {
  if (value.is_number_float()) {
    double d = value.get<double>();
    if (std::isnan(d)) return Status::Error("json: unsupported value: NaN");
    if (std::isinf(d)) {
      return Status::Error(d > 0 ? "json: unsupported value: +Inf"
                                 : "json: unsupported value: -Inf");
    }
  }
  if (value.is_structured()) {
    for (const auto& item : value) {
      if (Status s = checkFinite(item); !s.ok()) return s;
    }
  }
  return Status::OK();
}

// Numbers of the shown map are floating point, whatever they were in the record.
void numbersToDouble(nlohmann::json* value) {
  if (value->is_number()) {
    *value = value->get<double>();
  } else if (value->is_structured()) {
    for (auto& item : *value) numbersToDouble(&item);
  }
}

std::string jsonKind(const nlohmann::json& value) {
  if (value.is_array()) return "array";
  if (value.is_string()) return "string";
  if (value.is_boolean()) return "bool";
  if (value.is_number()) return "number";
  return value.type_name();
}

}  // namespace

Status DecodeJsonInto(const nlohmann::json& encoded, std::map<std::string, nlohmann::json>* o) {
  if (o == nullptr) return Status::Error("o not nil");
  if (Status s = checkFinite(encoded); !s.ok()) return s;
  nlohmann::json decoded;
  try {
    // A real round trip through the text, so that what is shown is what would be sent.
    std::string text = encoded.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    decoded = nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    return Status::Error(e.what());
  }
  if (decoded.is_null()) return Status::OK();
  if (!decoded.is_object()) {
    return Status::Error("json: cannot unmarshal " + jsonKind(decoded) +
                         " into a map of text to values");
  }
  for (auto it = decoded.begin(); it != decoded.end(); ++it) {
    numbersToDouble(&it.value());
    (*o)[it.key()] = std::move(it.value());
  }
  return Status::OK();
}

}  // namespace halyard
