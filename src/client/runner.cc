#include "client/runner.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <utility>

#include "client/args.h"
#include "client/pipeline.h"
#include "client/read_streams.h"
#include "client/task_log.h"
#include "libs/kproc/kcmd.h"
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
Status checkCommands(const model::PipeComamnds& commands) {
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
std::string pipelineText(const model::PipeComamnds& commands, std::string_view separator) {
  std::string text;
  for (const std::vector<std::string>& entry : commands) {
    if (!text.empty()) text += " | ";
    text += entry[0];
    text += separator;
    text += entry[1];
  }
  return text;
}

}  // namespace

Status wrapExecScript(const sync::Context& ctx, const std::string& logname,
                      const model::PipeComamnds& commands, const std::string& logdir,
                      std::string& content, RunFacts* facts) {
  // No failure below may end the caller's worker: it is logged and the run counts as done.
  try {
    if (Status malformed = checkCommands(commands); !malformed.ok()) {
      LOGLN(malformed.message());
      return Status::OK();
    }
    ScriptResult result;
    std::string error_what;
    if (commands.size() > 1) {
      result = pipeExecScript(ctx, commands, logname, logdir, content);
      error_what = pipelineText(commands, "  ");
    } else {
      const std::vector<std::string> args = splitArgs(commands[0][1]);
      result = execScript(ctx, logname, commands[0][0], logdir, content, args);
      error_what = commandText(commands[0][0], args);
    }
    if (!result.status.ok() && result.file.valid()) {
      const std::string line = debugPrefix(error_what) + result.status.message() + "\n";
      writeAll(result.file.get(), line);
      content += line;
    }
    if (facts != nullptr) *facts = result.facts;
    return result.status;
  } catch (const std::exception& e) {
    LOGLN(e.what());
    return Status::OK();
  }
}

ScriptResult execScript(const sync::Context& ctx, const std::string& logname,
                        const std::string& program, const std::string& logdir, std::string& content,
                        const std::vector<std::string>& args) {
  Result<UniqueFd> file = openDailyLog(logdir, logname);
  if (!file.ok()) return {UniqueFd(), file.status()};
  ScriptResult result{std::move(*file), Status::OK()};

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

  const int log_fd = result.file.get();
  writeAll(log_fd, content);
  LineCopier out_copier(log_fd, content, commandText(program, args));
  std::string err_text;
  int64_t out_bytes = 0;
  int ticks = 0;
  readStreams({{out->get(),
                [&out_copier, &out_bytes](std::string_view data) {
                  out_bytes += static_cast<int64_t>(data.size());
                  out_copier.Add(data);
                }},
               {err->get(), [&err_text](std::string_view data) { err_text.append(data); }}},
              kSelfWatchPeriod, [&] {
                if (ctx.Done()) {
                  cmd->KillAll();
                  return false;
                }
                if (++ticks < kSelfWatchTicks) return true;
                cmd->WatchContext();
                return false;
              });
  // Both streams have ended; closing them first keeps a failed poll from leaving the child
  // blocked on a full pipe while it is waited for.
  out->reset();
  err->reset();
  out_copier.Finish();
  LineCopier err_copier(log_fd, content, commandText(program, args));
  err_copier.Add(err_text);
  err_copier.Finish();
  result.status = cmd->Wait();
  result.facts = {.waitStatus = cmd->WaitStatus(),
                  .peakRssBytes = cmd->PeakRssBytes(),
                  .outputBytes = out_bytes + static_cast<int64_t>(err_text.size())};
  return result;
}

ScriptResult pipeExecScript(const sync::Context& ctx, const model::PipeComamnds& commands,
                            const std::string& logname, const std::string& logdir,
                            std::string& content) {
  std::vector<pipeCmd> cmds;
  cmds.reserve(commands.size());
  for (const std::vector<std::string>& entry : commands) {
    cmds.push_back(
        pipeCmd{kproc::CommandContext(ctx, entry.at(0), splitArgs(entry.at(1))), {}, {}});
  }
  std::string output;
  std::string error;
  Status executed = execute(output, error, cmds);
  RunFacts facts;
  for (const pipeCmd& c : cmds) {
    facts.peakRssBytes = std::max(facts.peakRssBytes, c.cmd->PeakRssBytes());
    const int status = c.cmd->WaitStatus();
    if (status == -1) continue;
    if (facts.waitStatus <= 0) facts.waitStatus = status;  // the first failure stays
  }
  // The error buffer ends with the error's own text, which no command wrote.
  const size_t own_error = executed.ok() ? 0 : executed.message().size();
  facts.outputBytes =
      static_cast<int64_t>(output.size() + error.size() - std::min(own_error, error.size()));

  Result<UniqueFd> file = openDailyLog(logdir, logname);
  if (!file.ok()) return {UniqueFd(), file.status(), facts};
  const int log_fd = file->get();
  writeAll(log_fd, content);
  const std::string what = pipelineText(commands, " ");
  LineCopier out_copier(log_fd, content, what);
  out_copier.Add(output);
  out_copier.Finish();
  LineCopier err_copier(log_fd, content, what);
  err_copier.Add(error);
  err_copier.Finish();
  return {std::move(*file), std::move(executed), facts};
}

}  // namespace halyard::client
