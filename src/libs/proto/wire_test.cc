/*
 * Tests that Pack and Unpack carry records, bare values and bin payloads through MessagePack, and
 * that ReadMsgpack reads bytes the way the JSON library's own reader does. Each check packs with
 * Pack and compares Unpack's result with the value it started from. The two helpers bridge to the
 * JSON library: decoded lets a test look at the wire kind Pack wrote for a field, and packed
 * builds inputs Pack would never write, such as unknown keys, nil, wrong kinds and bare arrays.
 * The tests share no state.
 */
#include "libs/proto/wire.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "libs/proto/msgpack_read.h"

namespace halyard::proto {
namespace {

using nlohmann::json;

// from_msgpack throws on malformed bytes, so give it only Pack's output or bytes known to be
// valid.
json decoded(const std::string& bytes) { return json::from_msgpack(bytes); }
// Copies into std::string because Unpack and ReadMsgpack take the bytes as text, not as a byte
// vector.
std::string packed(const json& value) {
  std::vector<uint8_t> bytes = json::to_msgpack(value);
  return {bytes.begin(), bytes.end()};
}

TEST(Wire, RecordsRoundTripWithEveryField) {
  model::CrontabTask task;
  task.ID = 42;
  // The extra nanoseconds make the equality check below also cover the sub-second part of the RFC
  // 3339 text.
  task.CreatedAt = model::Time{std::chrono::seconds{1536187625} + std::chrono::nanoseconds{5}};
  task.Name = "backup";
  // The three-argument string keeps the NUL byte inside LogContent; a plain literal would stop at
  // it.
  task.Depends = {model::DependsTask{.Name = "s",
                                     .Dest = "10.0.0.2:20001",
                                     .TaskId = 42,
                                     .Id = "step-1",
                                     .TaskEntityId = "42_1",
                                     .Command = "ls",
                                     .Err = "exit status 2",
                                     .LogContent = std::string("a\0b", 3)}};
  task.PipeCommands = {{"grep", "x"}};
  task.NumberProcess = 2;
  task.UnexpectedExitApi = true;
  task.C = {"1", "2", "3", "4", "5"};
  model::CrontabTask back;
  ASSERT_TRUE(Unpack(Pack(task), &back).ok());
  EXPECT_EQ(back, task);  // run-time step fields travel too

  // DeletedAt is never set, so it must reach the wire as nil, not as a zero time.
  json j = decoded(Pack(task));
  EXPECT_TRUE(j["DeletedAt"].is_null());
  EXPECT_EQ(j["CreatedAt"], model::FormatRFC3339(task.CreatedAt));
  EXPECT_TRUE(j["Depends"][0]["LogContent"].is_binary());
  EXPECT_TRUE(j["ID"].is_number_unsigned());

  // 1 << 20 is 1048576 bytes, far past 65535, so Content takes the bin32 form (see the size cases
  // below).
  SearchLogResult result{Bytes{std::string(1 << 20, 'x')}, 7};
  SearchLogResult result_back;
  ASSERT_TRUE(Unpack(Pack(result), &result_back).ok());
  EXPECT_EQ(result_back, result);
  EXPECT_TRUE(decoded(Pack(result))["Content"].is_binary());

  model::TaskRuns runs{{model::TaskRun{.ID = 3,
                                       .RunId = "7_1765800000",
                                       .TaskId = 7,
                                       .Trigger = "run-now",
                                       .StartTime = 1765800000123,
                                       .Status = "error",
                                       .ExitCode = 2,
                                       .PeakRss = 1 << 20,
                                       .Err = "exit status 2"}},
                       41};
  model::TaskRuns runs_back;
  ASSERT_TRUE(Unpack(Pack(runs), &runs_back).ok());
  EXPECT_EQ(runs_back, runs);
  TailResult tail{Bytes{"line\n"}, 5, true};
  TailResult tail_back;
  ASSERT_TRUE(Unpack(Pack(tail), &tail_back).ok());
  EXPECT_EQ(tail_back, tail);
}

// The unknown key holds an array, so the reader has to skip a whole nested value, not only a
// scalar.
TEST(Wire, ReaderIgnoresUnknownKeysAndZeroesAbsentOnes) {
  SearchLog log;
  ASSERT_TRUE(Unpack(packed({{"TaskId", 3}, {"Pattern", "err"}, {"Future", {1, 2}}}), &log).ok());
  EXPECT_EQ(log, (SearchLog{.TaskId = 3, .Pattern = "err"}));

  // The list starts non-empty, so this proves that nil clears old elements rather than leaving
  // them.
  std::vector<model::DaemonTask> list{{.Name = "x"}};
  ASSERT_TRUE(Unpack(packed(nullptr), &list).ok());  // nil reads as empty
  EXPECT_TRUE(list.empty());

  EXPECT_EQ(decoded(Pack(EmptyReply{})), json::object());
  EmptyArgs empty;
  EXPECT_TRUE(Unpack(packed(json::object()), &empty).ok());
}

TEST(Wire, BareValuesAndSystemInfoKinds) {
  uint64_t id = 0;
  // The largest uint64 would not survive if the value passed through int64 on either side.
  ASSERT_TRUE(Unpack(Pack(uint64_t{18446744073709551615ULL}), &id).ok());
  EXPECT_EQ(id, 18446744073709551615ULL);
  int64_t n = 0;
  ASSERT_TRUE(Unpack(Pack(int64_t{-5}), &n).ok());
  EXPECT_EQ(n, -5);
  std::vector<std::string> ids;
  ASSERT_TRUE(Unpack(Pack(std::vector<std::string>{"1", "2"}), &ids).ok());
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "2"}));

  // The values hold different alternatives (std::get reads them back), and the keys are multi-byte
  // UTF-8 text.
  SystemInfoMap info{{"cpu核心数", int64_t{2}},
                     {"内存分配次数", uint64_t{0}},
                     {"服务运行时间", std::string("0天0小时0分1秒")}};
  SystemInfoMap info_back;
  ASSERT_TRUE(Unpack(Pack(info), &info_back).ok());
  EXPECT_EQ(std::get<std::string>(info_back["服务运行时间"]), "0天0小时0分1秒");
  EXPECT_TRUE(decoded(Pack(info))["cpu核心数"].is_number_integer());
}

