#include "client/runner/pipeline.h"

#include <gtest/gtest.h>

#include <chrono>

#include "client/runner/runner_test_util.h"
#include "libs/sync/context.h"

namespace halyard::client {
namespace {

using testing::ScratchDir;

std::vector<PipeCommand> pipelineOf(std::vector<std::vector<std::string>> commands) {
  std::vector<PipeCommand> cmds;
  for (std::vector<std::string>& argv : commands) {
    std::string program = argv.front();
    argv.erase(argv.begin());
    cmds.push_back({kproc::CommandContext(sync::Context::Background(), program, argv), {}, {}});
  }
  return cmds;
}

// execute with the output and the error streams collected in two buffers.
Status executeInto(std::vector<PipeCommand>& cmds, std::string& output, std::string& error,
                   sync::Duration exit_grace = std::chrono::seconds(2)) {
  return execute(cmds,
                 {.output = [&output](std::string_view data) { output.append(data); },
                  .error = [&error](std::string_view data) { error.append(data); }},
                 exit_grace);
}

TEST(ExecuteTest, OutputFlowsThroughEveryCommand) {
  std::vector<PipeCommand> cmds = pipelineOf({{"/bin/sh", "-c", "echo abc; echo e1 >&2"},
                                              {"tr", "a", "x"},
                                              {"/bin/sh", "-c", "cat; echo e3 >&2"}});
  std::string output;
  std::string error;
  EXPECT_TRUE(executeInto(cmds, output, error).ok());
  EXPECT_EQ(output, "xbc\n");
  EXPECT_TRUE(error == "e1\ne3\n" || error == "e3\ne1\n") << error;
}

TEST(ExecuteTest, LargeOutputDoesNotBlock) {
  std::vector<PipeCommand> cmds = pipelineOf(
      {{"/bin/sh", "-c", "head -c 3000000 /dev/zero; head -c 200000 /dev/zero >&2"}, {"cat"}});
  std::string output;
  std::string error;
  EXPECT_TRUE(executeInto(cmds, output, error).ok());
  EXPECT_EQ(output.size(), 3000000u);
  EXPECT_EQ(error.size(), 200000u);
}

// The second of four fails: its error is the result, the third (started already) is waited
// for, and the fourth never starts.
TEST(ExecuteTest, SecondOfFourFails) {
  ScratchDir dir;
  std::vector<PipeCommand> cmds =
      pipelineOf({{"/bin/sh", "-c", "echo one"},
                  {"/bin/sh", "-c", "cat >/dev/null; echo bad >&2; exit 2"},
                  {"/bin/sh", "-c", "cat; echo third > " + dir.File("third")},
                  {"/bin/sh", "-c", "echo fourth > " + dir.File("fourth")}});
  std::string output;
  std::string error;
  EXPECT_EQ(executeInto(cmds, output, error).message(), "exit status 2");
  EXPECT_EQ(output, "");
  EXPECT_EQ(error, "bad\nexit status 2");
  EXPECT_TRUE(dir.Exists("third"));
  EXPECT_FALSE(dir.Exists("fourth"));
  EXPECT_FALSE(cmds[3].cmd->Started());
}

TEST(ExecuteTest, FirstErrorWins) {
  std::vector<PipeCommand> cmds =
      pipelineOf({{"/bin/sh", "-c", "exit 3"}, {"/bin/sh", "-c", "exit 4"}});
  std::string output;
  std::string error;
  EXPECT_EQ(executeInto(cmds, output, error).message(), "exit status 3");
  EXPECT_EQ(error, "exit status 3");
}

// The right neighbour of a failed command writes far more than a pipe holds while its own
// reader never starts: it is drained, so it ends and the pipeline returns.
TEST(ExecuteTest, OutputWithoutReaderIsDrained) {
  std::vector<PipeCommand> cmds = pipelineOf(
      {{"/bin/sh", "-c", "exit 1"}, {"/bin/sh", "-c", "head -c 2000000 /dev/zero"}, {"cat"}});
  std::string output;
  std::string error;
  EXPECT_EQ(executeInto(cmds, output, error).message(), "exit status 1");
  EXPECT_TRUE(cmds[1].cmd->Waited());
  EXPECT_FALSE(cmds[2].cmd->Started());
}

// Left running by the failed command's right neighbour, a background process that holds the
// undrained pipe open is killed when that neighbour has been waited for.
TEST(ExecuteTest, DrainEndsWhenTheNeighbourIsReaped) {
  std::vector<PipeCommand> cmds =
      pipelineOf({{"/bin/sh", "-c", "exit 1"}, {"/bin/sh", "-c", "sleep 1000 & echo x"}, {"cat"}});
  std::string output;
  std::string error;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(executeInto(cmds, output, error).message(), "exit status 1");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

// A later command that can't be started: the commands already started are killed and reaped
// at once instead of being left running.
TEST(ExecuteTest, StartFailureKillsWhatRuns) {
  struct Case {
    const char* what;
    std::vector<std::vector<std::string>> commands;
    std::string want;
  } cases[] = {
      {"second can't start",
       {{"/bin/sleep", "1000"}, {"nosuch-halyard-program"}},
       "exec: \"nosuch-halyard-program\": executable file not found in $PATH"},
      {"third can't start",
       {{"/bin/echo", "x"}, {"/bin/sleep", "1000"}, {"/no/such/program"}},
       "start /no/such/program: No such file or directory"},
      {"first can't start",
       {{"/no/such/program"}, {"/bin/sleep", "1000"}},
       "start /no/such/program: No such file or directory"},
  };
  for (Case& c : cases) {
    std::vector<PipeCommand> cmds = pipelineOf(c.commands);
    std::string output;
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(executeInto(cmds, output, error).message(), c.want) << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << c.what;
    for (const PipeCommand& p : cmds) {
      EXPECT_EQ(p.cmd->Started(), p.cmd->Waited()) << c.what << ": " << p.cmd->Program();
    }
  }
}

}  // namespace
}  // namespace halyard::client
