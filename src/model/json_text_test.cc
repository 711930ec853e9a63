/*
 * Checks the JSON text forms of the records: the column texts that Value writes, reading them back
 * with Scan from each kind of column value, and the object form from ToJson and FromJson. The
 * helper step builds a dependency step with fixed addresses and numbers, so cases differ only in
 * the command text. Each case either compares exact text or round-trips through writing and
 * reading and compares the records. No database is opened: column values are built directly as
 * SqlValue.
 */
#include "model/json_text.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace halyard::model {
namespace {

// Name is set to the empty string so the expected column text shows that empty members are still
// written ("Name":""); TaskId 12 and Timeout 5 reappear as bare numbers there.
DependsTask step(std::string command) {
  DependsTask s;
  s.Name = "";
  s.Dest = "10.0.0.2:20001";
  s.From = "10.0.0.1:20001";
  s.TaskId = 12;
  s.Command = std::move(command);
  s.Args = "-c 1";
  s.Timeout = 5;
  return s;
}

TEST(JsonText, ColumnTexts) {
  // All four run-time fields are filled so that their absence from the expected text below proves
  // Value leaves them out.
  DependsTask with_runtime = step("a>b&c<d");
  with_runtime.Id = "step-1";
  with_runtime.TaskEntityId = "12_1536216425";
  with_runtime.Err = "boom";
  with_runtime.LogContent = "output";

  // Pairs the produced text with the wanted text so every form is checked in one loop; EXPECT_EQ
  // reports each mismatch and keeps going.
  struct Case {
    std::string got, want;
  } cases[] = {
      {Value(CrontabArgs{"*", "*", "*", "2", "30"}),
       R"({"Weekday":"*","Month":"*","Day":"*","Hour":"2","Minute":"30"})"},
      // Run-time fields never reach the column; < > & are escaped.
      {Value(DependsTasks{with_runtime}),
       R"([{"Name":"","Dest":"10.0.0.2:20001","From":"10.0.0.1:20001","TaskId":12,)"
       R"("Command":"a\u003eb\u0026c\u003cd","Args":"-c 1","Timeout":5}])"},
      {Value(DependsTasks{}), "null"},
      {Value(PipeCommandList{{"grep", "x"}, {"sort", ""}}), R"([["grep","x"],["sort",""]])"},
      {Value(PipeCommandList{}), "null"},
      // Invalid UTF-8 becomes U+FFFD.
      {Value(PipeCommandList{{"a\xff", "b"}}), "[[\"a\xEF\xBF\xBD\",\"b\"]]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(JsonText, ScanRoundTripsAndRefusesOtherKinds) {
  // The command holds >, & and <, which are written escaped; equality after reading back shows the
  // escapes decode to the original characters.
  DependsTasks steps{step("echo >> out && cat <in")};
  DependsTasks read_back;
  ASSERT_TRUE(Scan(SqlValue(Value(steps)), &read_back).ok());
  EXPECT_EQ(read_back, steps);

  PipeCommandList stages{{"tr", "a-z A-Z"}, {"grep", "<&>"}};
  PipeCommandList stages_back;
  // A blob column value is decoded like text.
  ASSERT_TRUE(Scan(SqlValue(SqlBlob{Value(stages)}), &stages_back).ok());  // bytes work too
  EXPECT_EQ(stages_back, stages);

  CrontabArgs args{"1", "2", "3", "4", "5"};
  CrontabArgs args_back;
  ASSERT_TRUE(Scan(SqlValue(Value(args)), &args_back).ok());
  EXPECT_EQ(args_back, args);

  // null text leaves the value empty.
  DependsTasks filled{step("x")};
  // "null" is the text Value writes for an empty list; filled starts with one step to show Scan
  // clears the list rather than keeping it.
  ASSERT_TRUE(Scan(SqlValue("null"), &filled).ok());
  EXPECT_TRUE(filled.empty());

  // SQL NULL (a column added by migration) reads as empty; other kinds are refused.
  filled = {step("x")};
  // A default SqlValue holds SqlNull, the SQL NULL kind.
  EXPECT_TRUE(Scan(SqlValue(), &filled).ok());
  EXPECT_TRUE(filled.empty());
  // Integer and real column values are refused with exactly "not support", for lists and for
  // CrontabArgs alike.
  EXPECT_EQ(Scan(SqlValue(42), &filled).message(), "not support");
  EXPECT_EQ(Scan(SqlValue(1.5), &args_back).message(), "not support");
  EXPECT_FALSE(Scan(SqlValue("[{"), &filled).ok());
  // A JSON object where a list is expected is a decoder error, not an empty list.
  EXPECT_FALSE(Scan(SqlValue(R"({"Name":"x"})"), &filled).ok());  // an object is not a list

  // A number is refused where its field cannot hold it, never converted; one it can hold reads.
  for (const char* text : {R"([{"Timeout":1e300}])", R"([{"TaskId":-1e30}])",
                           R"([{"TaskId":1.8446744073709552e19}])", R"([{"TaskId":-1.0}])"}) {
    // rfind(prefix, 0) == 0 checks the message begins with the prefix. 1e300 exceeds int64
    // Timeout; -1e30 and 1.8446744073709552e19 (2^64) fall outside uint64 TaskId; -1.0 is whole
    // but negative for an unsigned field.
    EXPECT_EQ(Scan(SqlValue(text), &filled).message().rfind("json: cannot unmarshal number", 0), 0u)
        << text;
  }
  // 1e3 is whole and fits, so Timeout reads 1000; TaskId -0.5 is accepted and reads as 0, as the
  // next assertions show.
  ASSERT_TRUE(Scan(SqlValue(R"([{"Timeout":1e3,"TaskId":-0.5}])"), &filled).ok());
  EXPECT_EQ(filled[0].Timeout, 1000);
  EXPECT_EQ(filled[0].TaskId, 0u);
}

TEST(JsonText, RecordFormKeepsFieldOrderAndTimes) {
  // Only ID, Name and C are set, so every time stays the zero Time and the lists stay empty.
  CrontabTask task;
  task.ID = 7;
  task.Name = "backup";
  task.C = {"*", "*", "*", "2", "30"};
  nlohmann::ordered_json j = ToJson(task);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // The wanted keys follow CrontabTask's declaration order, ending with QuotedArgs.
  std::vector<std::string> want = {"ID",
                                   "CreatedAt",
                                   "UpdatedAt",
                                   "DeletedAt",
                                   "Name",
                                   "Command",
                                   "Depends",
                                   "PipeCommands",
                                   "State",
                                   "Args",
                                   "Create",
                                   "LastCostTime",
                                   "LastExecTime",
                                   "LastExitStatus",
                                   "Timeout",
                                   "NumberProcess",
                                   "TimerCounter",
                                   "UnexpectedExitMail",
                                   "UnexpectedExitApi",
                                   "Sync",
                                   "MailTo",
                                   "ApiTo",
                                   "MaxConcurrent",
                                   "OpTimeout",
                                   "C",
                                   "QuotedArgs"};
  EXPECT_EQ(keys, want);
  // The zero Time is written as year 1 in RFC 3339 with a Z zone.
  EXPECT_EQ(j["CreatedAt"], "0001-01-01T00:00:00Z");
  EXPECT_TRUE(j["DeletedAt"].is_null());
  EXPECT_TRUE(j["Depends"].is_null());

  CrontabTask back;
  // The text is parsed into an unordered json, so reading back does not rely on member order;
  // equality includes the zero times read back from text.
  ASSERT_TRUE(FromJson(nlohmann::json::parse(j.dump()), &back).ok());
  EXPECT_EQ(back, task);

  // Members in any order, unknown ones ignored, wrong kinds refused.
  CrontabTask partial;
  // ID comes after Name and Extra is unknown; both are accepted.
  ASSERT_TRUE(FromJson(nlohmann::json::parse(R"({"Name":"n","Extra":1,"ID":3})"), &partial).ok());
  EXPECT_EQ(partial.ID, 3u);
  EXPECT_EQ(partial.Name, "n");
  EXPECT_FALSE(FromJson(nlohmann::json::parse(R"({"Name":5})"), &partial).ok());
  // 3e9 is above the int32 range of NumberProcess (about 2.147e9), so it fails instead of
  // wrapping.
  EXPECT_FALSE(FromJson(nlohmann::json::parse(R"({"NumberProcess":3e9})"), &partial).ok());
}

}  // namespace
}  // namespace halyard::model
