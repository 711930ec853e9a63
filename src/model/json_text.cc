/*
 * Converts records to and from JSON through VisitFields, writing and reading only stored fields.
 * Times use RFC 3339, an absent DeletedAt is null, and empty step or stage lists are written as
 * null. Readers fill only the members present and throw on bad input; decode and the try blocks
 * turn exceptions into Status. Scan parses a database column, text or blob, as JSON, and Value
 * writes a column through EncodeJson, which escapes <, > and &.
 */
#include "model/json_text.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <type_traits>

#include "model/fields.h"

namespace halyard::model {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

ordered_json timeJson(Time t) { return FormatRFC3339(t); }

// An absent time becomes JSON null.
ordered_json optionalTimeJson(const std::optional<Time>& t) {
  return t ? ordered_json(FormatRFC3339(*t)) : ordered_json(nullptr);
}

// A field's JSON value; records and lists by their own forms.
template <class T>
ordered_json fieldJson(const T& value) {
  // nlohmann's own conversion, for strings, numbers, bools and string vectors.
  return ordered_json(value);
}
ordered_json fieldJson(Time t) { return timeJson(t); }
ordered_json fieldJson(const std::optional<Time>& t) { return optionalTimeJson(t); }
ordered_json fieldJson(const DependsTasks& steps) { return ToJson(steps); }
ordered_json fieldJson(const PipeCommandList& stages) { return ToJson(stages); }
ordered_json fieldJson(const CrontabArgs& args) { return ToJson(args); }

// The record as an object of its stored fields, in declaration order.
template <class R>
ordered_json recordJson(const R& record) {
  // ordered_json keeps insertion order, so keys follow declaration order.
  ordered_json out = ordered_json::object();
  VisitFields(record, [&](const char* name, const auto& field, FieldKind kind) {
    // Runtime fields never enter the JSON form.
    if (kind == FieldKind::kStored) out[name] = fieldJson(field);
  });
  return out;
}

// Whether `value` truncated toward zero is a value of the integer type T. The bounds are powers
// of two, which doubles hold exactly; NaN fails.
template <class T>
bool fitsIn(double value) {
  // The upper bound is max + 1, a power of two: for int64_t it is 2^63 exactly. Comparing with
  // (double)max would round that to 2^63 too and wrongly admit 2^63.
  constexpr double kAbove = static_cast<double>(std::numeric_limits<T>::max()) + 1.0;
  if constexpr (std::is_signed_v<T>) {
    // For int8_t the range is [-128, 128): 127.5 passes, since it truncates to 127, and 128.0
    // fails.
    return value >= static_cast<double>(std::numeric_limits<T>::min()) && value < kAbove;
  } else {
    // -0.5 truncates to 0 and passes; -1.0 fails.
    return value > -1.0 && value < kAbove;
  }
}

// Reads member `name` into `out` when present and not null; throws nlohmann's type_error on a
// member of the wrong kind, and an error on a number that the integer field cannot hold (the
// conversion would be undefined).
template <class T>
void read(const json& object, const char* name, T& out) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return;
  // Only a float member is range-checked here, and bool is excluded because it counts as integral.
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    // Any comparison with NaN is false, so NaN fails fitsIn and throws.
    if (it->is_number_float() && !fitsIn<T>(it->get<double>())) {
      throw std::runtime_error("json: cannot unmarshal number " + it->dump() + " into " + name);
    }
  }
  // Throws nlohmann's type_error when the member's kind does not match, such as a string read into
  // an int.
  it->get_to(out);
}

void readTime(const json& object, const char* name, Time& out) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return;
  // get<std::string> throws type_error when the member is not a string.
  Result<Time> parsed = ParseTime(it->get<std::string>());
  if (!parsed.ok()) throw std::runtime_error(parsed.status().message());
  out = *parsed;
}

void readOptionalTime(const json& object, const char* name, std::optional<Time>& out) {
  auto it = object.find(name);
  // An absent member leaves the value as it was, but an explicit null clears it; for a plain Time,
  // null leaves it as it was.
  if (it == object.end()) return;
  if (it->is_null()) {
    out.reset();
    return;
  }
  // readTime throws before assigning, so a bad time leaves `out` unchanged.
  Time t{};
  readTime(object, name, t);
  out = t;
}

