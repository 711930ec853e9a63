/*
 * Tests Pack and Unpack from wire.h: round trips of every record kind, how the reader handles
 * unknown keys, nil, repeated keys and each integer and text form a peer may send, and the exact
 * error text for wrong kinds and malformed bytes. Pack's output is held byte for byte against the
 * JSON library's MessagePack writer, by way of reference::ToJson and ToMsgpack. The msgpack
 * ToJson, Check and Cursor readers are held against the library's own reader. The helpers decoded
 * and packed convert between bytes and JSON documents, so inputs and expectations can be written
 * as documents.
 */
#include "proto/wire.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "libs/msgpack/read.h"
#include "proto/wire_json_reference.h"

namespace halyard::proto {
namespace {

using nlohmann::json;
using namespace std::string_literals;  // NOLINT(google-build-using-namespace)

// Reads bytes with the library's reader, not with Unpack, so a check sees the kind Pack actually
// wrote (bin or str, unsigned or signed).
json decoded(const std::string& bytes) { return json::from_msgpack(bytes); }
// Makes input bytes with the library's writer: the bytes a peer built on that library would send.
std::string packed(const json& value) { return reference::ToMsgpack(value); }

TEST(Wire, RecordsRoundTripWithEveryField) {
  model::CrontabTask task;
  task.ID = 42;
  // The 5 nanoseconds check that sub-second precision survives the RFC 3339 text form.
  task.CreatedAt = model::Time{std::chrono::seconds{1536187625} + std::chrono::nanoseconds{5}};
  task.Name = "backup";
  task.Depends = {model::DependsTask{.Name = "s",
                                     .Dest = "10.0.0.2:20001",
                                     .TaskId = 42,
                                     .Id = "step-1",
                                     .TaskEntityId = "42_1",
                                     .Command = "ls",
                                     .Err = "exit status 2",
                                     .LogContent = std::string("a\0b", 3),
                                     .QuotedArgs = true}};
  task.PipeCommands = {{"grep", "x"}};
  task.QuotedArgs = true;
  task.NumberProcess = 2;
  task.UnexpectedExitApi = true;
  task.C = {"1", "2", "3", "4", "5"};
  model::CrontabTask back;
  ASSERT_TRUE(Unpack(Pack(task), &back).ok());
  EXPECT_EQ(back, task);  // run-time step fields travel too

  json j = decoded(Pack(task));
  // DeletedAt was never set, so it travels as an explicit nil and is not left out of the map.
  EXPECT_TRUE(j["DeletedAt"].is_null());
  EXPECT_EQ(j["CreatedAt"], model::FormatRFC3339(task.CreatedAt));
  // LogContent is a std::string field, yet it travels as bin rather than str.
  EXPECT_TRUE(j["Depends"][0]["LogContent"].is_binary());
  // A non-negative integer is written in an unsigned form.
  EXPECT_TRUE(j["ID"].is_number_unsigned());

  // 1 << 20 is 1,048,576 bytes, past bin16's 65535-byte limit, so the Content is written as bin32.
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

TEST(Wire, ReaderIgnoresUnknownKeysAndZeroesAbsentOnes) {
  SearchLog log;
  // The unknown key holds an array, which the reader skips instead of failing.
  ASSERT_TRUE(Unpack(packed({{"TaskId", 3}, {"Pattern", "err"}, {"Future", {1, 2}}}), &log).ok());
  EXPECT_EQ(log, (SearchLog{.TaskId = 3, .Pattern = "err"}));

  // A task from a peer that knows no QuotedArgs keeps splitting its arguments at blanks.
  model::CrontabTask task{.QuotedArgs = true};
  ASSERT_TRUE(
      Unpack(packed({{"Name", "t"}, {"Args", "'a b'"}, {"Depends", {{{"Args", "'c'"}}}}}), &task)
          .ok());
  // QuotedArgs was true before Unpack and the bytes lack it, so the reader resets absent fields
  // rather than keeping what `out` held.
  EXPECT_FALSE(task.QuotedArgs);
  ASSERT_EQ(task.Depends.size(), 1u);
  // The reset also reaches records nested inside lists.
  EXPECT_FALSE(task.Depends[0].QuotedArgs);

  std::vector<model::DaemonTask> list{{.Name = "x"}};
  // The list held one element before; nil leaves it empty, not unchanged.
  ASSERT_TRUE(Unpack(packed(nullptr), &list).ok());  // nil reads as empty
  EXPECT_TRUE(list.empty());

  // An empty record packs as a map with no pairs.
  EXPECT_EQ(decoded(Pack(EmptyReply{})), json::object());
  EmptyArgs empty;
  EXPECT_TRUE(Unpack(packed(json::object()), &empty).ok());
}

TEST(Wire, BareValuesAndSystemInfoKinds) {
  uint64_t id = 0;
  // The largest uint64 must come back whole, not pass through a signed 64-bit value.
  ASSERT_TRUE(Unpack(Pack(uint64_t{18446744073709551615ULL}), &id).ok());
  EXPECT_EQ(id, 18446744073709551615ULL);
  int64_t n = 0;
  ASSERT_TRUE(Unpack(Pack(int64_t{-5}), &n).ok());
  EXPECT_EQ(n, -5);
  std::vector<std::string> ids;
  ASSERT_TRUE(Unpack(Pack(std::vector<std::string>{"1", "2"}), &ids).ok());
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "2"}));

