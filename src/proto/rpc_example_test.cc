// Runs the example client of docs/rpc.md (docs/rpc_example.py) against a Server, so the
// documented protocol and the real one cannot drift apart.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "libs/log.h"
#include "libs/rpc/rpc.h"
#include "proto/call.h"

namespace halyard::rpc {
namespace {

// exit_status stays -1 when the script could not be started or did not exit normally.
struct ExampleRun {
  int exit_status = -1;
  std::string output;  // standard output and standard error
};

ExampleRun runExample(int port, const std::string& secret) {
  // The shell runs the script with the secret in its environment. 2>&1 merges its error output
  // into the pipe, so failures show in the assertion messages.
  const std::string command = "HALYARD_RPC_SECRET='" + secret +
                              "' PYTHONIOENCODING=utf-8 /usr/bin/python3 " HALYARD_SOURCE_DIR
                              "/docs/rpc_example.py 127.0.0.1:" +
                              std::to_string(port) + " 2>&1";
  ExampleRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) run.output.append(buf, n);
  const int status = ::pclose(pipe);
  run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

std::string readSourceFile(const std::string& path) {
  // Binary mode keeps the bytes as they are for the exact comparison below. A missing file reads
  // as empty, which the assertion on the script catches.
  std::ifstream in(HALYARD_SOURCE_DIR "/" + path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(RpcExample, GuideShowsTheScriptAsItIs) {
  const std::string script = readSourceFile("docs/rpc_example.py");
  const std::string guide = readSourceFile("docs/rpc.md");
  ASSERT_FALSE(script.empty());
  // The guide must hold the whole script verbatim inside a python code fence.
  EXPECT_NE(guide.find("```python\n" + script + "```\n"), std::string::npos)
      << "docs/rpc.md must end with the text of docs/rpc_example.py, unchanged";
}

TEST(RpcExample, CallsPingAndSystemInfoWithTheSecret) {
  Service logic("Logic");
  proto::Method<proto::EmptyArgs, proto::EmptyReply>(
      logic, "Ping", [](const proto::EmptyArgs&, proto::EmptyReply*) { return Status::OK(); });
  Service admin("Admin");
  // The reply mixes a signed, an unsigned and a text value under non-ASCII keys, so the script's
  // decoding of each kind is exercised.
  proto::Method<std::string, SystemInfoMap>(admin, "SystemInfo",
                                            [](const std::string&, SystemInfoMap* out) {
                                              (*out)["线程数量"] = int64_t{7};
                                              (*out)["CPU核数"] = uint64_t{2};
                                              (*out)["运行时间"] = std::string("0天0小时1分5秒");
                                              return Status::OK();
                                            });
  Options options;
  options.secret = "example-secret";
  Server server({logic, admin}, options);
  ASSERT_TRUE(server.Listen("127.0.0.1:0").ok());
  std::thread serving([&] { server.Serve(); });

  // Port gives the port the kernel chose for the :0 listen.
  const ExampleRun good = runExample(server.Port(), "example-secret");
  EXPECT_EQ(good.exit_status, 0) << good.output;
  EXPECT_NE(good.output.find("Logic.Ping: {}"), std::string::npos) << good.output;
  EXPECT_NE(good.output.find("  线程数量: 7"), std::string::npos) << good.output;
  EXPECT_NE(good.output.find("  CPU核数: 2"), std::string::npos) << good.output;
  EXPECT_NE(good.output.find("  运行时间: 0天0小时1分5秒"), std::string::npos) << good.output;

  // With the wrong secret the handshake fails, and the script must exit with status 1 and say so.
  const ExampleRun wrong = runExample(server.Port(), "not-the-secret");
  EXPECT_EQ(wrong.exit_status, 1) << wrong.output;
  EXPECT_NE(wrong.output.find("handshake failed"), std::string::npos) << wrong.output;

  // Shutdown makes Serve return; without it the join would block.
  server.Shutdown();
  serving.join();
}

}  // namespace
}  // namespace halyard::rpc
