/*
 * Tests the client store on a throw-away directory with a fresh SQLite task database. Each case
 * writes data, swap or marker files and then runs the start-up sequence or single store calls. It
 * then checks the rewritten data file, the captured log messages, the imported crontab_tasks rows
 * and the marker content. Helpers read and write whole files, build legacy data files from task
 * objects and list the imported rows ordered by id. start() follows the node's order of Load, Sync
 * and Export2DB, so each test sees what a real start leaves behind.
 */
#include "client/store/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "libs/log.h"
#include "model/db.h"
#include "model/json_text.h"
#include "model/schema.h"
#include "model/table.h"

namespace halyard::client::store {
namespace {

namespace fs = std::filesystem;
using model::CrontabTask;
using testing::HasSubstr;

// Reads the file as raw bytes; a missing file gives empty text, because inserting from an unopened
// buffer adds nothing.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeFile(const fs::path& path, std::string_view content) {
  // trunc makes each write replace the whole file, unlike the store's own marker save.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// A data file holding `tasks` under the keys "1", "2", ... and the given mail settings.
std::string dataFileWith(const std::vector<nlohmann::json>& tasks,
                         nlohmann::json mail = {{"Host", "smtp.example.com"},
                                                {"User", "ops"},
                                                {"Pass", "s3cret"},
                                                {"Port", "465"}}) {
  nlohmann::json list = nlohmann::json::object();
  // Keys start at "1", so the first task is TaskList["1"] in the assertions below.
  for (size_t i = 0; i < tasks.size(); i++) list[std::to_string(i + 1)] = tasks[i];
  // nlohmann::json dumps compact text with its members sorted by name, which the store must accept
  // like any legacy file.
  return nlohmann::json{{"Mail", std::move(mail)}, {"TaskList", std::move(list)}}.dump();
}

std::vector<CrontabTask> rows() {
  // Ordering by id gives the tests a stable row order to index.
  Result<std::vector<CrontabTask>> found = model::FindList<CrontabTask>({.order = "\"id\""});
  EXPECT_TRUE(found.ok()) << found.status().message();
  // On failure the expectation records the message and the caller sees no rows.
  return found.valueOr({});
}

// A throw-away working directory with a fresh task database.
class StoreTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX suffix in place, so templ holds the created directory
    // afterwards.
    std::string templ = (fs::temp_directory_path() / "client_store_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    model::CreateDB("sqlite3", {(dir_ / "db" / "halyard_client.db").string()});
    // crontab_tasks must exist before Export2DB inserts into it.
    ASSERT_TRUE(model::CreateAndMigrate<CrontabTask>().ok());
  }
  void TearDown() override { fs::remove_all(dir_); }

  // What the node does at start: create, load, write back and import, each to its end.
  std::unique_ptr<Store> start() {
    // With default options, the swap and marker files are created beside data.json, where swap()
    // and marker() point.
    std::unique_ptr<Store> store = NewStore(data().string());
    store->Load();
    store->Sync();
    store->Export2DB();
    return store;
  }

  fs::path data() const { return dir_ / "data.json"; }
  fs::path swap() const { return dir_ / ".swap"; }
  fs::path marker() const { return dir_ / ".import"; }

