// BackgroundCalls: long node calls (a run started from the console) made on a small bounded set
// of threads, so that neither the browser nor an HTTP worker waits for them, and what each one
// answered, kept for a while under a ticket for the page that shows it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "libs/status.h"
#include "libs/thread_annotations.h"

namespace halyard::rpc {
class WorkerPool;
}

namespace halyard::server::handle {

class BackgroundCalls {
 public:
  // The refusal of a call while `max_running` are in progress.
  static constexpr const char* kErrBusy =
      "too many runs started from the console are in progress; try again when one has ended";

  struct Options {
    size_t max_running = 8;  // calls in progress at once; more are refused, never queued
    size_t kept = 256;       // ended calls whose outcome is kept; the first ended are forgotten
  };
  // A call to run: its reply, or its error. It must bound its own wait (a deadline) and not
  // throw.
  using Call = std::function<Result<std::string>()>;

  // What a ticket's call has come to.
  struct Outcome {
    bool ended = false;
    Status status;      // once ended: ok, or the call's error
    std::string reply;  // once ended without error
  };

  explicit BackgroundCalls(Options options);
  // Waits for the calls in progress.
  ~BackgroundCalls();
  BackgroundCalls(const BackgroundCalls&) = delete;
  BackgroundCalls& operator=(const BackgroundCalls&) = delete;

  // Starts `call` on a background thread and returns its ticket (never 0), or kErrBusy. Never
  // waits for a call. Thread-safe.
  Result<uint64_t> Start(Call call) EXCLUDES(mu_);

  // The outcome of ticket `ticket`; nullopt for one never issued or forgotten. Thread-safe.
  std::optional<Outcome> Find(uint64_t ticket) const EXCLUDES(mu_);

 private:
  void finish(uint64_t ticket, Result<std::string> result) EXCLUDES(mu_);

  const Options options_;
  mutable Mutex mu_;
  uint64_t last_ticket_ GUARDED_BY(mu_) = 0;
  size_t running_ GUARDED_BY(mu_) = 0;
  std::map<uint64_t, Outcome> outcomes_ GUARDED_BY(mu_);
  std::deque<uint64_t> ended_ GUARDED_BY(mu_);  // the tickets of ended calls, in the order ended
  std::unique_ptr<rpc::WorkerPool> workers_;    // threads leave when idle
};

}  // namespace halyard::server::handle
