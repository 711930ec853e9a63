/*
 * Tests the store in a fresh temporary directory for each case. They cover file creation and
 * logging on the first load, which contents load accepts or rejects, the exact bytes sync writes,
 * and the swap ticker driven by a fake clock. They also cover the request path: handler thread,
 * answers by key, and empty answers after Stop.
 */
#include "server/model/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "libs/log.h"

namespace halyard::server::model {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeFile(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

class ServerStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "server_store_test.XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so templ then holds the created directory's name.
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path data() const { return dir_ / "data.json"; }
  fs::path swap() const { return dir_ / ".swap"; }

  fs::path dir_;
};

TEST_F(ServerStoreTest, InitStoreCreatesMissingFileAndPublishesStore) {
  const fs::path path = dir_ / "data" / "server.json";
  log::Capture capture;
  Store* store = InitStore(path.string());

  EXPECT_EQ(store, innerStore);
  // The missing data file is created empty and fails; the swap file beside it is then created
  // empty and fails too, giving two log lines in that order.
  EXPECT_THAT(capture.Messages(),
              testing::ElementsAre(
                  "failed recover nothing to read from " + path.string(),
                  "failed recover nothing to read from " + (dir_ / "data" / ".swap").string()));
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(readFile(path), "");  // loading never writes the data file
  EXPECT_EQ(std::any_cast<std::string>(store->Get("dataFile")), path.string());
  store->Stop();
}

TEST_F(ServerStoreTest, LoadAcceptsAnyObjectAndChangesNothing) {
  struct Case {
    const char* data;
    std::optional<std::string> swap;  // nullopt: no swap file
    int failures;
    const char* first_error;
  } cases[] = {
      {"{}", std::nullopt, 0, ""},
      {R"({"Mail": {"Host": "x"}, "TaskList": {"1": {"Name": "n"}}, "other": [1, 2]})",
       std::nullopt, 0, ""},
      {"null", std::nullopt, 0, ""},
      {"[1]", "{}", 1, "json: cannot unmarshal array into the store"},
      {"{broken", "{}", 1, "parse error"},
      {"", "\"text\"", 2, "nothing to read from "},
      {"{broken", std::nullopt, 2, "parse error"},
  };
  // Trace: "[1]" fails as an array and the swap "{}" loads, giving 1 failure. An empty data file
  // with the swap "\"text\"" fails on both, giving 2. "{broken" with no swap creates an empty swap
  // that also fails, giving 2.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    writeFile(data(), c.data);
    // Clears the swap file left by the previous case, including one created empty by a failed
    // load.
    fs::remove(swap());
    if (c.swap) writeFile(swap(), *c.swap);
    auto store = NewStore(data().string());
    log::Capture capture;
    store->Load();
    EXPECT_EQ(capture.Count("failed recover"), c.failures);
    if (c.failures > 0) {
      EXPECT_THAT(capture.Messages()[0], HasSubstr(c.first_error));
    }
    // Loading never rewrites the data file, whatever its content.
    EXPECT_EQ(readFile(data()), c.data);
    if (c.swap) {
      EXPECT_EQ(readFile(swap()), *c.swap);
    }
  }
}

TEST_F(ServerStoreTest, SyncWritesEmptyObject) {
  // Longer than "{}", so an exact match below shows the file was truncated rather than overwritten
  // in place.
  writeFile(data(), R"({"Mail": {"Host": "a much longer content than the result"}})");
  auto store = NewStore(data().string());
  store->Load();
  store->Sync();
  EXPECT_EQ(readFile(data()), "{}");
}

TEST_F(ServerStoreTest, SwapFileWrittenEveryPeriod) {
  sync::FakeClock clock;
  auto store =
      NewStore(data().string(), {.swap_period = std::chrono::minutes(10), .clock = &clock});
  // Two requests after a step: the tick, due before the second one is taken, is handled first.
  auto settle = [&] {
    store->Get("");
    store->Get("");
  };
  // One nanosecond short of the period, so no tick is due yet.
  clock.Advance(std::chrono::minutes(10) - std::chrono::nanoseconds(1));
  settle();
  EXPECT_FALSE(fs::exists(swap()));
  // Reaching exactly one period makes the tick due.
  clock.Advance(std::chrono::nanoseconds(1));
  settle();
  EXPECT_EQ(readFile(swap()), "{}");

  writeFile(swap(), "stale");
  clock.Advance(std::chrono::minutes(10));
  settle();
  EXPECT_EQ(readFile(swap()), "{}");
  // No request touched the data file, so only the ticker wrote anything.
  EXPECT_FALSE(fs::exists(data()));  // only the swap file is refreshed
}

TEST_F(ServerStoreTest, AnswersAndWrap) {
  auto store = NewStore(data().string());
  std::thread::id handler_thread;
  Store* wrapped = store->Wrap([&](Store*) { handler_thread = std::this_thread::get_id(); });
  EXPECT_EQ(wrapped, store.get());
  // Wrap returned only after the handler ran, since Query waits for the answer, and that handler
  // ran on the owner thread.
  EXPECT_NE(handler_thread, std::this_thread::get_id());

  // The answer depends only on the key, so the "Search" state still yields the path and writes
  // nothing.
  result answer = store->Query("dataFile", "Search", nullptr, "body");
  EXPECT_TRUE(answer.err.ok());
  EXPECT_EQ(std::any_cast<std::string>(answer.value), data().string());
  EXPECT_EQ(std::any_cast<std::string>(store->Search("dataFile", "x")), data().string());
  EXPECT_FALSE(store->Get("Mail").has_value());  // no mail settings here
  EXPECT_FALSE(fs::exists(data()));              // no state did file work

  store->Stop();
  // After Stop, a request gets no answer and the call returns an empty value.
  EXPECT_FALSE(store->Get("dataFile").has_value());
}

}  // namespace
}  // namespace halyard::server::model
