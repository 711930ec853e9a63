// The command runner: runs a task's command line, or a pipeline of command lines, as child
// processes bound to a run context, and copies their output into the task's daily log file
// (logdir/YYYY/MM/DD/logname) and into the run's content buffer.
#pragma once

#include <string>
#include <vector>

#include "client/task_log.h"  // writeLog, for runs that end before their command starts
#include "libs/status.h"
#include "libs/sync/context.h"
#include "libs/unique_fd.h"
#include "model/records.h"

namespace halyard::client {

// What a run's commands did, for its history.
struct RunFacts {
  // The wait status (see waitpid(2)) of the command that decided the result: the first one of a
  // pipeline that failed, else the last one. -1 when no command was reaped.
  int waitStatus = -1;
  int64_t peakRssBytes = 0;  // the largest peak memory among the commands; 0: not known
  int64_t outputBytes = 0;   // bytes the commands wrote to standard output and error
};

// What execScript and pipeExecScript return: the log file they opened (empty when it could not
// be opened), the run's error and what the commands did.
struct ScriptResult {
  UniqueFd file;
  Status status;
  RunFacts facts;
};

// Runs `commands` (entries of program and argument text; one entry alone, two or more as a
// pipeline) and returns their error, ok when the command succeeded. `content` is the caller's
// content buffer: its bytes go to the log file first, then every output line is copied to both,
// then the error line, if any ("exit status 2", behind the debug prefix when debugScript is
// set). A malformed command list (an entry without argument text) is logged, and the result is
// ok. Cancelling `ctx` kills the command's whole process tree. Runs in the calling thread.
// `facts`, when given, receives what the commands did.
Status wrapExecScript(const sync::Context& ctx, const std::string& logname,
                      const model::PipeComamnds& commands, const std::string& logdir,
                      std::string& content, RunFacts* facts = nullptr);

// Runs one command: opens today's log file (an error returns no file and runs nothing),
// resolves `program` through PATH, starts it with `args`, writes `content` to the file, then
// copies the standard output lines while the command runs, then its standard error lines (read
// into memory meanwhile). Returns the file and the wait result.
ScriptResult execScript(const sync::Context& ctx, const std::string& logname,
                        const std::string& program, const std::string& logdir, std::string& content,
                        const std::vector<std::string>& args);

// Runs `commands` (two or more) as a pipeline with the output in memory, then opens today's log
// file (an error returns no file and that error), writes `content`, the last command's output
// lines and the error lines of all commands. Returns the file and execute's error.
ScriptResult pipeExecScript(const sync::Context& ctx, const model::PipeComamnds& commands,
                            const std::string& logname, const std::string& logdir,
                            std::string& content);

}  // namespace halyard::client
