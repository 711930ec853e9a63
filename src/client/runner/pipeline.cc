#include "client/runner/pipeline.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "client/runner/read_streams.h"
#include "libs/errno_status.h"
#include "libs/kproc/proc_tree.h"

namespace halyard::client {
namespace {

Status makePipe(UniqueFd* read_end, UniqueFd* write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return ErrnoStatus("pipe", errno);
  read_end->reset(fds[0]);
  write_end->reset(fds[1]);
  return Status::OK();
}

// Starts one command on its pipe ends, then closes them here: the child holds its own copies,
// and a command that failed to start must not keep its neighbours' pipes open.
Status startPipeCmd(PipeCommand& p, int stderr_fd) {
  p.cmd->SetStdin(p.stdin_r.get());
  p.cmd->SetStdout(p.stdout_w.get());
  p.cmd->SetStderr(stderr_fd);
  Status started = p.cmd->Start();
  p.stdin_r.reset();
  p.stdout_w.reset();
  return started;
}

// Kills and reaps every command of `cmds` that was started and not waited for.
void killStarted(std::span<PipeCommand> cmds) {
  for (PipeCommand& p : cmds) {
    if (p.cmd->Started() && !p.cmd->Waited()) {
      p.cmd->KillAll();
      p.cmd->Wait().IgnoreError();
    }
  }
}

// Reads `fd` and throws the data away, until its end or until `ended` is set and `grace` has
// passed; then kills what still holds it open.
void drain(int fd, const Result<EndFlag>& ended, sync::Duration grace) {
  const RunEnd end{.fd = ended.ok() ? ended->fd() : -1, .grace = grace};
  if (!readStreams({{fd, [](std::string_view) {}}}, end)) kproc::KillPipeHolders({fd});
}

}  // namespace

Status call(std::span<PipeCommand> cmds, int stderr_fd, sync::Duration exit_grace) {
  PipeCommand& first = cmds[0];
  if (!first.cmd->Started()) {
    if (Status started = startPipeCmd(first, stderr_fd); !started.ok()) return started;
  }
  if (cmds.size() > 1) {
    if (Status started = startPipeCmd(cmds[1], stderr_fd); !started.ok()) {
      // A command whose right neighbour can't start is killed and reaped, not left running.
      killStarted(cmds);
      return started;
    }
  }
  Status waited = first.cmd->Wait();
  if (cmds.size() == 1) return waited;
  if (waited.ok()) return call(cmds.subspan(1), stderr_fd, exit_grace);
  std::thread drainer;
  const Result<EndFlag> neighbour_ended = EndFlag::Make();
  if (cmds.size() > 2) {
    // The right neighbour's reader will never start: its output is drained so it can't block
    // on a full pipe while it is waited for (and until what it left running is killed).
    drainer = std::thread([fd = std::move(cmds[2].stdin_r), &neighbour_ended, exit_grace] {
      drain(fd.get(), neighbour_ended, exit_grace);
    });
  }
  cmds[1].cmd->Wait().IgnoreError();
  if (neighbour_ended.ok()) neighbour_ended->Set();
  if (drainer.joinable()) drainer.join();
  return waited;
}

Status execute(std::vector<PipeCommand>& cmds, const PipelineSinks& sinks,
               sync::Duration exit_grace) {
  if (cmds.empty()) return Status::OK();
  UniqueFd out_r;
  UniqueFd err_r;
  UniqueFd err_w;
  Status wired = makePipe(&out_r, &cmds.back().stdout_w);
  if (wired.ok()) wired = makePipe(&err_r, &err_w);
  for (size_t i = 0; wired.ok() && i + 1 < cmds.size(); ++i) {
    wired = makePipe(&cmds[i + 1].stdin_r, &cmds[i].stdout_w);
  }
  if (!wired.ok()) {
    sinks.error(wired.message());
    return wired;
  }
  // Without the flag the streams are read to their end, as long as that takes.
  const Result<EndFlag> commands_ended = EndFlag::Make();

  // The sinks are fed on their own thread while this one starts and waits for the commands;
  // this thread feeds them again only after the join.
  bool all_read = true;
  std::thread reader([&, out = out_r.get(), err = err_r.get()] {
    all_read =
        readStreams({{out, sinks.output}, {err, sinks.error}},
                    {.fd = commands_ended.ok() ? commands_ended->fd() : -1, .grace = exit_grace});
  });
  // Pipe ends of commands that never started; with them closed, the reader sees both streams
  // end once the started commands and what they left running have.
  auto finish_reading = [&] {
    for (PipeCommand& p : cmds) {
      p.stdin_r.reset();
      p.stdout_w.reset();
    }
    err_w.reset();
    if (commands_ended.ok()) commands_ended->Set();
    reader.join();
    if (!all_read) kproc::KillPipeHolders({out_r.get(), err_r.get()});
  };
  Status result;
  try {
    result = call(cmds, err_w.get(), exit_grace);
  } catch (...) {
    killStarted(cmds);
    finish_reading();
    throw;
  }
  finish_reading();
  if (!result.ok()) sinks.error(result.message());
  return result;
}

}  // namespace halyard::client
