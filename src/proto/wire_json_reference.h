// A second route between records and their wire bytes, through a JSON document and the JSON
// library's own MessagePack writer: the reference that wire_test.cc and bench/wire_bench.cc
// hold Pack and Unpack against. Header-only; for tests and benchmarks.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "libs/msgpack/read.h"
#include "libs/status.h"
#include "model/fields.h"
#include "model/timestamp.h"

namespace halyard::proto::reference {

using nlohmann::json;

template <class T>
concept Record = requires(T& t) {
  model::VisitFields(t, [](const char*, auto&, model::FieldKind) {});
};

template <class T>
json ToJson(const T& value);

template <class T>
json fieldToJson(const T& value, model::FieldKind kind) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (kind == model::FieldKind::kRuntimeBytes) {
      return json::binary(std::vector<uint8_t>(value.begin(), value.end()));
    }
    return value;
  } else if constexpr (std::is_same_v<T, model::Time>) {
    return model::FormatRFC3339(value);
  } else if constexpr (std::is_same_v<T, std::optional<model::Time>>) {
    return value ? json(model::FormatRFC3339(*value)) : json(nullptr);
  } else if constexpr (std::is_same_v<T, int32_t>) {
    return static_cast<int64_t>(value);
  } else {
    return ToJson(value);
  }
}

// A record as an object of its fields (the JSON library keeps keys sorted), a list as an array,
// a scalar as itself.
template <class T>
json ToJson(const T& value) {
  if constexpr (Record<T>) {
    json out = json::object();
    model::VisitFields(value, [&](const char* name, const auto& field, model::FieldKind kind) {
      out[name] = fieldToJson(field, kind);
    });
    return out;
  } else if constexpr (requires { value.begin(); } && !std::is_same_v<T, std::string>) {
    json out = json::array();
    for (const auto& item : value) out.push_back(fieldToJson(item, model::FieldKind::kStored));
    return out;
  } else {
    return value;
  }
}

inline std::string ToMsgpack(const json& value) {
  std::vector<uint8_t> bytes = json::to_msgpack(value);
  return {bytes.begin(), bytes.end()};
}

// Fills `out` from a JSON document of the shape ToJson makes; false on any other shape.
template <class T>
bool FromJson(const json& v, T& out) {
  if (v.is_null()) return true;
  if constexpr (Record<T>) {
    if (!v.is_object()) return false;
    bool ok = true;
    model::VisitFields(out, [&](const char* name, auto& field, model::FieldKind) {
      auto it = v.find(name);
      if (ok && it != v.end()) ok = FromJson(*it, field);
    });
    return ok;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (v.is_string()) {
      out = v.get<std::string>();
    } else if (v.is_binary()) {
      out.assign(v.get_binary().begin(), v.get_binary().end());
    } else {
      return false;
    }
    return true;
  } else if constexpr (std::is_same_v<T, model::Time>) {
    std::string text;
    if (!FromJson(v, text)) return false;
    Result<model::Time> t = model::ParseTime(text);
    if (!t.ok()) return false;
    out = *t;
    return true;
  } else if constexpr (std::is_same_v<T, std::optional<model::Time>>) {
    model::Time t{};
    if (!FromJson(v, t)) return false;
    out = t;
    return true;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return false;
    out = v.get<bool>();
    return true;
  } else if constexpr (std::is_integral_v<T>) {
    if (!v.is_number_integer()) return false;
    out = v.is_number_unsigned() ? static_cast<T>(v.get<uint64_t>())
                                 : static_cast<T>(v.get<int64_t>());
    return true;
  } else {
    if (!v.is_array()) return false;
    out.clear();
    out.reserve(v.size());
    for (const json& item : v) {
      typename T::value_type element{};
      if (!FromJson(item, element)) return false;
      out.push_back(std::move(element));
    }
    return true;
  }
}

// Unpack by way of msgpack::ToJson and a JSON document.
template <class T>
bool FromMsgpack(std::string_view bytes, T& out) {
  json value;
  return msgpack::ToJson(bytes, &value).ok() && FromJson(value, out);
}

}  // namespace halyard::proto::reference