  fs::path dir_;
};

TEST_F(StoreTest, FirstStartInEmptyDirectory) {
  log::Capture capture;
  auto store = start();

  // With neither file present, recovery logs one failure for the data file and then one for the
  // swap file.
  EXPECT_THAT(capture.Messages(),
              testing::ElementsAre("failed recover nothing to read from " + data().string(),
                                   "failed recover nothing to read from " + swap().string()));
  // Sync writes the empty defaults back: blank mail strings and a null TaskList.
  EXPECT_EQ(readFile(data()),
            "{\n"
            "  \"Mail\": {\n"
            "    \"Host\": \"\",\n"
            "    \"User\": \"\",\n"
            "    \"Pass\": \"\",\n"
            "    \"Port\": \"\"\n"
            "  },\n"
            "  \"TaskList\": null\n"
            "}");
  EXPECT_TRUE(fs::exists(swap()));
  EXPECT_EQ(readFile(swap()), "");
  // The marker is written even when there were no tasks to import.
  EXPECT_EQ(readFile(marker()), "true");
  EXPECT_TRUE(rows().empty());
}

TEST_F(StoreTest, ImportsTasksOnceAcrossStarts) {
  // The three tasks carry an explicit ID and limit, a schedule and pipe commands, so that each
  // kind of field is checked after import.
  writeFile(data(),
            dataFileWith({
                {{"ID", 7}, {"Name", "backup"}, {"Command", "tar"}, {"MaxConcurrent", 2}},
                {{"Name", "rotate"}, {"C", {{"Hour", "2"}, {"Minute", "30"}}}},
                {{"Name", "ping"},
                 {"PipeCommands", nlohmann::json::array({nlohmann::json::array({"grep", "ok"})})}},
            }));
  {
    log::Capture capture;
    auto store = start();
    // Each imported task is logged with its fields starting at ID, so three tasks give three
    // matches.
    EXPECT_EQ(capture.Count("import crontab {ID:"), 3);
    EXPECT_TRUE(capture.Contains("Name:backup Command:tar"));
    // A readable data file means no recovery message at all.
    EXPECT_FALSE(capture.Contains("failed recover"));
    // The legacy file keeps the mail password, but the log never shows it.
    EXPECT_FALSE(capture.Contains("s3cret"));
    EXPECT_EQ(store->GetMail().first.Pass, "s3cret");
  }
  std::vector<CrontabTask> imported = rows();
  ASSERT_EQ(imported.size(), 3u);
  EXPECT_EQ(imported[0].ID, 7u);  // kept as stored
  EXPECT_EQ(imported[0].Name, "backup");
  EXPECT_EQ(imported[0].MaxConcurrent, 2);
  EXPECT_EQ(imported[1].Name, "rotate");  // numbered by the database
  EXPECT_EQ(imported[1].C.Hour, "2");
  EXPECT_EQ(imported[2].Name, "ping");
  EXPECT_EQ(imported[2].PipeCommands, (model::PipeCommandList{{"grep", "ok"}}));

  // A second start in the same directory finds the marker holding "true", so this is the only log
  // line and no row is added.
  log::Capture capture;
  auto store = start();
  EXPECT_THAT(capture.Messages(), testing::ElementsAre("clients is imported"));
  EXPECT_EQ(rows().size(), 3u);
}

TEST_F(StoreTest, RewritesDataFileInItsFormat) {
  // Members out of order, an unknown member, keys unsorted, text that needs escaping.
  writeFile(data(), R"({"TaskList": {"b": {"Name": "second", "Unknown": 1},
                                      "a": {"Command": "a<b>&c", "Name": "first", "ID": 3,
                                            "DeletedAt": null,
                                            "Depends": [{"Name": "d", "TaskId": 2, "Err": "x"}]}},
                        "Mail": {"Port": "25"}, "Extra": true})");
  // The expected text shows the write-back form. Mail comes first with all its members, and
  // unknown members such as Extra and Unknown are dropped. Tasks follow in key order, each with
  // every field written, zero values included.
  auto store = start();
  const std::string zero = "\"0001-01-01T00:00:00Z\"";
  auto task = [&](const std::string& id, const std::string& name, const std::string& command,
                  const std::string& depends) {
    // Only task "a" was stored with an ID, 3; task "b" keeps 0, so IDs are written as stored.
    return "    \"" + id + "\": {\n      \"ID\": " + (id == "a" ? "3" : "0") +
           ",\n      \"CreatedAt\": " + zero + ",\n      \"UpdatedAt\": " + zero +
           ",\n      \"DeletedAt\": null,\n      \"Name\": \"" + name +
           "\",\n      \"Command\": \"" + command + "\",\n      \"Depends\": " + depends +
           ",\n      \"PipeCommands\": null,\n      \"State\": 0,\n      \"Args\": \"\",\n"
           "      \"Create\": 0,\n      \"LastCostTime\": 0,\n      \"LastExecTime\": 0,\n"
           "      \"LastExitStatus\": \"\",\n      \"Timeout\": 0,\n      \"NumberProcess\": 0,\n"
           "      \"TimerCounter\": 0,\n      \"UnexpectedExitMail\": false,\n"
           "      \"UnexpectedExitApi\": false,\n      \"Sync\": false,\n      \"MailTo\": \"\",\n"
           "      \"ApiTo\": \"\",\n      \"MaxConcurrent\": 1,\n      \"OpTimeout\": \"\",\n"
           "      \"C\": {\n        \"Weekday\": \"\",\n        \"Month\": \"\",\n"
           "        \"Day\": \"\",\n        \"Hour\": \"\",\n        \"Minute\": \"\"\n      },\n"
           "      \"QuotedArgs\": false\n    }";
  };
  // The dependency loses its Err member and gains every missing member with an empty or zero
  // value.
  const std::string depends =
      "[\n        {\n          \"Name\": \"d\",\n          \"Dest\": \"\",\n"
      "          \"From\": \"\",\n          \"TaskId\": 2,\n          \"Command\": \"\",\n"
      "          \"Args\": \"\",\n          \"Timeout\": 0\n        }\n      ]";
  EXPECT_EQ(readFile(data()),
            "{\n  \"Mail\": {\n    \"Host\": \"\",\n    \"User\": \"\",\n    \"Pass\": \"\",\n"
            "    \"Port\": \"25\"\n  },\n  \"TaskList\": {\n" +
                task("a", "first", "a\\u003cb\\u003e\\u0026c", depends) + ",\n" +
                task("b", "second", "", "null") + "\n  }\n}");
}

