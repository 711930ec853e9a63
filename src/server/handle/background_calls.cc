#include "server/handle/background_calls.h"

#include <chrono>
#include <utility>

#include "libs/rpc/worker_pool.h"

namespace halyard::server::handle {

namespace {

// Threads of ended calls leave after idling this long.
constexpr std::chrono::seconds kIdleThread{30};

}  // namespace

BackgroundCalls::BackgroundCalls(Options options)
    : options_(options),
      workers_(std::make_unique<rpc::WorkerPool>(kIdleThread, /*keep=*/0, options.max_running)) {}

BackgroundCalls::~BackgroundCalls() { workers_.reset(); }

Result<uint64_t> BackgroundCalls::Start(Call call) {
  uint64_t ticket = 0;
  {
    MutexLock lock(mu_);
    if (running_ >= options_.max_running) return Status::Error(kErrBusy);
    ++running_;
    ticket = ++last_ticket_;
    outcomes_.emplace(ticket, Outcome{});
  }
  // Never queued: at most max_running calls are in progress, and the pool has as many threads.
  workers_->Submit([this, ticket, call = std::move(call)] { finish(ticket, call()); });
  return ticket;
}

void BackgroundCalls::finish(uint64_t ticket, Result<std::string> result) {
  MutexLock lock(mu_);
  --running_;
  auto it = outcomes_.find(ticket);
  if (it == outcomes_.end()) return;
  it->second.ended = true;
  if (result.ok()) {
    it->second.reply = std::move(*result);
  } else {
    it->second.status = result.status();
  }
  // The outcomes that ended first are forgotten first; calls in progress keep theirs.
  ended_.push_back(ticket);
  while (ended_.size() > options_.kept) {
    outcomes_.erase(ended_.front());
    ended_.pop_front();
  }
}

std::optional<BackgroundCalls::Outcome> BackgroundCalls::Find(uint64_t ticket) const {
  MutexLock lock(mu_);
  auto it = outcomes_.find(ticket);
  if (it == outcomes_.end()) return std::nullopt;
  return it->second;
}

}  // namespace halyard::server::handle
