// Pipeline wiring: the commands of a pipeline, each one's standard output feeding the next
// one's standard input, run one after the other as their left neighbours end.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "libs/kproc/kcmd.h"
#include "libs/status.h"
#include "libs/unique_fd.h"

namespace halyard::client {

// One command of a pipeline and the pipe ends it is started with (set by execute; each is
// closed in this process once the command has been started or will never be).
struct pipeCmd {
  std::unique_ptr<kproc::KCmd> cmd;
  UniqueFd stdin_r;   // reading end of the pipe from the left neighbour; empty: /dev/null
  UniqueFd stdout_w;  // writing end of the pipe to the right neighbour or to `output`
};

// Runs `cmds` (at least one) as a pipeline: the first command's standard input is empty, the
// last one's standard output is collected in `output`, every command's standard error in
// `error`. Returns the first error (a command that can't be started, or one that ends with an
// error such as "exit status 1"); its text is also appended to `error`, without a line break.
// Commands right of a failure are not started, except the failed one's right neighbour, which
// was started already and is waited for. Returns once every started command has been reaped
// and both buffers are complete.
Status execute(std::string& output, std::string& error, std::vector<pipeCmd>& cmds);

// The recursive step of execute over the tail `cmds` of a wired pipeline: starts cmds[0] (if
// not started yet) and cmds[1], waits for cmds[0], then goes on with cmds[1...] when cmds[0]
// succeeded, or else waits for cmds[1] and stops. `stderr_fd`: the shared error stream.
Status call(std::span<pipeCmd> cmds, int stderr_fd);

}  // namespace halyard::client
