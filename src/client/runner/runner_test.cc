/*
 * Runs wrapExecScript end to end against real child processes. Each test writes shell scripts into
 * a ScratchDir and runs command lists through the fixture's run helper, which uses log name
 * "12.log" under a scratch log directory. It then checks today's daily log file, the content
 * buffer and the returned status message against one another. Most tests loop over a table of
 * cases and clear the log tree before each case, because runs of a day append to one file.
 * RunEndTest repeats the run-end checks for both kill forms that kproc's FormTest offers.
 */
#include "client/runner/runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <regex>
#include <thread>

#include "client/node/globals.h"
#include "client/runner/runner_test_util.h"
#include "libs/kproc/test_util.h"
#include "libs/log.h"
#include "libs/sync/context.h"
#include "proto/run_output.h"

namespace halyard::client {
namespace {

using testing::ScratchDir;

class RunnerTest : public ::testing::Test {
 protected:
  // globalConfig is process-wide: copying it here and restoring it in TearDown keeps the
  // debugScript and addr set by DebugPrefixes from prefixing the logs of later tests.
  void SetUp() override { saved_ = globalConfig; }
  void TearDown() override { globalConfig = saved_; }

  // The log directory sits below dir_.File("logs"), so one remove_all of "logs" clears every day's
  // file before a case.
  std::string logdir() const { return dir_.File("logs/crontab_task"); }
  // Today's log file of task 12.
  std::string logText() const {
    // The path is computed from the current time, the same way the run picks its file, so this
    // reads the file the last run appended to.
    return dir_.Read(dailyLogPath(logdir(), "12.log", std::chrono::system_clock::now()));
  }
  // Defaults to blank-split arguments and a background context; facts and options are left to
  // wrapExecScript's defaults, so no RunFacts is filled.
  Status run(const model::PipeCommandList& commands, std::string& content,
             const sync::Context& ctx = sync::Context::Background(),
             ArgsMode args_mode = ArgsMode::kBlanks) {
    return wrapExecScript(ctx, commands, args_mode, logdir(), "12.log", content);
  }

