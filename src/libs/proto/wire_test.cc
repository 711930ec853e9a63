#include "libs/proto/wire.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace halyard::proto {
namespace {

using nlohmann::json;

json decoded(const std::string& bytes) { return json::from_msgpack(bytes); }
std::string packed(const json& value) {
  std::vector<uint8_t> bytes = json::to_msgpack(value);
  return {bytes.begin(), bytes.end()};
}

TEST(Wire, RecordsRoundTripWithEveryField) {
  model::CrontabTask task;
  task.ID = 42;
  task.CreatedAt = model::Time{std::chrono::seconds{1536187625} + std::chrono::nanoseconds{5}};
  task.Name = "backup";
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

  json j = decoded(Pack(task));
  EXPECT_TRUE(j["DeletedAt"].is_null());
  EXPECT_EQ(j["CreatedAt"], model::FormatRFC3339(task.CreatedAt));
  EXPECT_TRUE(j["Depends"][0]["LogContent"].is_binary());
  EXPECT_TRUE(j["ID"].is_number_unsigned());

  SearchLogResult result{Bytes{std::string(1 << 20, 'x')}, 7};
  SearchLogResult result_back;
  ASSERT_TRUE(Unpack(Pack(result), &result_back).ok());
  EXPECT_EQ(result_back, result);
  EXPECT_TRUE(decoded(Pack(result))["Content"].is_binary());
}

TEST(Wire, ReaderIgnoresUnknownKeysAndZeroesAbsentOnes) {
  SearchLog log;
  ASSERT_TRUE(Unpack(packed({{"TaskId", 3}, {"Pattern", "err"}, {"Future", {1, 2}}}), &log).ok());
  EXPECT_EQ(log, (SearchLog{.TaskId = 3, .Pattern = "err"}));

  std::vector<model::DaemonTask> list{{.Name = "x"}};
  ASSERT_TRUE(Unpack(packed(nullptr), &list).ok());  // nil reads as empty
  EXPECT_TRUE(list.empty());

  EXPECT_EQ(decoded(Pack(EmptyReply{})), json::object());
  EmptyArgs empty;
  EXPECT_TRUE(Unpack(packed(json::object()), &empty).ok());
}

TEST(Wire, BareValuesAndSystemInfoKinds) {
  uint64_t id = 0;
  ASSERT_TRUE(Unpack(Pack(uint64_t{18446744073709551615ULL}), &id).ok());
  EXPECT_EQ(id, 18446744073709551615ULL);
  int64_t n = 0;
  ASSERT_TRUE(Unpack(Pack(int64_t{-5}), &n).ok());
  EXPECT_EQ(n, -5);
  std::vector<std::string> ids;
  ASSERT_TRUE(Unpack(Pack(std::vector<std::string>{"1", "2"}), &ids).ok());
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "2"}));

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
  SearchLog target;
  Status s = Unpack(packed({{"TaskId", "three"}}), &target);
  EXPECT_NE(s.message().find("TaskId"), std::string::npos) << s.message();
}

}  // namespace
}  // namespace halyard::proto