TEST_F(StoreTest, NormalisesRunCountersAndLimitOnLoad) {
  // Each case gives a stored limit and run counters, and the limit expected after loading.
  struct Case {
    const char* name;
    int64_t max_concurrent;
    int number_process;
    int timer_counter;
    int64_t want_max_concurrent;
  } cases[] = {
      {"zero-limit", 0, 3, 5, 1},  // no limit means one run at a time
      {"kept-limit", 4, 2, 0, 4},
  };
  std::vector<nlohmann::json> tasks;
  for (const Case& c : cases) {
    tasks.push_back({{"Name", c.name},
                     {"MaxConcurrent", c.max_concurrent},
                     {"NumberProcess", c.number_process},
                     {"TimerCounter", c.timer_counter}});
  }
  writeFile(data(), dataFileWith(tasks));
  auto store = start();

  std::vector<CrontabTask> imported = rows();
  // The cases are stored under keys "1" and "2" and inserted in that order, and rows come back by
  // id, so row i matches case i.
  ASSERT_EQ(imported.size(), std::size(cases));
  for (size_t i = 0; i < imported.size(); i++) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(imported[i].Name, cases[i].name);
    EXPECT_EQ(imported[i].MaxConcurrent, cases[i].want_max_concurrent);
    EXPECT_EQ(imported[i].NumberProcess, 0);
    EXPECT_EQ(imported[i].TimerCounter, 0);
  }
  // The write-back carries the normalised values too.
  nlohmann::json rewritten = nlohmann::json::parse(readFile(data()));
  // Key "1" is the zero-limit case, so its 0 became 1 in the rewritten file as well.
  EXPECT_EQ(rewritten["TaskList"]["1"]["MaxConcurrent"], 1);
  EXPECT_EQ(rewritten["TaskList"]["1"]["NumberProcess"], 0);
}