  // Non-ASCII keys and values, with one value of each of the three alternatives: int64, uint64 and
  // text.
  SystemInfoMap info{{"cpu核心数", int64_t{2}},
                     {"内存分配次数", uint64_t{0}},
                     {"服务运行时间", std::string("0天0小时0分1秒")}};
  SystemInfoMap info_back;
  ASSERT_TRUE(Unpack(Pack(info), &info_back).ok());
  EXPECT_EQ(std::get<std::string>(info_back["服务运行时间"]), "0天0小时0分1秒");
  // A small positive int64 still decodes as an integer.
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
  // Each case is checked on a fresh record; `why` labels the failing case.
  for (const auto& c : cases) {
    SearchLog out;
    EXPECT_FALSE(Unpack(c.bytes, &out).ok()) << c.why;
  }
  SearchLog target;
  Status s = Unpack(packed({{"TaskId", "three"}}), &target);
  // The error message must name the field whose value has the wrong kind.
  EXPECT_NE(s.message().find("TaskId"), std::string::npos) << s.message();
}

// Sizes at the edges of bin8, bin16 and bin32, bare and inside records and lists.
TEST(Wire, BinsOfEverySizeClassRoundTrip) {
  // `tag` is the first byte MessagePack requires for a bin of that size: bin8 (0xc4) up to 255
  // bytes, bin16 (0xc5) up to 65535, bin32 (0xc6) beyond. Each pair of cases straddles a limit,
  // for example 255 and 256.
  const struct Case {
    size_t size;
    uint8_t tag;
  } cases[] = {
      {0, 0xc4},     {1, 0xc4},     {255, 0xc4},     {256, 0xc5},
      {65535, 0xc5}, {65536, 0xc6}, {1 << 20, 0xc6}, {(1 << 20) + 1, 0xc6},
  };
  for (const Case& c : cases) {
    std::string data(c.size, '\0');
    // A varying pattern that includes zero bytes, so a dropped, shifted or truncated byte breaks
    // the equality checks below.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + i / 251);

    const std::string bare = Pack(Bytes{data});
    ASSERT_FALSE(bare.empty());
    // The first byte shows which size class Pack chose.
    EXPECT_EQ(static_cast<uint8_t>(bare[0]), c.tag) << c.size;
    Bytes bytes_back;
    ASSERT_TRUE(Unpack(bare, &bytes_back).ok()) << c.size;
    EXPECT_EQ(bytes_back.data, data) << c.size;
    // The declared length is now one byte longer than what remains, so Unpack must refuse. Size 0
    // is skipped because there is no payload byte to cut.
    if (!bare.empty() && c.size > 0) {
      EXPECT_FALSE(Unpack(bare.substr(0, bare.size() - 1), &bytes_back).ok())
          << c.size << ": one byte short";
    }

    model::CrontabTask task;
    task.Name = "t";
    // The second dependency is one byte longer, so at a limit the two land in different size
    // classes, for example 255 and 256.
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

// Peers of this version compare nothing but the values, yet a reader written against what the
// JSON library writes must keep working: Pack gives byte for byte what the library gives for the
// same document (sorted keys, smallest int form, unsigned forms for non-negative ints).
TEST(Wire, PackWritesWhatTheJsonLibraryWrites) {
  // 123456789 nanoseconds use all nine fraction digits of the RFC 3339 form.
  const model::Time t{std::chrono::seconds{1536187625} + std::chrono::nanoseconds{123456789}};
  model::CrontabTask task;
  task.ID = 18446744073709551615ULL;
  task.CreatedAt = t;
  task.DeletedAt = t;
  // Text lengths at MessagePack's str limits: 31 is the longest fixstr, 32 needs str8, 256 needs
  // str16 and 65536 needs str32.
  task.Name = std::string(31, 'n');
  task.Command = std::string(32, 'c');
  task.Args = std::string(256, 'a');
  task.LastExitStatus = std::string(65536, 's');
  // An empty inner list must pack the same way in both writers.
  task.PipeCommands = {{"grep", "x"}, {}};
  // Integers at the form limits: -1 and 127 fit the fixint forms, 128 needs uint8, 65536 uint32,
  // 4294967296 uint64, -33 int8, -129 int16, and INT64_MIN int64.
  task.State = -1;
  task.Create = 127;
  task.LastCostTime = 128;
  task.LastExecTime = 65536;
  task.Timeout = 4294967296;
  task.NumberProcess = -33;
  task.TimerCounter = -129;
  task.MaxConcurrent = INT64_MIN;
  task.Sync = true;
  task.C = {"1", "2", "3", "4", "5"};
  // Sixteen dependencies push the list past fixarray's 15 elements. The shifts spread TaskId and
  // Timeout over every integer width (i = 15 gives 15 << 60 and -(2^60)), and LogContent grows to
  // 600 bytes, crossing into bin16 at i = 7 (280 bytes).
  for (int i = 0; i < 16; ++i) {
    task.Depends.push_back(model::DependsTask{.Name = std::to_string(i),
                                              .TaskId = static_cast<uint64_t>(i) << (4 * i),
                                              .Timeout = -(int64_t{1} << (4 * i)),
                                              .LogContent = std::string(i * 40, 'l')});
  }
  // The second task, all zero values, checks how defaults and an absent DeletedAt pack.
  const std::vector<model::CrontabTask> tasks{task, model::CrontabTask{}};
  const model::DaemonTask daemon{.ID = 3, .ProcessNum = 32768, .StartAt = t, .Args = "-v"};
  const model::Client client{.ID = 1, .Name = "node", .State = 1, .Addr = "10.0.0.2:20001"};
  // The reference document for TaskRuns is written by hand below rather than built with
  // reference::ToJson.
  const model::TaskRuns runs{{model::TaskRun{.ID = 9, .ExitCode = -1, .PeakRss = 1 << 20}}, 1};

  // `ours` is Pack's output; `reference` is a document whose library encoding must match it
  // exactly.
  const struct Case {
    std::string ours;
    json reference;
  } cases[] = {
      {Pack(tasks), reference::ToJson(tasks)},
      {Pack(std::vector<model::DaemonTask>{daemon}), reference::ToJson(std::vector{daemon})},
      {Pack(client), reference::ToJson(client)},
      {Pack(task.Depends), reference::ToJson(task.Depends)},
      {Pack(runs), {{"Runs", reference::ToJson(runs.Runs)}, {"Total", 1}}},
      {Pack(SearchLog{.TaskId = -7, .Page = 1, .Pagesize = 300, .Date = "2018/09/06"}),
       {{"TaskId", -7},
        {"Page", 1},
        {"Pagesize", 300},
        {"Date", "2018/09/06"},
        {"Pattern", ""},
        {"FromEnd", false},
        {"RunRow", 0u}}},
      {Pack(SearchLogResult{Bytes{"ab"}, 2, true, "2018/09/06", false}),
       {{"Content", json::binary({'a', 'b'})},
        {"Total", 2},
        {"FromEnd", true},
        {"Date", "2018/09/06"},
        {"Overlapped", false}}},
      {Pack(ActionDaemonTaskArgs{2, "1,2"}), {{"Action", 2}, {"TaskIds", "1,2"}}},
      {Pack(ApiPost{"http://h/", "{}"}), {{"Url", "http://h/"}, {"Data", "{}"}}},
      {Pack(MailArgs{"h", "u", "p", "25"}),
       {{"Host", "h"}, {"User", "u"}, {"Pass", "p"}, {"Port", "25"}}},
      {Pack(SendMail{{"a@b", "c@d"}, "s", "c"}),
       {{"MailTo", {"a@b", "c@d"}}, {"Subject", "s"}, {"Content", "c"}}},
      {Pack(PageArgs{2, 20}), {{"Page", 2}, {"Pagesize", 20}}},
      {Pack(RunsArgs{7, 1, 20}), {{"TaskId", 7}, {"Page", 1}, {"Pagesize", 20}}},
      {Pack(TailArgs{7, "", 1 << 20}), {{"TaskId", 7}, {"Date", ""}, {"Offset", 1 << 20}}},
      {Pack(TailResult{Bytes{""}, 5, true}),
       {{"Data", json::binary({})}, {"Offset", 5}, {"Running", true}}},
      {Pack(EmptyArgs{}), json::object()},
      {Pack(EmptyReply{}), json::object()},
      {Pack(SystemInfoMap{{"b", int64_t{-2}}, {"a", uint64_t{300}}, {"c", std::string("x")}}),
       {{"b", -2}, {"a", 300u}, {"c", "x"}}},
      {Pack(true), true},
      {Pack(int64_t{-40000}), -40000},
      {Pack(uint64_t{200}), 200u},
      {Pack(std::string(300, 'x')), std::string(300, 'x')},
      {Pack(std::vector<std::string>(20, "id")), std::vector<std::string>(20, "id")},
      {Pack(Bytes{std::string(70000, 'b')}), json::binary(std::vector<uint8_t>(70000, 'b'))},
  };
  // `i` identifies which case differs.
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].ours, packed(cases[i].reference)) << "case " << i;
  }
}

