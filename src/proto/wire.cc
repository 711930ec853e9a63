#include "proto/wire.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "libs/msgpack/read.h"
#include "libs/msgpack/write.h"
#include "model/fields.h"
#include "model/timestamp.h"

namespace halyard::proto {
namespace {

using model::FieldKind;
using model::Time;

// Decoding throws this with a text naming the field; Unpack turns it into a Status.
struct WireError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// ---- the fields of the message records ------------------------------------------------------
// Listed in name order, the order in which they are written and in which a reader reports the
// first field it cannot read.

using model::RecordOf;
using model::VisitFields;

template <class R, class V>
requires RecordOf<R, SearchLog>
void VisitFields(R& r, V&& visit) {
  constexpr FieldKind k = FieldKind::kStored;
  visit("Date", r.Date, k);
  visit("FromEnd", r.FromEnd, k);
  visit("Page", r.Page, k);
  visit("Pagesize", r.Pagesize, k);
  visit("Pattern", r.Pattern, k);
  visit("RunRow", r.RunRow, k);
  visit("TaskId", r.TaskId, k);
}

template <class R, class V>
requires RecordOf<R, SearchLogResult>
void VisitFields(R& r, V&& visit) {
  constexpr FieldKind k = FieldKind::kStored;
  visit("Content", r.Content, k);
  visit("Date", r.Date, k);
  visit("FromEnd", r.FromEnd, k);
  visit("Overlapped", r.Overlapped, k);
  visit("Total", r.Total, k);
}

template <class R, class V>
requires RecordOf<R, ActionDaemonTaskArgs>
void VisitFields(R& r, V&& visit) {
  visit("Action", r.Action, FieldKind::kStored);
  visit("TaskIds", r.TaskIds, FieldKind::kStored);
}

template <class R, class V>
requires RecordOf<R, ApiPost>
void VisitFields(R& r, V&& visit) {
  visit("Data", r.Data, FieldKind::kStored);
  visit("Url", r.Url, FieldKind::kStored);
}

template <class R, class V>
requires RecordOf<R, MailArgs>
void VisitFields(R& r, V&& visit) {
  constexpr FieldKind k = FieldKind::kStored;
  visit("Host", r.Host, k);
  visit("Pass", r.Pass, k);
  visit("Port", r.Port, k);
  visit("User", r.User, k);
}

template <class R, class V>
requires RecordOf<R, SendMail>
void VisitFields(R& r, V&& visit) {
  constexpr FieldKind k = FieldKind::kStored;
  visit("Content", r.Content, k);
  visit("MailTo", r.MailTo, k);
  visit("Subject", r.Subject, k);
}

template <class R, class V>
requires RecordOf<R, PageArgs>
void VisitFields(R& r, V&& visit) {
  visit("Page", r.Page, FieldKind::kStored);
  visit("Pagesize", r.Pagesize, FieldKind::kStored);
}

template <class R, class V>
requires RecordOf<R, RunsArgs>
void VisitFields(R& r, V&& visit) {
  constexpr FieldKind k = FieldKind::kStored;
  visit("Page", r.Page, k);
  visit("Pagesize", r.Pagesize, k);
  visit("TaskId", r.TaskId, k);
}

template <class R, class V>
requires RecordOf<R, TailArgs>
void VisitFields(R& r, V&& visit) {
  constexpr FieldKind k = FieldKind::kStored;
  visit("Date", r.Date, k);
  visit("Offset", r.Offset, k);
  visit("TaskId", r.TaskId, k);
}

template <class R, class V>
requires RecordOf<R, TailResult>
void VisitFields(R& r, V&& visit) {
  constexpr FieldKind k = FieldKind::kStored;
  visit("Data", r.Data, k);
  visit("Offset", r.Offset, k);
  visit("Running", r.Running, k);
}

template <class R, class V>
requires RecordOf<R, model::TaskRuns>
void VisitFields(R& r, V&& visit) {
  visit("Runs", r.Runs, FieldKind::kStored);
  visit("Total", r.Total, FieldKind::kStored);
}

template <class R, class V>
requires(RecordOf<R, EmptyArgs> || RecordOf<R, EmptyReply>) void VisitFields(R&, V&&) {}

template <class T>
concept Record = requires(T& r) {
  VisitFields(r, [](const char*, auto&, FieldKind) {});
};

// The name a record's errors carry when its value is not a map.
template <class R>
constexpr std::string_view kRecordName = "";
template <>
constexpr std::string_view kRecordName<model::CrontabArgs> = "C";
template <>
constexpr std::string_view kRecordName<model::DependsTask> = "DependsTask";
template <>
constexpr std::string_view kRecordName<model::CrontabTask> = "CrontabTask";
template <>
constexpr std::string_view kRecordName<model::DaemonTask> = "DaemonTask";
template <>
constexpr std::string_view kRecordName<model::Client> = "Client";
template <>
constexpr std::string_view kRecordName<model::TaskRun> = "TaskRun";
template <>
constexpr std::string_view kRecordName<model::TaskRuns> = "TaskRuns";
template <>
constexpr std::string_view kRecordName<SearchLog> = "SearchLog";
template <>
constexpr std::string_view kRecordName<SearchLogResult> = "SearchLogResult";
template <>
constexpr std::string_view kRecordName<ActionDaemonTaskArgs> = "ActionDaemonTaskArgs";
template <>
constexpr std::string_view kRecordName<ApiPost> = "ApiPost";
template <>
constexpr std::string_view kRecordName<MailArgs> = "MailArgs";
template <>
constexpr std::string_view kRecordName<SendMail> = "SendMail";
template <>
constexpr std::string_view kRecordName<PageArgs> = "PageArgs";
template <>
constexpr std::string_view kRecordName<RunsArgs> = "RunsArgs";
template <>
constexpr std::string_view kRecordName<TailArgs> = "TailArgs";
template <>
constexpr std::string_view kRecordName<TailResult> = "TailResult";
template <>
constexpr std::string_view kRecordName<EmptyArgs> = "EmptyArgs";
template <>
constexpr std::string_view kRecordName<EmptyReply> = "EmptyReply";

// ---- reading --------------------------------------------------------------------------------

// The kind names of the JSON library, which the error texts have always used.
std::string_view kindName(msgpack::Kind kind) {
  switch (kind) {
    case msgpack::Kind::kNil:
      return "null";
    case msgpack::Kind::kBool:
      return "boolean";
    case msgpack::Kind::kUint:
    case msgpack::Kind::kInt:
    case msgpack::Kind::kFloat:
      return "number";
    case msgpack::Kind::kStr:
      return "string";
    case msgpack::Kind::kBin:
    case msgpack::Kind::kExt:
      return "binary";
    case msgpack::Kind::kArray:
      return "array";
    case msgpack::Kind::kMap:
      return "object";
  }
  return "value";
}

[[noreturn]] void wrongKind(std::string_view field, const msgpack::Item& v, std::string_view want) {
  throw WireError(
      fmt::format("rpc: field {}: cannot read {} as {}", field, kindName(v.kind), want));
}

// A cursor over bytes that passed msgpack::Check, so a failed read is only a safety net.
class Decoder {
 public:
  explicit Decoder(std::string_view bytes) : bytes_(bytes), cursor_(bytes) {}