// Declared ahead because the readField overloads call them and they call readRecord, which calls
// readField back.
void readSteps(const json& value, DependsTasks& steps);
void readStages(const json& value, PipeCommandList& stages);
void readArgs(const json& value, CrontabArgs& args);

// Reads one field of a record from `object`; absent members leave the field as it was.
template <class T>
void readField(const json& object, const char* name, T& out) {
  read(object, name, out);
}
void readField(const json& object, const char* name, Time& out) { readTime(object, name, out); }
void readField(const json& object, const char* name, std::optional<Time>& out) {
  readOptionalTime(object, name, out);
}
void readField(const json& object, const char* name, DependsTasks& out) {
  // A member that is present but null reaches readSteps and clears the list, unlike scalar fields,
  // which null leaves alone.
  if (object.contains(name)) readSteps(object.at(name), out);
}
void readField(const json& object, const char* name, PipeCommandList& out) {
  if (object.contains(name)) readStages(object.at(name), out);
}
void readField(const json& object, const char* name, CrontabArgs& out) {
  // readArgs ignores null, so a null C keeps its current value.
  if (object.contains(name)) readArgs(object.at(name), out);
}

// Fills the stored fields of `record` from `object`.
template <class R>
void readRecord(const json& object, R& record) {
  VisitFields(record, [&](const char* name, auto& field, FieldKind kind) {
    // Runtime fields are never read, so they keep whatever the record held.
    if (kind == FieldKind::kStored) readField(object, name, field);
  });
}

void readSteps(const json& value, DependsTasks& steps) {
  // Clearing first makes the JSON list replace the old one instead of being appended to it.
  steps.clear();
  if (value.is_null()) return;
  if (!value.is_array()) {
    throw std::runtime_error("json: cannot unmarshal " + std::string(value.type_name()) +
                             " into a list of steps");
  }
  for (const json& item : value) {
    DependsTask step;
    // A null element becomes a default step, so the other steps keep their positions.
    if (!item.is_null()) readRecord(item, step);
    steps.push_back(std::move(step));
  }
}

void readStages(const json& value, PipeCommandList& stages) {
  stages.clear();
  if (value.is_null()) return;
  if (!value.is_array()) {
    throw std::runtime_error("json: cannot unmarshal " + std::string(value.type_name()) +
                             " into a list of stages");
  }
  for (const json& item : value) {
    std::vector<std::string> stage;
    // get_to throws when the element is not an array of strings.
    if (!item.is_null()) item.get_to(stage);
    stages.push_back(std::move(stage));
  }
}

void readArgs(const json& value, CrontabArgs& args) {
  if (value.is_null()) return;
  readRecord(value, args);
}

// Runs a decoder, turning nlohmann's exceptions into an error value.
template <class Fn>
Status decode(const json& value, Fn&& fn) {
  try {
    // The top level must be an object or null; null succeeds and leaves the record unchanged.
    if (!value.is_object() && !value.is_null()) {
      throw std::runtime_error("json: cannot unmarshal " + std::string(value.type_name()) +
                               " into an object");
    }
    if (value.is_object()) fn(value);
    return Status::OK();
  } catch (const std::exception& e) {
    return Status::Error(e.what());
  }
}

template <class T, class Reader>
Status scanColumn(const SqlValue& column, T* out, Reader reader) {
  // Text and blob columns are both parsed as JSON text.
  const auto& v = column.variant();
  const std::string* text = nullptr;
  if (const auto* s = std::get_if<std::string>(&v)) text = s;
  if (const auto* b = std::get_if<SqlBlob>(&v)) text = &b->bytes;
  if (text == nullptr) {
    // A null column resets the value to its default; any other kind, such as a number, fails.
    if (column.isNull()) {
      *out = T{};
      return Status::OK();
    }
    return Status::Error("not support");
  }
  try {
    // Malformed text throws a parse error, which becomes the returned Status with nlohmann's
    // message.
    json parsed = json::parse(*text);
    reader(parsed, *out);
    return Status::OK();
  } catch (const std::exception& e) {
    return Status::Error(e.what());
  }
}

}  // namespace