// What other writers may send: every int form, str or bin for texts, nil for anything, and
// unknown keys holding any kind of value.
TEST(Wire, ReaderTakesEveryFormPeersMaySend) {
  // Builds a map of one pair by hand: 0x80|1 is a fixmap with one pair and 0xa0|length a fixstr
  // key, so keys must be shorter than 32 bytes. The value bytes are appended raw.
  const auto with = [](std::string_view key, std::string_view value) {
    return std::string(1, static_cast<char>(0x80 | 1)) + static_cast<char>(0xa0 | key.size()) +
           std::string(key) + std::string(value);
  };
  // Each entry is one whole value in a different integer form; the nil entry must read as 0.
  const struct IntCase {
    std::string bytes;
    int64_t want;
  } ints[] = {
      {"\x05", 5},
      {"\xcc\xff", 255},
      {std::string("\xcd\x01\x00", 3), 256},
      {std::string("\xce\x00\x01\x00\x00", 5), 65536},
      {std::string("\xcf\x00\x00\x00\x01\x00\x00\x00\x00", 9), 4294967296},
      {"\xe0", -32},
      {"\xd0\x80", -128},
      {"\xd0\x05", 5},  // a signed form holding a non-negative value
      {std::string("\xd1\x80\x00", 3), -32768},
      {std::string("\xd2\x80\x00\x00\x00", 5), INT32_MIN},
      {std::string("\xd3\x80\x00\x00\x00\x00\x00\x00\x00", 9), INT64_MIN},
      {"\xc0", 0},
  };
  // The same bytes go into an int64, an int32 and a uint64 field. The expectations wrap as
  // static_cast does: 4294967296 into NumberProcess reads 0, and -32 into ID reads 2^64 - 32.
  for (const IntCase& c : ints) {
    SearchLog log;
    ASSERT_TRUE(Unpack(with("TaskId", c.bytes), &log).ok()) << c.want;
    EXPECT_EQ(log.TaskId, c.want);
    model::CrontabTask task;
    ASSERT_TRUE(Unpack(with("NumberProcess", c.bytes), &task).ok()) << c.want;
    EXPECT_EQ(task.NumberProcess, static_cast<int32_t>(c.want));
    ASSERT_TRUE(Unpack(with("ID", c.bytes), &task).ok()) << c.want;
    EXPECT_EQ(task.ID, static_cast<uint64_t>(c.want));
  }

  model::CrontabTask task;
  // A time with a fractional second and a non-UTC offset, sent as bin below rather than str.
  const std::string time = "2018-09-06T06:47:05.5+08:00";
  // Unknown values of every kind, nested, including a float and an ext of type 9; none of them may
  // stop the reader.
  const json unknown = {{"map", {{"deep", {1, 2.5, nullptr}}}},
                        {"bin", json::binary({1, 2})},
                        {"ext", json::binary({1, 2, 3, 4}, 9)},
                        {"float", 1.5},
                        {"arr", json::array({json::object(), "x"})}};
  // Texts arrive as bin (Name, CreatedAt) or str, and nil stands in for texts, lists and an
  // optional time.
  json doc = {{"Name", json::binary({'b', 'i', 'n'})},
              {"Command", "ls"},
              {"Args", nullptr},
              {"CreatedAt", json::binary(std::vector<uint8_t>(time.begin(), time.end()))},
              {"DeletedAt", nullptr},
              {"Depends", {{{"LogContent", "as str"}, {"Future", unknown}}}},
              {"PipeCommands", nullptr},
              {"C", nullptr},
              {"Sync", true}};
  // Adds the unknown keys at the top level too, beside the known ones.
  doc.update(unknown);
  ASSERT_TRUE(Unpack(packed(doc), &task).ok());
  model::CrontabTask want;
  want.Name = "bin";
  want.Command = "ls";
  want.CreatedAt = *model::ParseTime(time);
  want.Depends = {model::DependsTask{.LogContent = "as str"}};
  want.Sync = true;
  EXPECT_EQ(task, want);

  // A repeated key: its last value counts, even a nil after a value or a good value after a bad.
  SearchLog log;
  // The first TaskId has the wrong kind, yet only the last value is read, so there is no error.
  ASSERT_TRUE(Unpack("\x82\xa6TaskId\xa1x\xa6TaskId\x03"s, &log).ok());
  EXPECT_EQ(log.TaskId, 3);
  ASSERT_TRUE(Unpack("\x82\xa4"
                     "Date\xa1x\xa4"
                     "Date\xc0"s,
                     &log)
                  .ok());
  EXPECT_EQ(log.Date, "");

  // Values that are neither integers nor text turn into their JSON text. Bytes that are not UTF-8
  // come back replaced, as the expected string shows.
  SystemInfoMap info;
  ASSERT_TRUE(Unpack(packed({{"b", true},
                             {"f", 0.5},
                             {"l", {1, "x"}},
                             {"n", nullptr},
                             {"i", -1},
                             {"u", {"not UTF-8: \xdd"}}}),
                     &info)
                  .ok());
  EXPECT_EQ(info, (SystemInfoMap{{"b", std::string("true")},
                                 {"f", std::string("0.5")},
                                 {"l", std::string(R"([1,"x"])")},
                                 {"n", std::string("null")},
                                 {"i", int64_t{-1}},
                                 {"u", std::string("[\"not UTF-8: \xef\xbf\xbd\"]")}}));
}