TEST(Wire, WrongKindsAndGarbageAreErrors) {
  struct Case {
    std::string bytes;
    std::string why;
  } cases[] = {
      {packed({{"TaskId", "three"}}), "text where an integer belongs"},
      {packed(json::array({1})), "a list where a record belongs"},
      {"\xc1", "a byte that starts no MessagePack value"},
      {"", "no bytes at all"},
      {packed({{"Date", 5}}), "an integer where a text belongs"},
  };
  for (const auto& c : cases) {
    SearchLog out;
    EXPECT_FALSE(Unpack(c.bytes, &out).ok()) << c.why;
  }
  // The error has to name the field that failed, not only report that reading failed.
  SearchLog target;
  Status s = Unpack(packed({{"TaskId", "three"}}), &target);
  EXPECT_NE(s.message().find("TaskId"), std::string::npos) << s.message();
}

// Sizes at the edges of bin8, bin16 and bin32, bare and inside records and lists.
TEST(Wire, BinsOfEverySizeClassRoundTrip) {
  // 255 is the largest length that fits bin8's one length byte, and 65535 the largest for bin16.
  // One more byte moves to the next form.
  const struct Case {
    size_t size;
    uint8_t tag;
  } cases[] = {
      {0, 0xc4},     {1, 0xc4},     {255, 0xc4},     {256, 0xc5},
      {65535, 0xc5}, {65536, 0xc6}, {1 << 20, 0xc6}, {(1 << 20) + 1, 0xc6},
  };
  for (const Case& c : cases) {
    std::string data(c.size, '\0');
    // The bytes vary with their position, so a copy that is shifted or cut short does not compare
    // equal.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + i / 251);

    const std::string bare = Pack(Bytes{data});
    ASSERT_FALSE(bare.empty());
    EXPECT_EQ(static_cast<uint8_t>(bare[0]), c.tag) << c.size;
    Bytes bytes_back;
    ASSERT_TRUE(Unpack(bare, &bytes_back).ok()) << c.size;
    EXPECT_EQ(bytes_back.data, data) << c.size;
    // A payload one byte shorter than its declared length must be refused; size 0 is left out of
    // this check.
    if (!bare.empty() && c.size > 0) {
      EXPECT_FALSE(Unpack(bare.substr(0, bare.size() - 1), &bytes_back).ok())
          << c.size << ": one byte short";
    }

    // The second payload is one byte longer, so at 255 and 65535 the two bins of one record take
    // different forms: 256 needs bin16 and 65536 needs bin32.
    model::CrontabTask task;
    task.Name = "t";
    task.Depends = {model::DependsTask{.Id = "a", .LogContent = data},
                    model::DependsTask{.Id = "b", .LogContent = data + "x"}};
    model::CrontabTask task_back;
    ASSERT_TRUE(Unpack(Pack(task), &task_back).ok()) << c.size;
    EXPECT_EQ(task_back, task) << c.size;

    const SearchLogResult result{Bytes{data}, static_cast<int64_t>(c.size)};
    SearchLogResult result_back;
    ASSERT_TRUE(Unpack(Pack(result), &result_back).ok()) << c.size;
    EXPECT_EQ(result_back, result) << c.size;
  }
}

