/*
 * Converts each RPC record to and from MessagePack through a JSON document. Pack builds the
 * document with the enc overloads and lets the JSON library write it. Unpack reads the bytes with
 * ReadMsgpack and fills a fresh record with the dec overloads. Records that model::VisitFields
 * walks go through encRecord and decRecord by field name, while the others spell out their keys
 * here. Decoders throw WireError, which unpack turns into an error Status, so a failed decode
 * never reaches the caller's record.
 */
#include "libs/proto/wire.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "libs/proto/msgpack_read.h"
#include "model/fields.h"
#include "model/timestamp.h"

namespace halyard::proto {
namespace {

using model::Time;
using nlohmann::json;

// Decoding throws this with a text naming the field; Unpack turns it into a Status.
struct WireError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// For a string where an integer is wanted this reads "rpc: field Page: cannot read string as
// integer".
[[noreturn]] void wrongKind(std::string_view field, const json& v, std::string_view want) {
  throw WireError(fmt::format("rpc: field {}: cannot read {} as {}", field, v.type_name(), want));
}

// Every overload is declared up front so that the list templates below see all of them.
json enc(const model::CrontabTask& t);
json enc(const model::DaemonTask& t);
json enc(const model::TaskRun& r);
json enc(const model::DependsTask& d);
json enc(const model::CrontabArgs& c);
json enc(const model::DependsTasks& v);
json enc(const std::vector<std::vector<std::string>>& v);
void dec(const json& v, std::string_view field, std::string& out);
void dec(const json& v, std::string_view field, std::vector<std::string>& out);
void dec(const json& v, std::string_view, model::DependsTask& out);
void dec(const json& v, std::string_view, model::CrontabTask& out);
void dec(const json& v, std::string_view, model::DaemonTask& out);
void dec(const json& v, std::string_view, model::TaskRun& out);
void dec(const json& v, std::string_view, model::CrontabArgs& out);
void dec(const json& v, std::string_view field, model::DependsTasks& out);
void dec(const json& v, std::string_view field, std::vector<std::vector<std::string>>& out);

// ---- value encoders -------------------------------------------------------------------------

json enc(bool v) { return v; }
json enc(int64_t v) { return v; }
// Widened to int64_t, the signed integer type the JSON value holds.
json enc(int32_t v) { return static_cast<int64_t>(v); }
// Kept unsigned, so the library writes it in the unsigned forms.
json enc(uint64_t v) { return v; }
json enc(const std::string& v) { return v; }
// Wrapped as JSON binary, so it is written as bin rather than str.
json enc(const Bytes& v) {
  const auto* data = reinterpret_cast<const uint8_t*>(v.data.data());
  return json::binary(std::vector<uint8_t>(data, data + v.data.size()));
}
json enc(Time t) { return model::FormatRFC3339(t); }
// An absent time is sent as nil, which the optional decoder below turns back into an empty
// optional.
json enc(const std::optional<Time>& t) {
  return t ? json(model::FormatRFC3339(*t)) : json(nullptr);
}
json enc(const std::vector<std::string>& v) { return v; }

// A record as a map of its fields; a run-time bytes field as bin.
template <class R>
json encRecord(const R& record) {
  json out = json::object();
  // Each field is keyed by its name and written by the enc overload for its own type.
  model::VisitFields(record, [&](const char* name, const auto& field, model::FieldKind kind) {
    if constexpr (std::is_same_v<std::decay_t<decltype(field)>, std::string>) {
      // A run-time bytes field is stored as std::string but sent as bin, while other strings go
      // out as str.
      if (kind == model::FieldKind::kRuntimeBytes) {
        out[name] = enc(Bytes{field});
        return;
      }
    }
    out[name] = enc(field);
  });
  return out;
}

json enc(const model::CrontabArgs& c) { return encRecord(c); }
json enc(const model::DependsTask& d) { return encRecord(d); }

template <class T>
json encList(const std::vector<T>& items) {
  json out = json::array();
  for (const auto& item : items) out.push_back(enc(item));
  return out;
}

json enc(const model::DependsTasks& v) { return encList(v); }
// Each stage, a list of strings, converts straight to a JSON array, giving a list of lists.
json enc(const std::vector<std::vector<std::string>>& v) {
  json out = json::array();
  for (const auto& stage : v) out.push_back(stage);
  return out;
}

json enc(const model::CrontabTask& t) { return encRecord(t); }
json enc(const model::DaemonTask& t) { return encRecord(t); }
json enc(const model::Client& c) { return encRecord(c); }

json enc(const std::vector<model::CrontabTask>& v) { return encList(v); }
json enc(const std::vector<model::DaemonTask>& v) { return encList(v); }
json enc(const model::TaskRun& r) { return encRecord(r); }
// TaskRuns is written by hand with its two keys.
json enc(const model::TaskRuns& r) { return {{"Runs", encList(r.Runs)}, {"Total", r.Total}}; }

json enc(const SearchLog& s) {
  return {{"TaskId", s.TaskId},
          {"Page", s.Page},
          {"Pagesize", s.Pagesize},
          {"Date", s.Date},
          {"Pattern", s.Pattern}};
}
json enc(const SearchLogResult& r) { return {{"Content", enc(r.Content)}, {"Total", r.Total}}; }
json enc(const ActionDaemonTaskArgs& a) { return {{"Action", a.Action}, {"TaskIds", a.TaskIds}}; }
json enc(const ApiPost& a) { return {{"Url", a.Url}, {"Data", a.Data}}; }
json enc(const MailArgs& m) {
  return {{"Host", m.Host}, {"User", m.User}, {"Pass", m.Pass}, {"Port", m.Port}};
}
json enc(const SendMail& m) {
  return {{"MailTo", m.MailTo}, {"Subject", m.Subject}, {"Content", m.Content}};
}
json enc(const PageArgs& p) { return {{"Page", p.Page}, {"Pagesize", p.Pagesize}}; }
json enc(const RunsArgs& r) {
  return {{"TaskId", r.TaskId}, {"Page", r.Page}, {"Pagesize", r.Pagesize}};
}
json enc(const TailArgs& t) {
  return {{"TaskId", t.TaskId}, {"Date", t.Date}, {"Offset", t.Offset}};
}
json enc(const TailResult& t) {
  return {{"Data", enc(t.Data)}, {"Offset", t.Offset}, {"Running", t.Running}};
}
json enc(const EmptyArgs&) { return json::object(); }
json enc(const EmptyReply&) { return json::object(); }

// Each value is stored as whichever alternative its variant holds.
json enc(const SystemInfoMap& m) {
  json out = json::object();
  for (const auto& [key, value] : m) {
    std::visit([&](const auto& v) { out[key] = v; }, value);
  }
  return out;
}

// ---- value decoders -------------------------------------------------------------------------
// Each reads `v` (the value of `field`) into `out`; nil leaves the zero value.

void dec(const json& v, std::string_view field, bool& out) {
  // Nil leaves out untouched, which is the zero value when unpack decodes into a fresh record.
  if (v.is_null()) return;
  if (!v.is_boolean()) wrongKind(field, v, "bool");
  out = v.get<bool>();
}

// A non-template wins on an equal match, so bool still goes to the overload above. A number
// outside I's range goes through static_cast: an unsigned 300 read into uint8_t gives 44.
template <class I>
requires std::is_integral_v<I>
void dec(const json& v, std::string_view field, I& out) {
  if (v.is_null()) return;
  if (v.is_number_unsigned()) {
    out = static_cast<I>(v.get<uint64_t>());
  } else if (v.is_number_integer()) {
    out = static_cast<I>(v.get<int64_t>());
  } else {
    wrongKind(field, v, "integer");
  }
}

// Both str and bin count as text, so a field written as bin still reads into a string.
void dec(const json& v, std::string_view field, std::string& out) {
  if (v.is_null()) return;
  if (v.is_string()) {
    out = v.get<std::string>();
  } else if (v.is_binary()) {
    const json::binary_t& bytes = v.get_binary();
    out.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  } else {
    wrongKind(field, v, "text");
  }
}

// Bytes are read through the string decoder, so a str value is accepted as well as bin.
void dec(const json& v, std::string_view field, Bytes& out) { dec(v, field, out.data); }

void dec(const json& v, std::string_view field, Time& out) {
  if (v.is_null()) return;
  std::string text;
  // The text may arrive as str or bin. model::ParseTime then reads it, and any parse error is
  // reported with the field name.
  dec(v, field, text);
  Result<Time> t = model::ParseTime(text);
  if (!t.ok()) throw WireError(fmt::format("rpc: field {}: {}", field, t.status().message()));
  out = *t;
}

void dec(const json& v, std::string_view field, std::optional<Time>& out) {
  // Unlike the other decoders, nil actively empties the value, matching enc, which writes an
  // absent time as nil.
  if (v.is_null()) {
    out.reset();
    return;
  }
  // Decoded into a temporary so that out changes only after the time parses.
  Time t{};
  dec(v, field, t);
  out = t;
}

template <class T>
void decList(const json& v, std::string_view field, std::vector<T>& out) {
  // Cleared first, so nil gives an empty list rather than keeping old items.
  out.clear();
  if (v.is_null()) return;
  if (!v.is_array()) wrongKind(field, v, "list");
  out.reserve(v.size());
  for (const json& item : v) {
    T element{};
    // Errors in an element report the list's field name, not an index.
    dec(item, field, element);
    out.push_back(std::move(element));
  }
}

void dec(const json& v, std::string_view field, std::vector<std::string>& out) {
  decList(v, field, out);
}
void dec(const json& v, std::string_view field, std::vector<std::vector<std::string>>& out) {
  decList(v, field, out);
}

// Calls `each(key, value)` for the members of a record map; nil is an empty record.
template <class Fn>
void members(const json& v, std::string_view record, Fn&& each) {
  if (v.is_null()) return;
  if (!v.is_object()) wrongKind(record, v, "record");
  // Members are visited in the object's key order; ReadMsgpack has already reduced a repeated key
  // to its last value.
  for (auto it = v.begin(); it != v.end(); ++it) each(it.key(), it.value());
}

// Compares the key with the member's name. On a match it decodes into that member and returns from
// the enclosing lambda. A key that matches none of the listed names falls through and is ignored.
#define FIELD(name)              \
  if (key == #name) {            \
    dec(value, #name, out.name); \
    return;                      \
  }

// Fills a record from its map: keys it does not know are ignored, absent fields stay zero.
template <class R>
void decRecord(const json& v, std::string_view record, R& out) {
  if (v.is_null()) return;
  if (!v.is_object()) wrongKind(record, v, "record");
  // Looks up each known field by name, so unknown keys are never visited and a missing key leaves
  // its field untouched.
  model::VisitFields(out, [&](const char* name, auto& field, model::FieldKind) {
    auto it = v.find(name);
    if (it != v.end()) dec(*it, name, field);
  });
}

// The record name given here is only what wrongKind reports when the value is not a map.
void dec(const json& v, std::string_view, model::CrontabArgs& out) { decRecord(v, "C", out); }
void dec(const json& v, std::string_view, model::DependsTask& out) {
  decRecord(v, "DependsTask", out);
}

void dec(const json& v, std::string_view field, model::DependsTasks& out) {
  decList(v, field, out);
}

void dec(const json& v, std::string_view, model::CrontabTask& out) {
  decRecord(v, "CrontabTask", out);
}
void dec(const json& v, std::string_view, model::DaemonTask& out) {
  decRecord(v, "DaemonTask", out);
}
void dec(const json& v, std::string_view, model::Client& out) { decRecord(v, "Client", out); }

void dec(const json& v, std::string_view field, std::vector<model::CrontabTask>& out) {
  decList(v, field, out);
}
void dec(const json& v, std::string_view field, std::vector<model::DaemonTask>& out) {
  decList(v, field, out);
}

void dec(const json& v, std::string_view, model::TaskRun& out) { decRecord(v, "TaskRun", out); }
void dec(const json& v, std::string_view, model::TaskRuns& out) {
  members(v, "TaskRuns", [&](const std::string& key, const json& value) {
    // Other keys are ignored. Runs goes through decList, so each run is decoded as a TaskRun
    // record.
    if (key == "Runs") decList(value, "Runs", out.Runs);
    if (key == "Total") dec(value, "Total", out.Total);
  });
}

void dec(const json& v, std::string_view, SearchLog& out) {
  members(v, "SearchLog", [&](const std::string& key, const json& value) {
    FIELD(TaskId) FIELD(Page) FIELD(Pagesize) FIELD(Date) FIELD(Pattern)
  });
}
void dec(const json& v, std::string_view, SearchLogResult& out) {
  members(v, "SearchLogResult", [&](const std::string& key, const json& value) {
    FIELD(Content) FIELD(Total)
  });
}
void dec(const json& v, std::string_view, ActionDaemonTaskArgs& out) {
  members(v, "ActionDaemonTaskArgs", [&](const std::string& key, const json& value) {
    FIELD(Action) FIELD(TaskIds)
  });
}
void dec(const json& v, std::string_view, ApiPost& out) {
  members(v, "ApiPost", [&](const std::string& key, const json& value) { FIELD(Url) FIELD(Data) });
}
void dec(const json& v, std::string_view, MailArgs& out) {
  members(v, "MailArgs", [&](const std::string& key, const json& value) {
    FIELD(Host) FIELD(User) FIELD(Pass) FIELD(Port)
  });
}
void dec(const json& v, std::string_view, SendMail& out) {
  members(v, "SendMail", [&](const std::string& key, const json& value) {
    FIELD(MailTo) FIELD(Subject) FIELD(Content)
  });
}
void dec(const json& v, std::string_view, PageArgs& out) {
  members(v, "PageArgs", [&](const std::string& key, const json& value) {
    FIELD(Page) FIELD(Pagesize)
  });
}
void dec(const json& v, std::string_view, RunsArgs& out) {
  members(v, "RunsArgs", [&](const std::string& key, const json& value) {
    FIELD(TaskId) FIELD(Page) FIELD(Pagesize)
  });
}
void dec(const json& v, std::string_view, TailArgs& out) {
  members(v, "TailArgs", [&](const std::string& key, const json& value) {
    FIELD(TaskId) FIELD(Date) FIELD(Offset)
  });
}
void dec(const json& v, std::string_view, TailResult& out) {
  members(v, "TailResult", [&](const std::string& key, const json& value) {
    FIELD(Data) FIELD(Offset) FIELD(Running)
  });
}
void dec(const json& v, std::string_view, EmptyArgs&) {
  // Any map is accepted and all its keys ignored; only a value that is neither nil nor a map is an
  // error.
  members(v, "EmptyArgs", [](const std::string&, const json&) {});
}
void dec(const json& v, std::string_view, EmptyReply&) {
  members(v, "EmptyReply", [](const std::string&, const json&) {});
}

#undef FIELD

// Cleared first. Unsigned integers, signed integers and strings are kept as they are. Any other
// value, such as a bool, float, list or map, is stored as its JSON text, so true becomes "true".
void dec(const json& v, std::string_view, SystemInfoMap& out) {
  out.clear();
  members(v, "SystemInfo", [&](const std::string& key, const json& value) {
    if (value.is_number_unsigned()) {
      out[key] = value.get<uint64_t>();
    } else if (value.is_number_integer()) {
      out[key] = value.get<int64_t>();
    } else if (value.is_string()) {
      out[key] = value.get<std::string>();
    } else {
      out[key] = value.dump();
    }
  });
}

std::string pack(const json& value) {
  std::string out;
  // The library writes each value in its smallest form, the same choices msgpack::Writer makes.
  json::to_msgpack(value, nlohmann::detail::output_adapter<char>(out));
  return out;
}

// Work goes into a fresh T that is moved into *out only after the whole decode succeeds, so on any
// error *out keeps its old contents.
template <class T>
Status unpack(std::string_view bytes, T* out) {
  try {
    json value;
    if (Status read = ReadMsgpack(bytes, &value); !read.ok()) return read;
    T decoded{};
    // The top-level value is named "value", which shows in errors from decoders that report a
    // field name rather than a record name.
    dec(value, "value", decoded);
    *out = std::move(decoded);
    return Status::OK();
  } catch (const std::exception& e) {
    // Catches WireError as well as any exception thrown by the JSON library, and turns its text
    // into the Status message.
    return Status::Error(e.what());
  }
}

}  // namespace

// For each type that HALYARD_WIRE_TYPES passes in, defines the public Pack and Unpack on top of
// that type's enc and dec overloads.
#define HALYARD_WIRE_DEFINE(T)                                  \
  std::string Pack(const T& value) { return pack(enc(value)); } \
  Status Unpack(std::string_view bytes, T* out) { return unpack(bytes, out); }
HALYARD_WIRE_TYPES(HALYARD_WIRE_DEFINE)
#undef HALYARD_WIRE_DEFINE

}  // namespace halyard::proto
