// A stand-in for a node's RPC services as the console calls them: records every argument it
// receives and answers with what the test set.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "libs/rpc/rpc.h"
#include "libs/system_info.h"
#include "libs/thread_annotations.h"
#include "model/records.h"
#include "proto/call.h"
#include "proto/messages.h"

namespace halyard::server::testing {

// Serves the CrontabTask, Admin, DaemonTask and Logic RPC services on a loopback port from its own
// thread. Almost every handler goes through record, which waits out the delay, appends the method
// name, and then, under mu_, copies the arguments into calls_ and builds the answer from fields
// the setters filled. Tests set the answers, point the console at Addr and read Taken afterwards.
class NodeDouble {
 public:
  // `options` of the node's listener: another secret makes it refuse the console's key.
  explicit NodeDouble(rpc::Options options = {}) : server_(services(), std::move(options)) {
    // Port 0 lets the system choose the port, which Addr reads back from the server; without a
    // bound listener nothing could reach the node, so the process stops at once.
    if (!server_.Listen("127.0.0.1:0").ok()) std::abort();
    // The server is already listening here, so a client that dials Addr right after construction
    // is accepted even before this thread starts Serve.
    serving_ = std::thread([this] { server_.Serve(); });
  }
  ~NodeDouble() {
    // Shutdown comes before join so that Serve has a reason to return; joining first would wait on
    // a loop nothing ends.
    server_.Shutdown();
    serving_.join();
  }
  NodeDouble(const NodeDouble&) = delete;
  NodeDouble& operator=(const NodeDouble&) = delete;

  // Meaningful only after the constructor's Listen, which always holds once construction returns,
  // since failure aborts.
  std::string Addr() const { return "127.0.0.1:" + std::to_string(server_.Port()); }

  // Each vector grows by one entry per recorded call of the methods that fill it, so arguments
  // pair with calls by position within one vector; methods spans every recorded call.
  struct Calls {
    std::vector<std::string> methods;  // in the order called
    std::vector<model::CrontabTask> updates;
    std::vector<std::string> idTexts;  // Stop, Delete, Kill, Start, QuickStart
    std::vector<std::vector<std::string>> idLists;
    std::vector<proto::SearchLog> searches;
    std::vector<model::DaemonTask> daemonUpdates;
    std::vector<proto::PageArgs> pages;
    std::vector<proto::ActionDaemonTaskArgs> actions;
    std::vector<model::DependsTask> steps;
    std::vector<proto::RunsArgs> runPages;
    std::vector<proto::TailArgs> tails;
  };
  // Returns a copy taken under the lock, so a test can inspect it while the serving thread keeps
  // recording.
  Calls Taken() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return calls_;
  }