std::string EncodeJson(const ordered_json& value, int indent) {
  // With the replace handler, invalid UTF-8 becomes U+FFFD instead of throwing, and non-ASCII text
  // is kept as it is, not escaped.
  std::string text = value.dump(indent, ' ', false, json::error_handler_t::replace);
  // <, > and & can only stand inside strings in JSON text, so a plain pass is exact.
  std::string out;
  // Each escape adds five bytes, so the 16 spare bytes cover three escapes before the string
  // grows.
  out.reserve(text.size() + 16);
  for (char c : text) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

ordered_json ToJson(const DependsTasks& steps) {
  // Null stands for an empty list, and readSteps turns null back into an empty list, so the round
  // trip holds.
  if (steps.empty()) return nullptr;
  ordered_json out = ordered_json::array();
  for (const auto& step : steps) out.push_back(recordJson(step));
  return out;
}

ordered_json ToJson(const PipeCommandList& stages) {
  if (stages.empty()) return nullptr;
  ordered_json out = ordered_json::array();
  for (const auto& stage : stages) out.push_back(ordered_json(stage));
  return out;
}

ordered_json ToJson(const CrontabArgs& args) { return recordJson(args); }
ordered_json ToJson(const CrontabTask& task) { return recordJson(task); }
ordered_json ToJson(const DaemonTask& task) { return recordJson(task); }
ordered_json ToJson(const Client& client) { return recordJson(client); }

Status FromJson(const json& value, CrontabTask* t) {
  return decode(value, [&](const json& o) { readRecord(o, *t); });
}

Status FromJson(const json& value, DaemonTask* t) {
  return decode(value, [&](const json& o) { readRecord(o, *t); });
}

Status FromJson(const json& value, Client* c) {
  return decode(value, [&](const json& o) { readRecord(o, *c); });
}

// No object check here: readSteps itself accepts only an array or null.
Status FromJson(const json& value, DependsTasks* steps) {
  try {
    readSteps(value, *steps);
    return Status::OK();
  } catch (const std::exception& e) {
    return Status::Error(e.what());
  }
}

Status FromJson(const json& value, PipeCommandList* stages) {
  try {
    readStages(value, *stages);
    return Status::OK();
  } catch (const std::exception& e) {
    return Status::Error(e.what());
  }
}

Status FromJson(const json& value, CrontabArgs* args) {
  return decode(value, [&](const json& o) { readArgs(o, *args); });
}

// Column text; an empty list is stored as the text null.
std::string Value(const DependsTasks& steps) { return EncodeJson(ToJson(steps)); }
std::string Value(const PipeCommandList& stages) { return EncodeJson(ToJson(stages)); }
std::string Value(const CrontabArgs& args) { return EncodeJson(ToJson(args)); }

Status Scan(const SqlValue& column, DependsTasks* steps) {
  return scanColumn(column, steps, readSteps);
}
Status Scan(const SqlValue& column, PipeCommandList* stages) {
  return scanColumn(column, stages, readStages);
}
Status Scan(const SqlValue& column, CrontabArgs* args) {
  return scanColumn(column, args, [](const json& j, CrontabArgs& a) {
    // Reset first, so members missing from the stored text take their defaults instead of earlier
    // values.
    a = CrontabArgs{};
    // Rejected here because the null-or-object rule of decode is not applied on this path.
    if (!j.is_null() && !j.is_object())
      throw std::runtime_error("json: cannot unmarshal into CrontabArgs");
    readArgs(j, a);
  });
}

// Lets nlohmann convert these records with json(task); the conversion into a plain json object
// sorts the keys, losing declaration order.
void to_json(json& out, const CrontabTask& task) { out = json(ToJson(task)); }
void to_json(json& out, const DaemonTask& task) { out = json(ToJson(task)); }
void to_json(json& out, const Client& client) { out = json(ToJson(client)); }

}  // namespace halyard::model
