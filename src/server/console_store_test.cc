/*
 * Checks that the console's store loads any JSON without complaining or rewriting the file,
 * answers no key, and writes an empty object on Sync.
 */
#include "server/console_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "libs/log.h"

namespace halyard::server {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(ConsoleStoreTest, AcceptsAnyObjectAndWritesEmptyObject) {
  std::string templ = (fs::temp_directory_path() / "console_store_test.XXXXXX").string();
  // mkdtemp replaces the XXXXXX in templ itself, so templ then names the directory it created.
  ASSERT_NE(::mkdtemp(templ.data()), nullptr);
  const fs::path data = fs::path(templ) / "data.json";
  const char* contents[] = {
      "{}",
      "null",
      R"({"Mail": {"Host": "a much longer content than the result"}, "TaskList": {"1": {}},
          "other": [1, 2]})",
  };
  for (const char* content : contents) {
    SCOPED_TRACE(content);
    std::ofstream(data, std::ios::binary | std::ios::trunc) << content;
    ConsoleStore store(data.string());
    log::Capture capture;
    store.Load();
    EXPECT_FALSE(capture.Contains("failed recover"));
    // Loading leaves the file untouched; only Sync at 530 replaces it.
    EXPECT_EQ(readFile(data), content);
    EXPECT_FALSE(store.Get("Mail").has_value());
    store.Sync();
    EXPECT_EQ(readFile(data), "{}");
  }
  fs::remove_all(templ);
}

}  // namespace
}  // namespace halyard::server