// The block-copying reader gives the document the JSON library's own reader gives, for every
// kind of MessagePack value, and refuses what that reader refuses.
TEST(Wire, ReaderAgreesWithTheJsonLibrary) {
  // The values sit on the integer width edges, cover negatives, floats and nested containers, and
  // use strings of 31, 32, 256 and 70000 characters, which lie on the str length-form edges. The
  // 70000-element array needs array32. The hand-written bytes supply encodings chosen directly
  // rather than by the packer.
  const std::vector<std::string> values = {
      packed(json::parse(R"({"a":[0,127,128,255,256,65535,65536,4294967295,4294967296,
                              -1,-32,-33,-128,-129,-32768,-32769,-2147483648,-2147483649,
                              1.5,-0.25,true,false,null,"",{"nested":{"deeper":[[]]}}],
                             "b":"text"})")),
      packed(std::string(31, 's')),
      packed(std::string(32, 's')),
      packed(std::string(256, 's')),
      packed(std::string(70000, 's')),
      packed(json::array({json::binary({1, 2, 3}), json::binary({}, 5)})),
      packed(json(std::vector<int>(70000, 1))),
      std::string("\xca\x3f\xc0\x00\x00", 5),                  // float32 1.5
      std::string("\xd0\x80", 2),                              // int8 -128
      std::string("\xd3\xff\xff\xff\xff\xff\xff\xff\xfe", 9),  // int64 -2
      std::string("\xcf\xff\xff\xff\xff\xff\xff\xff\xff", 9),  // uint64 max
      std::string("\xd4\x07\xaa", 3),                          // fixext1 of type 7
      std::string("\xc7\x02\xfe\xaa\xbb", 5),                  // ext8 of type -2
      std::string("\x82\xa1k\x01\xa1k\x02", 7),                // a repeated key
  };
  for (const std::string& bytes : values) {
    json ours;
    // On failure the message shows what the JSON library read from the bytes our reader refused.
    ASSERT_TRUE(ReadMsgpack(bytes, &ours).ok()) << json::from_msgpack(bytes).dump();
    EXPECT_EQ(ours, json::from_msgpack(bytes)) << ours.dump();
    // JSON equality compares integer, unsigned and float numbers by value, so the kind is checked
    // on its own.
    EXPECT_EQ(ours.type(), json::from_msgpack(bytes).type());
  }

  // Only ReadMsgpack is tried here. The declared lengths of 0xffffffff must be checked against the
  // bytes that remain.
  const struct Case {
    std::string bytes;
    std::string why;
  } refused[] = {
      {"", "nothing"},
      {"\xc1", "the unused type byte"},
      {"\x01\x02", "a byte after the value"},
      {"\x81\x01\x02", "a map key that is not a str"},
      {"\xc6\xff\xff\xff\xff", "a bin32 longer than the bytes"},
      {"\xdd\xff\xff\xff\xff", "an array32 longer than the bytes"},
      {"\xda\x00", "a str16 cut inside its length"},
      {std::string(600, '\x91') + '\xc0', "nesting deeper than any record"},
  };
  for (const Case& c : refused) {
    json ours;
    EXPECT_FALSE(ReadMsgpack(c.bytes, &ours).ok()) << c.why;
  }
}

}  // namespace
}  // namespace halyard::proto
