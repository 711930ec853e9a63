// The mails a node sends about a run that went wrong: the subject and the body, each with the
// Chinese text first and the English text under it, so that readers of either can act on them.
#pragma once

#include <string>

namespace halyard::client {

enum class Failure {
  kExited,            // a scheduled task's command ended with an error
  kTimedOut,          // a scheduled task ran past its time-out
  kDependencyFailed,  // a dependency step of a scheduled task failed
  kResidentExited,    // a resident task's command ended with an error
};

// What the mail says about the run.
struct FailureFacts {
  std::string node;     // the node's address, which starts the subject
  std::string task;     // the task's name
  std::string command;  // the command and its arguments, as one line
  std::string started;  // when the run started, as the node prints times
  // The error text; for kTimedOut the time-out in seconds; for kDependencyFailed the line the
  // log got, with the seconds the run took in `seconds`.
  std::string detail;
  double seconds = 0;
};

struct FailureMail {
  std::string subject;
  std::string content;
};

// The mail about `facts`. The Chinese part is the node's own long-standing text.
FailureMail ComposeFailureMail(Failure failure, const FailureFacts& facts);

}  // namespace halyard::client
