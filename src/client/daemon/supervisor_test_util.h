// Fixture pieces of the resident task tests: a temporary SQLite file and log directory, a stand-in
// for the console's Logic service that records the mails and callbacks it is asked for, and a
// look at /proc for the commands that are running.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/node/globals.h"
#include "client/testing/console_double.h"
#include "libs/rpc/rpc.h"
#include "libs/thread_annotations.h"
#include "model/db.h"
#include "model/schema.h"
#include "proto/messages.h"

namespace halyard::client::testing {

using namespace std::chrono_literals;

// Polls `done` every 10 ms until it holds (true) or `timeout` has passed (false).
inline bool Eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = 5000ms) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// The number of processes whose command line has `needle` as one of its arguments.
inline int CountProcesses(const std::string& needle) {
  int found = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends while it is looked at fails the read with ESRCH, which the stream
    // buffer throws; copying the buffer into a stream turns that into an empty line instead.
    std::ifstream in(entry.path() / "cmdline");
    std::ostringstream read;
    read << in.rdbuf();
    const std::string cmdline = std::move(read).str();
    size_t begin = 0;
    while (begin < cmdline.size()) {
      size_t end = cmdline.find('\0', begin);
      if (end == std::string::npos) end = cmdline.size();
      if (cmdline.compare(begin, end - begin, needle) == 0) {
        found++;
        break;
      }
      begin = end + 1;
    }
  }
  return found;
}

// A /bin/sleep argument no other process uses: a run of many days that only a kill ends.
inline std::string UniqueSleepArg() {
  static std::atomic<int> counter{0};
  return std::to_string(1000000 + (::getpid() % 100000) * 100 + counter++);
}

// A throw-away directory holding the database (resident task table created) and the log
// directory; points globalConfig at them and at the Logic double.
class DaemonFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = ::testing::TempDir() + "/daemon_XXXXXX";
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = std::filesystem::path(templ).lexically_normal().string();
    model::CreateDB("sqlite3", {dir_ + "/client.db"});
    ASSERT_TRUE(model::CreateAndMigrate<model::DaemonTask>().ok());
    globalConfig.addr = "10.0.0.7:20002";
    globalConfig.logPath = dir_ + "/logs";
    globalConfig.rpcSrvAddr = fakes::ConsoleDouble::Shared().Addr();
    fakes::ConsoleDouble::Shared().Clear();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Inserts a task; `status` and `process_num` as a previous run of the client left them.
  model::DaemonTask insertTask(const std::string& name, const std::string& command,
                               const std::string& args, bool failed_restart = false,
                               int64_t status = 0, int64_t process_num = 0) {
    model::DaemonTask t;
    t.Name = name;
    t.Command = command;
    t.Args = args;
    t.FailedRestart = failed_restart;
    t.Status = status;
    t.ProcessNum = process_num;
    EXPECT_TRUE(model::Insert(&t).ok());
    return t;
  }
  // Turns both notifications on for `t` (in the row and in the returned copy).
  model::DaemonTask notifying(model::DaemonTask t) {
    t.MailNotify = true;
    t.MailTo = "ops@example.com,dev@example.com";
    t.ApiNotify = true;
    t.ApiTo = "http://hooks.example.com/daemon?a=1&b=2";
    EXPECT_TRUE(model::UpdateColumns<model::DaemonTask>({{"mail_notify", true},
                                                         {"mail_to", t.MailTo},
                                                         {"api_notify", true},
                                                         {"api_to", t.ApiTo}},
                                                        "id = ?", {t.ID})
                    .ok());
    return t;
  }

  // The task's row; an empty record (ID 0) when it is gone.
  static model::DaemonTask row(uint64_t id) {
    Result<model::DaemonTask> found = model::FindOne<model::DaemonTask>({"id = ?", {id}});
    return found.ok() ? *found : model::DaemonTask{};
  }
  static bool rowShows(uint64_t id, int64_t status, int64_t process_num) {
    const model::DaemonTask r = row(id);
    return r.ID == id && r.Status == status && r.ProcessNum == process_num;
  }
  static bool rowGone(uint64_t id) { return row(id).ID == 0; }

  static size_t notifications() {
    return fakes::ConsoleDouble::Shared().Mails().size() +
           fakes::ConsoleDouble::Shared().Posts().size();
  }

  std::string dir_;
};

}  // namespace halyard::client::testing
