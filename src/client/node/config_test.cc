/*
 * Checks the loader's defaults, its clamping of history values, how it treats empty values and
 * unknown boolean words, and that FormatConfig never shows the RPC secret or the metrics token.
 * Each case writes a temporary ini file and loads it straight away.
 */
#include "client/node/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace halyard::client {
namespace {

std::string writeIni(const std::string& text) {
  // The path depends only on the process id, so every call in one test binary overwrites the same
  // file. Each test loads it before writing the next one.
  std::string path = testing::TempDir() + "/client_" + std::to_string(::getpid()) + ".ini";
  std::ofstream(path) << text;
  return path;
}

TEST(Config, EmptyFileGivesDefaults) {
  Result<NodeConfig> c = loadConfig(writeIni(""));
  ASSERT_TRUE(c.ok()) << c.status().message();
  EXPECT_FALSE(c->debug);
  EXPECT_FALSE(c->debugScript);
  EXPECT_EQ(c->rpcListenAddr, ":20001");
  EXPECT_EQ(c->addr, "localhost:20002");
  EXPECT_EQ(c->rpcSrvAddr, "localhost:20003");
  EXPECT_EQ(c->dataFile, "data.json");
  EXPECT_EQ(c->logPath, "./logs");
  EXPECT_EQ(c->pprofAddr, ":20002");
  EXPECT_EQ(c->mailTo, "");
  EXPECT_TRUE(c->cleanTaskLog);
  EXPECT_EQ(c->rpcSecret, "");
  EXPECT_EQ(c->historyKeepRuns, 1000);
  EXPECT_EQ(c->historyKeepDays, 30);
  EXPECT_EQ(c->metricsListen, "");
}

TEST(Config, HistoryAndMetrics) {
  Result<NodeConfig> c =
      loadConfig(writeIni("[history]\nkeep_runs = 0\nkeep_days = -3\n[metrics]\nlisten = "
                          "127.0.0.1:9100\ntoken = scrape-secret\n"));
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->historyKeepRuns, 0);  // no history
  // keep_days = -3 is raised to the lower bound of 1.
  EXPECT_EQ(c->historyKeepDays, 1);  // at least a day
  EXPECT_EQ(c->metricsListen, "127.0.0.1:9100");
  EXPECT_EQ(c->metricsToken, "scrape-secret");
  // The token must be kept out of the formatted record even though the loader stores it.
  EXPECT_THAT(FormatConfig(*c), testing::Not(testing::HasSubstr("scrape-secret")));
}

// keep_days becomes nanoseconds of the steady clock in the clean-up, which hold about 292 years:
// a larger value would wrap and remove every run.
TEST(Config, KeepDaysStaysWithinAHundredYears) {
  struct Case {
    const char* keep_days;
    int64_t want;
  } cases[] = {
      {"36500", 36500}, {"36501", 36500}, {"1000000", 36500}, {"9223372036854775807", 36500},
      {"0", 1},
  };
  for (const auto& c : cases) {
    Result<NodeConfig> got =
        loadConfig(writeIni(std::string("[history]\nkeep_days = ") + c.keep_days + "\n"));
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->historyKeepDays, c.want) << c.keep_days;
  }
}

TEST(Config, EmptyValuesAndUnknownWordsKeepDefaults) {
  struct Case {
    std::string ini;
    bool clean;
    std::string listen;
  } cases[] = {
      {"[rpc]\nlisten =\n", true, ":20001"},
      {"[log]\nclean_task_log = off\n", false, ":20001"},
      {"[log]\nclean_task_log = maybe\n", true, ":20001"},
      {"[log]\nclean_task_log = No\n[rpc]\nlisten = 127.0.0.1:7\n", false, "127.0.0.1:7"},
  };
  for (const auto& c : cases) {
    Result<NodeConfig> got = loadConfig(writeIni(c.ini));
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->cleanTaskLog, c.clean) << c.ini;
    EXPECT_EQ(got->rpcListenAddr, c.listen) << c.ini;
  }
}

TEST(Config, MissingFileIsAnErrorAndTheSecretIsNeverFormatted) {
  // The loader's error carries the system's message for the missing file.
  EXPECT_THAT(loadConfig("/nonexistent/client.ini").status().message(),
              testing::HasSubstr("No such file or directory"));
  Result<NodeConfig> c = loadConfig(writeIni("[rpc]\nsecret = s3cr3t-value\n[mail]\nto = a@b.c\n"));
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->rpcSecret, "s3cr3t-value");
  std::string shown = FormatConfig(*c);
  EXPECT_THAT(shown, testing::Not(testing::HasSubstr("s3cr3t")));
  // The field name runs straight into the value, so ":20001" produces the double colon.
  EXPECT_THAT(shown, testing::HasSubstr("rpcListenAddr::20001"));
  EXPECT_THAT(shown, testing::HasSubstr("mailTo:a@b.c"));
}

}  // namespace
}  // namespace halyard::client
