// Store: a key/value JSON file store. It holds one program's values, whose JSON form that
// program's codec defines: it reads them from a data file (or its swap copy), writes them back on
// request and refreshes the swap copy periodically. One owner thread serves every access,
// strictly one request at a time, through a hand-off queue.
#pragma once

#include <any>
#include <chrono>
#include <concepts>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "libs/jsonstore/replace_file.h"
#include "libs/status.h"
#include "libs/sync/chan.h"
#include "libs/sync/clock.h"
#include "libs/sync/owner_loop.h"

namespace halyard::jsonstore {

// The values a program keeps in a store and their JSON form. The store default-constructs them
// and calls them on its owner thread only:
//   Encode: the data file's whole text for the values held.
//   Decode: reads a parsed data file, a JSON object or null, into the values; on an error the
//     values stay as they were.
//   Lookup: the value that a request for `key` answers; empty for a key it does not know.
template <class C>
concept Codec = std::default_initializable<C> &&
    requires(C& values, const C& held, const nlohmann::json& doc, const std::string& key) {
  { held.Encode() } -> std::same_as<std::string>;
  { values.Decode(doc) } -> std::same_as<Status>;
  { held.Lookup(key) } -> std::same_as<std::any>;
};

// The answer to one request: the value under the request's key, or empty.
struct Answer {
  std::any value;
};

struct Options {
  // How often the owner thread writes the swap file; the first write comes one period after
  // creation. Must be positive.
  sync::Duration swap_period = std::chrono::minutes(10);
  // The clock of that ticker; must outlive the store.
  const sync::Clock* clock = &sync::RealClock();
};

// The key under which every store answers its data file's path.
inline constexpr char kDataFileKey[] = "dataFile";

// `name` in the directory of `path`, cleaned lexically: "data.json" gives ".swap" for ".swap",
// "a/../b/d.json" gives "b/.swap".
std::string BesideFile(const std::string& path, std::string_view name);

// How a store loads: reads `data_file` (created empty when missing), parses it and hands the
// JSON object or null to `decode`; when any step fails, does the same with `swap_file`. Each
// failure is logged as "failed recover <error>", where the error is the open or read error,
// "nothing to read from <file>" for an empty file, the parser's text, "json: cannot unmarshal
// <type> into the store" for any other JSON value, or the error of `decode`.
void LoadWithFallback(const std::string& data_file, const std::string& swap_file,
                      const std::function<Status(const nlohmann::json&)>& decode);

template <Codec C>
class Store {
 public:
  // One access to the store. Only the exact states "sync" and "load" do file work; "select",
  // "update" and "Search" have no effect of their own.
  struct Request {
    std::string key;
    std::string state;
    std::function<void(C&)> handler;  // optional; runs on the owner thread before the state
    std::string body;                 // carried along, not used by the handling
    std::shared_ptr<sync::Chan<Answer>> response;  // a hand-off queue that receives one answer
  };

  // Creates the store for the data file `path` with default values and its swap file ".swap"
  // beside it, and starts its owner thread. Reads nothing: see Load.
  explicit Store(std::string path, Options options = {})
      : swap_file_(BesideFile(path, ".swap")),
        data_file_(std::move(path)),
        owner_(
            *options.clock, options.swap_period, [this](Request& req) { handle(req); },
            [this] { ReplaceFile(swap_file_, values_.Encode()).IgnoreError(); }) {}
  // Stops the owner thread (see Stop).
  ~Store() { Stop(); }
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Sends a request and waits for its answer: first until the owner takes the request, then
  // until it answers. An empty answer once the store is stopped. Thread-safe, but a handler must
  // not itself call into the same store (both would wait forever).
  Answer Query(std::string key, std::string state, std::function<void(C&)> handler,
               std::string body) {
    auto response = std::make_shared<sync::Chan<Answer>>(0);
    Request req{std::move(key), std::move(state), std::move(handler), std::move(body), response};
    if (!owner_.Send(std::move(req))) return Answer{};
    std::optional<Answer> answer = response->Recv();
    return answer ? std::move(*answer) : Answer{};
  }

  // The value under `key`: the data file's path for "dataFile", otherwise what the codec's
  // Lookup gives.
  std::any Get(std::string key) { return Query(std::move(key), "select", nullptr, "").value; }
  // The same as Get; `args` travels in the request's body.
  std::any Search(std::string key, std::string args) {
    return Query(std::move(key), "Search", nullptr, std::move(args)).value;
  }
  // Runs `fn` on the owner thread with the values and returns the store.
  Store* Update(std::function<void(C&)> fn) {
    Query("", "update", std::move(fn), "");
    return this;
  }
  // Writes the values to the data file (see ReplaceFile); a write error is ignored.
  void Sync() { Query("", "sync", nullptr, ""); }
  // Reads the data file into the values, or the swap file when the data file can't be read or
  // decoded (see LoadWithFallback). Never writes either file.
  void Load() { Query("", "load", nullptr, ""); }

  // Ends the owner thread once it has answered the request in hand; later requests get an empty
  // answer. Idempotent.
  void Stop() { owner_.Stop(); }

 protected:
  // The values themselves, for a caller that knows that no other thread uses the store.
  C& values() { return values_; }

 private:
  void handle(Request& req) {
    if (req.handler) req.handler(values_);
    if (req.state == "sync") ReplaceFile(data_file_, values_.Encode()).IgnoreError();
    if (req.state == "load") {
      LoadWithFallback(data_file_, swap_file_,
                       [this](const nlohmann::json& doc) { return values_.Decode(doc); });
    }
    Answer answer;
    answer.value = req.key == kDataFileKey ? std::any(data_file_) : values_.Lookup(req.key);
    req.response->Send(std::move(answer));
  }

  C values_;  // used by the owner thread only, apart from values()
  const std::string swap_file_;
  const std::string data_file_;
  // Serves requests and the swap write; last, so it starts after and stops before the rest.
  sync::OwnerLoop<Request> owner_;
};

}  // namespace halyard::jsonstore
