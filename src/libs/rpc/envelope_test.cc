/*
 * Checks envelope encoding and parsing. Heads built by RequestHead and ResponseHead must
 * round-trip through ParseEnvelope at every integer and string width boundary. Frames that use
 * other valid integer encodings must be accepted. Each frame in a table of malformed frames must
 * fail with a "malformed frame" message. SCOPED_TRACE names the table case in any failure.
 */
#include "libs/rpc/envelope.h"

#include <gtest/gtest.h>

#include <string>

namespace halyard::rpc {
namespace {

using namespace std::string_literals;

// Seq values sit on each MessagePack integer boundary: 127 is the last positive fixint, 128 needs
// uint8, 65536 needs uint32 and 1 << 40 needs uint64. Names of 40 and 300 bytes need str8 and
// str16, since fixstr stops at 31 bytes.
TEST(Envelope, RequestsAndResponsesRoundTrip) {
  struct Case {
    const char* what;
    uint64_t seq;
    std::string method;
  } cases[] = {
      {"fixint seq, fixstr name", 1, "Logic.Ping"},
      {"seq 0", 0, "A.B"},
      {"seq at the fixint edge", 127, "A.B"},
      {"uint8 seq", 128, "A.B"},
      {"uint16 seq", 65535, "A.B"},
      {"uint32 seq", 65536, "A.B"},
      {"uint64 seq", uint64_t{1} << 40, "A.B"},
      {"str8 name", 7, std::string(40, 'm')},
      {"str16 name", 7, std::string(300, 'm')},
  };
  const std::string arg = "\x81\xa3key\x01";  // {"key": 1}
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string request = RequestHead(c.seq, c.method) + arg;
    Result<Envelope> env = ParseEnvelope(request);
    ASSERT_TRUE(env.ok()) << env.status().message();
    EXPECT_EQ(env->kind, Kind::kRequest);
    EXPECT_EQ(env->seq, c.seq);
    EXPECT_EQ(env->method, c.method);
    EXPECT_EQ(env->value, arg);

    const std::string response = ResponseHead(c.seq, Status::OK()) + arg;
    Result<Envelope> ok = ParseEnvelope(response);
    ASSERT_TRUE(ok.ok()) << ok.status().message();
    EXPECT_EQ(ok->kind, Kind::kResponse);
    EXPECT_EQ(ok->seq, c.seq);
    EXPECT_FALSE(ok->error.has_value());
    EXPECT_EQ(ok->value, arg);

    // The method name doubles as the error text, so the error slot is tested at the same string
    // widths. The reply is kNil, as after any error.
    const std::string error_response =
        ResponseHead(c.seq, Status::Error(c.method)) + std::string(kNil);
    Result<Envelope> failed = ParseEnvelope(error_response);
    ASSERT_TRUE(failed.ok()) << failed.status().message();
    ASSERT_TRUE(failed->error.has_value());
    EXPECT_EQ(*failed->error, c.method);
    EXPECT_EQ(failed->value, kNil);
  }
}

// Frames as another implementation may write them: other integer widths for the same values.
TEST(Envelope, AcceptsOtherIntegerEncodings) {
  struct Case {
    const char* what;
    std::string frame;
    uint64_t seq;
  } cases[] = {
      {"kind and seq as uint8",
       "\x94\xcc\x00\xcc\x05\xa3"
       "A.B\xc0"s,
       5},
      {"seq as non-negative int64",
       "\x94\x00\xd3\x00\x00\x00\x00\x00\x00\x01\x00\xa3"
       "A.B\xc0"s,
       256},
      {"array16 header",
       "\xdc\x00\x04\x00\x09\xa3"
       "A.B\x80"s,
       9},
  };
  // In the second case, 0xd3 followed by eight big-endian bytes ending 0x01 0x00 is a signed
  // 64-bit 256, accepted because it is non-negative.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<Envelope> env = ParseEnvelope(c.frame);
    ASSERT_TRUE(env.ok()) << env.status().message();
    EXPECT_EQ(env->seq, c.seq);
    EXPECT_EQ(env->method, "A.B");
  }
}

// Covers each failure path: kinds above kResponse (including 2 and 4), wrong item counts, a
// negative seq, type mismatches, truncation, trailing bytes, a claimed length larger than the
// frame, and excessive nesting.
TEST(Envelope, RejectsMalformedFrames) {
  std::string deep =
      "\x94\x00\x01\xa3"
      "A.B"s;
  // Seventy nested one-item arrays exceed kMaxDepth of 64, so skip fails before it reaches the
  // innermost nil.
  for (int i = 0; i < 70; ++i) deep += '\x91';
  deep += '\xc0';
  struct Case {
    const char* what;
    std::string frame;
  } cases[] = {
      {"empty frame", ""},
      {"not an array",
       "\xa3"
       "abc"s},
      {"never-used type byte", "\xc1"s},
      {"unknown kind", "\x92\x05\xc0"s},
      {"request with two items", "\x92\x00\x01"s},
      {"the older protocol's challenge", "\x92\x02\xc4\x01\x00"s},
      {"the older protocol's verdict", "\x92\x04\xc0"s},
      {"negative seq",
       "\x94\x00\xd0\xff\xa3"
       "A.B\xc0"s},
      {"method as bytes",
       "\x94\x00\x01\xc4\x03"
       "A.B\xc0"s},
      {"argument missing",
       "\x94\x00\x01\xa3"
       "A.B"s},
      {"truncated argument",
       "\x94\x00\x01\xa3"
       "A.B\xa5"
       "ab"s},
      {"trailing bytes",
       "\x94\x00\x01\xa3"
       "A.B\xc0\xc0"s},
      {"huge claimed array",
       "\x94\x00\x01\xa3"
       "A.B\xdd\xff\xff\xff\xff"s},
      {"nesting too deep", deep},
      {"error as integer", "\x94\x01\x01\x07\xc0"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<Envelope> env = ParseEnvelope(c.frame);
    ASSERT_FALSE(env.ok());
    // rfind at position 0 checks that the message starts with "malformed frame", whichever path
    // rejected the frame.
    EXPECT_EQ(env.status().message().rfind("malformed frame", 0), 0u) << env.status().message();
  }
}

}  // namespace
}  // namespace halyard::rpc
