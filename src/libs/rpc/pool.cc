#include "libs/rpc/pool.h"

#include <utility>

#include "libs/log.h"
#include "libs/rpc/client.h"

namespace halyard::rpc {

Pool::Pool(Options options) : options_(std::move(options)) {}

Pool::~Pool() {
  std::map<std::string, std::shared_ptr<Client>, std::less<>> clients;
  std::vector<std::shared_ptr<Client>> removed;
  {
    MutexLock lock(mu_);
    clients.swap(clients_);
    removed.swap(removed_);
  }
  // Signal every worker first so that they wind down together, then wait for them one by one.
  for (auto& [addr, client] : clients) client->Shutdown();
  for (auto& client : removed) client->Shutdown();
}

std::shared_ptr<Client> Pool::lookup(std::string_view addr) {
  // The dial of a new address happens under the lock on purpose: concurrent first calls to one
  // address must share a single client, and the pool is serialised on its lookups by design
  // (a first call to an unreachable address delays other first calls by up to the dial time-out).
  MutexLock lock(mu_);
  auto it = clients_.find(addr);
  if (it != clients_.end()) return it->second;
  auto client = std::make_shared<Client>(std::string(addr), options_);
  client->DialFirst();
  client->Start(std::string(kPingService));
  clients_.emplace(std::string(addr), client);
  return client;
}

Status Pool::CallRaw(std::string_view addr, std::string_view method, std::string arg,
                     std::string* reply) {
  return lookup(addr)->Call(method, std::move(arg), reply);
}

std::vector<std::shared_ptr<Client>> Pool::takeFinishedLocked() {
  std::vector<std::shared_ptr<Client>> finished;
  std::erase_if(removed_, [&](std::shared_ptr<Client>& client) {
    if (!client->Finished()) return false;
    finished.push_back(std::move(client));
    return true;
  });
  return finished;
}

void Pool::Del(std::string_view addr) {
  std::vector<std::shared_ptr<Client>> finished;
  {
    MutexLock lock(mu_);
    finished = takeFinishedLocked();
    auto it = clients_.find(addr);
    if (it == clients_.end()) return;
    it->second->Quit();
    removed_.push_back(std::move(it->second));
    clients_.erase(it);
  }
  // Destroyed here, outside the lock: a client's destructor joins its ended worker.
  finished.clear();
}

namespace {

Mutex default_mu;
Options* default_options GUARDED_BY(default_mu) = nullptr;
bool default_created GUARDED_BY(default_mu) = false;

}  // namespace

void SetDefaultOptions(Options options) {
  MutexLock lock(default_mu);
  if (default_created) {
    LOGLN("rpc: SetDefaultOptions after the first call has no effect");
    return;
  }
  delete default_options;
  default_options = new Options(std::move(options));
}

Pool& DefaultPool() {
  // Never destroyed: keep-alive workers may still run while the process exits.
  static Pool* const pool = [] {
    MutexLock lock(default_mu);
    default_created = true;
    return new Pool(default_options != nullptr ? *default_options : Options{});
  }();
  return *pool;
}

void Del(std::string_view addr) { DefaultPool().Del(addr); }

}  // namespace halyard::rpc
