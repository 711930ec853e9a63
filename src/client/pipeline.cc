#include "client/pipeline.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "client/read_streams.h"
#include "libs/errno_status.h"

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
Status startPipeCmd(pipeCmd& p, int stderr_fd) {
  p.cmd->SetStdin(p.stdin_r.get());
  p.cmd->SetStdout(p.stdout_w.get());
  p.cmd->SetStderr(stderr_fd);
  Status started = p.cmd->Start();
  p.stdin_r.reset();
  p.stdout_w.reset();
  return started;
}

// Kills and reaps every command of `cmds` that was started and not waited for.
void killStarted(std::span<pipeCmd> cmds) {
  for (pipeCmd& p : cmds) {
    if (p.cmd->Started() && !p.cmd->Waited()) {
      p.cmd->KillAll();
      p.cmd->Wait().IgnoreError();
    }
  }
}

// Reads `fd` to its end and throws the data away.
void drain(int fd) {
  readStreams({{fd, [](std::string_view) {}}});
}

}  // namespace

Status call(std::span<pipeCmd> cmds, int stderr_fd) {
  pipeCmd& first = cmds[0];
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
  if (waited.ok()) return call(cmds.subspan(1), stderr_fd);
  std::thread drainer;
  if (cmds.size() > 2) {
    // The right neighbour's reader will never start: its output is drained so it can't block
    // on a full pipe while it is waited for (and until what it left running is killed).
    drainer = std::thread([fd = std::move(cmds[2].stdin_r)] { drain(fd.get()); });
  }
  cmds[1].cmd->Wait().IgnoreError();
  if (drainer.joinable()) drainer.join();
  return waited;
}

Status execute(std::string& output, std::string& error, std::vector<pipeCmd>& cmds) {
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
    error += wired.message();
    return wired;
  }

  // The two buffers are filled on their own thread while this one starts and waits for the
  // commands; nothing else touches them until the join.
  std::thread reader([&output, &error, out = out_r.get(), err = err_r.get()] {
    readStreams({{out, [&output](std::string_view data) { output.append(data); }},
                 {err, [&error](std::string_view data) { error.append(data); }}});
  });
  // Pipe ends of commands that never started; with them closed, the reader sees both streams
  // end once the started commands have.
  auto finish_reading = [&] {
    for (pipeCmd& p : cmds) {
      p.stdin_r.reset();
      p.stdout_w.reset();
    }
    err_w.reset();
    reader.join();
  };
  Status result;
  try {
    result = call(cmds, err_w.get());
  } catch (...) {
    // The reader can only end once every started command has.
    killStarted(cmds);
    finish_reading();
    throw;
  }
  finish_reading();
  if (!result.ok()) error += result.message();
  return result;
}

}  // namespace halyard::client
