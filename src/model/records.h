// The persistent records of a node and of the console, and the value types kept inside them as
// JSON text. The same records travel as RPC arguments and replies, so field names are wire names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/timestamp.h"

namespace halyard::model {

// One dependency step of a scheduled task. Id, TaskEntityId, Err and LogContent exist only at
// run time: they travel in RPC records but never in the task's stored JSON.
struct DependsTask {
  std::string Name;
  std::string Dest;  // address of the node that runs the step
  std::string From;  // address of the node that owns the task
  uint64_t TaskId = 0;
  std::string Id;            // the step within one run
  std::string TaskEntityId;  // the run
  std::string Command;
  std::string Args;
  int64_t Timeout = 0;  // seconds; 0 = the default
  std::string Err;      // empty = success
  std::string LogContent;
  // How Args is split (see CrontabTask::QuotedArgs): the owning task's choice, set by its node
  // when the step is dispatched, so the node that runs the step splits as the task's own node.
  bool QuotedArgs = false;

  friend bool operator==(const DependsTask&, const DependsTask&) = default;
};

using DependsTasks = std::vector<DependsTask>;

// Pipeline stages after the first command; each inner list is {program, argument text}.
using PipeCommandList = std::vector<std::vector<std::string>>;

// The five schedule fields.
struct CrontabArgs {
  std::string Weekday;
  std::string Month;
  std::string Day;
  std::string Hour;
  std::string Minute;

  friend bool operator==(const CrontabArgs&, const CrontabArgs&) = default;
};

// A scheduled task of a node (table crontab_tasks).
struct CrontabTask {
  uint64_t ID = 0;
  Time CreatedAt{};
  Time UpdatedAt{};
  std::optional<Time> DeletedAt;
  std::string Name;
  std::string Command;
  DependsTasks Depends;
  PipeCommandList PipeCommands;
  int64_t State = 0;
  std::string Args;
  int64_t Create = 0;        // Unix seconds, written at insert only
  int64_t LastCostTime = 0;  // nanoseconds
  int64_t LastExecTime = 0;  // Unix seconds
  std::string LastExitStatus;
  int64_t Timeout = 0;  // seconds; 0 = no limit
  int32_t NumberProcess = 0;
  int32_t TimerCounter = 0;
  bool UnexpectedExitMail = false;
  bool UnexpectedExitApi = false;
  bool Sync = false;
  std::string MailTo;
  std::string ApiTo;
  int64_t MaxConcurrent = 0;
  std::string OpTimeout;
  CrontabArgs C;
  // How the argument texts (Args, the pipe stages', the dependency steps') are split: false at
  // single blanks, as every task saved before the choice; true with quotes and backslashes
  // (libs/args.h).
  bool QuotedArgs = false;

  friend bool operator==(const CrontabTask&, const CrontabTask&) = default;
};

// A resident task of a node (table daemon_tasks).
struct DaemonTask {
  uint64_t ID = 0;
  Time CreatedAt{};
  Time UpdatedAt{};
  std::optional<Time> DeletedAt;
  std::string Name;
  bool MailNotify = false;
  bool ApiNotify = false;
  int64_t Status = 0;
  std::string MailTo;
  std::string ApiTo;
  bool FailedRestart = false;
  int64_t ProcessNum = 0;
  Time StartAt{};
  std::string Command;
  std::string Args;
  bool QuotedArgs = false;  // how Args is split, as CrontabTask::QuotedArgs

  friend bool operator==(const DaemonTask&, const DaemonTask&) = default;
};

// One run of a scheduled task of a node (table task_runs): a row is written when the run begins
// and completed when it ends.
struct TaskRun {
  uint64_t ID = 0;
  Time CreatedAt{};
  Time UpdatedAt{};
  std::optional<Time> DeletedAt;
  std::string RunId;  // "<task ID>_<Unix seconds>", as in the run's log lines
  uint64_t TaskId = 0;
  std::string Trigger;    // "schedule" or "run-now"
  int64_t StartTime = 0;  // Unix milliseconds
  int64_t EndTime = 0;    // Unix milliseconds; 0 while the run goes on
  int64_t CostTime = 0;   // nanoseconds
  // "running", then "success", "error", "timeout", "depend error", or "interrupted" when the
  // node ended during the run.
  std::string Status;
  int64_t ExitCode = -1;    // the deciding command's exit code; -1 when it did not exit
  int64_t Signal = 0;       // the signal that ended that command; 0 when none
  int64_t PeakRss = 0;      // bytes, the largest peak memory among the commands; 0: not known
  int64_t OutputBytes = 0;  // bytes of standard output and error
  std::string Err;          // the run's error text; empty when it succeeded
  // Where the run's bytes lie in the task's log file of the day LogDate ("2018/09/06"): the
  // byte range [LogStart, LogEnd). LogDate is empty until the run ends, and for runs recorded
  // before ranges were.
  std::string LogDate;
  int64_t LogStart = 0;
  int64_t LogEnd = 0;

  friend bool operator==(const TaskRun&, const TaskRun&) = default;
};

// A page of runs and the number of runs in all (the reply of CrontabTask.Runs).
struct TaskRuns {
  std::vector<TaskRun> Runs;
  int64_t Total = 0;

  friend bool operator==(const TaskRuns&, const TaskRuns&) = default;
};

// A registered node, kept by the console (table clients).
struct Client {
  uint64_t ID = 0;
  Time CreatedAt{};
  Time UpdatedAt{};
  std::optional<Time> DeletedAt;
  std::string Name;
  int64_t State = 0;
  int64_t DaemonTaskNum = 0;
  int64_t CrontabTaskNum = 0;
  std::string Addr;
  std::string Mail;
  std::string Hostname;  // the machine's host name as the node reports it; empty from older nodes

  friend bool operator==(const Client&, const Client&) = default;
};

}  // namespace halyard::model
