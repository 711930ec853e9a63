/*
 * Checks that CopyEditableFields takes from its source exactly the fields named in
 * kCrontabTaskEditableFields and keeps every other field of its destination. Two builders make
 * tasks whose JSON forms differ in every stored field. The test compares the copy's JSON form
 * member by member against the source and against the untouched destination. Comparing JSON forms
 * lets one loop cover fields of every type without naming each one.
 */
#include "model/fields.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "model/json_text.h"
#include "model/timestamp.h"

namespace halyard::model {
namespace {

// Two tasks that differ in every field.
CrontabTask taskA() {
  // Every field gets a value other than its default, so taskB's defaults differ from it
  // everywhere.
  CrontabTask t;
  t.ID = 12;
  t.CreatedAt = ParseTime("2018-09-06T06:47:05.5Z").value();
  t.UpdatedAt = t.CreatedAt;
  t.DeletedAt = t.CreatedAt;
  t.Name = "backup";
  t.Command = "tar";
  t.Depends = {{.Name = "d", .Dest = "10.0.0.1:20001", .TaskId = 3, .Timeout = 5}};
  t.PipeCommands = {{"grep", "a b"}};
  t.State = 1;
  t.Args = "-c x";
  t.Create = 1536216425;
  t.LastCostTime = 1500;
  t.LastExecTime = 1536216426;
  t.LastExitStatus = "success";
  t.Timeout = 30;
  t.NumberProcess = 2;
  t.TimerCounter = 1;
  t.UnexpectedExitMail = true;
  t.UnexpectedExitApi = true;
  t.Sync = true;
  t.MailTo = "ops@example.com";
  t.ApiTo = "http://example.com/hook";
  t.MaxConcurrent = 3;
  t.OpTimeout = "kill";
  t.C = {"*", "*", "*", "2", "30"};
  t.QuotedArgs = true;
  return t;
}

// The fields left unset still differ from taskA's in JSON: an absent DeletedAt is written as null
// against a time, an empty Depends as null against an array, and zeros and false against taskA's
// set values.
CrontabTask taskB() {
  CrontabTask t;
  t.ID = 7;
  t.CreatedAt = ParseTime("2020-01-02T03:04:05Z").value();
  t.UpdatedAt = ParseTime("2020-01-02T03:04:06Z").value();
  t.Name = "other";
  t.Command = "echo";
  t.PipeCommands = {{"wc", "-l"}, {"sort", ""}};
  t.Args = "hi";
  t.Create = 1;
  t.LastExitStatus = "error";
  t.MaxConcurrent = 1;
  t.OpTimeout = "email";
  t.C = {"1", "2", "3", "4", "5"};
  return t;
}

// The copy takes exactly the editable fields from its source and keeps every other field; each
// listed name is a field of the record.
TEST(EditableFieldsTest, CopyTakesExactlyTheEditableFields) {
  const CrontabTask from = taskA();
  const CrontabTask before = taskB();
  CrontabTask to = before;
  CopyEditableFields(from, &to);

  const nlohmann::ordered_json got = ToJson(to);
  const nlohmann::ordered_json want_edited = ToJson(from);
  const nlohmann::ordered_json want_kept = ToJson(before);
  size_t editable = 0;
  // ToJson writes only stored fields, and every CrontabTask field is stored, so this walk covers
  // the whole record.
  for (const auto& [name, value] : got.items()) {
    SCOPED_TRACE(name);
    // If a field held the same value in both tasks, the checks below could not tell which task the
    // copy took it from.
    ASSERT_NE(want_edited[name], want_kept[name]) << "the two tasks must differ here";
    if (IsEditableField(name)) {
      editable++;
      EXPECT_EQ(value, want_edited[name]);
    } else {
      EXPECT_EQ(value, want_kept[name]);
    }
  }
  // The names checked above are the record's own field names, so a listed name that is no field is
  // never counted and leaves the total short.
  EXPECT_EQ(editable, std::size(kCrontabTaskEditableFields)) << "a listed name is no field";
  EXPECT_FALSE(IsEditableField("State"));
  // The lookup compares exact text, so a lowercase, column-style name does not match.
  EXPECT_FALSE(IsEditableField("name")) << "names are the fields', not the columns'";
}

}  // namespace
}  // namespace halyard::model
