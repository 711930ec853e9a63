// Pipeline wiring: the commands of a pipeline, each one's standard output feeding the next
// one's standard input, run one after the other as their left neighbours end.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/kproc/kcmd.h"
#include "libs/status.h"
#include "libs/sync/clock.h"
#include "libs/unique_fd.h"

namespace halyard::client {

// One command of a pipeline and the pipe ends it is started with (set by execute; each is
// closed in this process once the command has been started or will never be).
struct PipeCommand {
  std::unique_ptr<kproc::KCmd> cmd;
  UniqueFd stdin_r;   // reading end of the pipe from the left neighbour; empty: /dev/null
  UniqueFd stdout_w;  // writing end of the pipe to the right neighbour or to `output`
};

// Where a pipeline's output goes. Both are called on execute's reading thread while the
// commands run, never at the same time, and then once more on the caller's thread.
struct PipelineSinks {
  std::function<void(std::string_view)> output;  // the last command's standard output
  std::function<void(std::string_view)> error;   // every command's standard error
};

// Runs `cmds` (at least one) as a pipeline: the first command's standard input is empty, the
// last one's standard output goes to `sinks.output`, every command's standard error to
// `sinks.error`, as they arrive. Returns the first error (a command that can't be started, or
// one that ends with an error such as "exit status 1"); its text is also passed to
// `sinks.error` last, without a line break. Commands right of a failure are not started, except
// the failed one's right neighbour, which was started already and is waited for. Once every
// started command has been reaped, the streams are read for at most `exit_grace` more; then
// what still holds them open is killed (see kproc::KillPipeHolders). Returns after that.
Status execute(std::vector<PipeCommand>& cmds, const PipelineSinks& sinks,
               sync::Duration exit_grace);

// The recursive step of execute over the tail `cmds` of a wired pipeline: starts cmds[0] (if
// not started yet) and cmds[1], waits for cmds[0], then goes on with cmds[1...] when cmds[0]
// succeeded, or else waits for cmds[1] and stops. `stderr_fd`: the shared error stream.
Status call(std::span<PipeCommand> cmds, int stderr_fd, sync::Duration exit_grace);

}  // namespace halyard::client
