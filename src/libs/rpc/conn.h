// Conn: the calling end of one authenticated connection. Any number of callers share it; their
// calls are multiplexed by sequence number and answered in whatever order the remote finishes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "libs/rpc/link.h"
#include "libs/rpc/options.h"
#include "libs/status.h"
#include "libs/thread_annotations.h"
#include "libs/unique_fd.h"

namespace halyard::rpc {

class Conn {
 public:
  // Connects to `addr` ("host:port", IPv4) and runs the TLS handshake with the key of
  // options.secret and options.identity, all within options.dialTimeout. Errors: "dial tcp4
  // <addr>: ..." (refused, timed out, handshake failed). A listener of the older protocol is
  // also logged, once per dial. Thread-safe.
  static Result<std::shared_ptr<Conn>> Dial(const std::string& addr, const Options& options);

  // Takes a socket and the channel of its finished handshake; starts reading.
  Conn(UniqueFd fd, std::unique_ptr<TlsChannel> channel);
  // Closes the connection and waits for its reader thread.
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Sends `method` with the MessagePack argument `arg` and waits up to `timeout` for the
  // response. On success `*reply` holds the reply's MessagePack bytes; on error it is untouched.
  // Errors: the remote method's error text unchanged (kind ErrorKind::kRemote; every other error
  // is kLocal), kErrRpcTimeout (a response arriving later
  // is dropped), "rpc connection closed: <why>" when the connection is or becomes closed.
  // Thread-safe.
  Status Call(std::string_view method, std::string arg, std::string* reply,
              std::chrono::milliseconds timeout) EXCLUDES(mu_);

  // Sends `method` with the MessagePack argument `arg` and returns at once. `done` runs exactly
  // once with the outcome (OK, the remote method's error, or the connection error); the reply's
  // bytes are dropped. It runs on the reader thread when the response arrives or the connection
  // closes, or on the calling thread before CallAsync returns when the connection is already
  // closed or the request is over the frame limit. There is no time-out: a caller that gives up
  // closes the connection. `done` must not block or throw, and must not drop the last reference
  // to this Conn (the destructor joins the reader thread). Thread-safe.
  void CallAsync(std::string_view method, std::string arg, std::function<void(Status)> done)
      EXCLUDES(mu_);

  // Closes the connection: pending and later calls fail with the connection error. Idempotent.
  void Close();

 private:
  // One waiting call. Its fields are guarded by mu_ of the Conn it waits on.
  struct Pending {
    std::condition_variable done_cv;
    bool done = false;
    Status status;
    std::string reply;
    // Set for CallAsync: runs instead of waking a waiter. Such a Pending is heap-allocated and
    // owned by pending_ until it is taken out to run the callback.
    std::function<void(Status)> callback;
  };

  void readLoop() EXCLUDES(mu_);
  void complete(uint64_t seq, Status status, std::string_view reply) EXCLUDES(mu_);

  Link link_;
  FrameReader reader_;  // used by the reader thread only
  mutable Mutex mu_;
  uint64_t next_seq_ GUARDED_BY(mu_) = 0;
  // Calls waiting for their response. A Call's Pending lives on its caller's stack and is
  // removed (under mu_) before the caller returns; a CallAsync's is owned here (see Pending).
  std::unordered_map<uint64_t, Pending*> pending_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  Status closed_error_ GUARDED_BY(mu_);
  std::thread reader_thread_;
};

}  // namespace halyard::rpc