  ScratchDir dir_;
  NodeConfig saved_;
};

TEST_F(RunnerTest, LogsOfSingleCommands) {
  // Two stdout lines, two stderr lines, then exit 2, which the runner turns into the error line
  // "exit status 2" after the output.
  const std::string script =
      dir_.Script("mixed.sh", "echo out1; echo out2; echo e1 >&2; echo e2 >&2; exit 2\n");
  // Writes an error line, then waits (up to 10 s) until the log shows it before going on.
  const std::string error_first = dir_.Script(
      "error_first.sh", "echo e1 >&2; for i in $(seq 1000); do grep -q e1 '" +
                            dailyLogPath(logdir(), "12.log", std::chrono::system_clock::now()) +
                            "' && break; sleep 0.01; done; echo out1\n");
  // Prints each argument it receives on its own line, so the log shows exactly where the argument
  // text was split.
  const std::string args = dir_.Script("args.sh", "printf '%s\\n' \"$@\"\n");
  // Neither stream ends with a line break: LineCopier::Finish completes each last piece with '\n',
  // giving "a\nb\nc\n".
  const std::string tail = dir_.Script("tail.sh", "printf 'a\\nb'; printf 'c' >&2\n");
  struct Case {
    const char* what;
    model::PipeCommandList commands;
    std::string content;  // the content buffer on entry
    std::string want_log;
    std::string want_error;
  } cases[] = {
      {"lines of both streams in the order written, then the error line",
       {{"/bin/sh", script}},
       "",
       "out1\nout2\ne1\ne2\nexit status 2\n",
       "exit status 2"},
      {"an error line reaches the log as it comes, before later output",
       {{"/bin/sh", error_first}},
       "",
       "e1\nout1\n",
       ""},
      {"earlier content is written first", {{"/bin/echo", "hi"}}, "dep\n", "dep\nhi\n", ""},
      {"arguments split at blanks, quotes passed through",
       {{"/bin/sh", args + "  'a  b'  c"}},
       "",
       "'a\nb'\nc\n",
       ""},
      {"a missing program: only the error line",
       {{"nosuch-halyard-program", "x"}},
       "dep\n",
       "exec: \"nosuch-halyard-program\": executable file not found in $PATH\n",
       "exec: \"nosuch-halyard-program\": executable file not found in $PATH"},
      {"a last piece without a line break is still copied",
       {{"/bin/sh", tail}},
       "",
       "a\nb\nc\n",
       ""},
      {"found through PATH", {{"echo", "found"}}, "", "found\n", ""},
  };
  for (const Case& c : cases) {
    // Without this, each case's log would also hold the earlier cases' lines, since runs of one
    // day share a file.
    std::filesystem::remove_all(dir_.File("logs"));
    std::string content = c.content;
    EXPECT_EQ(run(c.commands, content).message(), c.want_error) << c.what;
    EXPECT_EQ(logText(), c.want_log) << c.what;
    // The content buffer keeps its bytes and gets every copied line.
    std::string want_content = c.want_log;
    // want_log begins with the entry content in every case but the missing program, where the held
    // bytes are not in the log. There the content buffer still keeps them, so want_content becomes
    // "dep\n" plus the error line. An empty c.content always matches at 0 and leaves want_log as
    // is.
    if (want_content.rfind(c.content, 0) != 0) want_content = c.content + want_content;
    EXPECT_EQ(content, want_content) << c.what;
  }
}

TEST_F(RunnerTest, RunsOfADayShareOneFile) {
  std::string content;
  // Both runs land in the same daily file; clearing content between them shows each buffer
  // receives only its own run's lines.
  EXPECT_TRUE(run({{"/bin/echo", "first"}}, content).ok());
  content.clear();
  EXPECT_TRUE(run({{"/bin/echo", "second"}}, content).ok());
  EXPECT_EQ(logText(), "first\nsecond\n");
  EXPECT_EQ(content, "second\n");
}

TEST_F(RunnerTest, LogsOfPipelines) {
  // Drains its input before failing, so the upstream echo is never cut short by a closed pipe.
  const std::string fails = dir_.Script("fails.sh", "cat >/dev/null; echo bad >&2; exit 2\n");
  // Passes its input through and leaves a marker file; fourth.sh only leaves a marker, so the two
  // markers show which stages started.
  const std::string third = dir_.Script("third.sh", "cat; echo third > " + dir_.File("third"));
  const std::string fourth = dir_.Script("fourth.sh", "echo fourth > " + dir_.File("fourth"));
  struct Case {
    const char* what;
    model::PipeCommandList commands;
    std::string want_log;
    std::string want_error;
  } cases[] = {
      {"output of the last command", {{"/bin/echo", "a  b"}, {"tr", "ab  xy"}}, "dep\nx y\n", ""},
      // The error text that execute adds to the error buffer is a last piece like any other.
      {"second of four fails; the fourth never starts",
       {{"/bin/echo", "one"}, {"/bin/sh", fails}, {"/bin/sh", third}, {"/bin/sh", fourth}},
       "dep\nbad\nexit status 2\nexit status 2\n",
       "exit status 2"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(dir_.File("logs"));
    std::string content = "dep\n";
    EXPECT_EQ(run(c.commands, content).message(), c.want_error) << c.what;
    EXPECT_EQ(logText(), c.want_log) << c.what;
    // The output is far below the tail limit, so the content buffer holds exactly what the log
    // holds, "dep\n" first.
    EXPECT_EQ(content, c.want_log) << c.what;
  }
  // The third stage ran while the failing second stage's failure kept the fourth from starting.
  EXPECT_TRUE(dir_.Exists("third"));
  EXPECT_FALSE(dir_.Exists("fourth"));
}

TEST_F(RunnerTest, QuotedArguments) {
  // The file the touch stage would create if it started; the stage after it has an argument text
  // that cannot split.
  const std::string created = dir_.File("created");
  struct Case {
    const char* what;
    model::PipeCommandList commands;
    std::string want_log;
    std::string want_error;
  } cases[] = {
      {"a shell command line as one argument",
       {{"/bin/sh", "-c 'echo a && echo b'"}},
       "dep\na\nb\n",
       ""},
      {"quoted blanks reach every pipe stage",
       {{"/bin/echo", "\"a  b\""}, {"tr", "' ' _"}},
       "dep\na__b\n",
       ""},
      {"nothing expands", {{"/bin/echo", "$HOME *"}}, "dep\n$HOME *\n", ""},
      {"an unterminated quote runs nothing",
       {{"/bin/sh", "-c 'echo a"}},
       "dep\nargs: unterminated single quote (opened at byte 4)\n",
       "args: unterminated single quote (opened at byte 4)"},
      {"a bad pipe stage runs no stage",
       {{"/usr/bin/touch", created}, {"cat", "x\\"}},
       "dep\nargs: a backslash ends the arguments: it escapes nothing\n",
       "args: a backslash ends the arguments: it escapes nothing"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(dir_.File("logs"));
    std::string content = "dep\n";
    // kQuoted splits at blanks but honours quotes and backslashes; "nothing expands" shows $HOME
    // and * reach echo as written.
    EXPECT_EQ(run(c.commands, content, sync::Context::Background(), ArgsMode::kQuoted).message(),
              c.want_error)
        << c.what;
    EXPECT_EQ(logText(), c.want_log) << c.what;
    EXPECT_EQ(content, c.want_log) << c.what;
  }
  // The bad second stage stopped the first as well, so every stage's arguments are split before
  // any stage starts.
  EXPECT_FALSE(dir_.Exists("created"));
}

TEST_F(RunnerTest, FactsOfARun) {
  // Writes "abc\n" (4 bytes) and "de\n" (3 bytes): outputBytes counts both streams, 7 in all.
  const std::string prints = dir_.Script("prints.sh", "echo abc; echo de >&2\n");
  const std::string exits = dir_.Script("exits.sh", "exit 5\n");
  // The shell sends SIGTERM to itself, so its wait status reports a signal rather than an exit
  // code.
  const std::string signalled = dir_.Script("signalled.sh", "kill -TERM $$\n");
  // Copies its input and exits 4. In this pipeline, and in the all-succeed one, the expected byte
  // counts match what the last stage prints: "x\n" is 2 and "xy\n" is 3.
  const std::string fails = dir_.Script("fails.sh", "cat; exit 4\n");
  struct Case {
    const char* what;
    model::PipeCommandList commands;
    int want_exit;  // -1: killed by SIGTERM
    int64_t want_output_bytes;
  } cases[] = {
      {"output and error bytes", {{"/bin/sh", prints}}, 0, 7},
      {"exit code", {{"/bin/sh", exits}}, 5, 0},
      {"signal", {{"/bin/sh", signalled}}, -1, 0},
      {"pipeline: the failing command decides",
       {{"/bin/echo", "x"}, {"/bin/sh", fails}, {"cat", ""}},
       4,
       2},
      {"pipeline: the last command when all succeed", {{"/bin/echo", "xy"}, {"cat", ""}}, 0, 3},
  };
  for (const Case& c : cases) {
    std::string content;
    RunFacts facts;
    // Only the facts are checked here; the status is dropped.
    wrapExecScript(sync::Context::Background(), c.commands, ArgsMode::kBlanks, logdir(), "12.log",
                   content, &facts)
        .IgnoreError();
    // want_exit -1 marks the signalled case; other values are exit codes read through WEXITSTATUS.
    if (c.want_exit >= 0) {
      ASSERT_TRUE(WIFEXITED(facts.waitStatus)) << c.what;
      EXPECT_EQ(WEXITSTATUS(facts.waitStatus), c.want_exit) << c.what;
    } else {
      ASSERT_TRUE(WIFSIGNALED(facts.waitStatus)) << c.what;
      EXPECT_EQ(WTERMSIG(facts.waitStatus), SIGTERM) << c.what;
    }
    EXPECT_EQ(facts.outputBytes, c.want_output_bytes) << c.what;
    // A peak of 0 means "not known", so only a negative value would be wrong.
    EXPECT_GE(facts.peakRssBytes, 0) << c.what;
  }
  RunFacts none;
  std::string content;
  // The program is never found, so no process is reaped and waitStatus keeps its -1 default.
  wrapExecScript(sync::Context::Background(), {{"nosuch-halyard-program", ""}}, ArgsMode::kBlanks,
                 logdir(), "12.log", content, &none)
      .IgnoreError();
  EXPECT_EQ(none.waitStatus, -1);
}

TEST_F(RunnerTest, DebugPrefixes) {
  // With debugScript set, every copied line starts with "[date addr what] ", and addr supplies the
  // middle field matched below.
  globalConfig.debugScript = true;
  globalConfig.addr = "10.0.0.7:20002";
  const std::string fails = dir_.Script("fails.sh", "cat >/dev/null; echo out; exit 3\n");
  // Matches the prefix's date, time and the configured address; each case appends the command text
  // and the closing bracket.
  const std::string time = R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d 10\.0\.0\.7:20002 )";
  // Blank splitting turns "-n  2 localhost" into three arguments, shown joined by single blanks;
  // echo -n prints "2 localhost" without a break, which Finish completes with "\n".
  struct Case {
    const char* what;
    model::PipeCommandList commands;
    std::string want;  // a regular expression for the whole log
  } cases[] = {
      {"output of a single command: program as given and the kept arguments",
       {{"echo", "-n  2 localhost"}},
       time + R"(echo -n 2 localhost\] 2 localhost\n)"},
      {"error line of a single command",
       {{"/bin/sh", fails}},
       time + "/bin/sh " + fails + R"(\] out\n)" + time + "/bin/sh " + fails +
           R"(\] exit status 3\n)"},
      {"pipeline: argument texts unchanged; two blanks in the error line",
       {{"/bin/echo", "a  b"}, {"/bin/sh", fails}},
       time + R"(/bin/echo a  b \| /bin/sh )" + fails + R"(\] out\n)" + time +
           R"(/bin/echo a  b \| /bin/sh )" + fails + R"(\] exit status 3\n)" + time +
           R"(/bin/echo  a  b \| /bin/sh  )" + fails + R"(\] exit status 3\n)"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(dir_.File("logs"));
    std::string content;
    run(c.commands, content).IgnoreError();
    EXPECT_TRUE(std::regex_match(logText(), std::regex(c.want))) << c.what << "\n" << logText();
    // Prefixed lines go to the file and to the tail alike, so the buffer equals the whole log.
    EXPECT_EQ(content, logText()) << c.what;
  }
}

TEST_F(RunnerTest, MalformedCommandListIsLoggedNotRun) {
  struct Case {
    const char* what;
    model::PipeCommandList commands;
  } cases[] = {
      {"no entries", {}},
      {"an entry without argument text", {{"/bin/echo"}}},
      {"a later pipeline entry without argument text", {{"/bin/echo", "x"}, {"cat"}}},
  };
  for (const Case& c : cases) {
    log::Capture capture;
    std::string content;
    EXPECT_TRUE(run(c.commands, content).ok()) << c.what;
    // The malformed list yields exactly one node log message and no run.
    EXPECT_EQ(capture.Messages().size(), 1u) << c.what;
    EXPECT_EQ(content, "") << c.what;
    // The check happens before the daily log is opened, so no log directory is ever created.
    EXPECT_FALSE(std::filesystem::exists(dir_.File("logs"))) << c.what;
  }
}

TEST_F(RunnerTest, UnopenableLogFile) {
  { std::ofstream(dir_.File("logs")) << "a file where a directory should be"; }
  // Leaves a "ran" file if the command starts at all.
  const std::string marker = dir_.Script("marker.sh", "echo ran > " + dir_.File("ran") + "\n");
  std::string content = "dep\n";
  Status single = run({{"/bin/sh", marker}}, content);
  // "logs" is a plain file, so creating the directories below it fails with ENOTDIR for the single
  // command and the pipeline alike.
  EXPECT_THAT(single.message(), ::testing::EndsWith(": Not a directory"));
  Status pipeline = run({{"/bin/sh", marker}, {"cat", ""}}, content);
  EXPECT_THAT(pipeline.message(), ::testing::EndsWith(": Not a directory"));
  EXPECT_FALSE(dir_.Exists("ran")) << "nothing is run without its log";
  // A run that cannot open its log leaves the caller's buffer untouched.
  EXPECT_EQ(content, "dep\n");
}

// Cancelling the run kills the command and everything it started, a grandchild that left the
// session with setsid included; the run ends with an error line.
TEST_F(RunnerTest, CancelKillsTheTree) {
  // Collects three PIDs: a sleep moved to its own session by setsid, a nested sh, and the sleep
  // that sh starts.
  const std::string pids = dir_.File("pids");
  const std::string script =
      dir_.Script("tree.sh", "echo started; setsid sleep 1000 & echo $! >> " + pids + "\n" +
                                 "sh -c 'sleep 1000 & echo $! >> " + pids +
                                 "; wait' & echo $! >> " + pids + "\nwait\n");
  sync::Context ctx = sync::WithCancel(sync::Context::Background());
  std::vector<pid_t> tree;
  // Cancels only once all three PIDs are written, so the whole tree exists when the kill comes.
  std::thread canceller([&] {
    tree = kproc::testing::AwaitPids(pids, 3);
    ctx.Cancel();
  });
  std::string content;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run({{"/bin/sh", script}}, content, ctx).message(), "signal: killed");
  canceller.join();
  // The sleeps last 1000 s; finishing well inside 20 s shows the run ended at the cancel, not at
  // the children's end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  ASSERT_EQ(tree.size(), 3u);
  EXPECT_TRUE(kproc::testing::AwaitGone(tree));
  // The output read before the cancel is kept, followed by the error line.
  EXPECT_EQ(logText(), "started\nsignal: killed\n");
}

// Cancels at several moments of a run, the first milliseconds (watched by the run's own
// thread) included: the run always ends at once with an error.
TEST_F(RunnerTest, CancelAtAnyMoment) {
  // Delays from 0 to 30 ms land the cancel at different points of the run's start-up.
  for (int delay_ms : {0, 1, 2, 4, 8, 30}) {
    sync::Context ctx = sync::WithCancel(sync::Context::Background());
    std::thread canceller([ctx, delay_ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      ctx.Cancel();
    });
    std::string content;
    const auto start = std::chrono::steady_clock::now();
    const Status status = run({{"/bin/sleep", "1000"}}, content, ctx);
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << delay_ms;
    // Either message is accepted, as the cancel can come at any of these moments.
    EXPECT_THAT(status.message(), ::testing::AnyOf("signal: killed", "context canceled"))
        << delay_ms;
  }
}

TEST_F(RunnerTest, CancelledPipeline) {
  sync::Context ctx = sync::WithCancel(sync::Context::Background());
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ctx.Cancel();
  });
  std::string content;
  const auto start = std::chrono::steady_clock::now();
  // Cancelling a pipeline kills its stages: sleep would otherwise hold cat's input open for 1000
  // s.
  EXPECT_EQ(run({{"/bin/sleep", "1000"}, {"/bin/cat", ""}}, content, ctx).message(),
            "signal: killed");
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// Output past the node's 1 MiB: the log file gets all of it, the content buffer its last MiB
// from a line start, behind the count of the bytes before.
TEST_F(RunnerTest, LongOutputKeepsTheTail) {
  // seq prints 2,688,895 bytes (9 two-byte, 90 three-byte, 900 four-byte, 9,000 five-byte, 90,000
  // six-byte and 300,001 seven-byte lines), well over the 1 MiB tail.
  const std::string seq = dir_.Script("seq.sh", "seq 1 400000; exit 1\n");
  struct Case {
    const char* what;
    model::PipeCommandList commands;
    bool lines;  // the output has line breaks
  } cases[] = {
      {"a single command, then its error line", {{"/bin/sh", seq}}, true},
      {"a pipeline", {{"/bin/sh", seq}, {"cat", ""}}, true},
      {"one line without a break", {{"head", "-c 3000000 /dev/zero"}}, false},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(dir_.File("logs"));
    std::string content = "dep\n";
    run(c.commands, content).IgnoreError();
    const std::string log = logText();
    EXPECT_GT(log.size(), 2'500'000u) << c.what;
    // The content buffer must start with the count line, as bytes were left out.
    const std::optional<uint64_t> earlier = proto::RunOutputEarlierBytes(content);
    ASSERT_TRUE(earlier.has_value()) << c.what;
    const std::string kept = content.substr(proto::RunOutputCutLine(*earlier).size());
    EXPECT_LE(kept.size(), proto::kRunOutputTailBytes) << c.what;
    // The kept part ends within 100 bytes of the limit: the cut falls at a line start, and seq's
    // lines are at most 7 bytes long.
    EXPECT_GT(kept.size(), proto::kRunOutputTailBytes - 100) << c.what;
    // The count names exactly the bytes dropped from the front: earlier plus kept equals the log's
    // size.
    EXPECT_EQ(*earlier + kept.size(), log.size()) << c.what;
    EXPECT_TRUE(log.compare(*earlier, std::string::npos, kept) == 0) << c.what;
    if (c.lines) {
      // For line output the cut falls right after a line break, and the log still starts with the
      // held "dep\n".
      EXPECT_EQ(log[*earlier - 1], '\n') << c.what;
      EXPECT_TRUE(log.starts_with("dep\n1\n2\n")) << c.what;
    }
  }
}

// A run ends when its command ends: what the command left running may hold the output for the
// grace and is then killed, in either kill form; the run's status and output are the command's.
class RunEndTest : public kproc::testing::FormTest {
 protected:
  ScratchDir dir_;
};

INSTANTIATE_TEST_SUITE_P(Forms, RunEndTest,
                         ::testing::Values(kproc::testing::Form::kProcessGroup,
                                           kproc::testing::Form::kCgroup),
                         kproc::testing::FormName);

TEST_P(RunEndTest, EndsWithItsCommand) {
  using namespace std::chrono_literals;
  // The daemon and the background job record their PIDs here, so the test can check they are gone
  // after the run.
  const std::string pids = dir_.File("pids");
  // A daemon that leaves the command's session and writes its own process ID; the command
  // waits for that line, so the daemon is known before the command ends.
  const std::string daemon = "( setsid sh -c 'echo $$ >> " + pids +
                             "; exec sleep 60' & ); while [ ! -s " + pids +
                             " ]; do sleep 0.01; done; ";
  struct Case {
    const char* what;
    model::PipeCommandList commands;
    sync::Duration grace;
    std::string want_output;
    std::string want_error;
  } cases[] = {
      {"a daemon that keeps the output open",
       {{"/bin/sh", dir_.Script("a.sh", "echo started; " + daemon + "echo done\n")}},
       200ms,
       "started\ndone\n",
       ""},
      {"the command's exit status, not the daemon's",
       {{"/bin/sh", dir_.Script("b.sh", daemon + "exit 3\n")}},
       200ms,
       "exit status 3\n",
       "exit status 3"},
      {"a background job with its output closed, left in the command's group",
       {{"/bin/sh", dir_.Script("c.sh", "sleep 60 >/dev/null 2>&1 & echo $! >> " + pids + "\n")}},
       10s,
       "",
       ""},
      {"output written within the grace is kept",
       {{"/bin/sh", dir_.Script("d.sh", "( sleep 0.2; echo late ) & echo early\n")}},
       10s,
       "early\nlate\n",
       ""},
      {"a pipeline whose first command leaves a daemon on the error stream",
       {{"/bin/sh", dir_.Script("e.sh", "echo started; exec 1>&2; " + daemon)}, {"cat", ""}},
       200ms,
       "started\n",
       ""},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(pids);
    const std::string logdir = dir_.File("logs");
    std::filesystem::remove_all(logdir);
    std::string content;
    const auto start = std::chrono::steady_clock::now();
    const Status status =
        wrapExecScript(sync::Context::Background(), c.commands, ArgsMode::kBlanks, logdir, "12.log",
                       content, nullptr, {.exitGrace = c.grace});
    // A daemon that sleeps 60 s must not hold the run: it ends within the grace plus some slack.
    EXPECT_LT(std::chrono::steady_clock::now() - start, c.grace + 10s) << c.what;
    EXPECT_EQ(status.message(), c.want_error) << c.what;
    EXPECT_EQ(content, c.want_output) << c.what;
    EXPECT_EQ(dir_.Read(dailyLogPath(logdir, "12.log", std::chrono::system_clock::now())),
              c.want_output)
        << c.what;
    // A zero wait reads whatever PIDs were written; the late-output case writes none, so its list
    // is empty.
    const std::vector<pid_t> left = kproc::testing::AwaitPids(pids, 1, std::chrono::seconds(0));
    // Whatever the command left running, even in its own session, is killed once the grace is
    // over.
    EXPECT_TRUE(kproc::testing::AwaitGone(left)) << c.what;
  }
}

}  // namespace
}  // namespace halyard::client
