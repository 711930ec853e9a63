// Message records of the RPC methods that are not database records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace halyard::proto {

// Raw bytes; travels as MessagePack bin.
struct Bytes {
  std::string data;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

// A log search of CrontabTask.Log and DaemonTask.Log. Date is year/month/day; empty = today.
struct SearchLog {
  int64_t TaskId = 0;
  int64_t Page = 0;  // counted from 1
  int64_t Pagesize = 0;
  std::string Date;
  std::string Pattern;
  // Page 1 is the newest Pagesize matching lines, page 2 the ones before, and so on; otherwise
  // page 1 is the oldest. Older nodes ignore it (and say so: SearchLogResult::FromEnd is false).
  bool FromEnd = false;
  // Not 0: only the lines of this run (a TaskRun's ID) are searched, in the log of its day;
  // Date is then ignored. CrontabTask.Log only.
  uint64_t RunRow = 0;
  friend bool operator==(const SearchLog&, const SearchLog&) = default;
};

struct SearchLogResult {
  Bytes Content;  // the matching lines of the page
  int64_t Total = 0;
  bool FromEnd = false;     // the page was counted from the newest line
  std::string Date;         // the day searched, year/month/day
  bool Overlapped = false;  // RunRow: other runs of the task ran meanwhile (see RunRow)
  friend bool operator==(const SearchLogResult&, const SearchLogResult&) = default;
};

// Action 0 stop, 1 start, 2 delete; TaskIds separated by commas.
struct ActionDaemonTaskArgs {
  int64_t Action = 0;
  std::string TaskIds;
  friend bool operator==(const ActionDaemonTaskArgs&, const ActionDaemonTaskArgs&) = default;
};

// An HTTP callback: the body Data is posted to Url.
struct ApiPost {
  std::string Url;
  std::string Data;
  friend bool operator==(const ApiPost&, const ApiPost&) = default;
};

struct MailArgs {
  std::string Host;
  std::string User;
  std::string Pass;
  std::string Port;
  friend bool operator==(const MailArgs&, const MailArgs&) = default;
};

struct SendMail {
  std::vector<std::string> MailTo;
  std::string Subject;
  std::string Content;
  friend bool operator==(const SendMail&, const SendMail&) = default;
};

// The page of a list call (CrontabTask.List, DaemonTask.ListDaemonTask).
struct PageArgs {
  int64_t Page = 0;
  int64_t Pagesize = 0;
  friend bool operator==(const PageArgs&, const PageArgs&) = default;
};

// A page of a scheduled task's run history (CrontabTask.Runs), newest first.
struct RunsArgs {
  int64_t TaskId = 0;
  int64_t Page = 0;  // counted from 1
  int64_t Pagesize = 0;
  friend bool operator==(const RunsArgs&, const RunsArgs&) = default;
};

// What CrontabTask.Tail reads: the bytes of a task's log of `Date` (year/month/day; empty =
// today) from byte `Offset` on.
struct TailArgs {
  int64_t TaskId = 0;
  std::string Date;
  int64_t Offset = 0;
  friend bool operator==(const TailArgs&, const TailArgs&) = default;
};

struct TailResult {
  Bytes Data;          // the bytes appended since Offset, at most a bounded piece
  int64_t Offset = 0;  // where the next read starts
  bool Running = false;
  friend bool operator==(const TailResult&, const TailResult&) = default;
};

struct EmptyArgs {
  friend bool operator==(const EmptyArgs&, const EmptyArgs&) = default;
};
struct EmptyReply {
  friend bool operator==(const EmptyReply&, const EmptyReply&) = default;
};

}  // namespace halyard::proto