TEST(Wire, ErrorsNameTheFieldThatCannotBeRead) {
  // Messages read "rpc: field <name>: cannot read <kind> as <target>". A bad list element is named
  // by its record type (DependsTask), and a bad field inside an element is named by that field
  // (TaskId). With several bad fields only one is reported: ID, which the library writer places
  // first because it sorts keys.
  const struct Case {
    json value;
    std::string want;
  } cases[] = {
      {{{"ID", "x"}}, "rpc: field ID: cannot read string as integer"},
      {{{"Name", 5}}, "rpc: field Name: cannot read number as text"},
      {{{"Sync", 1}}, "rpc: field Sync: cannot read number as bool"},
      {{{"Timeout", 1.5}}, "rpc: field Timeout: cannot read number as integer"},
      {{{"Depends", "x"}}, "rpc: field Depends: cannot read string as list"},
      {{{"Depends", {{{"TaskId", true}}}}}, "rpc: field TaskId: cannot read boolean as integer"},
      {{{"Depends", {5}}}, "rpc: field DependsTask: cannot read number as record"},
      {{{"C", {1}}}, "rpc: field C: cannot read array as record"},
      {{{"PipeCommands", {{1}}}}, "rpc: field PipeCommands: cannot read number as text"},
      {{{"CreatedAt", "yesterday"}}, "rpc: field CreatedAt: cannot parse time \"yesterday\""},
      {{{"DeletedAt", json::object()}}, "rpc: field DeletedAt: cannot read object as text"},
      {{{"State", "x"}, {"Name", 1}, {"ID", "y"}}, "rpc: field ID: cannot read string as integer"},
      {"task", "rpc: field CrontabTask: cannot read string as record"},
  };
  for (const Case& c : cases) {
    model::CrontabTask task;
    Status s = Unpack(packed(c.value), &task);
    // The dump of the input document labels the failing case.
    EXPECT_EQ(s.message(), c.want) << c.value.dump();
  }

  // Message records report their first field by name; bare values are "value".
  SearchLog log;
  EXPECT_EQ(Unpack(packed({{"TaskId", "x"}, {"Date", 1}}), &log).message(),
            "rpc: field Date: cannot read number as text");
  std::vector<std::string> ids;
  EXPECT_EQ(Unpack(packed({"1", 2}), &ids).message(),
            "rpc: field value: cannot read number as text");
  // SystemInfoMap calls itself SystemInfo in errors. In the last check the document is 10 bytes
  // (map tag, key tag, 6 key bytes, value tag, 1 value byte), so the extra byte sits at offset 10.
  SystemInfoMap info;
  EXPECT_EQ(Unpack(packed({1}), &info).message(),
            "rpc: field SystemInfo: cannot read array as record");
  // The whole value is read first: broken bytes after a wrong kind are what is reported.
  EXPECT_EQ(Unpack(packed({{"TaskId", "x"}}) + "\x01", &log).message(),
            "rpc: malformed MessagePack at byte 10: bytes after the value");
}