TEST_F(StoreTest, SkipsTasksTheDatabaseRefuses) {
  // The two rejections come from unique constraints on the task name and on the ID.
  writeFile(data(), dataFileWith({
                        {{"ID", 1}, {"Name", "same"}},
                        {{"ID", 2}, {"Name", "same"}},   // name taken
                        {{"ID", 1}, {"Name", "other"}},  // ID taken
                    }));
  log::Capture capture;
  auto store = start();

  std::vector<CrontabTask> imported = rows();
  ASSERT_EQ(imported.size(), 1u);
  EXPECT_EQ(imported[0].ID, 1u);
  EXPECT_EQ(capture.Count("import crontab {ID:"), 3);  // "failed import crontab" included
  EXPECT_EQ(capture.Count("failed import crontab"), 2);
  EXPECT_TRUE(capture.Contains("Name:same"));
  // A failure line closes the fields with } and then appends the database's error message.
  EXPECT_TRUE(capture.Contains("} UNIQUE constraint failed: crontab_tasks.name"));
  EXPECT_EQ(readFile(marker()), "true");  // never tried again
}

TEST_F(StoreTest, RecoversFromSwapWhenDataFileIsBroken) {
  // The swap holds a complete data file with its own mail settings.
  const std::string swap_content =
      dataFileWith({{{"Name", "from-swap"}}, {{"Name", "also-from-swap"}}},
                   {{"Host", "mail.local"}, {"User", "u"}, {"Pass", "p"}, {"Port", "25"}});
  writeFile(swap(), swap_content);
  // The data file is cut short, so parsing fails and recovery moves on to the swap.
  writeFile(data(), "{\"Mail\": {");
  log::Capture capture;
  auto store = start();

  // There is only one failure, the data file's, because the swap recovers.
  ASSERT_EQ(capture.Count("failed recover"), 1);
  EXPECT_THAT(capture.Messages()[0], HasSubstr("parse error"));
  EXPECT_EQ(rows().size(), 2u);
  // Sync rewrote the data file from the values recovered from the swap.
  nlohmann::json rewritten = nlohmann::json::parse(readFile(data()));
  EXPECT_EQ(rewritten["TaskList"]["1"]["Name"], "from-swap");
  EXPECT_EQ(rewritten["TaskList"]["2"]["Name"], "also-from-swap");
  EXPECT_EQ(rewritten["Mail"]["Host"], "mail.local");
  EXPECT_EQ(readFile(swap()), swap_content);  // the swap file is only read
}

TEST_F(StoreTest, UndecodableFileLeavesStoreAsItWas) {
  // This first load sets the values that every later failed load must keep.
  writeFile(data(), R"({"Mail": {"Host": "kept"}, "TaskList": {"1": {"Name": "x"}}})");
  auto store = NewStore(data().string());
  store->Load();
  struct Case {
    const char* content;
    const char* error;
  } cases[] = {
      {R"({"Mail": {"Host": 5}})", "json: cannot unmarshal number into Mail.Host of type string"},
      {R"({"TaskList": {"2": {"Name": 1}}})", "type must be string"},
      {R"({"TaskList": [1]})", "json: cannot unmarshal array into TaskList"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    writeFile(data(), c.content);
    // Emptying the swap makes both sources fail, so each case logs two recovery failures.
    writeFile(swap(), "");
    log::Capture capture;
    store->Load();
    ASSERT_EQ(capture.Count("failed recover"), 2);
    // The data file's failure is logged first and carries the decoding error.
    EXPECT_THAT(capture.Messages()[0], HasSubstr(c.error));
    EXPECT_EQ(store->GetMail().first.Host, "kept");
    // TaskList has no getter, so the test inspects it through Update.
    store->Update([](NodeData& values) { EXPECT_EQ(values.TaskList.size(), 1u); });
  }
}

TEST_F(StoreTest, LoadReplacesPresentMembersAndAddsTasks) {
  auto store = NewStore(data().string());
  // These values stand for what an earlier load left in the store.
  store->Update([](NodeData& values) {
    values.Mail.Host = "old-host";
    values.Mail.User = "old-user";
    values.TaskList["keep"].Name = "kept";
    values.TaskList["swap"].Name = "replaced";
    values.TaskList["swap"].Command = "old";
  });
  writeFile(data(), R"({"Mail": {"Host": "new-host"},
                        "TaskList": {"swap": {"Name": "new"}, "add": {"Name": "added"}}})");
  // The file names only Mail.Host and two tasks, so Host is replaced, User stays, "keep" stays,
  // "swap" is replaced and "add" is added.
  store->Load();
  auto [mail, ok] = store->GetMail();
  ASSERT_TRUE(ok);
  EXPECT_EQ(mail.Host, "new-host");
  EXPECT_EQ(mail.User, "old-user");
  store->Update([](NodeData& values) {
    ASSERT_EQ(values.TaskList.size(), 3u);
    EXPECT_EQ(values.TaskList["keep"].Name, "kept");
    EXPECT_EQ(values.TaskList["add"].Name, "added");
    EXPECT_EQ(values.TaskList["swap"].Name, "new");
    EXPECT_EQ(values.TaskList["swap"].Command, "");  // a task is replaced whole
  });
}

