// Reading MessagePack: ToJson builds a JSON document of a value, Check only checks
// it, and Cursor walks the values of checked bytes one head at a time, for decoders that
// fill their own records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "libs/status.h"

namespace halyard::msgpack {

// Reads the one MessagePack value that makes up all of `bytes` into `out`, with the JSON
// library's mapping: positive ints as unsigned numbers, negative fixints and int8..int64 as
// integers, floats, str as strings, bin as binary, ext as binary with its type as subtype, maps
// (str keys only; a repeated key keeps its last value) as objects; str, bin and ext payloads are
// copied as whole blocks. Errors: "rpc: malformed MessagePack at byte N: <reason>" for a
// truncated value, an unused type byte, a key that is not a str or bytes after the value;
// nesting deeper than 512 levels is refused the same way.
Status ToJson(std::string_view bytes, nlohmann::json* out);

// The checks of ToJson, with the same errors, without building anything.
Status Check(std::string_view bytes);

enum class Kind : uint8_t { kNil, kBool, kUint, kInt, kFloat, kStr, kBin, kExt, kArray, kMap };

// The head of one value. Positive fixint and uint8..uint64 are kUint, negative fixint and
// int8..int64 kInt (whatever their sign), float32 and float64 kFloat.
struct Item {
  Kind kind = Kind::kNil;
  bool boolean = false;      // kBool
  uint64_t uint = 0;         // kUint
  int64_t sint = 0;          // kInt
  double real = 0;           // kFloat
  std::string_view payload;  // kStr, kBin, kExt: a view into the cursor's bytes
  uint64_t count = 0;        // kArray: elements; kMap: key-value pairs
};

// A read position in MessagePack bytes, meant for bytes that passed Check; on others it
// still never reads outside them, and reports a truncation as false. Not thread-safe; the bytes
// must outlive it.
class Cursor {
 public:
  explicit Cursor(std::string_view bytes) : bytes_(bytes) {}

  // Reads the head of the next value into `item` and moves past it: past the payload of a str,
  // bin or ext, but not past the entries of an array or map, which come next. False for a
  // truncated value, the unused type byte, or a count beyond the bytes left.
  bool Next(Item* item);
  // Moves past the next value whole, entries included. False as Next.
  bool Skip();

  size_t Offset() const { return at_; }
  // REQUIRES: offset <= the size of the bytes.
  void Seek(size_t offset) { at_ = offset; }

 private:
  bool number(size_t size, uint64_t* out);
  bool block(uint64_t size, std::string_view* out);
  bool extType();
  // The heads of one family of tags each, after Next has read the tag.
  bool fixIntHead(uint8_t tag, Item* item);
  bool mapHead(uint8_t tag, Item* item);
  bool arrayHead(uint8_t tag, Item* item);
  bool strHead(uint8_t tag, Item* item);
  bool binHead(uint8_t tag, Item* item);
  bool extHead(uint8_t tag, Item* item);
  bool numberHead(uint8_t tag, Item* item);
  bool constantHead(uint8_t tag, Item* item);

  std::string_view bytes_;
  size_t at_ = 0;
};

}  // namespace halyard::msgpack
