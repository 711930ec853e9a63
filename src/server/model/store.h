// Store: the console's key/value JSON store. It holds no content of its own: it reads its data
// file at start (creating it when missing) and refreshes a swap copy, an empty object, every 10
// minutes. One owner thread serves every access, strictly one request at a time, through a
// hand-off queue.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "libs/status.h"
#include "libs/sync/chan.h"
#include "libs/sync/clock.h"
#include "libs/sync/owner_loop.h"
#include "libs/sync/timer.h"
#include "libs/thread_annotations.h"

namespace halyard::server::model {

class Store;

// The answer to one request: the value under the request's key, or empty. `err` is never set.
struct result {
  std::any value;
  Status err;
};

// One access to the store. Only the exact states "sync" and "load" do file work; "select",
// "update" and "Search" have no effect of their own.
struct request {
  std::string key;
  std::string state;
  std::function<void(Store*)> handler;  // optional; runs on the owner thread before the state
  std::string body;                     // carried along, not used by the handling
  std::shared_ptr<sync::Chan<result>> response;  // a hand-off queue that receives one result
};

struct Options {
  // How often the owner thread writes the swap file; the first write comes one period after
  // creation. Must be positive.
  sync::Duration swap_period = std::chrono::minutes(10);
  // The clock of that ticker; must outlive the store.
  const sync::Clock* clock = &sync::RealClock();
};

class Store {
 public:
  // Use NewStore or InitStore.
  Store(std::string path, Options options);
  // Stops the owner thread (see Stop).
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Sends a request and waits for its result: first until the owner takes the request, then
  // until it answers. An empty result once the store is stopped. Thread-safe, but a handler must
  // not itself call into the same store (both would wait forever).
  result Query(std::string key, std::string state, std::function<void(Store*)> fn,
               std::string body);

  // The value under `key` (the data file path for "dataFile"; empty for any other key).
  std::any Get(std::string key);
  // The same as Get; `args` travels in the request's body.
  std::any Search(std::string key, std::string args);
  // Runs `fn` on the owner thread with the store and returns the store.
  Store* Wrap(std::function<void(Store*)> fn);
  // Writes the store, an empty object, to the data file; a write error is ignored.
  void Sync();
  // Reads the data file, or the swap file when the data file can't be read; each failure is
  // logged as "failed recover <error>" and otherwise ignored. Reading changes nothing.
  void Load();

  // Ends the owner thread once it has answered the request in hand; later requests get an empty
  // result. Idempotent. The console never calls it: its store lives as long as the process.
  void Stop();

 private:
  void requestHandle(request& req);
  // Writes the store to `fpath` (created or truncated), returning the first error.
  Status sync(const std::string& fpath) const;
  // Reads `fpath` (created empty when missing) and checks that it holds a JSON object (or null);
  // "nothing to read from <fpath>" for an empty file, or the decoding error.
  Status load(const std::string& fpath);

  const std::string swapFile_;
  const std::string dataFile_;
  // Serves requests and the swap write; last, so it starts after and stops before the rest.
  sync::OwnerLoop<request> owner_;
};

// Creates the store for the data file `path`, its swap file ".swap" beside it, and starts its
// owner thread.
std::unique_ptr<Store> NewStore(std::string path, Options options = {});

// The console's store, published by InitStore; null before.
extern Store* innerStore;

// Creates the store for `path` with NewStore, publishes it as innerStore, sends one "load"
// request and waits for it; returns the store, which lives until the process ends. Called once
// at start-up, before any other thread looks at innerStore. A later call (tests) replaces and
// stops the earlier store.
Store* InitStore(std::string path, Options options = {});

}  // namespace halyard::server::model