TEST_F(StoreTest, MarkerMustHoldExactlyTrue) {
  // Each case sets up the marker before a start, then checks whether the single task was imported
  // and what the marker holds afterwards.
  struct Case {
    const char* name;
    std::optional<std::string> marker;  // nullopt: no marker file
    bool imports;
    std::string marker_after;
  } cases[] = {
      {"missing", std::nullopt, true, "true"},
      {"empty", "", true, "true"},
      {"done", "true", false, "true"},
      {"line-end", "true\n", true, "true\n"},  // written over, not truncated
      {"longer", "false", true, "truee"},
      {"upper-case", "TRUE", true, "true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the table and the marker makes every case a first start against a fresh store.
    ASSERT_TRUE(model::Exec("DELETE FROM crontab_tasks", {}).ok());
    fs::remove(marker());
    if (c.marker) writeFile(marker(), *c.marker);
    writeFile(data(), dataFileWith({{{"Name", "job"}}}));
    log::Capture capture;
    auto store = start();
    EXPECT_EQ(rows().size(), c.imports ? 1u : 0u);
    EXPECT_EQ(capture.Contains("clients is imported"), !c.imports);
    // Because save writes over the start without truncating, "false" becomes "truee" and "true\n"
    // keeps its newline.
    EXPECT_EQ(readFile(marker()), c.marker_after);
  }
}

TEST_F(StoreTest, AnswersMailAndDataFile) {
  auto store = NewStore(data().string());
  // MailArgs is built in member order: Host, User, Pass, Port.
  store->Update([](NodeData& values) { values.Mail = {"h", "u", "p", "25"}; });

  EXPECT_EQ(store->GetMail(), std::make_pair(proto::MailArgs{"h", "u", "p", "25"}, true));
  // GetDataFile reports the path the store was created with.
  EXPECT_EQ(store->GetDataFile(), std::make_pair(data().string(), true));
  EXPECT_EQ(std::any_cast<proto::MailArgs>(store->Get("Mail")).Host, "h");
  // Search on "Mail" gives the same answer whatever its second argument.
  EXPECT_EQ(std::any_cast<proto::MailArgs>(store->Search("Mail", "ignored")).Host, "h");
  EXPECT_FALSE(store->Get("TaskList").has_value());
  // Keys match exactly, so "mail" gets no answer.
  EXPECT_FALSE(store->Get("mail").has_value());

  store->Stop();
  // After Stop, Get answers nothing, so both typed getters report false with empty values.
  EXPECT_FALSE(store->Get("Mail").has_value());
  EXPECT_EQ(store->GetMail(), std::make_pair(proto::MailArgs{}, false));
  EXPECT_EQ(store->GetDataFile(), std::make_pair(std::string(), false));
}

}  // namespace
}  // namespace halyard::client::store