  // What the node answers.
  void SetReply(bool reply) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    reply_ = reply;
  }
  void SetTasks(std::vector<model::CrontabTask> tasks) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    tasks_ = std::move(tasks);
  }
  void SetOutput(std::string output) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    output_ = std::move(output);
  }
  // QuickStart answers with this error instead of the output; "" for none.
  void SetQuickStartError(std::string error) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    quick_start_error_ = std::move(error);
  }
  // Runs answers the page of `runs` (newest first) that it is asked for.
  void SetRuns(std::vector<model::TaskRun> runs) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    runs_ = std::move(runs);
  }
  // Log answers Content = the output, a Total of `total`, the Date and Overlapped given, and
  // FromEnd as asked unless `pages_from_oldest` (a node that does not know it).
  void SetLogReply(int64_t total, bool pages_from_oldest, std::string date = "",
                   bool overlapped = false) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    logTotal_ = total;
    pagesFromOldest_ = pages_from_oldest;
    logDate_ = std::move(date);
    overlapped_ = overlapped;
  }
  void SetTail(proto::TailResult tail) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    tail_ = std::move(tail);
  }
  // Update and UpdateDaemonTask answer `error` (empty: none), as a node whose write failed.
  void SetUpdateError(std::string error) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    update_error_ = std::move(error);
  }
  // Every method waits this long before it answers.
  void SetDelay(std::chrono::milliseconds delay) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    delay_ = delay;
  }

 private:
  // Counts a call of `method` and runs `fn` (which reads the replies and records the
  // arguments) under mu_.
  template <class Fn>
  auto record(const char* method, Fn fn) EXCLUDES(mu_) {
    // The delay is read under the lock but slept without it, so setters, Taken and other calls are
    // not blocked meanwhile; a SetDelay made during the sleep affects only later calls.
    std::chrono::milliseconds delay{0};
    {
      MutexLock lock(mu_);
      delay = delay_;
    }
    std::this_thread::sleep_for(delay);
    MutexLock lock(mu_);
    // The name is appended after the delay, so methods lists calls in the order their delays
    // ended, not the order they arrived.
    calls_.methods.emplace_back(method);
    return fn();
  }
  // The error set by SetUpdateError, if any. REQUIRES: mu_ held.
  Status updateStatusLocked() const REQUIRES(mu_) {
    // Shared by Update and UpdateDaemonTask so their Status and their reply value agree on
    // failure.
    return update_error_.empty() ? Status::OK() : Status::Error(update_error_);
  }

  std::vector<rpc::Service> services() {
    rpc::Service crontab("CrontabTask");
    proto::Method<std::string, std::vector<model::CrontabTask>>(
        crontab, "All", [this](const std::string&, std::vector<model::CrontabTask>* out) {
          return record("All", [&]() REQUIRES(mu_) {
            *out = tasks_;
            return Status::OK();
          });
        });
    proto::Method<uint64_t, model::CrontabTask>(
        crontab, "Get", [this](const uint64_t& id, model::CrontabTask* out) {
          return record("Get", [&]() REQUIRES(mu_) {
            // Linear scan, first match wins; with tasks of IDs 3 and 5, Get(4) falls through to
            // the error.
            for (const auto& t : tasks_) {
              if (t.ID == id) {
                *out = t;
                return Status::OK();
              }
            }
            return Status::Error("record not found");
          });
        });
    proto::Method<model::CrontabTask, bool>(crontab, "Update",
                                            [this](const model::CrontabTask& t, bool* out) {
                                              return record("Update", [&]() REQUIRES(mu_) {
                                                // The task is recorded even when the update then
                                                // fails, so a test sees what the console sent either
                                                // way.
                                                calls_.updates.push_back(t);
                                                *out = update_error_.empty();
                                                return updateStatusLocked();
                                              });
                                            });
    // The name pointer refers to a string literal that lives for the whole program, so each
    // handler keeps a valid name after the loop ends. All four share idTexts; only methods tells
    // which of them took each id.
    for (const char* name : {"Stop", "Delete", "Kill", "Start"}) {
      proto::Method<std::string, bool>(crontab, name,
                                       [this, name](const std::string& id, bool* out) {
                                         return record(name, [&]() REQUIRES(mu_) {
                                           calls_.idTexts.push_back(id);
                                           *out = reply_;
                                           return Status::OK();
                                         });
                                       });
    }
    proto::Method<std::vector<std::string>, bool>(
        crontab, "StopAll", [this](const std::vector<std::string>& ids, bool* out) {
          return record("StopAll", [&]() REQUIRES(mu_) {
            calls_.idLists.push_back(ids);
            *out = reply_;
            return Status::OK();
          });
        });
    proto::Method<std::string, proto::Bytes>(crontab, "QuickStart",
                                             [this](const std::string& id, proto::Bytes* out) {
                                               return record("QuickStart", [&]() REQUIRES(mu_) {
                                                 // Recorded before the error check, so a failed
                                                 // QuickStart still leaves its id in idTexts.
                                                 calls_.idTexts.push_back(id);
                                                 if (!quick_start_error_.empty()) {
                                                   return Status::Error(quick_start_error_);
                                                 }
                                                 out->data = output_;
                                                 return Status::OK();
                                               });
                                             });
    // Registered on both CrontabTask and DaemonTask, and both record "Log", so methods does not
    // tell which service a search reached.
    const auto search_log = [this](const proto::SearchLog& q, proto::SearchLogResult* out) {
      return record("Log", [&]() REQUIRES(mu_) {
        calls_.searches.push_back(q);
        out->Content.data = output_;
        out->Total = logTotal_;
        // A request with FromEnd true answers true only when pagesFromOldest_ is false; with it
        // true the answer is false, as a node that ignored the flag.
        out->FromEnd = q.FromEnd && !pagesFromOldest_;
        out->Date = logDate_;
        out->Overlapped = overlapped_;
        return Status::OK();
      });
    };
    proto::Method<proto::SearchLog, proto::SearchLogResult>(crontab, "Log", search_log);
    proto::Method<proto::RunsArgs, model::TaskRuns>(
        crontab, "Runs", [this](const proto::RunsArgs& q, model::TaskRuns* out) {
          return record("Runs", [&]() REQUIRES(mu_) {
            calls_.runPages.push_back(q);
            const auto total = static_cast<int64_t>(runs_.size());
            // Page is counted from 1. With 25 runs and Pagesize 10, page 3 gives first 20 and last
            // 25, five runs; page 4 gives first 25 and last 25, an empty page; Total is 25 in
            // both.
            const int64_t first = std::min(total, (q.Page - 1) * q.Pagesize);
            const int64_t last = std::min(total, first + q.Pagesize);
            out->Runs.assign(runs_.begin() + first, runs_.begin() + last);
            out->Total = total;
            return Status::OK();
          });
        });
    proto::Method<proto::TailArgs, proto::TailResult>(
        crontab, "Tail", [this](const proto::TailArgs& q, proto::TailResult* out) {
          return record("Tail", [&]() REQUIRES(mu_) {
            calls_.tails.push_back(q);
            *out = tail_;
            return Status::OK();
          });
        });
    // Both methods share steps and reply_; methods tells which one took each step.
    for (const char* name : {"ExecDepend", "ResolvedDepends"}) {
      proto::Method<model::DependsTask, bool>(
          crontab, name, [this, name](const model::DependsTask& step, bool* out) {
            return record(name, [&]() REQUIRES(mu_) {
              calls_.steps.push_back(step);
              *out = reply_;
              return Status::OK();
            });
          });
    }
    rpc::Service admin("Admin");
    proto::Method<std::string, SystemInfoMap>(admin, "SystemInfo",
                                              [this](const std::string&, SystemInfoMap* out) {
                                                // The argument is ignored and not recorded; the map
                                                // always holds this one fixed key with the value 7.
                                                return record("SystemInfo", [&]() REQUIRES(mu_) {
                                                  (*out)["线程数量"] = int64_t{7};
                                                  return Status::OK();
                                                });
                                              });
    rpc::Service daemon("DaemonTask");
    proto::Method<model::DaemonTask, int64_t>(
        daemon, "UpdateDaemonTask", [this](const model::DaemonTask& t, int64_t* out) {
          return record("UpdateDaemonTask", [&]() REQUIRES(mu_) {
            calls_.daemonUpdates.push_back(t);
            *out = update_error_.empty() ? 1 : 0;
            return updateStatusLocked();
          });
        });
    proto::Method<proto::PageArgs, std::vector<model::DaemonTask>>(
        daemon, "ListDaemonTask",
        [this](const proto::PageArgs& p, std::vector<model::DaemonTask>*) {
          // The output is never written, so the reply is whatever the list starts as; only the
          // page arguments are kept.
          return record("ListDaemonTask", [&]() REQUIRES(mu_) {
            calls_.pages.push_back(p);
            return Status::OK();
          });
        });
    proto::Method<proto::ActionDaemonTaskArgs, bool>(
        daemon, "ActionDaemonTask", [this](const proto::ActionDaemonTaskArgs& a, bool* out) {
          return record("ActionDaemonTask", [&]() REQUIRES(mu_) {
            // Always answers true, whatever SetReply set.
            calls_.actions.push_back(a);
            *out = true;
            return Status::OK();
          });
        });
    proto::Method<int64_t, model::DaemonTask>(
        daemon, "GetDaemonTask", [this](const int64_t&, model::DaemonTask*) {
          // Always fails; the id is neither looked up nor recorded, though the call still appears
          // in methods.
          return record("GetDaemonTask",
                        [&]() REQUIRES(mu_) { return Status::Error("record not found"); });
        });
    proto::Method<proto::SearchLog, proto::SearchLogResult>(daemon, "Log", search_log);
    rpc::Service logic("Logic");
    proto::Method<proto::EmptyArgs, proto::EmptyReply>(
        logic, "Ping", [](const proto::EmptyArgs&, proto::EmptyReply*) { return Status::OK(); });
    // Each Service is registered on its own name; the order here is the order passed to the
    // server.
    return {crontab, admin, daemon, logic};
  }

  mutable Mutex mu_;
  Calls calls_ GUARDED_BY(mu_);
  // Starts true, so Stop, Kill and the other bool methods succeed until a test says otherwise.
  bool reply_ GUARDED_BY(mu_) = true;
  std::vector<model::CrontabTask> tasks_ GUARDED_BY(mu_);
  std::string output_ GUARDED_BY(mu_);
  // The Total a log search answers until SetLogReply changes it.
  int64_t logTotal_ GUARDED_BY(mu_) = 120;
  bool pagesFromOldest_ GUARDED_BY(mu_) = false;
  std::string logDate_ GUARDED_BY(mu_);
  bool overlapped_ GUARDED_BY(mu_) = false;
  std::string quick_start_error_ GUARDED_BY(mu_);
  std::vector<model::TaskRun> runs_ GUARDED_BY(mu_);
  proto::TailResult tail_ GUARDED_BY(mu_);
  std::string update_error_ GUARDED_BY(mu_);
  std::chrono::milliseconds delay_ GUARDED_BY(mu_){0};
  // Declared after every field the handlers read, so those exist before the constructor starts
  // serving and outlive the server on destruction.
  rpc::Server server_;
  // Last member: the constructor body starts it after server_ exists, and the destructor joins it
  // before any member is destroyed.
  std::thread serving_;
};

}  // namespace halyard::server::testing
