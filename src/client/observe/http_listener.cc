/*
 * Wraps an httplib server behind Impl: the constructor sets keep-alive and socket options, Listen
 * binds the address and records the port, and Serve blocks in the accept loop until Stop.
 * ServeForever hands a listener to a detached thread that binds it, then serves it.
 */
#include "client/observe/http_listener.h"

#include <httplib.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "libs/errno_status.h"
#include "libs/log.h"
#include "libs/net_addr.h"

namespace halyard::client {

struct HttpListener::Impl {
  httplib::Server server;
  int port = 0;
};

HttpListener::HttpListener() : impl_(std::make_unique<Impl>()) {
  httplib::Server& s = impl_->server;
  s.set_keep_alive_timeout(2);
  // The library's default also sets SO_REUSEPORT, which would let a second process share the
  // port silently; a taken port must be an error.
  s.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
}

HttpListener::~HttpListener() { Stop(); }

httplib::Server& HttpListener::Server() { return impl_->server; }

Status HttpListener::Listen(const std::string& addr) {
  Result<HostPort> parsed = SplitHostPort(addr);
  if (!parsed.ok()) return parsed.status();
  std::string host = parsed->host.empty() ? "0.0.0.0" : parsed->host;
  // Cleared so a bind failure that sets no errno is reported as EADDRINUSE.
  errno = 0;
  int port = parsed->port;
  // Port 0 lets the system choose; the chosen port comes back, or a negative value on failure.
  if (port == 0) {
    port = impl_->server.bind_to_any_port(host);
  } else if (!impl_->server.bind_to_port(host, port)) {
    port = -1;
  }
  if (port < 0) return ErrnoStatus("listen tcp " + addr, errno == 0 ? EADDRINUSE : errno);
  impl_->port = port;
  return Status::OK();
}

int HttpListener::Port() const { return impl_->port; }

void HttpListener::Serve() { impl_->server.listen_after_bind(); }

void HttpListener::Stop() { impl_->server.stop(); }

void ServeForever(std::unique_ptr<HttpListener> listener, const std::string& what,
                  const std::string& addr) {
  // Lives for the process, like the worker that serves it.
  HttpListener* served = listener.release();
  std::thread([served, what, addr] {
    LOGF("{} listen {}", what, addr);
    Status listening = served->Listen(addr);
    if (!listening.ok()) {
      LOGLN(addr, listening.message());
      std::exit(1);
    }
    served->Serve();
  }).detach();
}

}  // namespace halyard::client