// Hostile bytes are refused before any record is filled: cut anywhere, lengths and counts
// beyond the bytes, nesting deeper than any record inside a key nobody reads.
TEST(Wire, MalformedBytesAreErrors) {
  model::CrontabTask task;
  task.Name = "t";
  task.Depends = {model::DependsTask{.LogContent = std::string(300, 'l')}};
  const std::string whole = Pack(std::vector<model::CrontabTask>{task, task});
  // Every proper prefix of valid bytes, including the empty one, must fail as malformed, not as a
  // wrong kind.
  for (size_t n = 0; n < whole.size(); ++n) {
    std::vector<model::CrontabTask> out;
    Status s = Unpack(std::string_view(whole).substr(0, n), &out);
    EXPECT_NE(s.message().find("malformed MessagePack"), std::string::npos) << n;
  }

  // Lengths and counts declared far beyond the bytes present, deep nesting under an unknown key
  // `x`, and a map key that is not a str.
  const struct Case {
    std::string bytes;
    std::string why;
  } cases[] = {
      {"\xdf\xff\xff\xff\xff", "a map32 of 2^32-1 pairs"},
      {"\xdd\xff\xff\xff\xff\xc0", "an array32 of 2^32-1 elements"},
      {"\x81\xa4Name\xdb\xff\xff\xff\xff", "a str32 of 4 GiB"},
      {"\x81\xa4Name\xc9\xff\xff\xff\xff\x01", "an ext32 of 4 GiB"},
      {"\x81\xa1x" + std::string(100000, '\x91') + "\xc0", "100,000 nested arrays"},
      {"\x81\x01\xc0", "an int key"},
  };
  // Each input must be refused whether a list or a single record is expected.
  for (const Case& c : cases) {
    std::vector<model::CrontabTask> list;
    model::CrontabTask one;
    EXPECT_FALSE(Unpack(c.bytes, &list).ok()) << c.why;
    EXPECT_FALSE(Unpack(c.bytes, &one).ok()) << c.why;
  }
}

