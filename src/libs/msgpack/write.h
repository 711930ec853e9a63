// Writer: MessagePack values appended to a string, each in the smallest form, with the
// choices of the JSON library's writer so that both give the same bytes for the same value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace halyard::msgpack {

// Appends values to a string it owns. A map or array header is followed by its entries, which
// the caller writes. Not thread-safe.
class Writer {
 public:
  void Nil() { out_.push_back('\xc0'); }
  void Bool(bool v) { out_.push_back(v ? '\xc3' : '\xc2'); }
  // Non-negative values in the unsigned forms (positive fixint, uint8..uint64), negative ones in
  // the signed forms (negative fixint, int8..int64).
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Str(std::string_view s);
  void Bin(std::string_view s);
  void Array(size_t count);
  void Map(size_t count);
  // Bytes that already are MessagePack, such as a key packed once.
  void Raw(std::string_view bytes) { out_.append(bytes); }

  // The bytes written so far, handed over.
  std::string Take() { return std::move(out_); }

 private:
  // `tag` and then the low `bytes` bytes of `v`, most significant first.
  void tagged(uint8_t tag, uint64_t v, int bytes);

  std::string out_;
};

}  // namespace halyard::msgpack
