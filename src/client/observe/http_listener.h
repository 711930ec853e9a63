// The node's small HTTP listeners (the profiling routes, the metrics): one server bound to one
// address, served by a worker of its own.
#pragma once

#include <memory>
#include <string>

#include "libs/status.h"

namespace httplib {
class Server;
}

namespace halyard::client {

class HttpListener {
 public:
  // A server with a 2 s keep-alive that refuses to share its port with another process.
  HttpListener();
  ~HttpListener();
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  // Where routes are added, before Serve.
  httplib::Server& Server();
  // Binds `addr` (":20002" = every interface; port 0 = any free port). Errors name the address.
  Status Listen(const std::string& addr);
  int Port() const;
  // Serves until Stop(). Blocks.
  void Serve();
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Start-up step: logs "<what> listen <addr>" and serves `listener` in a worker of its own for
// the rest of the process; when the address can't be served, logs the address and the error
// and ends the process with status 1.
void ServeForever(std::unique_ptr<HttpListener> listener, const std::string& what,
                  const std::string& addr);

}  // namespace halyard::client