// The block-copying reader gives the document the JSON library's own reader gives, for every
// kind of MessagePack value, and refuses what that reader refuses.
TEST(Wire, ReaderAgreesWithTheJsonLibrary) {
  // Covers each integer limit, floats, booleans, nil, empty and nested containers, every str
  // length class, bin, ext and a repeated key.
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
    ASSERT_TRUE(msgpack::ToJson(bytes, &ours).ok()) << json::from_msgpack(bytes).dump();
    EXPECT_EQ(ours, json::from_msgpack(bytes)) << ours.dump();
    EXPECT_EQ(ours.type(), json::from_msgpack(bytes).type());
    // Check must accept the bytes, and Cursor::Skip must consume exactly the whole value.
    EXPECT_TRUE(msgpack::Check(bytes).ok());
    msgpack::Cursor cursor(bytes);
    EXPECT_TRUE(cursor.Skip());
    EXPECT_EQ(cursor.Offset(), bytes.size());
  }

  // Inputs the library's reader refuses; this reader must refuse them too.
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
    const Status read = msgpack::ToJson(c.bytes, &ours);
    EXPECT_FALSE(read.ok()) << c.why;
    // Check must return the same Status as ToJson, so both report the same error for the same
    // bytes.
    EXPECT_EQ(msgpack::Check(c.bytes), read) << c.why;
  }
}

}  // namespace
}  // namespace halyard::proto
