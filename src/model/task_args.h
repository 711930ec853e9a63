// A task's choice of argument splitting (libs/args.h), and the check that its argument texts
// split that way: a task from a form or a peer is checked before it is stored.
#pragma once

#include "libs/args.h"
#include "libs/status.h"
#include "model/records.h"

namespace halyard::model {

// The splitting a QuotedArgs field names.
inline ArgsMode ArgsModeOf(bool quoted_args) {
  return quoted_args ? ArgsMode::kQuoted : ArgsMode::kBlanks;
}

// OK when every argument text of `task` (its own, its pipe stages' and its dependency steps')
// splits in the task's mode; otherwise the first that does not, named by its form field:
// "args: unterminated single quote (opened at byte 3)", "args of pipe stage 2: ...",
// "depends[args] of step 1: ..." (stages and steps counted from 1).
Status CheckTaskArgs(const CrontabTask& task);
// The same for a resident task's Args.
Status CheckTaskArgs(const DaemonTask& task);

}  // namespace halyard::model