  msgpack::Item Next() {
    msgpack::Item item;
    if (!cursor_.Next(&item)) malformed();
    return item;
  }
  void Skip() {
    if (!cursor_.Skip()) malformed();
  }
  size_t Offset() const { return cursor_.Offset(); }
  void Seek(size_t offset) { cursor_.Seek(offset); }
  // The bytes of the next value whole, moving past it.
  std::string_view NextValueBytes() {
    const size_t start = Offset();
    Skip();
    return bytes_.substr(start, Offset() - start);
  }

 private:
  [[noreturn]] void malformed() const {
    throw WireError(fmt::format("rpc: malformed MessagePack at byte {}", cursor_.Offset()));
  }

  std::string_view bytes_;
  msgpack::Cursor cursor_;
};

// Each dec reads the next value (that of `field`) into `out`; nil leaves it as it is, which is
// zero or empty in a fresh record.
void dec(Decoder& d, std::string_view field, bool& out) {
  const msgpack::Item v = d.Next();
  if (v.kind == msgpack::Kind::kNil) return;
  if (v.kind != msgpack::Kind::kBool) wrongKind(field, v, "bool");
  out = v.boolean;
}

template <class I>
requires std::is_integral_v<I>
void dec(Decoder& d, std::string_view field, I& out) {
  const msgpack::Item v = d.Next();
  if (v.kind == msgpack::Kind::kUint) {
    out = static_cast<I>(v.uint);
  } else if (v.kind == msgpack::Kind::kInt) {
    out = static_cast<I>(v.sint);
  } else if (v.kind != msgpack::Kind::kNil) {
    wrongKind(field, v, "integer");
  }
}

// A text field takes a str or a bin (an ext too, which reads as bin).
std::string_view textOf(const msgpack::Item& v, std::string_view field) {
  if (v.kind != msgpack::Kind::kStr && v.kind != msgpack::Kind::kBin &&
      v.kind != msgpack::Kind::kExt) {
    wrongKind(field, v, "text");
  }
  return v.payload;
}

void dec(Decoder& d, std::string_view field, std::string& out) {
  const msgpack::Item v = d.Next();
  if (v.kind == msgpack::Kind::kNil) return;
  out.assign(textOf(v, field));
}

void dec(Decoder& d, std::string_view field, Bytes& out) { dec(d, field, out.data); }

Time parseTime(const msgpack::Item& v, std::string_view field) {
  Result<Time> t = model::ParseTime(textOf(v, field));
  if (!t.ok()) throw WireError(fmt::format("rpc: field {}: {}", field, t.status().message()));
  return *t;
}

void dec(Decoder& d, std::string_view field, Time& out) {
  const msgpack::Item v = d.Next();
  if (v.kind != msgpack::Kind::kNil) out = parseTime(v, field);
}

void dec(Decoder& d, std::string_view field, std::optional<Time>& out) {
  const msgpack::Item v = d.Next();
  if (v.kind == msgpack::Kind::kNil) {
    out.reset();
  } else {
    out = parseTime(v, field);
  }
}

template <Record R>
void dec(Decoder& d, std::string_view field, R& out);

// A list's count is at most the bytes left, each element taking one; this bounds what is
// reserved up front for elements that may each be much larger than their byte.
constexpr uint64_t kMaxReserve = 4096;

template <class T>
void dec(Decoder& d, std::string_view field, std::vector<T>& out) {
  out.clear();
  const msgpack::Item v = d.Next();
  if (v.kind == msgpack::Kind::kNil) return;
  if (v.kind != msgpack::Kind::kArray) wrongKind(field, v, "list");
  out.reserve(static_cast<size_t>(std::min(v.count, kMaxReserve)));
  for (uint64_t i = 0; i < v.count; ++i) {
    out.emplace_back();
    dec(d, field, out.back());
  }
}

void dec(Decoder& d, std::string_view, SystemInfoMap& out) {
  out.clear();
  const msgpack::Item head = d.Next();
  if (head.kind == msgpack::Kind::kNil) return;
  if (head.kind != msgpack::Kind::kMap) wrongKind("SystemInfo", head, "record");
  for (uint64_t i = 0; i < head.count; ++i) {
    std::string key(d.Next().payload);
    const size_t start = d.Offset();
    const msgpack::Item v = d.Next();
    if (v.kind == msgpack::Kind::kUint) {
      out[key] = v.uint;
    } else if (v.kind == msgpack::Kind::kInt) {
      out[key] = v.sint;
    } else if (v.kind == msgpack::Kind::kStr) {
      out[key] = std::string(v.payload);
    } else {
      // Any other kind is kept as its JSON text, where a str that is not UTF-8 has U+FFFD for
      // its bad bytes, as in every JSON text.
      d.Seek(start);
      nlohmann::json value;
      if (Status s = msgpack::ToJson(d.NextValueBytes(), &value); !s.ok()) {
        throw WireError(s.message());
      }
      out[key] = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
  }
}

// ---- writing --------------------------------------------------------------------------------

void enc(msgpack::Writer& w, bool v) { w.Bool(v); }
void enc(msgpack::Writer& w, int64_t v) { w.Int(v); }
void enc(msgpack::Writer& w, int32_t v) { w.Int(v); }
void enc(msgpack::Writer& w, uint64_t v) { w.Uint(v); }
void enc(msgpack::Writer& w, const std::string& v) { w.Str(v); }
void enc(msgpack::Writer& w, const Bytes& v) { w.Bin(v.data); }
void enc(msgpack::Writer& w, Time t) { w.Str(model::FormatRFC3339(t)); }
void enc(msgpack::Writer& w, const std::optional<Time>& t) {
  if (t) {
    enc(w, *t);
  } else {
    w.Nil();
  }
}

template <Record R>
void enc(msgpack::Writer& w, const R& record);

template <class T>
void enc(msgpack::Writer& w, const std::vector<T>& items) {
  w.Array(items.size());
  for (const T& item : items) enc(w, item);
}

// SystemInfoMap and the JSON library order their keys alike, so the entries go in map order.
void enc(msgpack::Writer& w, const SystemInfoMap& m) {
  w.Map(m.size());
  for (const auto& [key, value] : m) {
    w.Str(key);
    std::visit([&](const auto& v) { enc(w, v); }, value);
  }
}

// ---- records --------------------------------------------------------------------------------

// Records have a few dozen fields at most; a record's field addresses fit a fixed array.
constexpr size_t kMaxFields = 32;

// How one field of a record is written and read, its address given by the record at hand.
struct FieldCodec {
  std::string_view name;
  std::string packed_name;  // the key as a MessagePack str
  size_t place = 0;         // in VisitFields order
  void (*write)(msgpack::Writer&, const void* field) = nullptr;
  // `repeated`: the map named the field before, and this later value replaces that one.
  void (*read)(Decoder&, std::string_view name, void* field, bool repeated) = nullptr;
};

template <class F>
void writeField(msgpack::Writer& w, const void* field) {
  enc(w, *static_cast<const F*>(field));
}

void writeBytesField(msgpack::Writer& w, const void* field) {
  w.Bin(*static_cast<const std::string*>(field));
}

template <class F>
void readField(Decoder& d, std::string_view name, void* field, bool repeated) {
  F& out = *static_cast<F*>(field);
  if (repeated) out = F{};
  dec(d, name, out);
}

// A record's fields sorted by name: the order of a map made by the JSON library, kept so that
// the bytes stay those peers have always sent, and the order peers send, which makes finding a
// received key a single comparison most of the time.
template <Record R>
class RecordCodec {
 public:
  static const RecordCodec& Get() {
    static const RecordCodec codec;
    return codec;
  }

  const std::vector<FieldCodec>& ByName() const { return by_name_; }

  // The field named `key`, or null; `hint` is where the search starts, moved past the match.
  const FieldCodec* Find(std::string_view key, size_t& hint) const {
    if (hint < by_name_.size() && by_name_[hint].name == key) return &by_name_[hint++];
    auto it = std::lower_bound(by_name_.begin(), by_name_.end(), key,
                               [](const FieldCodec& f, std::string_view k) { return f.name < k; });
    if (it == by_name_.end() || it->name != key) return nullptr;
    hint = static_cast<size_t>(it - by_name_.begin()) + 1;
    return &*it;
  }

 private:
  RecordCodec() {
    const R probe{};
    VisitFields(probe, [&](const char* name, const auto& field, [[maybe_unused]] FieldKind kind) {
      using F = std::decay_t<decltype(field)>;
      FieldCodec f;
      f.name = name;
      msgpack::Writer key;
      key.Str(name);
      f.packed_name = key.Take();
      f.place = by_name_.size();
      f.write = &writeField<F>;
      if constexpr (std::is_same_v<F, std::string>) {
        if (kind == FieldKind::kRuntimeBytes) f.write = &writeBytesField;
      }
      f.read = &readField<F>;
      by_name_.push_back(std::move(f));
    });
    if (by_name_.size() > kMaxFields) std::abort();  // kMaxFields must grow with the records
    std::sort(by_name_.begin(), by_name_.end(),
              [](const FieldCodec& a, const FieldCodec& b) { return a.name < b.name; });
  }

  std::vector<FieldCodec> by_name_;
};

template <class R, class P>
size_t fieldAddresses(R& record, std::array<P, kMaxFields>& out) {
  size_t n = 0;
  VisitFields(record, [&](const char*, auto& field, FieldKind) { out[n++] = &field; });
  return n;
}

template <Record R>
void enc(msgpack::Writer& w, const R& record) {
  const RecordCodec<R>& codec = RecordCodec<R>::Get();
  std::array<const void*, kMaxFields> fields{};
  fieldAddresses(record, fields);
  w.Map(codec.ByName().size());
  for (const FieldCodec& f : codec.ByName()) {
    w.Raw(f.packed_name);
    f.write(w, fields[f.place]);
  }
}

// Fills a record from its map: keys it does not know are skipped, absent fields stay zero, and
// a repeated key's last value counts. When fields cannot be read, the error is that of the
// first in VisitFields order, after the whole map has been read.
template <Record R>
void dec(Decoder& d, std::string_view, R& out) {
  const msgpack::Item head = d.Next();
  if (head.kind == msgpack::Kind::kNil) return;
  static_assert(!kRecordName<R>.empty(), "every record needs a kRecordName");
  if (head.kind != msgpack::Kind::kMap) wrongKind(kRecordName<R>, head, "record");
  const RecordCodec<R>& codec = RecordCodec<R>::Get();
  std::array<void*, kMaxFields> fields{};
  fieldAddresses(out, fields);
  uint32_t seen = 0;
  std::map<size_t, std::string> failed;  // by place; allocates only on errors
  size_t hint = 0;
  for (uint64_t i = 0; i < head.count; ++i) {
    const msgpack::Item key = d.Next();
    const FieldCodec* f = codec.Find(key.payload, hint);
    if (f == nullptr) {
      d.Skip();
      continue;
    }
    const uint32_t bit = uint32_t{1} << f->place;
    const size_t start = d.Offset();
    try {
      f->read(d, f->name, fields[f->place], (seen & bit) != 0);
      if (!failed.empty()) failed.erase(f->place);
    } catch (const WireError& e) {
      failed[f->place] = e.what();
      d.Seek(start);
      d.Skip();
    }
    seen |= bit;
  }
  if (!failed.empty()) throw WireError(failed.begin()->second);
}

template <class T>
std::string pack(const T& value) {
  msgpack::Writer w;
  enc(w, value);
  return w.Take();
}

template <class T>
Status unpack(std::string_view bytes, T* out) {
  if (Status checked = msgpack::Check(bytes); !checked.ok()) return checked;
  try {
    Decoder d(bytes);
    T decoded{};
    dec(d, "value", decoded);
    *out = std::move(decoded);
    return Status::OK();
  } catch (const std::exception& e) {
    return Status::Error(e.what());
  }
}

}  // namespace

#define HALYARD_WIRE_DEFINE(T)                             \
  std::string Pack(const T& value) { return pack(value); } \
  Status Unpack(std::string_view bytes, T* out) { return unpack(bytes, out); }
HALYARD_WIRE_TYPES(HALYARD_WIRE_DEFINE)
#undef HALYARD_WIRE_DEFINE

}  // namespace halyard::proto
