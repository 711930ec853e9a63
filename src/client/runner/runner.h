// The command runner: runs a task's command line, or a pipeline of command lines, as child
// processes bound to a run context, and copies their output into the task's daily log file
// (logdir/YYYY/MM/DD/logname) as it arrives, keeping the last part of it in the run's content
// buffer.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "client/runner/output_tail.h"
#include "client/runner/task_log.h"  // writeLog, for runs that end before their command starts
#include "libs/args.h"
#include "libs/status.h"
#include "libs/sync/clock.h"
#include "libs/sync/context.h"
#include "model/records.h"
#include "proto/run_output.h"

namespace halyard::client {

// What a run's commands did, for its history.
struct RunFacts {
  // The wait status (see waitpid(2)) of the command that decided the result: the first one of a
  // pipeline that failed, else the last one. -1 when no command was reaped.
  int waitStatus = -1;
  int64_t peakRssBytes = 0;  // the largest peak memory among the commands; 0: not known
  int64_t outputBytes = 0;   // bytes the commands wrote to standard output and error
  LogSpan log;               // where the run's bytes went in the day's log (see DailyLog::Span)
};

// How a run keeps its output and ends. The defaults are the node's; tests shorten them.
struct OutputOptions {
  // The most output bytes the run's content buffer keeps: the last ones (see OutputTail).
  size_t tailBytes = proto::kRunOutputTailBytes;
  // Once the command has ended (every command of a pipeline), how long what it left running may
  // still hold the output streams open before it is killed.
  sync::Duration exitGrace = std::chrono::seconds(2);
};

// What execScript and pipeExecScript return: the run's error and what the commands did.
struct ScriptResult {
  Status status;
  RunFacts facts;
};

// The three runners take their arguments in one order: the context, what runs, where its output
// goes, then the knobs.

// Runs `commands` (entries of program and argument text; one entry alone, two or more as a
// pipeline), each argument text split as `args_mode` says, and returns their error, ok when the
// command succeeded. Today's log file is opened first; when it can't be, nothing runs, `content`
// is left alone and that error is returned. An argument text that does not split (an
// unterminated quote) runs nothing: its error is written like a command's and returned.
// `content` is the caller's content buffer: its bytes go to the log file first, then every output
// line is copied to the file as it arrives (standard output and error lines in the order they
// come), then the error line, if any ("exit status 2", behind the debug prefix when debugScript is
// set). `content` keeps only the last options.tailBytes of all that, behind a count line when bytes
// were left out (see OutputTail). The run ends when its command ends: the output is read for at
// most options.exitGrace more, then whatever the command left running is killed. A malformed
// command list (an entry without argument text) is logged, and the result is ok. Cancelling `ctx`
// kills the command's whole process tree. Runs in the calling thread. `facts`, when given, receives
// what the commands did and where the run's bytes went in the log: the file of the day the run
// opened it, to the run's end even past midnight.
Status wrapExecScript(const sync::Context& ctx, const model::PipeCommandList& commands,
                      ArgsMode args_mode, const std::string& logdir, const std::string& logname,
                      std::string& content, RunFacts* facts = nullptr,
                      const OutputOptions& options = {});

// Runs one command: resolves `program` through PATH, starts it with `args`, writes `held` (the
// bytes the content buffer held before the run) to `log_fd` and then copies the output lines of
// both streams to `log_fd` and to `tail` as they come. Once the command has
// ended, reads on for at most `exit_grace`, kills what it left running and reaps it.
ScriptResult execScript(const sync::Context& ctx, const std::string& program,
                        const std::vector<std::string>& args, int log_fd, std::string_view held,
                        OutputTail& tail, sync::Duration exit_grace);

// Runs `commands` (two or more) as a pipeline (see execute) after writing `held` to `log_fd`,
// copying the last command's output lines and the error lines of all commands to `log_fd` and
// to `tail` as they come. `args[i]` are the arguments of `commands[i]`, already split.
ScriptResult pipeExecScript(const sync::Context& ctx, const model::PipeCommandList& commands,
                            const std::vector<std::vector<std::string>>& args, int log_fd,
                            std::string_view held, OutputTail& tail, sync::Duration exit_grace);

}  // namespace halyard::client
