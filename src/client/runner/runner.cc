#include "client/runner/runner.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "client/runner/pipeline.h"
#include "client/runner/read_streams.h"
#include "client/runner/task_log.h"
#include "libs/kproc/kcmd.h"
#include "libs/kproc/proc_tree.h"
#include "libs/log.h"

namespace halyard::client {
namespace {

// A single command is watched by its own run thread for its first few milliseconds, and only
// then handed to the shared context watcher: most checks and small scripts end before that,
// which spares them the two cross-thread wake-ups that otherwise dominate a short run. The
// context is polled every kSelfWatchPeriod meanwhile, which bounds the extra kill latency.
constexpr std::chrono::milliseconds kSelfWatchPeriod(1);
constexpr int kSelfWatchTicks = 5;

// Pipe capacity counts against the user's pipe pages (fs.pipe-user-pages-soft, 64 MiB by
// default, past which new pipes get one page): this leaves room for hundreds of runs at once.
constexpr size_t kOutputPipeSize = 256 * 1024;

// Every entry needs a program and an argument text; further texts are ignored.
Status checkCommands(const model::PipeCommandList& commands) {
  if (commands.empty()) return Status::Error("command list is empty");
  for (size_t i = 0; i < commands.size(); ++i) {
    if (commands[i].size() < 2) {
      return Status::Error(
          fmt::format("command entry {} holds {} of its 2 texts", i, commands[i].size()));
    }
  }
  return Status::OK();
}

// "program arg1 arg2": a single command in its debug prefixes.
std::string commandText(const std::string& program, const std::vector<std::string>& args) {
  return fmt::format("{} {}", program, fmt::join(args, " "));
}

// "p1 args1 | p2 args2" (`separator` " "), or with two blanks for a pipeline's error line.
std::string pipelineText(const model::PipeCommandList& commands, std::string_view separator) {
  std::string text;
  for (const std::vector<std::string>& entry : commands) {
    if (!text.empty()) text += " | ";
    text += entry[0];
    text += separator;
    text += entry[1];
  }
  return text;
}

// Said once per process: every run after it reads its output to the end.
void logNoExitFd(const Status& status) {
  static std::once_flag said;
  std::call_once(said, [&] { LOGLN(status.message(), "(a run ends only when its output does)"); });
}

}  // namespace

Status wrapExecScript(const sync::Context& ctx, const model::PipeCommandList& commands,
                      ArgsMode args_mode, const std::string& logdir, const std::string& logname,
                      std::string& content, RunFacts* facts, const OutputOptions& options) {
  // No failure below may end the caller's worker: it is logged and the run counts as done.
  try {
    if (Status malformed = checkCommands(commands); !malformed.ok()) {
      LOGLN(malformed.message());
      return Status::OK();
    }
    Result<DailyLog> file = openDailyLog(logdir, logname, std::chrono::system_clock::now());
    if (!file.ok()) return file.status();
    const int log_fd = file->fd.get();
    OutputTail tail(content, options.tailBytes);
    const std::string_view held = content;  // unchanged until the tail's first Append
    ScriptResult result;
    std::string error_what;
    std::vector<std::vector<std::string>> args;
    for (const std::vector<std::string>& entry : commands) {
      Result<std::vector<std::string>> split = SplitArgs(entry[1], args_mode);
      if (!split.ok()) {
        result.status = split.status().Wrap("args");
        break;
      }
      args.push_back(std::move(*split));
    }
    if (!result.status.ok()) {
      // Nothing ran: the log gets what the buffer held, then the error.
      writeAll(log_fd, held);
      error_what = pipelineText(commands, commands.size() > 1 ? "  " : " ");
    } else if (commands.size() > 1) {
      result = pipeExecScript(ctx, commands, args, log_fd, held, tail, options.exitGrace);
      error_what = pipelineText(commands, "  ");
    } else {
      result = execScript(ctx, commands[0][0], args[0], log_fd, held, tail, options.exitGrace);
      error_what = commandText(commands[0][0], args[0]);
    }
    if (!result.status.ok()) {
      const std::string line = debugPrefix(error_what) + result.status.message() + "\n";
      writeAll(log_fd, line);
      tail.Append(line);
    }
    tail.Finish();
    if (facts != nullptr) {
      *facts = result.facts;
      facts->log = file->Span();
    }
    return result.status;
  } catch (const std::exception& e) {
    LOGLN(e.what());
    return Status::OK();
  }
}

ScriptResult execScript(const sync::Context& ctx, const std::string& program,
                        const std::vector<std::string>& args, int log_fd, std::string_view held,
                        OutputTail& tail, sync::Duration exit_grace) {
  ScriptResult result;
  Result<std::string> path = kproc::LookPath(program);
  if (!path.ok()) {
    result.status = path.status();
    return result;
  }
  std::unique_ptr<kproc::KCmd> cmd = kproc::CommandContext(ctx, *path, args);
  Result<UniqueFd> out = cmd->StdoutPipe();
  Result<UniqueFd> err = cmd->StderrPipe();
  if (!out.ok() || !err.ok()) {
    result.status = !out.ok() ? out.status() : err.status();
    return result;
  }
  // A larger pipe lets a command that prints a lot write on while its output is copied, instead
  // of stopping at every 64 KiB for a switch to this thread. Best effort.
  ::fcntl(out->get(), F_SETPIPE_SZ, static_cast<int>(kOutputPipeSize));
  if (Status started = cmd->Start(kproc::ContextWatch::kCaller); !started.ok()) {
    result.status = started;
    return result;
  }
  // The run ends with its command, not with the end of its output: a daemon it started may
  // hold the pipes for ever. Without a pidfd the output is read to its end.
  Result<UniqueFd> ended = cmd->ExitFd();
  if (!ended.ok()) logNoExitFd(ended.status());
  writeAll(log_fd, held);

  const std::string what = commandText(program, args);
  LineCopier out_copier(log_fd, tail, what);
  LineCopier err_copier(log_fd, tail, what);
  int64_t output_bytes = 0;
  int ticks = 0;
  const bool all_read = readStreams({{out->get(),
                                      [&out_copier, &output_bytes](std::string_view data) {
                                        output_bytes += static_cast<int64_t>(data.size());
                                        out_copier.Add(data);
                                      }},
                                     {err->get(),
                                      [&err_copier, &output_bytes](std::string_view data) {
                                        output_bytes += static_cast<int64_t>(data.size());
                                        err_copier.Add(data);
                                      }}},
                                    kSelfWatchPeriod,
                                    [&] {
                                      if (ctx.Done()) {
                                        cmd->KillAll();
                                        return false;
                                      }
                                      if (++ticks < kSelfWatchTicks) return true;
                                      cmd->WatchContext();
                                      return false;
                                    },
                                    {.fd = ended.ok() ? ended->get() : -1, .grace = exit_grace});
  if (!all_read) {
    // What the command left running still holds its output after the grace: its cgroup, or its
    // process group and the processes holding the pipes, are killed before it is reaped.
    cmd->KillAll();
    kproc::KillPipeHolders({out->get(), err->get()});
  }
  // Closing the streams first keeps a failed poll from leaving the child blocked on a full
  // pipe while it is waited for.
  out->reset();
  err->reset();
  out_copier.Finish();
  err_copier.Finish();
  result.status = cmd->Wait();
  result.facts = {.waitStatus = cmd->WaitStatus(),
                  .peakRssBytes = cmd->PeakRssBytes(),
                  .outputBytes = output_bytes};
  return result;
}

ScriptResult pipeExecScript(const sync::Context& ctx, const model::PipeCommandList& commands,
                            const std::vector<std::vector<std::string>>& args, int log_fd,
                            std::string_view held, OutputTail& tail, sync::Duration exit_grace) {
  writeAll(log_fd, held);
  std::vector<PipeCommand> cmds;
  cmds.reserve(commands.size());
  for (size_t i = 0; i < commands.size(); ++i) {
    cmds.push_back(PipeCommand{kproc::CommandContext(ctx, commands[i].at(0), args.at(i)), {}, {}});
  }
  const std::string what = pipelineText(commands, " ");
  LineCopier out_copier(log_fd, tail, what);
  LineCopier err_copier(log_fd, tail, what);
  int64_t output_bytes = 0;
  Status executed = execute(cmds,
                            {.output =
                                 [&](std::string_view data) {
                                   output_bytes += static_cast<int64_t>(data.size());
                                   out_copier.Add(data);
                                 },
                             .error =
                                 [&](std::string_view data) {
                                   output_bytes += static_cast<int64_t>(data.size());
                                   err_copier.Add(data);
                                 }},
                            exit_grace);
  out_copier.Finish();
  err_copier.Finish();
  RunFacts facts;
  for (const PipeCommand& c : cmds) {
    facts.peakRssBytes = std::max(facts.peakRssBytes, c.cmd->PeakRssBytes());
    const int status = c.cmd->WaitStatus();
    if (status == -1) continue;
    if (facts.waitStatus <= 0) facts.waitStatus = status;  // the first failure stays
  }
  // The error stream ends with the error's own text, which no command wrote.
  const size_t own_error = executed.ok() ? 0 : executed.message().size();
  facts.outputBytes = output_bytes - static_cast<int64_t>(std::min<size_t>(
                                         own_error, static_cast<size_t>(output_bytes)));
  return {std::move(executed), facts};
}

}  // namespace halyard::client
