/*
 * Keeps one Client per address in clients_, each with the time of its last call; CallRaw and
 * CallRawWithin find or create it under mu_ and then call it with no pool lock held. Keep-alive
 * passes, run by the pool's own thread or by the owner through KeepAliveStep and serialised by
 * step_mu_, hand ping outcomes from the shared inbox to their clients, close addresses idle for
 * forgetAfter, and queue redials on the dial workers. The destructor stops the thread, closes
 * every client, then waits for the redials.
 */
#include "libs/rpc/pool.h"

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include "libs/log.h"
#include "libs/rpc/client.h"
#include "libs/rpc/worker_pool.h"

namespace halyard::rpc {

using namespace std::chrono_literals;

namespace {

// Dial workers that idle this long leave.
constexpr std::chrono::seconds kDialWorkerIdle{10};

// `time` + `after`, saturated at the end of time.
SteadyTime later(SteadyTime time, std::chrono::milliseconds after) {
  // Checking the gap first keeps a huge forgetAfter (e.g. milliseconds::max()) from overflowing
  // the time point; the pass then never forgets that address.
  if (after > SteadyTime::max() - time) return SteadyTime::max();
  return time + after;
}

}  // namespace

Pool::Pool(Options options)
    : options_(std::move(options)),
      inbox_(std::make_shared<KeepAliveInbox>()),
      dialers_(std::make_unique<WorkerPool>(kDialWorkerIdle, /*keep=*/0, kMaxDialWorkers)) {
  // A stepped pool starts no thread; only the owner's calls to KeepAliveStep run passes.
  if (options_.keepAliveDriver == KeepAliveDriver::kStepped) return;
  try {
    keep_alive_ = std::thread([this] { keepAlive(); });
  } catch (const std::system_error& e) {
    // Calls still work; connections are just not watched, redialled or forgotten.
    LOGF("rpc: no keep-alive thread: {}", e.what());
  }
}

Pool::~Pool() {
  // Stop must come first so that Wait returns false and the join can finish.
  inbox_->Stop();
  if (keep_alive_.joinable()) keep_alive_.join();
  std::map<std::string, Entry, std::less<>> clients;
  {
    MutexLock lock(mu_);
    clients.swap(clients_);
  }
  // Clients are closed outside mu_ and before dialers_ is reset, so redials still running find
  // their client closed.
  for (auto& [addr, entry] : clients) entry.client->Close();
  // Waits for the redials in progress: their clients are closed, so they drop what they dial.
  dialers_.reset();
}

std::shared_ptr<Client> Pool::lookup(std::string_view addr) {
  const auto now = std::chrono::steady_clock::now();
  MutexLock lock(mu_);
  auto it = clients_.find(addr);
  if (it == clients_.end()) {
    // The client is only created here; the first Call on it does the dial.
    auto client = std::make_shared<Client>(std::string(addr), options_, inbox_);
    it = clients_.emplace(std::string(addr), Entry{std::move(client), now}).first;
  } else {
    it->second.last_call = now;
  }
  return it->second.client;
}

Status Pool::CallRaw(std::string_view addr, std::string_view method, std::string arg,
                     std::string* reply) {
  // Only the client is used once it is found: the dial and the call hold no lock of the pool.
  return lookup(addr)->Call(method, std::move(arg), reply);
}

Status Pool::CallRawWithin(std::string_view addr, std::string_view method, std::string arg,
                           std::string* reply, std::chrono::milliseconds timeout) {
  return lookup(addr)->Call(method, std::move(arg), reply, timeout);
}

void Pool::Del(std::string_view addr) {
  std::shared_ptr<Client> client;
  {
    MutexLock lock(mu_);
    auto it = clients_.find(addr);
    if (it == clients_.end()) return;
    // Moved out under the lock, closed after it, so Close never runs under mu_.
    client = std::move(it->second.client);
    clients_.erase(it);
  }
  client->Close();
  LOGLN("rpc quited", addr);
}

void Pool::keepAlive() {
  SteadyTime next = SteadyTime::max();
  while (inbox_->Wait(next)) {
    MutexLock step(step_mu_);
    // The time the pass returns is how long the next Wait may sleep.
    next = pass(std::chrono::steady_clock::now());
  }
}

SteadyTime Pool::KeepAliveStep(SteadyTime now) {
  MutexLock step(step_mu_);
  return pass(now);
}

sync::Chore Pool::KeepAliveChore() {
  // 3000ms gives a 1000ms period; 2ms / 3 truncates to 0ms, so the floor makes it 1ms.
  const auto period = std::max<sync::Duration>(options_.keepAlivePeriod / 3, 1ms);
  return {.period = period, .first_delay = period, .run = [this](const sync::Context&) {
            KeepAliveStep(std::chrono::steady_clock::now());
          }};
}

SteadyTime Pool::pass(SteadyTime now) {
  std::vector<KeepAliveInbox::PingResult> results;
  // Outcomes go in before the clients' KeepAlive steps below, so this pass already sees them; an
  // outcome whose client is gone is dropped.
  inbox_->Take(&results);
  for (KeepAliveInbox::PingResult& result : results) {
    if (std::shared_ptr<Client> client = result.client.lock()) {
      client->PingDone(result.ping_id, std::move(result.status));
    }
  }

  SteadyTime next = SteadyTime::max();
  std::vector<std::shared_ptr<Client>> live;
  std::vector<std::shared_ptr<Client>> idle;
  {
    MutexLock lock(mu_);
    for (auto it = clients_.begin(); it != clients_.end();) {
      // With forgetAfter 300000ms, a client last called at t is forgotten by the first pass at or
      // after t + 300s.
      const SteadyTime idle_at = later(it->second.last_call, options_.forgetAfter);
      if (now >= idle_at) {
        idle.push_back(std::move(it->second.client));
        it = clients_.erase(it);
        continue;
      }
      next = std::min(next, idle_at);
      live.push_back(it->second.client);
      ++it;
    }
  }
  for (const std::shared_ptr<Client>& client : idle) {
    client->Close();
    LOGF("rpc: {} not called for {} ms: closed", client->addr(), options_.forgetAfter.count());
  }
  for (const std::shared_ptr<Client>& client : live) {
    const Client::Due due = client->KeepAlive(now);
    // The lambda holds a shared_ptr, so the client outlives the redial even if it is forgotten
    // meanwhile.
    if (due.redial) dialers_->Submit([client] { client->Redial(); });
    next = std::min(next, due.next);
  }
  return next;
}

namespace {

Mutex default_mu;
Options* default_options GUARDED_BY(default_mu) = nullptr;
bool default_created GUARDED_BY(default_mu) = false;

}  // namespace

void SetDefaultOptions(Options options) {
  MutexLock lock(default_mu);
  // Once DefaultPool has built the pool, its options are fixed.
  if (default_created) {
    LOGLN("rpc: SetDefaultOptions after the first call has no effect");
    return;
  }
  delete default_options;
  default_options = new Options(std::move(options));
}

Pool& DefaultPool() {
  // Never destroyed: the keep-alive thread may still run while the process exits.
  static Pool* const pool = [] {
    MutexLock lock(default_mu);
    default_created = true;
    // Without a prior SetDefaultOptions the pool gets the default Options.
    return new Pool(default_options != nullptr ? *default_options : Options{});
  }();
  return *pool;
}

void Del(std::string_view addr) { DefaultPool().Del(addr); }

}  // namespace halyard::rpc
