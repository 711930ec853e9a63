// Store: the node's key/value JSON store. It holds the mail settings and the tasks of the legacy
// JSON data file, keeps a swap copy of itself, and imports its tasks into the task database once.
// One owner thread serves every access, strictly one request at a time, through a hand-off queue.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "libs/status.h"
#include "libs/sync/chan.h"
#include "libs/sync/clock.h"
#include "libs/sync/owner_loop.h"
#include "libs/sync/timer.h"
#include "libs/thread_annotations.h"
#include "model/records.h"
#include "proto/messages.h"

namespace halyard::client::store {

class Store;

// The answer to one request: the value under the request's key, or empty.
struct result {
  std::any value;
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
  // The legacy file's members. Owned by the owner thread: read or change them only from a
  // handler passed to Update, or while no other thread uses the store (Export2DB at start-up).
  proto::MailArgs Mail;
  std::map<std::string, model::CrontabTask> TaskList;  // the keys are not used by the system

  // Use NewStore.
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

  // The value under `key` ("Mail" or "dataFile"; empty for any other key).
  std::any Get(std::string key);
  // The same as Get; `args` travels in the request's body.
  std::any Search(std::string key, std::string args);
  // Runs `fn` on the owner thread with the store and returns the store.
  Store* Update(std::function<void(Store*)> fn);
  // Writes the store to the data file; a write error is ignored.
  void Sync();
  // Reads the data file into the store, or the swap file when the data file can't be read; each
  // failure is logged as "failed recover <error>" and otherwise ignored.
  void Load();
  // The mail settings and true; an empty record and false when the answer is not a MailArgs.
  std::pair<proto::MailArgs, bool> GetMail();
  // The data file path and true; empty text and false when the answer is not a text.
  std::pair<std::string, bool> GetDataFile();

  // Inserts every task of TaskList into crontab_tasks with all its stored fields, ID included,
  // unless the marker file ".import" holds exactly "true"; then writes "true" into the marker.
  // Each task is logged as imported or failed; a failed insert is skipped. Reads TaskList and
  // the marker directly, so it must run while no other thread uses the store: at start-up,
  // after Load and Sync. REQUIRES: the database is open and crontab_tasks migrated.
  void Export2DB();

  // Ends the owner thread once it has answered the request in hand; later requests get an empty
  // result. Idempotent. The node never calls it: its store lives as long as the process.
  void Stop();

 private:
  void requestHandle(request& req);
  // Writes the store to `fpath` (created or truncated), returning the first error.
  Status sync(const std::string& fpath) const;
  // Reads `fpath` (created empty when missing) into the store; "nothing to read from <fpath>"
  // for an empty file, or the decoding error.
  Status load(const std::string& fpath);

  const std::string swapFile_;
  const std::string checkFile_;
  const std::string dataFile_;
  // Serves requests and the swap write; last, so it starts after and stops before the rest.
  sync::OwnerLoop<request> owner_;
};

// Creates the store for the data file `path` with an empty Mail and no TaskList, its swap file
// ".swap" and marker ".import" beside it, and starts its owner thread.
std::unique_ptr<Store> NewStore(std::string path, Options options = {});

}  // namespace halyard::client::store
